// The watchdog itself: one Supervisor per supervisor process, whose tick observes the
// connector, decides through the restart contract, acts through the guarded executor, saves
// its state and sends its heartbeat. Clocks, sleeps, process probes, stops, starts and HTTP
// are injected, so a tick runs in milliseconds in tests. The steps that other parts of the
// supervisor contribute (stand-down, safe mode, repair restarts, progress checks, the oracle
// and its shadows, crash evidence, the signed command poll) plug in through SupervisorHooks.
// A Supervisor belongs to one thread; `request_stop` alone may be called from another (or a
// signal-handling thread) to end `run_forever` after the tick in hand.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/cloud/http_client.hpp"
#include "tally_agent/common/clock.hpp"
#include "tally_agent/supervisor/connector_stop.hpp"
#include "tally_agent/supervisor/guarded_executor.hpp"
#include "tally_agent/supervisor/health_verification.hpp"
#include "tally_agent/supervisor/restart_limiter.hpp"
#include "tally_agent/supervisor/supervisor_handover.hpp"
#include "tally_agent/supervisor/supervisor_heartbeat.hpp"
#include "tally_agent/supervisor/supervisor_observation.hpp"
#include "tally_agent/supervisor/supervisor_shadows.hpp"
#include "tally_agent/supervisor/supervisor_state.hpp"

namespace tally_agent::supervisor {

inline constexpr std::string_view RECOVERY_VERIFIED = "RECOVERY_VERIFIED";
inline constexpr std::string_view WAITING_FOR_VERIFICATION = "WAITING_FOR_VERIFICATION";
inline constexpr std::string_view ENGINE_UNAVAILABLE = "ENGINE_UNAVAILABLE";
inline constexpr double MISSING_FRESHNESS_GRACE_S = 120.0;

struct SupervisorConfig {
  std::string base_url;
  std::string device_id;
  std::string agent_id;
  std::filesystem::path lock_file;       // the connector's connector.lock
  std::filesystem::path freshness_file;  // connector_freshness.json
  std::optional<std::filesystem::path> state_file;            // supervisor_state.json (limiter)
  std::optional<std::filesystem::path> supervisor_lock_file;  // nothing: derived
  double poll_interval_s = 30.0;
  double grace_after_start_s = 60.0;
  double startup_observation_s = 0.0;
  std::vector<std::string> image_markers = CONNECTOR_IMAGE_MARKERS;
  SignedHeartbeatSender heartbeat_sender;
  bool require_freshness = false;
  double missing_freshness_grace_s = MISSING_FRESHNESS_GRACE_S;
  std::optional<std::filesystem::path> role_health_dir;
  bool require_role_progress = false;
  // What a (re)start launches: the connector's executable and its arguments.
  std::filesystem::path connector_executable;
  std::vector<std::string> connector_args;
};

// The engine's data directory: the role-health folder, else the state file's folder, else none.
std::optional<std::filesystem::path> engine_data_dir(const SupervisorConfig& config);

// One tick's outcome as the hooks and tests see it.
struct TickReport {
  double now = 0;
  TickBaseline baseline;  // the tick's times, frozen at its start
  TickObservation seen;
  std::string decision = "OK";
  std::string execution_result = "NO_ACTION_REQUIRED";
  std::optional<RestartDecision> suppression;
  std::optional<int> launched_pid;
  std::optional<std::string> veto;
  std::vector<std::string> progress_problems;
  bool in_grace = false;
  bool update_or_repair_owns = false;
  // Whether the process's creation time matches the one it had when last seen healthy.
  std::optional<bool> create_time_matches;
  bool heartbeat_delivered = false;
};

// A repair restart that ended this tick: "RESTARTED" or "RESTART_FAILED" and the new pid.
struct RepairStep {
  std::string outcome;
  std::optional<int> launched_pid;
};

struct SupervisorHooks {
  // Whether the machine slept since the last tick; such a tick counts as a wall-clock jump.
  std::function<bool()> slept_since_last_tick;
  // True when the person chose Exit and the connector is gone: the tick returns WAIT and
  // run_forever ends.
  std::function<bool(const TickObservation&, double now)> stand_down;
  // Leaves safe mode when a person asked or the evidence allows.
  std::function<void(const TickObservation&, double now)> safe_mode_exit;
  // A pending repair request; a finished repair restart ends the tick early.
  std::function<std::optional<RepairStep>(const TickObservation&, double now)> repair_request;
  // True while a repair restart owns the connector: every decision is WAIT.
  std::function<bool()> repair_active;
  // The local progress check for the data directory, the pid and now (may throw); default:
  // the role health files' own check.
  health_verify::ProgressCheck progress_check;
  // Runs just before the decision (the independent oracle's verdict).
  std::function<void(const TickReport&)> before_decision;
  // Crash evidence: a reason restarting must stop, or nothing.
  std::function<std::optional<std::string>()> crash_stop_reason;
  // Records the legacy decision beside the engine's (decision shadows).
  std::function<void(const TickReport&, const std::string& legacy_decision)> record_shadow;
  // Records a veto that lowered the decision (interlock record).
  std::function<void(const TickReport&, const std::string& vetoed_decision)> record_veto;
  // When no veto applies: the shadow run of the restart contract over the live facts.
  std::function<void(const TickReport&)> veto_shadow;
  // When the action gave no suppression: the safe-mode suppression, if any.
  std::function<std::optional<RestartDecision>(double now)> safe_mode_gate;
  // After the action and before the heartbeat (oracle outcome counting).
  std::function<void(const TickReport&)> after_action;
  // After the heartbeat: the signed command poll, given the tick's context.
  std::function<void(const nlohmann::ordered_json& context)> command_poller;
  // At the very end of every tick.
  std::function<void(const TickReport&)> after_tick;
};

// What the supervisor touches in the world; defaults are the real operations.
struct SupervisorWorld {
  Clocks clocks;
  ProcessProbes probes;
  ProcessControl control = real_process_control();
  std::function<std::optional<int>()> start;  // default: start_connector of the configured executable
  std::shared_ptr<HttpClient> http;           // default: a new client
  double stop_grace_s = STOP_WAIT_S;
  // The pause between ticks (default: clocks.sleeper) and a request to end run_forever.
  std::shared_ptr<Sleeper> idle_sleeper;
  std::function<bool()> should_stop;
};

class Supervisor {
 public:
  Supervisor(SupervisorConfig config, SupervisorWorld world = {}, SupervisorHooks hooks = {});

