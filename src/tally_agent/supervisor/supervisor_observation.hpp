// How one supervisor tick looks at the connector and turns what it saw into the tick's
// decision: the observation (pid file, liveness, identity, creation time, the beacon
// generation guard), the engine decision over the restart contract, the veto that may only
// lower an action, and the legacy rule used when the contract's state is not available. Every
// input that cannot be read becomes an unknown value or no opinion, never an action. The
// process probes are injected; objects belong to the supervisor's single thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/supervisor/evidence/process_probes.hpp"
#include "tally_agent/supervisor/restart_contract.hpp"
#include "tally_agent/supervisor/restart_limiter.hpp"
#include "tally_agent/supervisor/supervisor_actions.hpp"
#include "tally_agent/supervisor/supervisor_state.hpp"

namespace tally_agent::supervisor {

inline constexpr double OBSERVATION_CREATE_TIME_TOLERANCE_S = 2.0;
inline constexpr std::string_view EVIDENCE_UNAVAILABLE_PREFIX = "EVIDENCE_UNAVAILABLE";

// The three-valued identity as the contract and the heartbeat carry it (nothing: unknown).
std::optional<bool> identity_flag(Identity identity);

// The operating-system reads the observation makes; the defaults are the real probes.
struct ProcessProbes {
  std::function<std::optional<int>(const std::filesystem::path&)> read_pid = read_pid_file;
  std::function<bool(std::optional<int>)> running = pid_running;
  std::function<Identity(std::optional<int>, const std::vector<std::string>&)> identity =
      [](std::optional<int> pid, const std::vector<std::string>& markers) { return check_pid_identity(pid, markers); };
  std::function<std::optional<double>(std::optional<int>)> create_time = process_create_time;
  std::function<std::optional<std::string>(std::optional<int>)> image_path = process_image_path;
  std::function<bool(const std::filesystem::path&, int, const std::vector<std::string>&)> another_supervisor =
      [](const std::filesystem::path& file, int own, const std::vector<std::string>& markers) {
        return another_supervisor_running(file, own, markers);
      };
  std::function<int()> own_pid;  // default: this process
};

struct ObservationSettings {
  std::filesystem::path lock_file;       // the connector's connector.lock
  std::filesystem::path freshness_file;  // connector_freshness.json
  std::string agent_id;
  std::string device_id;
  std::vector<std::string> image_markers = CONNECTOR_IMAGE_MARKERS;
};

// What one tick saw.
struct TickObservation {
  std::optional<int> pid;
  bool alive = false;
  Identity identity = Identity::kUnknown;
  std::optional<double> effective_age_s;
  std::optional<double> create_time;
  std::optional<std::string> executable;
  bool beacon_rejected = false;  // the tick restarts its grace windows
  // The beacon was written under this pid by a process created at `written_by_created_at`,
  // not by the process that has the pid now: the connector is gone, and the process now under
  // its pid (whatever its image) is never to be signalled.
  bool pid_reused = false;
  std::optional<double> written_by_created_at;
};

// Kept between ticks by the supervisor: the beacon generation last accepted and the counters.
struct GenerationMemory {
  std::optional<nlohmann::json> accepted_generation;  // {pid, start_nonce, process_created_at}
  std::optional<std::string> last_rejection;
  int rejected_beacons = 0;
  int generation_resets = 0;
};

// Observes the connector at `now` (epoch seconds). A new beacon generation clears the state
// machine's stale baseline, so a new connector's first stale look starts a new episode.
TickObservation observe_connector(const ObservationSettings& settings, const ProcessProbes& probes, double now,
                                  GenerationMemory& memory, SupervisorState* state);

// Whether this supervisor holds supervisor.lock: held unless the file names another live,
// positively identified supervisor; a missing path or any failure reads as held.
bool supervisor_lock_held(const std::optional<std::filesystem::path>& lock_path, const ProcessProbes& probes,
                          const std::vector<std::string>& markers);

struct EngineInputs {
  double now = 0;
  TickObservation seen;
  std::optional<double> baseline_create_time;  // the create-time baseline for seen.pid
  std::vector<std::string> progress_problems;
  bool in_grace = false;
  bool wall_clock_jumped = false;
  bool update_owns_process = false;
  bool must_stop_restarting = false;
  std::optional<std::string> stop_restarting_reason;
  bool lock_held = true;
};

struct EngineDecision {
  std::string decision;  // OK, START, RESTART or WAIT
  std::optional<std::string> reason_code;
  Decision contract;
  Observation observation;
  bool transition_refused = false;
};

// Builds the contract's observation, asks the limiter (recording nothing) and `decide`,
// records the move in the state machine and maps the contract's action to the tick's decision.
EngineDecision engine_decide(const EngineInputs& inputs, SupervisorState& state, RestartLimiter& limiter,
                             int* unreadable_health_ticks = nullptr);

// The veto reasons in order: no autonomy in the state, the crash watcher's stop reason, a
// wall-clock jump this tick; nothing when there is none.
std::optional<std::string> veto_reason(std::string_view state, const std::optional<std::string>& crash_stop_reason,
                                       bool wall_clock_jumped);

}  // namespace tally_agent::supervisor
