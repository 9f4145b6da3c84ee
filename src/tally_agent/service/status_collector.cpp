/*
 * Turns repeated polls of Tally into one published status record. run_status_worker calls
 * update_once, which takes a record from collect_status, may carry over the previous company,
 * replaces status_ and reports a company switch. collect_status probes Tally first, then reads the
 * company list, the active company and its capabilities, leaving early in a crash cool-down or
 * while a new company settles. collect_mu_ covers a whole collection, cache_mu_ the two caches and
 * status_mu_ the published record; cache_mu_ is not held during calls to the source.
 */
#include "tally_agent/service/status_collector.hpp"

#include "tally_agent/common/exception_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/tally/governance/tally_runtime.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;

constexpr const char* kCrashError = "Tally Internal Crash (c0000005) - Check TDL/Add-ons or Config";
constexpr const char* kProbeDelayed = "Tally probe delayed (Bihar load)";
constexpr const char* kNotRunning = "Tally not running";
constexpr const char* kStabilizing = "Company was just opened. Waiting for Tally to stabilize.";

log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

// The presence test has to precede object[key], because operator[] on a const object requires an
// existing key.
bool has_value(const ordered_json& object, const char* key) {
  return object.is_object() && object.contains(key) && !object[key].is_null();
}

// Answers a copy, so the result does not depend on the lifetime of `object`; missing and null look
// the same to the caller.
ordered_json member(const ordered_json& object, const char* key) {
  return has_value(object, key) ? object[key] : ordered_json(nullptr);
}

}  // namespace

TallyStatusCollector::TallyStatusCollector(std::shared_ptr<TallyStatusSource> source, TallyRuntime& runtime,
                                           const Config* settings, StatusCollectorHooks hooks, Clocks clocks)
    : source_(std::move(source)),
      runtime_(runtime),
      settings_(settings),
      hooks_(std::move(hooks)),
      clocks_(std::move(clocks)) {}

bool TallyStatusCollector::detect_tally_internal_crash(std::string_view text) {
  if (text.empty()) return false;
  const std::string lowered = ascii_lower(text);
  for (const char* signature : {"c0000005", "memory access violation", "software exception",
                                "internal error. contact tally solutions", "contact tally solutions"}) {
    if (lowered.find(signature) != std::string::npos) return true;
  }
  return false;
}

ordered_json& TallyStatusCollector::sanitize_caps(ordered_json& caps) {
  if (!caps.is_object()) caps = ordered_json::object();
  if (!caps.contains("can_import_vouchers") || !caps["can_import_vouchers"].is_boolean()) {
    caps["can_import_vouchers"] = false;
  }
  return caps;
}

void TallyStatusCollector::note_tally_away(std::string_view reason) {
  try {
    runtime_.pressure.note_tally_away(reason);
  } catch (...) {
    // The meter's bookkeeping never stops a collection.
  }
}

void TallyStatusCollector::start_crash_cooldown(TallyStatusRecord& record, double now) {
  // `now` is wall-clock time: a crash at 1000 holds collections back until 1120. reachable is put
  // back to false because collect_status may already have set it before the read that failed.
  crash_cooldown_until_ = now + CRASH_COOLDOWN_S;
  record.reachable = false;
  record.error = kCrashError;
  record.error_code = std::string(TALLY_INTERNAL_CRASH);
}

std::vector<CompanyListEntry> TallyStatusCollector::company_list(bool warming) {
  {
    std::lock_guard<std::mutex> lock(cache_mu_);
    // Warm-up answers the cached list at any age, or an empty one, rather than asking Tally.
    if (warming) return company_cache_ ? company_cache_->companies : std::vector<CompanyListEntry>{};
    if (company_cache_ && clocks_.monotonic->now() - company_cache_->read_at < STATUS_CACHE_S) {
      return company_cache_->companies;
    }
  }
  try {
    // The source is read without the lock, so a slow answer does not hold up cached_companies.
    std::vector<CompanyListEntry> companies = source_->companies();
    std::lock_guard<std::mutex> lock(cache_mu_);
    company_cache_ = CompanyCache{clocks_.monotonic->now(), companies};
    return companies;
  } catch (const std::exception& error) {
    // A failed read answers an empty list but leaves the older cache entry in place.
    logger().warning("Failed to collect all companies: %s", error.what());
    return {};
  }
}

