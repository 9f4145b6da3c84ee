// The supervisor's restart contract as pure decisions: its eight states and the moves between
// them, the reason and evidence codes that justify a start or restart, the observation of one
// tick and `decide`, which turns one observation into one decision without I/O or a clock.
// Every function here is pure and thread-safe; only Decision's constructor throws (a START or
// RESTART without a primary reason, an unknown evidence code), and `decide` never makes one.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tally_agent::supervisor {

// --- States -------------------------------------------------------------------------------
inline constexpr std::string_view STARTING = "STARTING";
inline constexpr std::string_view HEALTHY = "HEALTHY";
inline constexpr std::string_view STALE = "STALE";
inline constexpr std::string_view RECOVERY_PENDING = "RECOVERY_PENDING";
inline constexpr std::string_view RESTARTING = "RESTARTING";
inline constexpr std::string_view PROBATION = "PROBATION";
inline constexpr std::string_view CRASH_LOOP_SAFE_MODE = "CRASH_LOOP_SAFE_MODE";
inline constexpr std::string_view STOPPED_BY_ADMIN = "STOPPED_BY_ADMIN";

extern const std::vector<std::string_view> ALL_STATES;
bool is_state(std::string_view name);
bool is_no_autonomy(std::string_view state);  // CRASH_LOOP_SAFE_MODE, STOPPED_BY_ADMIN
// The person-readable next permitted action of a state ("" for an unknown name).
std::string_view next_permitted_action(std::string_view state);
// Whether the table admits `from` -> `to` (the STARTING reset rule is checked separately).
bool transition_permitted(std::string_view from, std::string_view to);

// --- Reasons, evidence, actions -------------------------------------------------------------
inline constexpr std::string_view PROCESS_NOT_RUNNING = "PROCESS_NOT_RUNNING";
inline constexpr std::string_view ROLE_HEALTH_STALE = "ROLE_HEALTH_STALE";
inline constexpr std::string_view HEARTBEAT_LOOP_STALE = "HEARTBEAT_LOOP_STALE";
inline constexpr std::string_view SLEEP_RESUME_RESET = "SLEEP_RESUME_RESET";
inline constexpr std::string_view CRASH_LOOP = "CRASH_LOOP";
inline constexpr std::string_view CONSECUTIVE_CAP = "CONSECUTIVE_CAP";
extern const std::vector<std::string_view> PRIMARY_REASONS;
extern const std::vector<std::string_view> EVIDENCE_CODES;
bool is_primary_reason(std::string_view code);

enum class Action { DO_NOTHING, OBSERVE_ONLY, START, RESTART, ENTER_SAFE_MODE };
std::string_view action_name(Action action);

inline constexpr double MIN_OBSERVATION_GAP_SECONDS = 30.0;

// One tick's facts; a field holding nothing is a fact the supervisor could not establish.
struct Observation {
  double now = 0;
  bool process_alive = false;
  std::optional<int> pid;
  std::optional<bool> image_path_matches;
  std::optional<bool> create_time_matches;
  std::optional<int> health_pid;
  std::optional<bool> progress_fresh;
  bool within_startup_grace = false;
  bool command_deadline_active = false;
  bool update_owns_process = false;
  bool repair_owns_process = false;
  bool cloud_reachable = true;
  bool tally_reachable = true;
  std::optional<std::string> stale_reason;
  bool must_stop_restarting = false;
  std::optional<std::string> stop_restarting_reason;
  bool wall_clock_jumped = false;
  bool supervisor_lock_held = true;
  std::optional<std::string> executable;
  std::optional<double> process_start_time;
  std::optional<std::string> version;
  std::optional<std::string> build_id;
  bool writes_allowed = true;
};

// The evidence codes of an observation, in their fixed order.
std::vector<std::string> evidence(const Observation& observation);

class Decision {
 public:
  // Throws std::invalid_argument with "a %s requires exactly one primary reason code, got %r"
  // or "unknown evidence code %r".
  Decision(Action action, std::optional<std::string> reason_code = std::nullopt,
           std::vector<std::string> evidence = {}, std::string next_state = std::string(HEALTHY),
           std::string note = {});

  Action action;
  std::optional<std::string> reason_code;
  std::vector<std::string> evidence_codes;
  std::string next_state;
  std::string note;
};

// The restart contract: the first rule that applies decides. A stale look in STARTING is
// judged like one in HEALTHY (a first stale look), so a frozen connector that never became
// healthy after its start still reaches a restart.
Decision decide(const Observation& observation, std::string_view state,
                std::optional<double> previous_stale_at, bool limiter_allows = true,
                std::optional<std::string> limiter_code = std::nullopt);

// Whether the tick must record the decision's move: a change of state, or a stale look in
// STALE whose episode has no baseline (cleared by a new connector generation), so the next
// look can be measured against this one.
bool decision_needs_record(const Decision& decision, std::string_view state,
                           std::optional<double> previous_stale_at);

}  // namespace tally_agent::supervisor
