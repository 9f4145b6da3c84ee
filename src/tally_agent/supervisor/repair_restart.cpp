/*
 * Restarts the connector on request and reports the outcome as JSON. request_step looks for a
 * request file, puts it off while the connector is in a command, and otherwise consumes it, runs
 * restart_for_repair, ends the repair and writes the result. restart_for_repair can also be called
 * on its own; after a launch attempt it leaves state_ at WAITING_FRESHNESS, so that caller must
 * call end_repair itself. The process operations come in through parts_, and the constructor fills
 * in defaults for three of them.
 */
#include "tally_agent/supervisor/repair_restart.hpp"

#include <unistd.h>

#include "tally_agent/common/time_format.hpp"
#include "tally_agent/supervisor/evidence/process_probes.hpp"
#include "tally_agent/supervisor/recovery/recovery_log.hpp"
#include "tally_agent/tray/state/supervisor_safe_mode.hpp"
#include "tally_agent/update/beacon_phase.hpp"

namespace tally_agent::supervisor {
using nlohmann::ordered_json;
namespace files = supervisor_safe_mode;

namespace {

const log::Logger& logger() { return recovery::supervisor_logger(); }

// A missing, empty or non-text kind becomes "REPAIR". The cut to 24 characters bounds what goes
// into the repair id, the log and the result file.
std::string repair_kind(const ordered_json& request) {
  const auto it = request.find("kind");
  if (it == request.end() || !it->is_string() || it->get<std::string>().empty()) return "REPAIR";
  return it->get<std::string>().substr(0, REPAIR_KIND_MAX);
}

// Carries "blocked" and no "launch_pid"; request_step relies on both, copying the code into its
// result and reading the missing pid as no launch.
ordered_json refused_result(const std::string& repair_id, bool limiter_used, const std::string& code) {
  ordered_json out = ordered_json::object();
  out["stop_confirmed"] = false;
  out["start_confirmed"] = false;
  out["process_identity_verified"] = false;
  out["restart_limiter_used"] = limiter_used;
  out["blocked"] = code;
  out["repair_id"] = repair_id;
  return out;
}

}  // namespace

RepairRestarts::RepairRestarts(RepairParts parts) : parts_(std::move(parts)) {
  if (!parts_.beacon_phase) {
    // The lambda holds its own copy of the folder, so it does not depend on this object's address.
    // Without a folder it answers UNKNOWN, which connector_busy takes as not busy.
    const auto dir = parts_.request_dir;
    parts_.beacon_phase = [dir] { return dir ? connector_beacon_phase(*dir) : std::string("UNKNOWN"); };
  }
  if (!parts_.alive) parts_.alive = [](int pid) { return pid_running(pid); };
  // Only a positive identity counts; one that could not be determined is reported as not verified.
  if (!parts_.is_connector) parts_.is_connector = [](int pid) { return check_pid_identity(pid) == Identity::kTrue; };
}

ordered_json RepairRestarts::restart_for_repair(const std::string& repair_id, const std::string& /*expected_instance_id*/,
                                                bool requested_by_person, double now) {
  if (parts_.limiter) {
    const RestartDecision verdict = parts_.limiter->allow(now);
    // A refusal here comes before state_ is touched, so a suppressed restart does not make the
    // repair active. A person's request is only logged and goes on.
    if (!verdict.allowed) {
      const std::string code = verdict.code.value_or("");
      if (requested_by_person) {
        logger().warning("SUPERVISOR: repair %s asked for by a person - proceeding past %s", repair_id, code);
      } else {
        logger().error("SUPERVISOR: repair restart suppressed — %s (%s)", verdict.reason, code);
        return refused_result(repair_id, true, code);
      }
    }
  }
  // From here active() is true: a refused stop sets the state back to idle, while a launch attempt
  // leaves it active until end_repair.
  state_ = REPAIR_CONTROLLED_RESTART;

  bool stop_confirmed = true;  // nothing to stop counts as stopped
  const std::optional<int> old_pid = read_pid_file(parts_.lock_file);
  if (old_pid && parts_.alive(*old_pid)) {
    // Starting with a refusal means that a missing stop_only is not mistaken for a successful
    // stop. Any refusal, a thrown one included, returns before the start, so no second connector
    // is launched beside one that was not stopped.
    std::optional<std::string> refusal = std::string("STOP_UNAVAILABLE");
    try {
      if (parts_.stop_only) refusal = parts_.stop_only(*old_pid, now, "REPAIR_" + repair_id);
    } catch (const std::exception& e) {
      refusal = std::string("STOP_FAILED");
      logger().debug("SUPERVISOR: repair stop failed: %s", std::string(e.what()));
    }
    if (refusal) {
      logger().error("SUPERVISOR: repair %s refused the stop of pid=%s - %s", repair_id, *old_pid, *refusal);
      if (parts_.report_refusal) parts_.report_refusal(*refusal);
      state_ = REPAIR_IDLE;
      return refused_result(repair_id, false, *refusal);
    }
    // Asks about the process again instead of taking the empty refusal as proof; the answer is
    // reported but does not hold back the start.
    stop_confirmed = !parts_.alive(*old_pid);
  }

  std::optional<int> launched;
  try {
    if (parts_.start) launched = parts_.start();
  } catch (const std::exception& e) {
    logger().debug("SUPERVISOR: repair start failed: %s", std::string(e.what()));
  }
  // A person's repair is theirs to ask for as often as they like; only the watchdog's and the
  // signed channel's restarts count against the caps.
  if (!requested_by_person && parts_.limiter) parts_.limiter->record(now);
  // Called even when no pid came back, as is the limiter's record above for a restart no person
  // asked for, so a failed start still counts as an attempt.
  if (parts_.launched) parts_.launched(now);
  const bool verified = launched && parts_.is_connector(*launched);
  state_ = REPAIR_WAITING_FRESHNESS;
  logger().warning("SUPERVISOR: repair %s controlled-restart pid=%s (sole restart owner)", repair_id, launched);

  ordered_json out = ordered_json::object();
  out["stop_confirmed"] = stop_confirmed;
  out["start_confirmed"] = launched.has_value();
  out["process_identity_verified"] = verified;
  out["restart_limiter_used"] = true;
  out["repair_id"] = repair_id;
  out["launch_pid"] = launched ? ordered_json(*launched) : ordered_json(nullptr);
  return out;
}

bool RepairRestarts::connector_busy() {
  const auto read_phase = [this] {
    try {
      return parts_.beacon_phase();
    } catch (const std::exception&) {
      return std::string("UNKNOWN");  // unreadable is not busy
    }
  };
  // The monotonic clock keeps a change of the wall clock from stretching or cutting short the
  // wait.
  const double started = parts_.clocks.monotonic->now();
  // Blocks the calling thread while the phase is COMMAND, reading it every 0.5 s, and gives up as
  // busy once 20 s have passed. Any other phase, UNKNOWN included, ends the wait at once.
  while (read_phase() == "COMMAND") {
    if (parts_.clocks.monotonic->now() - started >= REPAIR_GAP_WAIT_S) return true;
    parts_.clocks.sleeper->sleep_for(REPAIR_GAP_POLL_S);
  }
  return false;
}

std::optional<RepairStepResult> RepairRestarts::request_step(double now) {
  if (!parts_.request_dir) return std::nullopt;
  const auto& dir = *parts_.request_dir;
  // Only looked at here: a waiting request must stay in place for the next tick, so it is taken
  // only once it is refused or carried out.
  const auto request = files::peek_repair_request(dir);
  if (!request) return std::nullopt;
  const std::string kind = repair_kind(*request);

  if (connector_busy()) {
    const std::int64_t waits = files::note_repair_waited(dir, *request);
    // A count of 4 still waits and writes no result; a count of 5 takes the request and writes the
    // refusal.
    if (waits < REPAIR_BUSY_WAIT_TICKS) {
      logger().info("SUPERVISOR: %s waiting for the connector's current job (%d/%d)", kind, waits,
                    REPAIR_BUSY_WAIT_TICKS);
      return RepairStepResult{kind, std::string(REPAIR_WAITING_BUSY), nullptr, std::nullopt};
    }
    files::take_repair_request(dir);
    logger().warning("SUPERVISOR: %s refused - the connector was busy for %d checks in a row", kind, waits);
    ordered_json result = ordered_json::object();
    result["kind"] = kind;
    result["outcome"] = std::string(REPAIR_REFUSED_BUSY);
    files::write_repair_result(dir, result, now);
    return RepairStepResult{kind, std::string(REPAIR_REFUSED_BUSY), nullptr, std::nullopt};
  }

  // Taken before the restart, so a supervisor that dies halfway does not find the same request
  // again and restart the connector twice.
  files::take_repair_request(dir);
  if (parts_.safe_mode && parts_.safe_mode->in_safe_mode()) {
    // The person's repair is also their resume: automatic restart back on, the consecutive
    // count reset, before the restart itself.
    files::request_resume(dir, now, static_cast<int>(::getpid()));
    parts_.safe_mode->exit_step(now);
  }
  // The kind followed by the UTC time to the second, so two repairs of one kind within the same
  // second would share an id.
  const std::string repair_id = kind + "-" + time_format::utc_strftime("%Y%m%dT%H%M%S", now);
  ordered_json restart = restart_for_repair(repair_id, "", true, now);
  // Needed after success and failure alike: otherwise active() would stay true after the launch
  // attempt and the watchdog would not get its authority back.
  end_repair();

  const bool started = restart.value("start_confirmed", false);
  const std::string outcome(started ? REPAIR_RESTARTED : REPAIR_RESTART_FAILED);
  ordered_json result = ordered_json::object();
  result["kind"] = kind;
  result["outcome"] = outcome;
  result["repair_id"] = repair_id;
  result["blocked"] = restart.contains("blocked") ? restart["blocked"] : ordered_json(nullptr);
  files::write_repair_result(dir, result, now);
  logger().warning("SUPERVISOR: %s asked for %s -> %s", kind, kind == "REMOTE" ? "remotely from Halvorine" : "at the PC",
                   outcome);

  std::optional<int> launched;
  // The pid is null after a failed start and absent after a refusal; both leave launched empty.
  if (const auto it = restart.find("launch_pid"); it != restart.end() && it->is_number_integer()) {
    launched = it->get<int>();
  }
  return RepairStepResult{kind, outcome, std::move(restart), launched};
}

}  // namespace tally_agent::supervisor