  // One watchdog cycle at `now` (epoch seconds; default the wall clock).
  std::pair<std::string, std::string> tick(std::optional<double> now = std::nullopt);
  // Ticks until a stand-down or request_stop; between ticks sleeps poll_interval_s on the
  // world's sleeper, which request_stop wakes.
  void run_forever();
  void request_stop();

  bool standing_down() const { return standing_down_; }
  const TickReport& last_report() const { return last_report_; }
  RestartLimiter& limiter() { return limiter_; }
  SupervisorState* state() { return state_ ? state_.get() : nullptr; }
  const std::string& instance_id() const { return instance_id_; }
  const SupervisorConfig& config() const { return config_; }
  const GenerationMemory& generation() const { return generation_; }
  int refused_transitions() const { return refused_transitions_; }
  const nlohmann::ordered_json& last_heartbeat() const { return heartbeat_->last_payload(); }
  std::optional<std::filesystem::path> data_dir() const;

  // What the steps acting beside the tick's own action (stand-down, repair restarts) do
  // through the watchdog, so its limiter, state file, heartbeat and launch bookkeeping stay
  // one. All run inside a tick, on the supervisor's thread.
  // Saves the limiter state and sends one heartbeat (WAIT, NO_ACTION_REQUIRED) carrying
  // `suppression`; answers whether it was delivered.
  bool announce(const TickObservation& seen, double now, const RestartDecision& suppression);
  // Stops `pid` under the kill guards (a fresh identity check, the create-time baseline,
  // graceful first); nothing when it was stopped, else the refusal code.
  std::optional<std::string> stop_guarded(int pid, double now, const std::string& reason_code);
  // The label of the stopped run and the limiter file go to disk, then the connector starts
  // and the outcome is recorded.
  std::optional<int> start_replacement(std::optional<int> stopped, double now);
  // A launch made outside the tick's action: restart grace and awaiting verification.
  void note_launch(double now);
  // True while a launched connector has not yet been seen verified healthy.
  bool awaiting_verification() const { return awaiting_verification_; }
  // The world's liveness and identity probes, for steps that look at a process themselves.
  bool process_alive(int pid) const { return world_.probes.running(pid); }
  Identity process_identity(int pid) const { return world_.probes.identity(pid, config_.image_markers); }
  // A code for the next heartbeat that would otherwise say NO_ACTION_REQUIRED.
  void report_later(const std::string& code) { pending_report_ = code; }

 private:
  struct Acted {
    std::string result;
    std::optional<RestartDecision> suppression;
    std::optional<int> launched;
  };
  Acted guarded_execution(const std::string& action, const EngineDecision& engine, double now,
                          const TickObservation& seen);
  Acted restart_step(double now, std::optional<int> stop_pid, const TickObservation& seen);
  GuardedExecutor::Parts executor_parts();
  KillTarget kill_target(int pid, Identity identity);
  std::optional<std::filesystem::path> supervisor_lock_path() const;
  bool update_owns(double now) const;
  void record_exec_outcome(std::string_view action, std::string_view outcome, const std::optional<std::string>& reason,
                           std::optional<int> launch_pid);
  // Starts or ends the wait for a launched connector's verification, also for the next
  // supervisor process.
  void await_launch(std::optional<AwaitedLaunch> launch);
  // The failed outcome when the awaited connector is gone while no connector runs.
  std::optional<std::string> launch_gone(const TickObservation& seen);
  void save_limiter();
  bool send_heartbeat(const TickReport& report);

  SupervisorConfig config_;
  SupervisorWorld world_;
  SupervisorHooks hooks_;
  RestartLimiter limiter_;
  std::string instance_id_;
  std::unique_ptr<SupervisorState> state_;
  std::unique_ptr<SupervisorHeartbeat> heartbeat_;
  std::optional<std::string> engine_unavailable_;

  std::optional<double> last_launch_;
  std::map<int, double> create_time_baseline_;
  bool awaiting_verification_ = false;
  std::optional<AwaitedLaunch> awaited_;  // the launched connector, when its pid is known
  std::unique_ptr<HandoverFile> handover_;
  std::optional<double> monitor_start_;
  bool startup_complete_ = false;
  bool startup_logged_ = false;
  bool standing_down_ = false;
  std::optional<double> previous_tick_wall_;
  std::optional<double> previous_tick_monotonic_;
  std::optional<std::string> pending_report_;
  GenerationMemory generation_;
  int unreadable_health_ticks_ = 0;
  int refused_transitions_ = 0;
  TickReport last_report_;
  std::atomic<bool> stop_requested_{false};
};

}  // namespace tally_agent::supervisor
