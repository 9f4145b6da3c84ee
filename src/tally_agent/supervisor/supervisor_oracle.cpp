/*
 * Compares two snapshots of the role status files to tell whether the connector worked between
 * them, then tallies how often a proposed kill hit one that did. read_statuses builds a snapshot;
 * judge pairs two by role, grades each pair on its counters and folds the grades into one Verdict.
 * HealthyKillCounters::record takes that Verdict with an action, and its tallies feed unknown_rate
 * and summary. Unusable data for a role ends as UNKNOWN with a reason, not as a stall.
 */
#include "tally_agent/supervisor/supervisor_oracle.hpp"

#include <algorithm>
#include <stdexcept>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/log_format.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/supervisor/role_health_reading.hpp"

namespace tally_agent::supervisor::independent_health {

namespace {

using nlohmann::json;

// In name order: the order in which risen and compared counters are told.
constexpr const char* kCounters[] = {"heartbeat_sequence", "loop_sequence", "poll_sequence"};
constexpr std::string_view kLoopCounter = "loop_sequence";

std::optional<std::int64_t> counter(const json& record, const char* key) {
  const auto it = record.find(key);
  return it == record.end() ? std::nullopt : counter_value(*it);
}

std::string start_id(const json& record) {
  const auto it = record.find("process_start_id");
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct RoleJudgement {
  VerdictState state;
  std::string reason;
};

// Grades one role by elimination: the early checks return UNKNOWN when the two records cannot be
// compared, and the counters are weighed only after that. A missing schema reads as 0 and so falls
// under the limit of 2.
RoleJudgement judge_role(const json& before, const json& after) {
  const auto schema = [](const json& r) { return counter(r, "schema").value_or(0); };
  if (schema(before) < 2 || schema(after) < 2) {
    return {VerdictState::UNKNOWN, "pre-schema-2 status file has no progress counters"};
  }
  const std::string start_before = start_id(before);
  const std::string start_after = start_id(after);
  if (start_before.empty() || start_after.empty()) {
    return {VerdictState::UNKNOWN, "no process_start_id; a restart cannot be told from a stall"};
  }
  // A new process may start its counters again, so a drop from 500 to 3 across a restart says
  // nothing about progress.
  if (start_before != start_after) return {VerdictState::UNKNOWN, "process restarted between readings"};

  std::vector<std::string> compared;
  std::vector<std::string> risen;
  bool backwards = false;
  bool work_rose = false;
  for (const char* key : kCounters) {
    const auto b = counter(before, key);
    const auto a = counter(after, key);
    if (!b || !a) continue;
    compared.emplace_back(key);
    if (*a < *b) backwards = true;
    if (*a > *b) {
      risen.emplace_back(key);
      // A rise of the loop counter alone shows that the process still turns, not that it works, so
      // it is kept out of work_rose.
      if (key != kLoopCounter) work_rose = true;
    }
  }
  if (compared.empty()) return {VerdictState::UNKNOWN, "no comparable counters in both readings"};
  // Tested before work_rose: with heartbeat_sequence going from 10 to 12 and poll_sequence from 7
  // to 5, the fall wins and the result is UNKNOWN.
  if (backwards) return {VerdictState::UNKNOWN, "a counter moved backwards; the status file is not trustworthy"};
  if (work_rose) return {VerdictState::HEALTHY, "advanced: " + join_texts(risen, ", ")};
  if (!risen.empty()) {
    return {VerdictState::UNKNOWN,
            log::format_message("only %s advanced; no heartbeat or poll attempt", {std::string(kLoopCounter)})};
  }
  return {VerdictState::NOT_HEALTHY, "no counter advanced in " + join_texts(compared, ", ")};
}

}  // namespace

std::string_view state_name(VerdictState state) {
  switch (state) {
    case VerdictState::HEALTHY: return "HEALTHY";
    case VerdictState::NOT_HEALTHY: return "NOT_HEALTHY";
    case VerdictState::UNKNOWN: break;
  }
  return "UNKNOWN";
}

bool is_kill_action(std::string_view action) {
  const std::string upper = ascii_upper(action);
  return upper == "RESTART" || upper == "STOP" || upper == "KILL" || upper == "ACTION_RESTART";
}

std::string Verdict::text() const {
  return std::string(state_name(state)) + " (" + (reasons.empty() ? std::string("no detail") : join_texts(reasons, "; ")) +
         ")";
}

Reading read_statuses(const std::filesystem::path& data_dir) {
  Reading out;
  for (const auto& path : health_file_paths(data_dir)) {
    auto record = read_json_object_file(path);
    if (!record) continue;
    const auto role = record->find("role");
    // A missing, non-string or empty role falls back to the file name. Two files that name the
    // same role share one key, and the one read later replaces the earlier.
    const bool has_role = role != record->end() && role->is_string() && !role->get<std::string>().empty();
    std::string key = has_role ? role->get<std::string>() : path.filename().string();
    out[std::move(key)] = std::move(*record);
  }
  return out;
}

Verdict judge(const Reading& before, const Reading& after, std::optional<double> window_s, bool wall_clock_jumped,
              double min_stall_window_s) {
  Verdict v;
  v.window_s = window_s;
  if (wall_clock_jumped) {
    v.reasons = {"wall clock jumped between readings"};
    return v;
  }
  if (before.empty() || after.empty()) {
    v.reasons = {"no status files on one side of the window"};
    return v;
  }
  bool any_role = false;
  bool any_healthy = false;
  bool any_stalled = false;
  // Walks the earlier reading, so a role that appears only in the later one is not graded.
  for (const auto& [role, earlier] : before) {  // std::map: role order
    const auto later = after.find(role);
    if (later == after.end()) continue;
    any_role = true;
    const RoleJudgement j = judge_role(earlier, later->second);
    v.reasons.push_back(role + ": " + j.reason);
    if (j.state == VerdictState::HEALTHY) {
      any_healthy = true;
      v.advancing_roles.push_back(role);
    }
    if (j.state == VerdictState::NOT_HEALTHY) any_stalled = true;
  }
  if (!any_role) {
    v.reasons = {"no role appears in both readings"};
    return v;
  }
  // One working role is enough, even beside stalled ones, and needs no minimum window: a counter
  // that rose is proof at any distance.
  if (any_healthy) {
    v.state = VerdictState::HEALTHY;
    return v;
  }
  v.advancing_roles.clear();
  if (!window_s) {
    v.reasons.push_back("window length unknown");
    return v;
  }
  // Standing still proves little over a short span. Two readings 30 s apart against the default
  // 120 s stay UNKNOWN, even when no counter moved.
  if (*window_s < min_stall_window_s) {
    v.reasons.push_back(log::format_message("window %.0fs is shorter than the %.0fs needed to prove a stall",
                                            {*window_s, min_stall_window_s}));
    return v;
  }
  // Roles graded UNKNOWN do not hold this back; one stalled role among them decides.
  if (any_stalled) v.state = VerdictState::NOT_HEALTHY;
  return v;
}

bool HealthyKillCounters::record(std::string_view side, const std::optional<std::string>& action,
                                 const Verdict& verdict, const nlohmann::ordered_json& detail) {
  // Checked before anything is counted, so a wrong side leaves the tallies as they were.
  if (side != SIDE_LEGACY && side != SIDE_ENGINE) {
    throw std::invalid_argument(log::format_message("unknown side %r", {std::string(side)}));
  }
  const bool legacy = side == SIDE_LEGACY;
  // Counted for a harmless action or none too, since unknown_rate is a share of all verdicts
  // recorded.
  verdicts[std::string(state_name(verdict.state))] += 1;
  if (!action || !is_kill_action(*action)) return false;
  (legacy ? legacy_kills : engine_kills) += 1;
  // A kill under NOT_HEALTHY or UNKNOWN raises the side's kill total but makes no incident.
  if (!verdict.is_healthy()) return false;
  (legacy ? legacy_kill_of_independently_healthy : engine_kill_of_independently_healthy) += 1;
  nlohmann::ordered_json incident = nlohmann::ordered_json::object();
  incident["side"] = std::string(side);
  incident["action"] = *action;
  incident["reasons"] = verdict.reasons;
  incident["advancing_roles"] = verdict.advancing_roles;
  incident["window_s"] = verdict.window_s ? nlohmann::ordered_json(*verdict.window_s) : nlohmann::ordered_json();
  // Comes last, so a member of detail named like one of the fields above replaces it.
  if (detail.is_object()) {
    for (const auto& [key, value] : detail.items()) incident[key] = value;
  }
  incidents.push_back(std::move(incident));
  return true;
}

// With 1 healthy, 0 stalled and 3 unknown verdicts the rate is 3 / 4 = 0.75. A zero total is
// turned away before the division.
std::optional<double> HealthyKillCounters::unknown_rate() const {
  int total = 0;
  for (const auto& [state, count] : verdicts) total += count;
  if (total == 0) return std::nullopt;
  const auto unknown = verdicts.find("UNKNOWN");
  return static_cast<double>(unknown == verdicts.end() ? 0 : unknown->second) / total;
}

std::string HealthyKillCounters::summary() const {
  const auto count = [this](const char* state) {
    const auto it = verdicts.find(state);
    return it == verdicts.end() ? 0 : it->second;
  };
  const auto rate = unknown_rate();
  const std::string rate_text = rate ? log::format_message("%.0f%%", {*rate * 100.0}) : std::string("n/a");
  std::vector<std::string> lines = {
      "kills of an INDEPENDENTLY HEALTHY connector:",
      log::format_message("    legacy  %d  (of %d kills proposed)", {legacy_kill_of_independently_healthy, legacy_kills}),
      log::format_message("    engine  %d  (of %d kills proposed)", {engine_kill_of_independently_healthy, engine_kills}),
      log::format_message("oracle verdicts: %d healthy, %d stalled, %d unknown (unknown rate %s)",
                          {count("HEALTHY"), count("NOT_HEALTHY"), count("UNKNOWN"), rate_text}),
  };
  // Strictly more than half: 0.75 prints as 75% and adds the warning, while exactly 0.5 does not.
  if (rate && *rate > 0.5) {
    lines.emplace_back(
        "WEAK EVIDENCE: the oracle could not judge most observations. These counters do not support a release "
        "decision.");
  }
  if (engine_kill_of_independently_healthy > 0) {
    lines.emplace_back("RELEASE FAILURE: the engine proposed killing a working connector.");
  }
  return join_texts(lines, "\n");
}

}  // namespace tally_agent::supervisor::independent_health
