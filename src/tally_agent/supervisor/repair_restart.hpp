// Repair restarts: a person's Repair in the tray or the cloud's remote restart button leaves a
// repair request; the supervisor waits for a gap between the connector's commands (refusing
// after five busy ticks), then restarts the connector once under its own control and writes
// the repair result file. `restart_for_repair` and `end_repair` are also what the signed
// command channel hands to the credential self-repair. The repair state lives in memory only.
// One object belongs to the supervisor's single thread; the process operations, the beacon
// reader and the clocks are injected; nothing here throws.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/supervisor/restart_limiter.hpp"
#include "tally_agent/supervisor/safe_mode.hpp"

namespace tally_agent::supervisor {

inline constexpr std::string_view REPAIR_IDLE = "IDLE";
inline constexpr std::string_view REPAIR_CONTROLLED_RESTART = "CONTROLLED_RESTART";
inline constexpr std::string_view REPAIR_WAITING_FRESHNESS = "WAITING_FOR_FRESHNESS";
inline constexpr int REPAIR_BUSY_WAIT_TICKS = 5;
inline constexpr double REPAIR_GAP_WAIT_S = 20.0;
inline constexpr double REPAIR_GAP_POLL_S = 0.5;
inline constexpr std::size_t REPAIR_KIND_MAX = 24;

// Outcomes of a repair request (the last one is never written).
inline constexpr std::string_view REPAIR_RESTARTED = "RESTARTED";
inline constexpr std::string_view REPAIR_RESTART_FAILED = "RESTART_FAILED";
inline constexpr std::string_view REPAIR_REFUSED_BUSY = "REFUSED_BUSY";
inline constexpr std::string_view REPAIR_WAITING_BUSY = "WAITING_BUSY";

struct RepairParts {
  std::optional<std::filesystem::path> request_dir;
  std::filesystem::path lock_file;  // the connector's pid file
  RestartLimiter* limiter = nullptr;
  SafeModeGate* safe_mode = nullptr;  // a repair in safe mode switches automatic restart back on
  Clocks clocks;
  // "IDLE", "COMMAND" or "UNKNOWN"; default: the connector's beacon in the request folder.
  std::function<std::string()> beacon_phase;
  std::function<bool(int)> alive;  // default: the process exists
  // Stops a running connector through the guarded executor (fresh identity check, create-time
  // baseline, graceful first); answers the refusal code, or nothing when it was stopped.
  std::function<std::optional<std::string>(int pid, double now, const std::string& reason_code)> stop_only;
  std::function<std::optional<int>()> start;  // the launched pid, or nothing
  std::function<bool(int)> is_connector;      // default: image path positively a connector
  // The launch happened (or was tried) at `now`: restart grace and awaiting verification.
  std::function<void(double now)> launched;
  // A refused stop: the code becomes the pending execution report of the next heartbeat.
  std::function<void(const std::string& code)> report_refusal;
};

// What a handled repair request did this tick.
struct RepairStepResult {
  std::string kind;
  std::string outcome;  // one of the REPAIR_ outcomes
  nlohmann::ordered_json restart;  // the restart_for_repair result, or null
  std::optional<int> launched_pid;
};

class RepairRestarts {
 public:
  explicit RepairRestarts(RepairParts parts);

  std::string_view state() const { return state_; }
  // While active every tick decides WAIT and the contract treats the process as owned.
  bool active() const { return state_ != REPAIR_IDLE; }

  // One controlled restart; answers its result map (no secrets). The instance id is accepted
  // for the signed channel's sake and not used.
  nlohmann::ordered_json restart_for_repair(const std::string& repair_id, const std::string& expected_instance_id,
                                            bool requested_by_person, double now);
  // Restart authority returns to the watchdog (the launch's restart grace still holds).
  void end_repair() { state_ = REPAIR_IDLE; }

  // Tick step 6: nothing without a pending request; else what was done with it.
  std::optional<RepairStepResult> request_step(double now);

 private:
  bool connector_busy();

  RepairParts parts_;
  std::string_view state_ = REPAIR_IDLE;
};

}  // namespace tally_agent::supervisor
