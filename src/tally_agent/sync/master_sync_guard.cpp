/*
 * Keeps a persistent circuit breaker for master reads: failures are counted, and from the
 * threshold on each one suspends reading for a cool-down that grows. The state is loaded once in
 * the constructor and written back on each change, so a suspension survives a restart. The public
 * calls take the mutex, while save and seconds_left rely on their caller to hold it.
 */
#include "tally_agent/sync/master_sync_guard.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"

namespace tally_agent {

namespace {

log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

// A finite number under `key`, or nothing.
std::optional<double> number_at(const nlohmann::json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

// cooldown_ reads options_, not the moved-from parameter, which depends on options_ being declared
// first. load may then replace it with the stored value.
MasterSyncGuard::MasterSyncGuard(std::filesystem::path state_path, MasterSyncGuardOptions options)
    : path_(std::move(state_path)), options_(std::move(options)), cooldown_(options_.base_cooldown_s) {
  load();
}

void MasterSyncGuard::load() {
  std::string error;
  const auto doc = read_json_object_file(path_, &error);
  if (!doc) {
    // A file reported as "unreadable" is passed over without a warning; in both cases the start
    // values stay.
    if (error != "unreadable") logger().warning("MasterSyncGuard: state file not usable (%s) - starting clean", error);
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (const auto fails = number_at(*doc, "fails")) {
    // Clamping comes before the cast because converting an out-of-range double to int is
    // undefined. A stored 2.9 becomes 2 and -3 becomes 0.
    fails_ = static_cast<int>(std::clamp(std::trunc(*fails), 0.0, static_cast<double>(std::numeric_limits<int>::max())));
  }
  if (const auto until = number_at(*doc, "suspended_until"); until && *until > 0) {
    // A suspension never lasts longer than the longest cool-down from now, even when the
    // wall clock was set back after the file was written.
    suspended_until_ = std::min(*until, options_.wall->now() + options_.max_cooldown_s);
  }
  if (const auto cooldown = number_at(*doc, "cooldown"); cooldown && *cooldown > 0) {
    cooldown_ = std::min(*cooldown, options_.max_cooldown_s);
  }
  if (const auto it = doc->find("reason"); it != doc->end() && it->is_string()) reason_ = it->get<std::string>();
}

// Must not lock mu_ itself: callers already hold it and std::mutex is not recursive.
void MasterSyncGuard::save() const {
  nlohmann::ordered_json state = nlohmann::ordered_json::object();
  state["fails"] = fails_;
  state["suspended_until"] = suspended_until_;
  state["cooldown"] = cooldown_;
  state["reason"] = reason_;
  state["saved_at"] = options_.wall->now();
  std::string error;
  if (!atomic_write_text(path_, json_text::indented(state), {}, &error)) {
    logger().warning("MasterSyncGuard: could not save %s: %s", path_, error);
  }
}

// Truncates toward zero, so 0.4 s left reads as 0, and the result turns negative once the
// suspension is over; status clamps that to 0.
long long MasterSyncGuard::seconds_left() const {
  return static_cast<long long>(suspended_until_ - options_.wall->now());
}

std::pair<bool, std::string> MasterSyncGuard::should_run() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (options_.wall->now() >= suspended_until_) return {true, ""};
  return {false, "suspended " + std::to_string(seconds_left()) + "s (" + reason_ + ")"};
}

void MasterSyncGuard::record_ok() {
  std::lock_guard<std::mutex> lock(mu_);
  // Skips the file write when a good run finds nothing to reset.
  if (fails_ == 0 && suspended_until_ == 0.0 && cooldown_ == options_.base_cooldown_s && reason_.empty()) return;
  fails_ = 0;
  suspended_until_ = 0.0;
  cooldown_ = options_.base_cooldown_s;
  reason_.clear();
  save();
}

void MasterSyncGuard::record_fail(std::string_view reason) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fails_ < std::numeric_limits<int>::max()) ++fails_;
  reason_ = std::string(reason);
  if (fails_ >= options_.fail_threshold) {
    // With the default options the first failure only counts. The second suspends for 1800 s and
    // sets the next cool-down to 3600, then 7200, 14400 and at last 21600, where it stays. An
    // expired suspension does not reset fails_, so one more failure suspends again at once; only
    // record_ok starts over.
    suspended_until_ = options_.wall->now() + cooldown_;
    cooldown_ = std::min(2 * cooldown_, options_.max_cooldown_s);
  }
  save();
}

std::string MasterSyncGuard::status() const {
  std::lock_guard<std::mutex> lock(mu_);
  return "fails=" + std::to_string(fails_) + " suspended_for=" + std::to_string(std::max(0LL, seconds_left())) + "s";
}

int MasterSyncGuard::fails() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fails_;
}

double MasterSyncGuard::suspended_until() const {
  std::lock_guard<std::mutex> lock(mu_);
  return suspended_until_;
}

double MasterSyncGuard::cooldown() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cooldown_;
}

std::string MasterSyncGuard::reason() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reason_;
}

}  // namespace tally_agent
