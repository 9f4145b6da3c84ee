/*
 * Checks a counter kept inside a JSON object: a missing key starts from zero, and the new count is
 * both stored and returned.
 */
#include "tally_agent/common/state_counter.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace tally_agent {
namespace {

using nlohmann::ordered_json;

TEST(StateCounter, AnswersTheNewCountAndKeepsTheOtherKeys) {
  ordered_json state = {{"state", "HEALTHY"}, {"n", 41}};
  EXPECT_EQ(count_up(state, "n"), 42);
  EXPECT_EQ(count_up(state, "fresh"), 1);
  EXPECT_EQ(state, (ordered_json{{"state", "HEALTHY"}, {"n", 42}, {"fresh", 1}}));
  // At the largest value the count stays put, since adding one would overflow.
  state["n"] = LLONG_MAX;
  EXPECT_EQ(count_up(state, "n"), LLONG_MAX);
  EXPECT_EQ(state["n"], LLONG_MAX);
}

TEST(StateCounter, WhatIsNoObjectStaysAsItIs) {
  // For null, an array or a string the answer is 0, and no object is created.
  for (ordered_json value : {ordered_json(nullptr), ordered_json::array({1}), ordered_json("x")}) {
    const ordered_json before = value;
    EXPECT_EQ(count_up(value, "n"), 0);
    EXPECT_EQ(value, before);
  }
}

}  // namespace
}  // namespace tally_agent
