// The connector's side of its watchdog: at every start of the tray or `run` role, make sure a
// supervisor process watches this data directory, starting `<this program> supervisor` detached
// when no live supervisor holds supervisor.lock. A running supervisor is left alone (it may be
// the one that just started this connector). Never fails outward; callable from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tally_agent {

// Default-on switch: "0", "false", "no" or "off" leaves the connector without a supervisor.
inline constexpr std::string_view SUPERVISOR_SWITCH_ENV = "WEXEL_SUPERVISOR";

struct SupervisorLaunch {
  bool already_running = false;
  std::optional<int> started_pid;
  std::string error;  // why none could be started ("" otherwise)
};

// Whether a live supervisor holds supervisor.lock in `data_dir` (the tray's watchdog line).
bool supervisor_running(const std::filesystem::path& data_dir);

// `connector_role` is the role the supervisor relaunches ("run"; nothing: the tray).
SupervisorLaunch ensure_supervisor(const std::filesystem::path& data_dir, const std::filesystem::path& executable,
                                   const std::optional<std::string>& connector_role);

}  // namespace tally_agent
