/*
 * Turns the stand-down request in the request directory into one announcement, then gives the same
 * WAIT answer on each tick that still finds the request and no live connector. The request is
 * looked up afresh on every check, while the flag that marks the announcement as done is never
 * cleared.
 */
#include "tally_agent/supervisor/stand_down.hpp"

#include "tally_agent/supervisor/recovery/recovery_log.hpp"
#include "tally_agent/tray/state/supervisor_safe_mode.hpp"

namespace tally_agent::supervisor {

StandDown::StandDown(std::optional<std::filesystem::path> request_dir, Announce announce)
    : request_dir_(std::move(request_dir)), announce_(std::move(announce)) {}

std::optional<StepAnswer> StandDown::check(bool connector_alive) {
  // A connector still running is watched until it is gone: Exit asked it to stop, not us.
  if (!request_dir_ || connector_alive || !supervisor_safe_mode::stand_down_requested(*request_dir_)) {
    return std::nullopt;
  }
  if (!standing_down_) {
    recovery::supervisor_logger().warning(
        "SUPERVISOR: the person at this PC chose Exit - the connector will not be started again until the next "
        "deliberate start");
    // Set before the announcement goes out, so one that throws is logged and not repeated on the
    // next tick.
    standing_down_ = true;
    RestartDecision suppression;
    suppression.allowed = false;
    suppression.code = std::string(USER_EXIT);
    suppression.reason = "the person at this PC chose Exit";
    if (announce_) {
      try {
        announce_(suppression);
      } catch (const std::exception& e) {
        recovery::supervisor_logger().debug("SUPERVISOR: stand-down heartbeat failed: %s", std::string(e.what()));
      }
    }
  }
  return StepAnswer{"WAIT", "NO_ACTION_REQUIRED"};
}

}  // namespace tally_agent::supervisor
