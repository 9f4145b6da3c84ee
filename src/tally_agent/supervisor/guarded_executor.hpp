// The one road by which the supervisor starts or restarts the connector: the limiter's gate,
// the kill guards (only a process positively identified as the connector, with the creation
// time it had when last seen healthy, is ever stopped), the stop, the bookkeeping that must be
// on disk before the new connector starts, and the detached start. Every collaborator is
// injected, so the executor holds no state of its own; it runs on the supervisor's single
// thread and never throws (a throwing collaborator is caught and treated as a failed step).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/supervisor/evidence/process_probes.hpp"
#include "tally_agent/supervisor/restart_limiter.hpp"

namespace tally_agent::supervisor {

inline constexpr std::string_view EXEC_START = "START";
inline constexpr std::string_view EXEC_RESTART = "RESTART";
inline constexpr std::string_view EXEC_NONE = "NO_ACTION_REQUIRED";
inline constexpr std::string_view START_LAUNCHED = "START_LAUNCHED";
inline constexpr std::string_view START_FAILED = "START_FAILED";
inline constexpr std::string_view RESTART_LAUNCHED = "RESTART_LAUNCHED";
inline constexpr std::string_view RESTART_FAILED = "RESTART_FAILED";
inline constexpr std::string_view SUPPRESSED = "SUPPRESSED";
inline constexpr std::string_view REFUSED_UNRECORDABLE = "REFUSED_UNRECORDABLE";
inline constexpr std::string_view KILL_SKIPPED_IDENTITY_UNKNOWN = "KILL_SKIPPED_IDENTITY_UNKNOWN";
inline constexpr std::string_view KILL_SKIPPED_UNVERIFIED = "KILL_SKIPPED_UNVERIFIED_IDENTITY";
inline constexpr std::string_view KILL_SKIPPED_PID_REUSED = "KILL_SKIPPED_PID_REUSED";
inline constexpr std::string_view PROCESS_IDENTITY_UNVERIFIED = "PROCESS_IDENTITY_UNVERIFIED";
inline constexpr double KILL_CREATE_TIME_TOLERANCE_S = 1.0;

bool is_kill_refusal(std::string_view outcome);

// Everything known about the process considered for termination.
struct KillTarget {
  std::optional<int> pid;
  Identity identity = Identity::kUnknown;
  std::optional<double> known_create_time;    // when last verified healthy
  std::optional<double> current_create_time;  // read now
};

struct ExecutionResult {
  std::string outcome = std::string(EXEC_NONE);
  std::optional<RestartDecision> suppression;
  std::optional<int> launch_pid;
  nlohmann::ordered_json detail = nlohmann::ordered_json::object();
  bool kill_refused() const { return is_kill_refusal(outcome); }
  bool launched() const { return outcome == START_LAUNCHED || outcome == RESTART_LAUNCHED; }
};

// The refusal code for terminating `target`, or nothing when it may be stopped.
std::optional<std::string> kill_refusal(const KillTarget& target);

class GuardedExecutor {
 public:
  struct Parts {
    std::function<void(int)> stop;                   // graceful first, at most one forced kill
    std::function<std::optional<int>()> start;       // the new connector's pid, or nothing
    RestartLimiter* limiter = nullptr;               // optional
    // Records what is about to happen; answers a refusal text to stop the action.
    std::function<std::optional<std::string>(std::string_view action, const std::optional<std::string>& reason,
                                             const std::vector<std::string>& evidence, double now,
                                             std::optional<int> pid)>
        record_intent;
    // Runs after the stop and before the start: whatever must be on disk before a new connector
    // exists (the stopped run's label, the limiter file, the state file). `stopped` is the pid
    // stopped, if any. Its failure never prevents the start.
    std::function<void(std::optional<int> stopped, double now)> before_start;
    std::function<void(std::string_view action, std::string_view outcome, const std::optional<std::string>& reason,
                       std::optional<int> launch_pid, double now)>
        record_outcome;
  };

  explicit GuardedExecutor(Parts parts) : parts_(std::move(parts)) {}

  ExecutionResult execute(std::string_view action, double now, const std::optional<KillTarget>& target,
                          const std::optional<std::string>& reason_code = std::nullopt,
                          const std::vector<std::string>& evidence = {});
  // The same guards without the limiter and without a start.
  ExecutionResult stop_only(const KillTarget& target, double now,
                            const std::optional<std::string>& reason_code = std::nullopt);

 private:
  void record(std::string_view action, std::string_view outcome, const std::optional<std::string>& reason,
              std::optional<int> launch_pid, double now);
  Parts parts_;
};

// Launches `executable` with `args` detached from this process (its own session, standard
// streams on /dev/null) so it outlives the supervisor. Logs the launch or its failure and
// answers the new pid or nothing.
std::optional<int> start_connector(const std::filesystem::path& executable, const std::vector<std::string>& args,
                                   const std::filesystem::path& working_dir);

}  // namespace tally_agent::supervisor
