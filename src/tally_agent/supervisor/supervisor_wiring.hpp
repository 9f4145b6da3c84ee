// The supervisor's pieces joined to its tick: the signed recovery channel (the recovery
// identity, the signed heartbeat and the signed command poll, whose repair restarts are the
// watchdog's own), the local progress check, the independent oracle and the decision shadows,
// the crash watcher with safe mode (its crash window carried from one supervisor process to the
// next through the handover file), the person's Exit (stand-down), the repair requests, and
// the machine's sleep seen by the boot clock. The wiring is built before the watchdog (its
// heartbeat hook goes into the settings), hands the watchdog its hooks, and is attached to the
// watchdog once that exists; until then every hook does nothing. It must outlive the
// watchdog. Belongs to the supervisor's one thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/supervisor/crash_evidence.hpp"
#include "tally_agent/supervisor/recovery/recovery_runner.hpp"
#include "tally_agent/supervisor/repair_restart.hpp"
#include "tally_agent/supervisor/safe_mode.hpp"
#include "tally_agent/supervisor/stand_down.hpp"
#include "tally_agent/supervisor/standby_watch.hpp"
#include "tally_agent/supervisor/supervisor_handover.hpp"
#include "tally_agent/supervisor/supervisor_shadows.hpp"
#include "tally_agent/supervisor/supervisor_tick.hpp"

namespace tally_agent::supervisor {

// A look at the boot clock that found the machine asleep at least this long since the last
// tick makes the tick's beacon ages meaningless, like a wall-clock jump.
inline constexpr double SLEPT_SINCE_LAST_TICK_S = 1.0;

struct SupervisorWiringOptions {
  std::string firm_token;  // trimmed; blank sends no firm header
  Clocks clocks;
  // The crash watcher's dump folder (default: this platform's crash-dump folder).
  DumpFolder dump_folder;
  std::string version;
  // False leaves the signed channel out (no identity is made or read).
  bool recovery = true;
};

class SupervisorWiring {
 public:
  // Builds the recovery runner for `config`'s base URL and identity in its data directory.
  SupervisorWiring(const SupervisorConfig& config, SupervisorWiringOptions options);
  SupervisorWiring(const SupervisorWiring&) = delete;
  SupervisorWiring& operator=(const SupervisorWiring&) = delete;

  // The signed heartbeat hook for SupervisorConfig::heartbeat_sender, or nothing.
  SignedHeartbeatSender heartbeat_sender();
  bool signs_heartbeats() const { return runner_ && runner_->signs_heartbeats(); }
  bool polls_commands() const { return runner_ && runner_->polls_commands(); }

  // Every hook of the tick; a hook already set in `given` is kept instead of the wired one.
  SupervisorHooks hooks(SupervisorHooks given = {});
  // Builds what needs the watchdog's limiter and state (safe mode, stand-down, repairs,
  // shadows, the crash watcher's baseline).
  void attach(Supervisor& watchdog);

  RepairRestarts* repairs() { return repairs_.get(); }
  SafeModeGate* safe_mode() { return safe_mode_.get(); }
  DecisionShadows* shadows() { return shadows_.get(); }
  CrashWatcher* crash_watcher() { return crash_.get(); }
  recovery::RecoveryRunner* runner() { return runner_.get(); }

 private:
  void poll_commands(const nlohmann::ordered_json& context);
  bool slept_since_last_tick();
  // The crash window to the handover file when it changed.
  void hand_over_crash_window();

  SupervisorConfig config_;
  SupervisorWiringOptions options_;
  std::unique_ptr<recovery::RecoveryRunner> runner_;
  Supervisor* watchdog_ = nullptr;
  std::unique_ptr<CrashWatcher> crash_;
  std::unique_ptr<HandoverFile> handover_;
  nlohmann::ordered_json handed_over_;  // the crash window last written
  std::unique_ptr<SafeModeGate> safe_mode_;
  std::unique_ptr<StandDown> stand_down_;
  std::unique_ptr<RepairRestarts> repairs_;
  std::unique_ptr<DecisionShadows> shadows_;
  std::unique_ptr<StandbyWatch> standby_;
  double slept_s_ = 0;
  std::optional<int> repair_stopped_;
  // The observation of the tick in hand, for the stand-down's announcement.
  std::optional<TickObservation> seen_;
  double seen_at_ = 0;
};

}  // namespace tally_agent::supervisor
