/*
 * Ranks decisions by how strongly they act on the connector, so that a veto can turn START or
 * RESTART into WAIT but leaves OK as it is.
 */
#include "tally_agent/supervisor/supervisor_actions.hpp"

namespace tally_agent::supervisor {

int action_force(std::string_view decision) {
  if (decision == ACTION_START) return 1;
  if (decision == ACTION_RESTART) return 2;
  return 0;
}

std::string apply_veto(std::string_view decision, const std::optional<std::string>& veto_reason) {
  if (!veto_reason || action_force(decision) == 0) return std::string(decision);
  return std::string(ACTION_WAIT);
}

std::string decide_action(bool alive, std::optional<double> effective_age_s, bool freshness_required) {
  if (!alive) return std::string(ACTION_START);
  if (!effective_age_s) return std::string(freshness_required ? ACTION_RESTART : ACTION_OK);
  // The limit itself still passes: an age of 180.0 s is OK, 180.1 s is RESTART.
  if (*effective_age_s > FROZEN_AGE_THRESHOLD_S) return std::string(ACTION_RESTART);
  return std::string(ACTION_OK);
}

}  // namespace tally_agent::supervisor
