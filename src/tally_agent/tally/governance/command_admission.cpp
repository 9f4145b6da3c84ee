/*
 * Decides whether a command may start now, should wait or is turned away, from the number already
 * in flight in each class. A command type is first mapped to a class, and admit then weighs that
 * class against the capacity, its window, its reserve and the pool shared by all classes. The
 * controller runs this rule on its own counts under one mutex and counts an accepted command until
 * release is called for it. A missed release therefore holds its place for as long as the
 * controller lives.
 */
#include "tally_agent/tally/governance/command_admission.hpp"

#include <algorithm>
#include <set>

#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/log.hpp"

namespace tally_agent {
namespace {

// A whole decimal number (blanks around it allowed); negative becomes 0; unset or not a whole
// number keeps the default.
int whole_from_env(std::string_view name, int fallback) {
  const env::WholeNumber setting = env::whole_number(name);
  if (!setting.raw) return fallback;
  if (!setting.value) {
    log::get_logger("VedivUvaveviza.TallyAdmission").warning("%s is not a whole number: %r; using %s", name,
                                                             *setting.raw, fallback);
    return fallback;
  }
  // The upper bound keeps the cast within int: 5000000000 becomes 1000000000 instead of
  // overflowing.
  return static_cast<int>(std::clamp<long long>(*setting.value, 0, 1'000'000'000));
}

// A class with no entry counts as 0, and find, unlike operator[], adds none.
int count_of(const ClassCounts& counts, std::string_view cls) {
  auto it = counts.find(cls);
  return it == counts.end() ? 0 : it->second;
}

AdmissionResult verdict(AdmissionDecision d, std::string reason, std::optional<int> retry) {
  return AdmissionResult{d, std::move(reason), retry};
}

}  // namespace

std::string_view admission_decision_name(AdmissionDecision decision) {
  switch (decision) {
    case AdmissionDecision::ACCEPT: return "ACCEPT";
    case AdmissionDecision::DEFER: return "DEFER";
    case AdmissionDecision::REJECT: return "REJECT";
  }
  return "REJECT";
}

int ReservationConfig::total_reserved() const {
  int sum = 0;
  for (const auto& [cls, n] : reserves) sum += n;
  return sum;
}

// With the defaults this is 500 - (50 + 30 + 50) = 370. If the capacity is lowered to 100 it is 0,
// not -30, and only reserves can admit.
int ReservationConfig::unreserved_pool() const { return std::max(0, global_capacity - total_reserved()); }

// Only these two numbers can be set from the environment; reserves and window limits keep their
// defaults.
ReservationConfig ReservationConfig::from_env() {
  ReservationConfig c;
  c.global_capacity = whole_from_env("TALLY_ADMISSION_GLOBAL_CAPACITY", c.global_capacity);
  c.batch_active_window = whole_from_env("TALLY_ADMISSION_BATCH_WINDOW", c.batch_active_window);
  return c;
}

// Matching is exact and case-sensitive. A new posting command must be added to the first set, or
// it is counted as a read and draws on the read reserve. RECONCILIATION and BATCH_ITEM are never
// returned here, so callers must name those classes themselves.
std::string classify_command_priority(std::string_view command_type) {
  static const std::set<std::string, std::less<>> writes = {
      "POST_VOUCHER", "POST_VOUCHER_BATCH", "CREATE_LEDGER", "CREATE_GROUP",
      "CREATE_STOCK_ITEM", "CREATE_UNIT", "ALTER_LEDGER"};
  static const std::set<std::string, std::less<>> syncs = {"SYNC_MASTERS", "RESYNC_MASTERS", "RESYNC_VOUCHERS"};
  if (writes.count(command_type) != 0) return std::string(admission_class::FOREGROUND_WRITE);
  if (syncs.count(command_type) != 0) return std::string(admission_class::BACKGROUND_SYNC);
  if (command_type == "COLLECT_LOGS") return std::string(admission_class::MAINTENANCE);
  return std::string(admission_class::FOREGROUND_READ);
}

AdmissionResult admit(std::string_view priority_class, const ClassCounts& usage, int total,
                      const ReservationConfig& config, AdmitArgs args) {
  if (args.paused) return verdict(AdmissionDecision::DEFER, "CONNECTOR_PAUSED", 30);
  if (args.circuit_state == "OPEN") return verdict(AdmissionDecision::DEFER, "TALLY_CIRCUIT_OPEN", 30);
  // Tested before the reserves, so a full total wins over an unused reserve. That can happen when
  // the reserves add up to more than the capacity, as with 130 reserved out of 100.
  if (total >= config.global_capacity) return verdict(AdmissionDecision::REJECT, "TALLY_QUEUE_FULL", 60);
  const int used = count_of(usage, priority_class);
  if (priority_class == admission_class::BATCH_ITEM) {
    // This window is per batch, not per class. An item without a batch id arrives with a count of
    // 0 and is held back only if the window itself is 0.
    if (args.batch_inflight >= config.batch_active_window) {
      return verdict(AdmissionDecision::DEFER, "BATCH_WINDOW_LIMIT", 15);
    }
  } else if (auto limit = config.window_limits.find(priority_class); limit != config.window_limits.end()) {
    if (used >= limit->second) {
      return verdict(AdmissionDecision::DEFER, std::string(priority_class) + "_WINDOW_LIMIT", 30);
    }
  }
  if (used < count_of(config.reserves, priority_class)) {
    return verdict(AdmissionDecision::ACCEPT, "ADMITTED_RESERVE", std::nullopt);
  }
  // What the classes use beyond their own reserves.
  int shared = 0;
  std::set<std::string, std::less<>> classes;
  for (const auto& [cls, n] : usage) classes.insert(cls);
  for (const auto& [cls, n] : config.reserves) classes.insert(cls);
  // Each class adds only its excess, so one class's unused reserve never offsets another's
  // overuse: 60 writes and 20 reads give 10 + 0 = 10. A class without a reserve counts in full.
  for (const std::string& cls : classes) shared += std::max(0, count_of(usage, cls) - count_of(config.reserves, cls));
  if (shared < config.unreserved_pool()) return verdict(AdmissionDecision::ACCEPT, "ADMITTED_SHARED", std::nullopt);
  // Background classes are told to wait, while the others get a rejection.
  if (priority_class == admission_class::BACKGROUND_SYNC || priority_class == admission_class::MAINTENANCE ||
      priority_class == admission_class::BATCH_ITEM) {
    return verdict(AdmissionDecision::DEFER, "SHARED_POOL_FULL", 30);
  }
  return verdict(AdmissionDecision::REJECT, "TALLY_QUEUE_FULL", 60);
}

ReservationAdmissionController::ReservationAdmissionController(std::optional<ReservationConfig> config)
    : config_(config ? std::move(*config) : ReservationConfig::from_env()) {}

AdmissionResult ReservationAdmissionController::try_admit(std::string_view priority_class,
                                                          std::string_view circuit_state, bool paused,
                                                          std::optional<std::string_view> batch_id) {
  // Held across both the decision and the count, so two callers cannot both take the last place.
  std::lock_guard<std::mutex> lock(mu_);
  int total = 0;
  for (const auto& [cls, n] : inflight_) total += n;
  const int batch_inflight = batch_id ? count_of(batch_inflight_, *batch_id) : 0;
  const ClassCounts usage = inflight_;
  AdmissionResult r = admit(priority_class, usage, total, config_,
                            AdmitArgs{circuit_state, paused, batch_inflight});
  switch (r.decision) {
    case AdmissionDecision::ACCEPT:
      ++inflight_[std::string(priority_class)];
      if (batch_id) ++batch_inflight_[std::string(*batch_id)];
      ++total_admitted_;
      break;
    case AdmissionDecision::DEFER:
      ++total_deferred_;
      break;
    case AdmissionDecision::REJECT:
      ++total_rejected_;
      break;
  }
  return r;
}

void ReservationAdmissionController::release(std::string_view priority_class,
                                             std::optional<std::string_view> batch_id) {
  std::lock_guard<std::mutex> lock(mu_);
  // An unknown class is ignored and the count stops at 0. Unlike a batch, a class keeps its entry
  // at 0 and still shows in snapshots.
  if (auto it = inflight_.find(priority_class); it != inflight_.end()) it->second = std::max(0, it->second - 1);
  if (batch_id) {
    if (auto it = batch_inflight_.find(*batch_id); it != batch_inflight_.end()) {
      // A finished batch leaves no entry behind, so batch ids cannot pile up.
      if (--it->second <= 0) batch_inflight_.erase(it);
    }
  }
}

AdmissionReservationSnapshot ReservationAdmissionController::snapshot(bool enabled) const {
  std::lock_guard<std::mutex> lock(mu_);
  AdmissionReservationSnapshot s;
  s.enabled = enabled;
  for (const auto& [cls, n] : inflight_) s.total += n;
  s.by_class = inflight_;
  s.total_admitted = total_admitted_;
  s.total_deferred = total_deferred_;
  s.total_rejected = total_rejected_;
  return s;
}

bool tally_admission_control_enabled(std::optional<bool> config_field) {
  return env::enabled("TALLY_ADMISSION_CONTROL_ENABLED", config_field);
}

}  // namespace tally_agent