std::optional<CompanyCapabilities> TallyStatusCollector::fresh_cached_caps(const std::string& company) const {
  std::lock_guard<std::mutex> lock(cache_mu_);
  // The cache has a single slot, so asking for another company misses. An entry exactly 60 s old
  // is already stale.
  if (!caps_cache_ || caps_cache_->company != company) return std::nullopt;
  if (clocks_.monotonic->now() - caps_cache_->read_at >= STATUS_CACHE_S) return std::nullopt;
  return caps_cache_->caps;
}

void TallyStatusCollector::read_capabilities(TallyStatusRecord& record, const std::string& active, bool warming) {
  std::optional<CompanyCapabilities> caps = fresh_cached_caps(active);
  if (!caps) {
    if (warming) {
      std::lock_guard<std::mutex> lock(cache_mu_);
      // During warm-up an expired entry for this company is still accepted; without one the record
      // goes out with no capabilities.
      if (caps_cache_ && caps_cache_->company == active) caps = caps_cache_->caps;
    } else {
      caps = source_->capabilities(active);
      const ordered_json period = caps ? member(*caps, "period") : ordered_json(nullptr);
      logger().info("CAPS_DEBUG active=%s caps_present=%s period=%s", active, caps.has_value(), period);
      // Capabilities without a start date serve this collection but are not cached, so the next
      // one asks again instead of repeating them for 60 s.
      if (caps && has_value(period, "from")) {
        std::lock_guard<std::mutex> lock(cache_mu_);
        caps_cache_ = CapsCache{active, clocks_.monotonic->now(), *caps};
      }
    }
  }
  if (!caps || !caps->is_object() || caps->empty()) return;

  const ordered_json period = member(*caps, "period");
  ordered_json keys = ordered_json::array();
  for (const auto& [key, value] : caps->items()) keys.push_back(key);
  logger().info("CAPS_DEBUG keys=%s period=%s", keys, period);
  record.caps = *caps;
  // A context counts as resolved only once its period names a date; a record whose period
  // came back all null (no company matched, books date unreadable) resolves nothing.
  if (has_value(period, "from") || has_value(period, "to")) {
    if (hooks_.mark_initial_sync_complete) hooks_.mark_initial_sync_complete();
  }
  // Stricter than the test above: both dates are needed before the record gets a period and the
  // company counts as resolved, which exempts it from the stabilising grace in collect_status.
  if (has_value(period, "from") && has_value(period, "to")) {
    caps_resolved_company_ = active;
    stabilizing_since_ = 0;
    const ordered_json locked = member(period, "locked");
    record.period = ordered_json{{"from", period["from"]},
                                 {"to", period["to"]},
                                 {"locked", locked.is_boolean() && locked.get<bool>()},
                                 {"lock_reason", member(period, "lock_reason")}};
  }
  const ordered_json features = member(*caps, "features");
  // An absent flag is stored as null, which keeps unknown apart from false.
  for (const char* key : {"gst_enabled", "inventory_enabled", "billwise_enabled", "accounts_inventory_integrated"}) {
    record.features[key] = member(features, key);
  }
}

