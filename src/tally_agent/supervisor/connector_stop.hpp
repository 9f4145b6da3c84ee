// The requester's road of the shutdown channel: ask the connector to stop (request file and
// named event, plus SIGTERM when no listener was reached), wait up to the grace for the
// process to vanish, judge the stopped marker, and force the process once when it outlives the
// grace, waiting (bounded) for the killed process to be gone so that a replacement finds its
// locks free. The caller passes only a pid it has verified as the connector. Runs on the
// supervisor's single thread; the process operations and clocks are injected; never throws.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tally_agent/common/clock.hpp"

namespace tally_agent::supervisor {

inline constexpr std::string_view EXITED_WITHOUT_MARKER = "EXITED_WITHOUT_MARKER";
inline constexpr std::string_view FORCED_AFTER_TIMEOUT = "FORCED_AFTER_TIMEOUT";
inline constexpr std::string_view FORCED_NO_LISTENER = "FORCED_NO_LISTENER";
inline constexpr std::string_view NOT_RUNNING = "NOT_RUNNING";
inline constexpr double STOP_WAIT_S = 25.0;
// How long a stop waits for a forcibly killed process to be gone before it returns.
inline constexpr double FORCED_EXIT_WAIT_S = 5.0;

struct ProcessControl {
  std::function<bool(int)> alive;         // default: the process exists (EPERM counts)
  std::function<bool(int)> polite_stop;   // default: SIGTERM
  std::function<bool(int)> force_stop;    // default: SIGKILL
};
ProcessControl real_process_control();

struct StopRequest {
  std::filesystem::path data_dir;
  std::optional<std::string> device_id;
  std::optional<std::string> agent_id;
  std::optional<int> pid;
  double wait_s = STOP_WAIT_S;
  double step_s = 1.0;
  double forced_exit_wait_s = FORCED_EXIT_WAIT_S;
};

struct StopOutcome {
  std::string code;  // STOPPED_GRACEFULLY or one of the codes above
  bool listener_reached = false;
  bool forced = false;
  bool gone_after_force = false;  // a forced process was gone within the bound
};

StopOutcome stop_connector(const StopRequest& request, const ProcessControl& control, const Clocks& clocks);

// The plain stop of a verified pid that has no shutdown channel (a supervisor): SIGTERM, up to
// `wait_s` for it to end, then one forced kill. True when it ended within the grace.
bool stop_plainly(int pid, double wait_s, const ProcessControl& control, const Clocks& clocks, double step_s = 1.0);

}  // namespace tally_agent::supervisor
