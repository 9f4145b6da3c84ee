// The tick's decision rules as tables: force, the veto that only lowers, and the older rule.
#include "tally_agent/supervisor/supervisor_actions.hpp"

#include <gtest/gtest.h>

namespace tally_agent::supervisor {
namespace {

TEST(SupervisorActions, ForceAndVeto) {
  EXPECT_EQ(action_force("OK"), 0);
  EXPECT_EQ(action_force("WAIT"), 0);
  EXPECT_EQ(action_force("START"), 1);
  EXPECT_EQ(action_force("RESTART"), 2);
  // Matching is case-sensitive: a lower-case word ranks 0, like a decision that does nothing.
  EXPECT_EQ(action_force("restart"), 0);
  const std::optional<std::string> reason = "Windows resumed from sleep";
  // The unknown word ODD is included so that the rule holds beyond the four known decisions:
  // without a reason the text comes back unchanged, and with one the force may fall or stay but
  // not rise.
  for (const char* d : {"OK", "WAIT", "START", "RESTART", "ODD"}) {
    EXPECT_EQ(apply_veto(d, std::nullopt), d);
    const std::string vetoed = apply_veto(d, reason);
    EXPECT_LE(action_force(vetoed), action_force(d)) << d;
  }
  EXPECT_EQ(apply_veto("OK", reason), "OK");
  EXPECT_EQ(apply_veto("WAIT", reason), "WAIT");
  EXPECT_EQ(apply_veto("START", reason), "WAIT");
  EXPECT_EQ(apply_veto("RESTART", reason), "WAIT");
}

struct LegacyCase {
  bool alive;
  std::optional<double> age;
  bool freshness_required;
  const char* expected;
};

// A dead process gives START whatever its age. For a live one 180.0 s is still OK and 180.1 s is
// RESTART, while a missing age leads to RESTART only if freshness is required.
TEST(SupervisorActions, OlderRuleTable) {
  const std::vector<LegacyCase> cases = {
      {false, 10, false, "START"},   {false, std::nullopt, true, "START"}, {true, std::nullopt, false, "OK"},
      {true, std::nullopt, true, "RESTART"}, {true, 180.0, false, "OK"},   {true, 180.1, false, "RESTART"},
      {true, 0, true, "OK"},
  };
  for (const auto& c : cases) {
    // In the failure text, -1 stands for a missing age.
    EXPECT_EQ(decide_action(c.alive, c.age, c.freshness_required), c.expected)
        << c.alive << " " << c.age.value_or(-1) << " " << c.freshness_required;
  }
}

}  // namespace
}  // namespace tally_agent::supervisor
