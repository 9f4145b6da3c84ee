// The connector's side of its watchdog: at every start of the tray or `run` role, a fresh
// supervisor process watches this data directory. A running supervisor that is positively ours
// (the pid in supervisor.lock, alive, the connector's image, started with the `supervisor` role)
// is stopped first, so an update's new program also brings its new watchdog; a process that is
// not identified is never stopped. Then `<this program> supervisor` starts detached. The
// limiter and state files outlive the old supervisor, so its caps still hold in the new one.
// Never fails outward; callable from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tally_agent {

// Default-on switch: "0", "false", "no" or "off" leaves the connector without a supervisor.
inline constexpr std::string_view SUPERVISOR_SWITCH_ENV = "WEXEL_SUPERVISOR";

// The logon entry of a supervisor, removed at every connector start.
inline constexpr std::string_view SUPERVISOR_AUTOSTART_NAME = "WexelTallyConnectorSupervisor";
// Seconds a stopped supervisor has to end before it is killed.
inline constexpr double SUPERVISOR_STOP_GRACE_S = 6.0;

struct SupervisorLaunch {
  std::optional<int> stopped_pid;  // the identified supervisor that was stopped
  bool already_running = false;    // one still holds the lock (not ours to stop, or this process)
  std::optional<int> started_pid;
  std::string error;  // why none could be started ("" otherwise)
};

// Whether a live supervisor holds supervisor.lock in `data_dir` (the tray's watchdog line).
bool supervisor_running(const std::filesystem::path& data_dir);

// `connector_role` is the role the supervisor relaunches ("run"; nothing: the tray).
SupervisorLaunch ensure_supervisor(const std::filesystem::path& data_dir, const std::filesystem::path& executable,
                                   const std::optional<std::string>& connector_role);

}  // namespace tally_agent
