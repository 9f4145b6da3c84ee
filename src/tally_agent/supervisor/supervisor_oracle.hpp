// The independent health oracle: grades the supervisor's restart decisions from two readings
// of the role health files alone. HEALTHY when a work counter of some role rose within one
// process start; NOT_HEALTHY only when no role showed work, one stood still and the readings
// lie at least the stall window apart; UNKNOWN otherwise, counted on its own. It has no power
// over any process and feeds no decision; it reads the files with its own reader.
// `read_statuses` and `judge` are free and thread-safe; HealthyKillCounters belongs to one
// thread (the supervisor's).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tally_agent::supervisor::independent_health {

enum class VerdictState { HEALTHY, NOT_HEALTHY, UNKNOWN };
// "HEALTHY", "NOT_HEALTHY", "UNKNOWN".
std::string_view state_name(VerdictState state);

inline constexpr std::string_view SIDE_LEGACY = "legacy";
inline constexpr std::string_view SIDE_ENGINE = "engine";
inline constexpr double MIN_STALL_WINDOW_S = 120.0;
// Actions that stop the connector, compared upper-cased.
bool is_kill_action(std::string_view action);

struct Verdict {
  VerdictState state = VerdictState::UNKNOWN;
  std::vector<std::string> reasons;
  std::vector<std::string> advancing_roles;  // only for HEALTHY
  std::optional<double> window_s;

  bool is_healthy() const { return state == VerdictState::HEALTHY; }
  // "STATE (reason; reason)" or "STATE (no detail)".
  std::string text() const;
};

// Role (or file name without a role) -> record; unreadable, unparseable and non-object files
// are left out; an unreadable folder gives an empty reading.
using Reading = std::map<std::string, nlohmann::json>;
Reading read_statuses(const std::filesystem::path& data_dir);

// The earlier reading against the later one; `window_s` the seconds between them.
Verdict judge(const Reading& before, const Reading& after, std::optional<double> window_s,
              bool wall_clock_jumped = false, double min_stall_window_s = MIN_STALL_WINDOW_S);

// One per supervisor process, in memory only.
struct HealthyKillCounters {
  int legacy_kill_of_independently_healthy = 0;
  int engine_kill_of_independently_healthy = 0;
  int legacy_kills = 0;
  int engine_kills = 0;
  std::map<std::string, int> verdicts = {{"HEALTHY", 0}, {"NOT_HEALTHY", 0}, {"UNKNOWN", 0}};
  nlohmann::ordered_json incidents = nlohmann::ordered_json::array();

  // Counts the verdict and, for a kill action, the side's kill and (for a HEALTHY verdict)
  // its kill of a healthy connector with an incident carrying `detail`'s members. Answers
  // whether a kill of a healthy connector was counted. Throws std::invalid_argument for a side
  // that is neither "legacy" nor "engine".
  bool record(std::string_view side, const std::optional<std::string>& action, const Verdict& verdict,
              const nlohmann::ordered_json& detail = nullptr);
  // Share of UNKNOWN verdicts, or nothing before the first verdict.
  std::optional<double> unknown_rate() const;
  std::string summary() const;
};

}  // namespace tally_agent::supervisor::independent_health
