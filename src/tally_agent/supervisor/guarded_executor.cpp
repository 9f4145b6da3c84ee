/*
 * Carries out a start or restart of the connector as a fixed chain of gates and steps. The
 * limiter, the identity check before a kill and the recording of the intent can each end it before
 * a process is touched; then come the stop, the count of the attempt, the pre-start bookkeeping
 * and the launch. The callbacks in parts_ may be left empty and their exceptions are caught, so a
 * failing one shows up in the result or the log. stop_only uses the identity check and the stop
 * alone.
 */
#include "tally_agent/supervisor/guarded_executor.hpp"

#include <exception>

#include "platform/detached_start.hpp"
#include "tally_agent/supervisor/recovery/recovery_log.hpp"

namespace tally_agent::supervisor {

namespace {
const log::Logger& logger() { return recovery::supervisor_logger(); }
}  // namespace

bool is_kill_refusal(std::string_view outcome) {
  return outcome == KILL_SKIPPED_IDENTITY_UNKNOWN || outcome == KILL_SKIPPED_UNVERIFIED ||
         outcome == KILL_SKIPPED_PID_REUSED || outcome == PROCESS_IDENTITY_UNVERIFIED;
}

// Nothing means the kill may go ahead, or that there is no pid to kill. A pid alone proves little,
// since the system hands used numbers out again, so when both creation times are known they must
// match as well. If either is missing, the identity decides.
std::optional<std::string> kill_refusal(const KillTarget& target) {
  if (!target.pid) return std::nullopt;
  if (target.identity == Identity::kUnknown) return std::string(KILL_SKIPPED_IDENTITY_UNKNOWN);
  if (target.identity == Identity::kFalse) return std::string(KILL_SKIPPED_UNVERIFIED);
  if (target.known_create_time && target.current_create_time &&
      !create_time_matches(target.current_create_time, target.known_create_time, KILL_CREATE_TIME_TOLERANCE_S)) {
    return std::string(KILL_SKIPPED_PID_REUSED);
  }
  return std::nullopt;
}

// The outcome is settled by the time this runs, so a failing recorder is logged and does not
// change the result.
void GuardedExecutor::record(std::string_view action, std::string_view outcome,
                             const std::optional<std::string>& reason, std::optional<int> launch_pid, double now) {
  if (!parts_.record_outcome) return;
  try {
    parts_.record_outcome(action, outcome, reason, launch_pid, now);
  } catch (...) {
    logger().debug("SUPERVISOR: could not record action outcome");
  }
}

ExecutionResult GuardedExecutor::execute(std::string_view action, double now, const std::optional<KillTarget>& target,
                                         const std::optional<std::string>& reason_code,
                                         const std::vector<std::string>& evidence) {
  ExecutionResult result;
  // Another action returns an untouched result: nothing is checked, counted or recorded.
  if (action != EXEC_START && action != EXEC_RESTART) return result;
  if (parts_.limiter) {
    const RestartDecision verdict = parts_.limiter->allow(now);
    if (!verdict.allowed) {
      logger().error("SUPERVISOR: %s suppressed - %s (%s)", action, verdict.reason, verdict.code);
      result.outcome = std::string(SUPPRESSED);
      result.suppression = verdict;
      return result;
    }
  }
  const KillTarget victim = target.value_or(KillTarget{});
  const bool restart = action == EXEC_RESTART;
  if (restart) {
    // A refused restart returns before limiter->record, so it uses up no attempt, but its outcome
    // is still recorded.
    if (const auto refusal = kill_refusal(victim)) {
      logger().error("SUPERVISOR: refusing to kill pid=%s - %s", victim.pid, *refusal);
      record(action, *refusal, reason_code, std::nullopt, now);
      result.outcome = *refusal;
      result.detail["pid"] = victim.pid ? nlohmann::ordered_json(*victim.pid) : nlohmann::ordered_json(nullptr);
      return result;
    }
  }
  if (parts_.record_intent) {
    std::optional<std::string> refusal;
    try {
      refusal = parts_.record_intent(action, reason_code, evidence, now, victim.pid);
    } catch (const std::exception& e) {
      // A throwing recorder counts as a refusal: when the intent cannot be recorded, neither the
      // stop nor the start takes place.
      refusal = e.what();
    } catch (...) {
      refusal = "unknown error";
    }
    if (refusal) {
      logger().error("SUPERVISOR: refusing %s - the intent could not be recorded (%s)", action, *refusal);
      result.outcome = std::string(REFUSED_UNRECORDABLE);
      result.detail["error"] = *refusal;
      return result;
    }
  }
  std::optional<int> stopped;
  if (restart && victim.pid && parts_.stop) {
    try {
      parts_.stop(*victim.pid);
    } catch (...) {
    }
    stopped = victim.pid;
  }
  // The attempt counts before the new connector exists: it may stop this supervisor at once,
  // and an attempt only counted afterwards would then never count, so the caps would not hold.
  if (parts_.limiter) parts_.limiter->record(now);
  if (parts_.before_start) {
    try {
      parts_.before_start(stopped, now);
    } catch (...) {
      logger().debug("SUPERVISOR: could not persist the pre-start bookkeeping");
    }
  }
  std::optional<int> launched;
  if (parts_.start) {
    try {
      launched = parts_.start();
    } catch (...) {
      launched.reset();
    }
  }
  // A throw, an empty answer and a missing start callback all end here as a failure, and the
  // attempt has already been counted.
  if (!launched) {
    result.outcome = std::string(restart ? RESTART_FAILED : START_FAILED);
  } else {
    result.outcome = std::string(restart ? RESTART_LAUNCHED : START_LAUNCHED);
    logger().warning("SUPERVISOR: connector (re)started pid=%s (kill_first=%s)", *launched,
                     restart ? victim.pid : std::optional<int>());
  }
  result.launch_pid = launched;
  record(action, result.outcome, reason_code, launched, now);
  return result;
}

// Neither asks the limiter nor records an intent. A stop that is not refused leaves the outcome
// untouched and shows as "stopped" in the detail.
ExecutionResult GuardedExecutor::stop_only(const KillTarget& target, double now,
                                           const std::optional<std::string>& reason_code) {
  ExecutionResult result;
  if (const auto refusal = kill_refusal(target)) {
    logger().error("SUPERVISOR: refusing to kill pid=%s - %s", target.pid, *refusal);
    record("STOP", *refusal, reason_code, std::nullopt, now);
    result.outcome = *refusal;
    result.detail["pid"] = target.pid ? nlohmann::ordered_json(*target.pid) : nlohmann::ordered_json(nullptr);
    return result;
  }
  if (target.pid && parts_.stop) {
    try {
      parts_.stop(*target.pid);
    } catch (...) {
    }
    result.detail["stopped"] = *target.pid;
  }
  return result;
}

std::optional<int> start_connector(const std::filesystem::path& executable, const std::vector<std::string>& args,
                                   const std::filesystem::path& working_dir) {
  // Opened before anything is started, and start_detached receives this open file. A failure here
  // gives no pid, like a failed launch below.
  auto file = platform::ExecutableFile::open(executable);
  if (!file) {
    logger().error("SUPERVISOR: failed to launch connector: %s", "cannot open " + executable.string());
    return std::nullopt;
  }
  // By convention argv[0] is the program's own path, so two args make three entries.
  std::vector<std::string> argv{executable.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const platform::DetachedStart started = platform::start_detached(*file, argv, working_dir);
  if (!started.pid) {
    logger().error("SUPERVISOR: failed to launch connector: %s", started.error);
    return std::nullopt;
  }
  logger().info("SUPERVISOR: launched connector (tray mode) pid=%s args=%s", *started.pid, args);
  return started.pid;
}

}  // namespace tally_agent::supervisor
