// Observers beside the supervisor's live decision that never act: the older beacon-age rule,
// a shadow run of the restart contract fed with the live decision, and the independent health
// oracle. Each tick the live decision is compared with them; every disagreement is kept with
// its direction (ESCALATED, SUBTRACTED, SIDEWAYS) in memory, in the log and in the state file,
// and every proposal to stop a connector the oracle judged healthy is counted. A failure
// inside an observer is caught where it happens and leaves the live decision as it was.
// One object per supervisor process, used by its single thread only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/supervisor/supervisor_oracle.hpp"
#include "tally_agent/supervisor/supervisor_state.hpp"

namespace tally_agent::supervisor {

inline constexpr std::string_view KIND_INTERLOCK = "interlock";
inline constexpr std::string_view KIND_ENGINE_VS_1448 = "engine_vs_1448";
inline constexpr std::string_view KIND_SHADOW = "shadow";
inline constexpr std::string_view ESCALATED = "ESCALATED";
inline constexpr std::string_view SUBTRACTED = "SUBTRACTED";
inline constexpr std::string_view SIDEWAYS = "SIDEWAYS";
inline constexpr std::size_t DISAGREEMENT_HISTORY = 50;

// The direction from the first side's decision to the second's, by their force.
std::string_view disagreement_direction(std::string_view first, std::string_view second);

// The times of one tick as it froze them at its start.
struct TickBaseline {
  double now = 0;  // this tick's time, epoch seconds
  std::optional<double> previous_tick_at;
  std::optional<double> wall_gap_s;
  std::optional<double> monotonic_gap_s;
  bool wall_clock_jumped = false;
};

// What the older rule is asked with (after the repair rule, before the veto).
struct LegacyShadowInputs {
  std::string live_decision;
  bool alive = false;
  std::optional<double> effective_age_s;
  bool in_grace = false;
  bool require_freshness = false;
  std::vector<std::string> progress_problems;
};

// The live facts the shadow contract is fed with when no veto applies.
struct VetoShadowFacts {
  std::string live_decision;
  bool alive = false;
  std::optional<int> pid;
  std::optional<bool> identity;
  std::optional<bool> create_time_matches;
  bool update_or_repair_owns = false;
};

class DecisionShadows {
 public:
  using ordered_json = nlohmann::ordered_json;

  // `state` (may be null: no state machine) must outlive this object; disagreements are copied
  // into its file.
  DecisionShadows(SupervisorState* state, double poll_interval_s);

  // Counts, keeps (the last DISAGREEMENT_HISTORY) and persists one disagreement; answers its
  // record. `now` defaults to the tick's time.
  ordered_json record_disagreement(std::string_view kind, std::string_view first, std::string_view second,
                                   const std::optional<std::string>& reason,
                                   const std::optional<std::string>& reason_code, const TickBaseline& tick,
                                   std::optional<double> now = std::nullopt);

  // The older rule's answer, recorded as "engine_vs_1448" when it differs from the live one;
  // nothing when the shadow failed.
  std::optional<std::string> legacy_shadow(const LegacyShadowInputs& inputs, const TickBaseline& tick);
  // The veto lowered `before` to `after`.
  void interlock(std::string_view before, std::string_view after, const std::string& veto_reason,
                 const TickBaseline& tick);
  // The shadow contract over the live facts, compared with the live decision.
  void veto_shadow(const VetoShadowFacts& facts, const TickBaseline& tick);

  // Reads the health files, keeps the reading for the next tick and judges the previous one
  // against it; nothing on the first reading, without a folder, or on a failure.
  std::optional<independent_health::Verdict> oracle_verdict(const std::optional<std::filesystem::path>& role_health_dir,
                                                            const TickBaseline& tick);
  // Counts the tick's final decision for the engine side against this tick's verdict.
  void oracle_outcome(std::string_view decision);

  // {counts, recent, shadow_kill_of_healthy}
  ordered_json disagreement_summary() const;
  // {available: false} before the oracle has counters, else its report.
  ordered_json oracle_summary() const;

  const ordered_json& counts() const { return counts_; }
  const ordered_json& records() const { return records_; }
  int shadow_kill_of_healthy() const { return shadow_kill_of_healthy_; }
  const std::optional<std::string>& last_shadow_action() const { return last_shadow_action_; }
  const std::optional<std::string>& last_verdict_state() const { return last_verdict_state_; }

 private:
  void persist();

  SupervisorState* state_;
  double poll_interval_s_;
  ordered_json counts_ = ordered_json::object();
  ordered_json records_ = ordered_json::array();
  int shadow_kill_of_healthy_ = 0;
  std::optional<std::string> last_shadow_action_;

  std::optional<independent_health::HealthyKillCounters> oracle_counters_;
  std::optional<independent_health::Reading> previous_reading_;
  std::optional<double> previous_reading_at_;
  std::optional<independent_health::Verdict> tick_verdict_;
  std::optional<std::string> last_verdict_state_;
};

}  // namespace tally_agent::supervisor
