// Standing down: when the person at the PC chose Exit (the tray's stand-down file) and the
// connector is gone, the supervisor announces it once and every later tick answers WAIT until
// the process ends; it never restarts the connector and never removes the file (the tray's
// next start does). Belongs to the supervisor's single thread; nothing here throws.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tally_agent/supervisor/restart_limiter.hpp"

namespace tally_agent::supervisor {

inline constexpr std::string_view USER_EXIT = "USER_EXIT";

// The tick's answer when a step ends it early: its decision and execution result.
struct StepAnswer {
  std::string decision;
  std::string execution_result;
  bool operator==(const StepAnswer&) const = default;
};

class StandDown {
 public:
  // Saves the limiter state and sends one heartbeat (decision WAIT, NO_ACTION_REQUIRED) with
  // the suppression it is given.
  using Announce = std::function<void(const RestartDecision& suppression)>;

  StandDown(std::optional<std::filesystem::path> request_dir, Announce announce);

  // Tick step 4: (WAIT, NO_ACTION_REQUIRED) once the person chose Exit and the connector is not
  // alive; nothing otherwise (also without a request directory).
  std::optional<StepAnswer> check(bool connector_alive);
  // True once the check answered: the process ends after this tick.
  bool standing_down() const { return standing_down_; }

 private:
  std::optional<std::filesystem::path> request_dir_;
  Announce announce_;
  bool standing_down_ = false;
};

}  // namespace tally_agent::supervisor