TallyStatusRecord TallyStatusCollector::collect_status() {
  std::lock_guard<std::mutex> serial(collect_mu_);
  TallyStatusRecord record;
  // Latency is measured on the monotonic clock; the cool-down and the stabilising grace use the
  // wall clock.
  const double started = clocks_.monotonic->now();
  const double now = clocks_.wall->now();
  auto elapsed_ms = [&] { return static_cast<std::int64_t>((clocks_.monotonic->now() - started) * 1000.0); };

  // The source is not called during the cool-down. With an end at 1120 and now at 1030, the text
  // says 90s remaining.
  if (crash_cooldown_until_ && now < *crash_cooldown_until_) {
    record.error = "Tally crashed (cooldown: " + std::to_string(static_cast<long long>(*crash_cooldown_until_ - now)) +
                   "s remaining)";
    record.error_code = std::string(TALLY_INTERNAL_CRASH);
    record.latency_ms = 0;
    return record;
  }

  try {
    bool answers = source_->is_running();
    // detect_port runs between two probes, and the collection counts as a failure only when both
    // go unanswered.
    if (!answers) {
      source_->detect_port();
      answers = source_->is_running();
    }
    if (!answers) {
      note_tally_away(kNotRunning);
      ++consecutive_tally_failures_;
      // The first failed collection is tolerated: the record is still marked reachable, with the
      // delayed text, and the reads below go ahead. The second in a row reports Tally as not
      // running. One answered probe resets the count.
      if (consecutive_tally_failures_ >= 2) {
        record.error = kNotRunning;
        record.latency_ms = elapsed_ms();
        return record;
      }
      record.error = kProbeDelayed;
    } else {
      consecutive_tally_failures_ = 0;
      if (feature_enabled(settings_, "tally_adaptive_circuit_enabled")) runtime_.circuit.note_transport_reachable();
    }
    record.reachable = true;
    // Covers the probes and any port search, not the reads that follow.
    record.latency_ms = elapsed_ms();

    const bool warming = runtime_.pressure.warming();
    record.all_companies = company_list(warming);

    const std::optional<std::string> active = source_->active_company();
    runtime_.pressure.note_company_seen(active ? std::optional<std::string_view>(*active) : std::nullopt);

    if (active) {
      record.active_company = active;
      // This read has its own catch, so its failure does not stop the capabilities from being
      // read.
      try {
        if (const auto capability = source_->posting_capability(*active)) {
          const ordered_json state = member(*capability, "state");
          record.posting_capability = state.is_string() ? state.get<std::string>() : "UNKNOWN";
          const ordered_json code = member(*capability, "last_result_code");
          const ordered_json message = member(*capability, "last_message");
          record.posting_last_result = ordered_json{{"code", code.is_null() ? ordered_json("UNKNOWN") : code},
                                                    {"message", message.is_null() ? ordered_json("") : message},
                                                    {"at", member(*capability, "updated_at")}};
        }
      } catch (const std::exception& error) {
        logger().debug("Posting capability read failed: %s", error.what());
      }

      const std::optional<std::string> tick_company =
          hooks_.last_active_company ? hooks_.last_active_company() : std::nullopt;
      // The comparison is with the company the heartbeat last saw, not the one of the previous
      // collection, so the change time is renewed on each pass until the heartbeat catches up.
      if (active != tick_company) last_company_changed_at_ = now;
      const bool in_grace = last_company_changed_at_ && now - *last_company_changed_at_ < STABILIZE_GRACE_S &&
                            caps_resolved_company_ != active;
      if (in_grace) {
        if (stabilizing_since_ == 0) stabilizing_since_ = now;
        // Because the change time can keep being renewed, the wait needs its own limit: one that
        // began at 100 ends at 115, and the capabilities are then read despite the grace.
        if (now - stabilizing_since_ < STABILIZE_MAX_SECONDS) {
          record.error = kStabilizing;
          record.error_code = std::string(TALLY_STABILIZING);
          return record;
        }
        logger().warning("STABILIZE_CAP_EXCEEDED active='%s' — probing caps despite grace to avoid CONNECTING wedge",
                         *active);
      } else {
        stabilizing_since_ = 0;
      }

      try {
        read_capabilities(record, *active, warming);
      } catch (const std::exception& error) {
        const std::string text = error.what();
        // A crash text starts the cool-down and ends the collection. Any other failure is only
        // logged, and the record stays reachable with its company.
        if (detect_tally_internal_crash(text)) {
          logger().critical("CRASH DETECTED during caps fetch: %s. Engaging circuit breaker.", text);
          start_crash_cooldown(record, now);
          if (const auto context = source_->last_crash_context()) {
            record.last_request_id = context->req_id;
            record.last_request_type = context->op;
          }
          return record;
        }
        logger().warning("Could not fetch company caps: %s", text);
      }
    }
  } catch (const std::exception& error) {
    const std::string text = error.what();
    if (detect_tally_internal_crash(text)) {
      logger().critical("CRASH DETECTED during status collect: %s. Engaging circuit breaker.", text);
      start_crash_cooldown(record, now);
      return record;
    }
    // reachable keeps the value it had when the exception came: false if the probe threw, true if
    // a later read did.
    record.error = text;
  }

  if (!record.reachable) record.active_company.reset();
  logger().info("STATUS_DEBUG reachable=%s error=%r error_code=%r", record.reachable, record.error,
                record.error_code);
  return record;
}

