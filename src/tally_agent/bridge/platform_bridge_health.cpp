// The bridge's watchers: the health snapshot, the stale-command scan, the sleep watchdog and
// the circuit probe. They only observe and report; none of them resends or changes a command.
#include <cmath>

#include "tally_agent/bridge/bridge_json.hpp"
#include "tally_agent/bridge/command_admission.hpp"
#include "tally_agent/bridge/command_quarantine.hpp"
#include "tally_agent/bridge/connector_health.hpp"
#include "tally_agent/bridge/connector_watchdog.hpp"
#include "tally_agent/bridge/journaled_write.hpp"
#include "tally_agent/bridge/platform_bridge.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/foundation/build_metadata.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/tally/governance/tally_circuit.hpp"
#include "tally_agent/tally/tally_client.hpp"
#include "tally_agent/tally/tally_companies.hpp"

namespace tally_agent {

namespace {

using nlohmann::ordered_json;

log::Logger& logger() { return log::get_logger("VedivUvaveviza.PlatformBridge"); }

}  // namespace

void PlatformBridge::record_deterministic_failure(std::string_view command_id, std::string_view failure_code) {
  journal_->record_deterministic_failure(command_id, failure_code);
}

// Separates "no journal" from "journal unreadable". Without a database there is nothing to fail,
// so available is true with zero counts. A query that throws gives the same zeros with available
// set to false, and the health verdict receives that difference.
ordered_json PlatformBridge::journal_metrics_record() const {
  if (!db_) return {{"available", true}, {"unresolved", 0}, {"completed_unacknowledged", 0}};
  try {
    return db_->command_journal_metrics().to_json();
  } catch (const std::exception& error) {
    logger().debug("JOURNAL_METRICS_UNAVAILABLE | %s", error.what());
    return {{"available", false}, {"unresolved", 0}, {"completed_unacknowledged", 0}};
  }
}

// Collects the state of the lane, circuit, journal, admission and quarantine, derives one verdict
// from them and returns it all as JSON. The parts are read one after another, so they can be a few
// moments apart.
ordered_json PlatformBridge::build_connector_health_snapshot() const {
  const LaneSnapshot lane = tally_->runtime().execution_lane.snapshot();
  const CircuitSnapshot circuit = tally_->runtime().circuit.snapshot();
  const ordered_json journal = journal_metrics_record();
  const AdmissionSnapshot admission = admission_->snapshot(command_admission_enabled(config_.get()));
  const QuarantineSnapshot quarantine =
      poison_->snapshot(poison_quarantine_enabled(config_.get()), clocks_.monotonic->now());

  HealthInputs in;
  in.circuit_state = circuit.state;
  in.lane_held_seconds = lane.held_seconds;
  in.admission_at_capacity = admission.at_capacity;
  // The defaults apply when the journal record lacks a field, so a missing count reads as 0 and
  // not as an error.
  in.journal_available = journal.value("available", true);
  in.journal_unresolved = journal.value("unresolved", 0LL);
  in.journal_unacknowledged = journal.value("completed_unacknowledged", 0LL);
  in.quarantined_keys = static_cast<long long>(quarantine.quarantined_keys);
  // Failures in reaching the cloud count towards the verdict but are not listed as a field of
  // their own below.
  in.cloud_consecutive_failures = consecutive_failures_.load();
  const HealthVerdict verdict = derive_connector_health(in);

  const std::string& version = build_version();
  ordered_json snapshot = ordered_json::object();
  // An empty build version is replaced, so the field always has text in it.
  snapshot["connector_version"] = version.empty() ? std::string("0.0.0-unknown") : version;
  snapshot["health"] = std::string(connector_health_name(verdict.status));
  snapshot["reason_codes"] = verdict.reason_codes;
  // The held time is rounded to two places for display, so 12.3456 becomes 12.35. The verdict
  // above used the unrounded value. Optional fields without a value appear as null.
  snapshot["tally_lane"] = {{"busy", lane.busy},
                            {"operation", json_or_null(lane.operation)},
                            {"held_seconds", std::round(lane.held_seconds * 100.0) / 100.0},
                            {"waiting_count", lane.waiting_count},
                            {"total_timeouts", lane.total_timeouts}};
  snapshot["tally_circuit"] = {{"state", circuit.state},
                               {"retry_in_seconds", json_or_null(circuit.retry_in_seconds)},
                               {"consecutive_failures", circuit.consecutive_failures},
                               {"last_failure_code", json_or_null(circuit.last_failure_code)}};
  snapshot["admission"] = {{"inflight", admission.inflight},
                           {"at_capacity", admission.at_capacity},
                           {"total_rejected", admission.total_rejected}};
  snapshot["quarantine"] = {{"quarantined_keys", quarantine.quarantined_keys},
                            {"total_quarantined", quarantine.total_quarantined}};
  snapshot["journal"] = journal;
  return snapshot;
}

// Looks for commands that have been stuck for too long and warns about them. Without a database,
// or when the query fails, the result is empty with scanned at 0, so callers see both cases as
// nothing found.
StaleScanResult PlatformBridge::scan_stale_commands() {
  StaleScanResult out;
  if (!db_) return out;
  std::vector<DbRow> rows;
  try {
    rows = read_stale_scan_rows(*db_);
  } catch (const std::exception& error) {
    logger().debug("STALE_SCAN_QUERY_FAILED | %s", error.what());
    return out;
  }
  out.scanned = rows.size();
  // Ages are judged on the wall clock, while the spacing of alerts uses the monotonic one, which a
  // change of the system time does not move.
  out.stale = classify_stale_commands(rows, clocks_.wall->now());
  const double now = clocks_.monotonic->now();
  // Guards stale_alerts_, which remembers earlier alerts between scans.
  std::lock_guard lock(stale_mu_);
  for (const StaleFinding& f : out.stale) {
    // This holds back the log line alone; the finding remains in the returned list.
    if (!stale_alerts_.should_alert(f, now)) continue;
    logger().warning("STALE_COMMAND | id=%s state=%s category=%s age=%.0fs — ALERT ONLY (no repost)", f.command_id,
                     f.state, f.category, f.age_seconds);
  }
  return out;
}

// Tests whether Tally answers again by asking for its active company. True means that a company
// came back. False means no probe was due, or that it failed.
bool PlatformBridge::run_circuit_probe() {
  if (!tally_adaptive_circuit_enabled(config_->tally_adaptive_circuit_enabled)) return false;
  TallyCircuitBreaker& circuit = tally_->runtime().circuit;
  // Granted only while OPEN (not forced open by an administrator) or HALF_OPEN, no probe is in
  // flight and the probe interval has passed; never while CLOSED.
  const bool granted = circuit.allow_request(true);
  // The global breaker is a second reason to probe. When it is the only one, the circuit granted
  // nothing, so no outcome is recorded on the circuit below.
  const bool breaker = tally_->global_breaker_recovery_needed();
  if (!granted && !breaker) return false;
  // A granted probe has to end with one recorded outcome, since no new one is granted while a
  // probe is in flight. The flag is set before each record call, so an exception after that point
  // cannot add a second outcome.
  bool recorded = false;
  try {
    // The mark has to stay in scope until the probe's request is done.
    ProbeContext mark;
    TallyCompanies companies(*tally_, data_dir_);
    const auto active = companies.get_active_company(false);
    // An answer without an active company, or with a blank name, counts as a failed probe even
    // though Tally did respond.
    if (!active || trim_text(*active).empty()) {
      if (granted) {
        recorded = true;
        circuit.record_failure("TALLY_NO_ACTIVE_COMPANY", std::nullopt, true);
      }
      return false;
    }
    if (granted) {
      recorded = true;
      circuit.record_success(true);
    }
    logger().info("TALLY_CIRCUIT_PROBE_OK | active=%s — recovery progressing", *active);
    return true;
  } catch (const std::exception& error) {
    logger().warning("TALLY_CIRCUIT_PROBE_FAILED | %s", error.what());
    // Reached without a recorded outcome when the request itself threw, for example because Tally
    // could not be reached.
    if (granted && !recorded) circuit.record_failure("TALLY_PROBE_FAILED", std::nullopt, true);
    return false;
  }
}

// Asks the circuit when it is switched on, and the pressure state when it is not. Any circuit
// state other than CLOSED counts, HALF_OPEN included. If the state cannot be read, the answer is
// false.
bool PlatformBridge::tally_struggling() const {
  try {
    if (tally_adaptive_circuit_enabled(config_->tally_adaptive_circuit_enabled)) {
      return tally_->runtime().circuit.state() != circuit_state::CLOSED;
    }
  } catch (...) {
    return false;
  }
  try {
    return tally_->runtime().pressure.cooling();
  } catch (...) {
    return false;
  }
}

// Notices that the machine slept by the time missing between two ticks. With ticks 10 s apart, an
// hour of sleep puts the next tick about 3600 s after the last one, far beyond the normal spacing.
void PlatformBridge::watchdog_tick() {
  const double now = clocks_.wall->now();
  double gap = 0;
  {
    std::lock_guard lock(resume_mu_);
    gap = loop_gap_seconds(watchdog_last_tick_, now);
    // Stored before the return below, so that each gap is measured from the previous tick and not
    // from the last resume.
    watchdog_last_tick_ = now;
    if (!is_resume_gap(gap)) return;
    resume_gap_seconds_ = gap;
    last_resume_detected_at_ = time_format::utc_isoformat(now);
  }
  // Raised after the gap has been stored, so whoever reacts to the flag finds the matching length.
  resume_detected_.store(true);
  logger().warning("CONNECTOR_RESUME_GAP_DETECTED | gap=%.0fs (watchdog tick)", gap);
}

void PlatformBridge::watchdog_loop() {
  {
    std::lock_guard lock(resume_mu_);
    // Gives the first tick a starting point, so it measures from the start of this loop and not
    // from an older value.
    watchdog_last_tick_ = clocks_.wall->now();
  }
  // The watchdog never calls the network or Tally: it only compares clock readings.
  while (!stop_->wait(tuning_.watchdog_interval_s)) {
    // A failed tick is logged and the loop carries on, so one error does not end the watch.
    try {
      watchdog_tick();
    } catch (const std::exception& error) {
      logger().debug("WATCHDOG_LOOP_ERROR | %s", error.what());
    }
  }
}

// Logs the gap together with the command that was running, if there was one. The command itself is
// left alone.
void PlatformBridge::handle_resume_gap() {
  double gap = 0;
  {
    std::lock_guard lock(resume_mu_);
    gap = resume_gap_seconds_;
    // Replaces the time stored by the watchdog tick with the time of handling.
    last_resume_detected_at_ = time_format::utc_isoformat(clocks_.wall->now());
  }
  const auto current = current_command();
  logger().warning("CONNECTOR_RESUME_GAP_DETECTED | gap=%.0fs current_command=%s", gap,
                   current ? current->id : std::string("None"));
}

// Returns a copy made under the lock, because the watchdog thread can write this text at any time.
// It is empty until a gap has been detected.
std::optional<std::string> PlatformBridge::last_resume_detected_at() const {
  std::lock_guard lock(resume_mu_);
  return last_resume_detected_at_;
}

}  // namespace tally_agent
