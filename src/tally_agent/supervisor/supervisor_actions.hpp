// The supervisor tick's four decisions and the rules that weigh them: the force of a decision,
// the veto that may only lower one, and the older beacon-age rule that decides when the
// restart contract is unavailable and runs beside it as a shadow. Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tally_agent::supervisor {

inline constexpr std::string_view ACTION_OK = "OK";
inline constexpr std::string_view ACTION_START = "START";
inline constexpr std::string_view ACTION_RESTART = "RESTART";
inline constexpr std::string_view ACTION_WAIT = "WAIT";

// A beacon older than this shows no progress.
inline constexpr double FROZEN_AGE_THRESHOLD_S = 180.0;

// OK 0, WAIT 0, START 1, RESTART 2; anything else 0.
int action_force(std::string_view decision);

// The decision unchanged without a reason or when it has no force; else WAIT. Never answers
// a decision with more force than its input.
std::string apply_veto(std::string_view decision, const std::optional<std::string>& veto_reason);

// The older rule: not alive START; an unknown age RESTART when freshness is required, else
// OK; an age above FROZEN_AGE_THRESHOLD_S RESTART; else OK.
std::string decide_action(bool alive, std::optional<double> effective_age_s, bool freshness_required = false);

}  // namespace tally_agent::supervisor