void TallyStatusCollector::update_once() {
  TallyStatusRecord fresh = collect_status();
  std::optional<std::string> previous;
  {
    std::lock_guard<std::mutex> lock(status_mu_);
    previous = status_.active_company;
    // Only a Tally that answers without a company qualifies. An unreachable one is published as it
    // is and resets the count.
    const bool company_missing = status_.active_company && !fresh.active_company && fresh.reachable;
    if (company_missing && sticky_collections_ < STICKY_MAX_COLLECTIONS) {
      ++sticky_collections_;
      // The carried values end up in status_, so the next collection again finds a company to
      // keep. Three collections in a row do this; the fourth publishes no company.
      fresh.active_company = status_.active_company;
      fresh.period = status_.period;
      fresh.caps = status_.caps;
      logger().debug("STATUS_WORKER: Sticky context preserved during slow Tally resolution.");
    } else {
      // A company that stays missing is closed: nothing may go on claiming it is open.
      if (company_missing) {
        logger().info("STATUS_WORKER: no company open in Tally for %d collections; context '%s' dropped.",
                      sticky_collections_ + 1, *status_.active_company);
      }
      sticky_collections_ = 0;
    }
    status_ = fresh;
  }
  // Runs after status_mu_ is released, so the hook may call status() without deadlock. Both names
  // are required: a company opening after the old one was dropped is not reported as a switch.
  if (previous && fresh.active_company && *previous != *fresh.active_company) {
    logger().info("COMPANY_SWITCH_DETECTED: '%s' -> '%s' — triggering immediate heartbeat", *previous,
                  *fresh.active_company);
    try {
      runtime_.pressure.note_company_switch(*fresh.active_company);
    } catch (...) {
      // The meter's bookkeeping never stops the switch from being reported.
    }
    if (hooks_.company_switched) hooks_.company_switched();
  }
  logger().debug("STATUS_COLLECTOR: Tally state updated (reachable=%s, company=%s)", fresh.reachable,
                 fresh.active_company);
}

void TallyStatusCollector::run_status_worker(const StopEvent& stop) {
  while (!stop.is_set()) {
    // The catch sits inside the loop, so a failure costs one cycle and the wait still follows. The
    // pause comes after the work, so cycles start 5 s plus the collection time apart.
    try {
      update_once();
    } catch (...) {
      logger().error("STATUS_WORKER_ERROR: %s", exception_text(std::current_exception()));
    }
    stop.wait(STATUS_INTERVAL_S);
  }
}

TallyStatusRecord TallyStatusCollector::status() const {
  std::lock_guard<std::mutex> lock(status_mu_);
  return status_;
}

std::vector<CompanyListEntry> TallyStatusCollector::cached_companies() const {
  std::lock_guard<std::mutex> lock(cache_mu_);
  return company_cache_ ? company_cache_->companies : std::vector<CompanyListEntry>{};
}

}  // namespace tally_agent
