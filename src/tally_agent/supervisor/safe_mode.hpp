// Safe mode inside the supervisor's tick: leaving CRASH_LOOP_SAFE_MODE when a person asked (a
// resume request) or the evidence behind it is gone, and the suppression every heartbeat
// carries while automatic restart is off. The request files themselves belong to the tray's
// supervisor_safe_mode unit, which both sides share. One gate belongs to the supervisor's single
// thread; nothing here throws.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tally_agent/supervisor/crash_evidence.hpp"
#include "tally_agent/supervisor/restart_limiter.hpp"
#include "tally_agent/supervisor/supervisor_state.hpp"

namespace tally_agent::supervisor {

// Where the person's and the cloud's request files lie: the folder of the state file when it
// has a path, else the role-health folder, else none.
std::optional<std::filesystem::path> request_directory(const SupervisorState* state,
                                                       const std::optional<std::filesystem::path>& role_health_dir);

// An epoch time as shown to people ("%d-%m-%Y %H:%M", local), or "an unknown time".
std::string safe_mode_time_text(const nlohmann::ordered_json& epoch);

class SafeModeGate {
 public:
  // `state` may be null (no state machine: the gate does nothing). `dump_folder` is the crash
  // watcher's folder, or the default one.
  // `released` runs once safe mode was left: the crash evidence it answered stops counting.
  SafeModeGate(std::optional<std::filesystem::path> request_dir, SupervisorState* state, RestartLimiter& limiter,
               DumpFolder dump_folder = {}, std::function<void()> released = nullptr);

  bool in_safe_mode() const;
  // Tick step 5: the release reason when safe mode was left this tick, else nothing.
  std::optional<std::string> exit_step(double now);
  // Tick step 15: while in safe mode, a refusal naming it and its reason; else nothing.
  std::optional<RestartDecision> suppression(double now);
  bool announced() const { return announced_; }

 private:
  std::optional<std::string> automatic_release(const nlohmann::ordered_json& was, const nlohmann::ordered_json& since) const;

  std::optional<std::filesystem::path> request_dir_;
  SupervisorState* state_;
  RestartLimiter& limiter_;
  DumpFolder dump_folder_;
  std::function<void()> released_;
  bool announced_ = false;
};

}  // namespace tally_agent::supervisor
