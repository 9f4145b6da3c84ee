/*
 * Runs the connector's periodic work on one thread: register if needed, copy the status, start
 * what is due, send the heartbeat, then turn its outcome into counters, health records and
 * follow-up actions. One status copy feeds both the scheduling and the heartbeat, so they describe
 * the same moment. Failures are contained step by step, which keeps a broken trigger from stopping
 * the heartbeat. Values that other threads read are written under the mutex, which is released
 * while triggers and cloud calls run; the once-only and deferral flags belong to the ticking
 * thread and need no lock.
 */
#include "tally_agent/service/heartbeat_tick.hpp"

#include <algorithm>
#include <exception>

#include "tally_agent/cloud/cloud_client.hpp"
#include "tally_agent/common/exception_text.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/role_health.hpp"
#include "tally_agent/foundation/security.hpp"
#include "tally_agent/service/boot_trace.hpp"
#include "tally_agent/service/company_profile_cache.hpp"
#include "tally_agent/service/connector_heartbeat.hpp"
#include "tally_agent/service/dashboard_summary.hpp"
#include "tally_agent/service/status_collector.hpp"
#include "tally_agent/service/wake_event.hpp"
#include "tally_agent/tally/governance/tally_pressure.hpp"

namespace tally_agent {

namespace {

using nlohmann::ordered_json;

const log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

// A company name as the boot trace shows it: in double quotes, with quotes, backslashes and
// line breaks escaped, so a name never ends or forges a trace line.
std::string quoted(const std::string& name) { return json_text::compact(nlohmann::ordered_json(name)); }

// Runs one step of the tick; a failure is logged with `fmt` and the tick goes on.
template <typename Fn>
void guarded(std::string_view fmt, Fn&& fn) {
  try {
    fn();
  } catch (...) {
    logger().warning(fmt, current_error());
  }
}

}  // namespace

HeartbeatTick::HeartbeatTick(HeartbeatTickParts parts, TickSyncs syncs, HeartbeatTickOptions options)
    : parts_(parts), syncs_(std::move(syncs)), options_(std::move(options)) {}

double HeartbeatTick::tick_interval_s() const {
  const int configured = parts_.config.sync_interval;
  if (configured >= 1) return configured;
  // The flag is never reset, so a setting that stays below 1 warns once per run and not on each
  // wait.
  if (!interval_warned_) {
    interval_warned_ = true;
    logger().warning("HEARTBEAT_INTERVAL_INVALID: sync_interval=%d; using 30s", configured);
  }
  return 30;
}

double HeartbeatTick::master_interval_s() const {
  // Minutes become seconds with a floor: a setting of 2 gives 120 and is raised to 300, 10 gives
  // 600, and zero or less also ends at 300.
  return std::max(MIN_MASTER_INTERVAL_S, static_cast<double>(parts_.config.master_sync_minutes) * 60.0);
}

// With no last success the time is 0, so the sync is due at once. The age counts from the last
// success, not the last start, so a failing sync stays due and is triggered again each tick. With
// an interval of 600 and a success at 1000, it is due from 1600 on.
bool HeartbeatTick::due(const TickSync& sync, double interval_s) const {
  const double last = sync.last_sync_time ? sync.last_sync_time() : 0.0;
  return options_.clocks.wall->now() - last >= interval_s;
}

void HeartbeatTick::run_heartbeat_loop(const StopEvent& stop, WakeEvent& force) {
  while (!stop.is_set()) {
    // tick already catches what its body throws; this outer catch is for a failure in that
    // handling itself, which would otherwise end the thread's loop.
    try {
      tick();
    } catch (...) {
      logger().error("HEARTBEAT_LOOP_ERROR: %s", current_error());
    }
    // A stop that arrived during the tick ends the loop here instead of after another wait.
    if (stop.is_set()) break;
    force.wait(tick_interval_s());
    // Cleared after the wait, not before it: a wake set while the tick was running is then still
    // pending and brings the next tick at once.
    force.clear();
  }
}

void HeartbeatTick::tick() {
  try {
    // An exception from the body adds to the same failure count as a rejected heartbeat, but only
    // report_result acts on that count.
    tick_body();
  } catch (...) {
    int iteration = 0;
    int failures = 0;
    {
      std::lock_guard lock(mu_);
      iteration = hb_iteration_;
      failures = ++hb_consecutive_failures_;
    }
    logger().error("HB_LOOP_ERROR iteration=%d failures=%d error=%s", iteration, failures, current_error());
  }
}

void HeartbeatTick::tick_body() {
  {
    std::lock_guard lock(mu_);
    ++hb_iteration_;
  }

  // Failed registration ends the tick after a pause, with no scheduling, no heartbeat and no
  // failure counted. On success the same tick carries on.
  if (!parts_.security.agent_id()) {
    if (!parts_.cloud.register_agent(false)) {
      options_.clocks.sleeper->sleep_for(options_.register_retry_s);
      return;
    }
  }

  const TallyStatusRecord status = parts_.collector.status();
  {
    std::lock_guard lock(mu_);
    last_status_ = status;
  }
  parts_.heartbeat.set_last_status(status);
  // A blank name counts as no company. A usable name is kept untrimmed, and schedule compares it
  // exactly.
  const std::optional<std::string> active =
      status.active_company && !trim_view(*status.active_company).empty() ? status.active_company : std::nullopt;

  if (!first_tick_traced_) {
    first_tick_traced_ = true;
    parts_.trace.stage("MAIN_LOOP_FIRST_TICK",
                       "active_company=" + (active ? quoted(*active) : std::string("None")) + " (from status cache)");
  }
  if (!active && !no_company_traced_) {
    no_company_traced_ = true;
    parts_.trace.stage("MAIN_LOOP_NO_ACTIVE_COMPANY",
                       "status cache empty — status worker may be stalled; voucher sync will NOT trigger");
  }
  // Without an active company the last one stays remembered, so Acme, none, Acme is not seen as a
  // switch.
  if (active) schedule(*active, status);

  bool health_ok = true;
  try {
    const auto agent = parts_.security.agent_id();
    const std::string device = parts_.security.device_id();
    parts_.health.ensure_identity(options_.version, agent ? *agent : device, device);
    parts_.health.heartbeat_attempt();
  } catch (...) {
    // If opening the health record fails, the heartbeat is still sent, but its outcome is not
    // written to role health in this tick.
    health_ok = false;
  }

  const HeartbeatResult sent = parts_.heartbeat.send_heartbeat(status);
  report_result(health_ok, sent.accepted, sent.reason, sent.answer);
}

void HeartbeatTick::schedule(const std::string& active, const TallyStatusRecord& status) {
  std::optional<std::string> previous;
  {
    std::lock_guard lock(mu_);
    previous = last_active_company_;
  }
  // The first company of the run counts as a change too, which starts everything without waiting
  // for the intervals.
  bool context_changed = !previous || *previous != active;

  if (parts_.pressure.cooling()) {
    // The new name is recorded at the end even while Tally cools down, so the next tick would see
    // no change; the flag carries it over. After Acme to Bolt during cooling, the first tick after
    // recovery finds Bolt equal to Bolt, and the flag still makes it a change.
    if (context_changed) deferred_context_sync_ = true;
    if (!pressure_skip_logged_) {
      pressure_skip_logged_ = true;
      logger().info("TALLY_PRESSURE: background syncs wait %ds for Tally to recover", parts_.pressure.seconds_left());
    }
  } else {
    pressure_skip_logged_ = false;
    if (deferred_context_sync_) {
      context_changed = true;
      deferred_context_sync_ = false;
    }
    // False while no company has been recorded yet: the master sync then runs unforced, whereas
    // the profile and voucher syncs are forced on any context change.
    const bool real_switch = context_changed && previous.has_value() && !previous->empty();

    guarded("ProfileSync trigger failed: %s", [&] {
      if (context_changed || due(syncs_.profile, PROFILE_SYNC_INTERVAL_S)) {
        if (syncs_.profile.trigger) syncs_.profile.trigger(context_changed);
      }
    });
    guarded("MasterSync trigger failed: %s", [&] {
      if (context_changed || due(syncs_.master, master_interval_s())) {
        if (syncs_.master.trigger) syncs_.master.trigger(real_switch);
      }
    });
    guarded("VoucherSync trigger failed: %s", [&] {
      if (context_changed || due(syncs_.vouchers, VOUCHER_SYNC_INTERVAL_S)) {
        if (!voucher_trigger_traced_) {
          voucher_trigger_traced_ = true;
          parts_.trace.stage("VOUCHER_TRIGGER_CALLED", "active=" + quoted(active) + " ctx_changed=" +
                                                           std::string(context_changed ? "True" : "False"));
        }
        if (syncs_.vouchers.trigger) syncs_.vouchers.trigger(context_changed);
      }
    });
    guarded("DASHBOARD_SUMMARY_TRIGGER_ERROR: %s", [&] {
      const ordered_json period = DashboardSummaryCache::summary_period(status);
      const double now = options_.clocks.wall->now();
      // An incomplete summary asks for a refresh on every tick, whatever its age; the cache itself
      // declines while one is running.
      if (context_changed || now - parts_.summary.last_refresh_time() >= DASHBOARD_REFRESH_INTERVAL_S ||
          parts_.summary.summary_incomplete(period)) {
        parts_.summary.trigger_refresh(active, period);
      }
    });
    guarded("COMPANY_PROFILE_TRIGGER_ERROR: %s", [&] {
      const double now = options_.clocks.wall->now();
      if (context_changed || now - parts_.profile.last_refresh_time() >= PROFILE_CACHE_REFRESH_INTERVAL_S ||
          parts_.profile.empty()) {
        // An empty profile cache is likewise asked to refresh on each tick, without waiting for
        // the interval.
        parts_.profile.trigger_refresh(active);
      }
    });
  }

  std::lock_guard lock(mu_);
  last_active_company_ = active;
}

void HeartbeatTick::report_result(bool health_ok, bool accepted, const std::string& reason,
                                  const ordered_json& answer) {
  if (health_ok) {
    try {
      if (accepted) {
        const HeartbeatIdentityStatus identity = parts_.heartbeat.identity_status();
        // This takes the mutex itself, so it must not be called with the lock held: the mutex is
        // not recursive.
        const auto company = last_active_company();
        parts_.health.heartbeat_success(company ? ordered_json(*company) : ordered_json(nullptr),
                                        ordered_json(identity.status));
        parts_.health.record(ordered_json{
            {"company_guid", identity.company_guid ? ordered_json(*identity.company_guid) : ordered_json(nullptr)},
            {"fingerprint", identity.fingerprint12 ? ordered_json(*identity.fingerprint12) : ordered_json(nullptr)}});
      } else {
        parts_.health.error("heartbeat rejected or unreachable");
      }
    } catch (...) {
      // Role health is a report for others; the heartbeat's outcome stands without it.
    }
  }

  if (accepted) {
    {
      std::lock_guard lock(mu_);
      last_successful_hb_time_ = options_.clocks.wall->now();
      hb_consecutive_failures_ = 0;
    }
    // Commands are read from accepted answers only. Each entry's type is checked before use, so a
    // malformed one is skipped and the rest still run.
    if (answer.is_object() && answer.contains("commands") && answer["commands"].is_array()) {
      for (const auto& entry : answer["commands"]) {
        if (!entry.is_object() || !entry.contains("command") || !entry["command"].is_string()) continue;
        // Case and surrounding blanks do not matter: " sync_masters " matches. The forced trigger
        // bypasses the due check in schedule.
        if (ascii_upper(trim_view(entry["command"].get_ref<const std::string&>())) != "SYNC_MASTERS") continue;
        logger().info("Command received: SYNC_MASTERS");
        guarded("MasterSync trigger failed: %s", [&] {
          if (syncs_.master.trigger) syncs_.master.trigger(true);
        });
      }
    }
    return;
  }

  int iteration = 0;
  int failures = 0;
  {
    std::lock_guard lock(mu_);
    iteration = hb_iteration_;
    failures = ++hb_consecutive_failures_;
  }
  logger().warning("HB_FAILED iteration=%d failures=%d reason=%s", iteration, failures, reason);
  // The count was just raised, so it is at least 1 here; registration is forced at failures 10,
  // 20, 30 and not on each one after the tenth. A failed attempt is only logged, and any accepted
  // heartbeat restarts the count.
  if (failures % RE_REGISTER_EVERY_FAILURES == 0) {
    logger().warning("HB_RE_REGISTER: %d consecutive failures - forcing re-registration", failures);
    try {
      parts_.cloud.clear_stale_block();
      parts_.cloud.register_agent(true);
    } catch (...) {
      logger().warning("HB_RE_REGISTER failed: %s", current_error());
    }
  }
}

std::optional<std::string> HeartbeatTick::last_active_company() const {
  std::lock_guard lock(mu_);
  return last_active_company_;
}

// Returns a copy made under the lock, because the ticking thread replaces the record while others
// read it.
TallyStatusRecord HeartbeatTick::last_status() const {
  std::lock_guard lock(mu_);
  return last_status_;
}

int HeartbeatTick::iteration() const {
  std::lock_guard lock(mu_);
  return hb_iteration_;
}

int HeartbeatTick::consecutive_failures() const {
  std::lock_guard lock(mu_);
  return hb_consecutive_failures_;
}

// Epoch seconds of the last accepted heartbeat; 0 before the first.
double HeartbeatTick::last_successful_hb_time() const {
  std::lock_guard lock(mu_);
  return last_successful_hb_time_;
}

}  // namespace tally_agent
