#include "tally_agent/common/json_read.hpp"

#include <gtest/gtest.h>

namespace tally_agent {
namespace {

std::string nested(int levels, std::string_view open = "[", std::string_view close = "]") {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += "1";
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

TEST(JsonRead, NestingUpToTheLimitReadsAndDeeperIsRefused) {
  EXPECT_TRUE(parse_json(nested(MAX_JSON_DEPTH)));
  EXPECT_TRUE(parse_ordered_json(nested(MAX_JSON_DEPTH)));
  std::string error;
  EXPECT_FALSE(parse_json(nested(MAX_JSON_DEPTH + 1), &error));
  EXPECT_EQ(error, "nested deeper than 64 levels");
  error.clear();
  EXPECT_FALSE(parse_ordered_json(nested(MAX_JSON_DEPTH + 1), &error));
  EXPECT_EQ(error, "nested deeper than 64 levels");

  // Objects count like arrays, and the two mixed.
  std::string objects;
  for (int i = 0; i < 65; ++i) objects += "{\"a\":";
  objects += "1";
  objects += std::string(65, '}');
  EXPECT_FALSE(parse_json(objects));
  EXPECT_TRUE(nests_deeper_than(objects, 64));
  EXPECT_FALSE(nests_deeper_than(objects, 65));
}

TEST(JsonRead, AHostileDepthIsRefusedWithoutRecursion) {
  // Deep enough to overflow a recursive reader or writer several times over.
  for (const int levels : {48'000, 1'000'000}) {
    std::string error;
    EXPECT_FALSE(parse_json(nested(levels), &error));
    EXPECT_EQ(error, "nested deeper than 64 levels");
    EXPECT_FALSE(parse_json(std::string(levels, '[')));  // never closed
  }
}

TEST(JsonRead, BracketsInsideStringsDoNotCount) {
  const std::string text = "{\"k\": \"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\", \"l\": [[1]]}";
  const auto value = parse_json(text);
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["k"].get<std::string>().size(), 1001u);
  // An escaped backslash ends the string where it should.
  EXPECT_TRUE(nests_deeper_than("[\"\\\\\"" + std::string(70, '['), 64));
}

TEST(JsonRead, BrokenTextGivesOnlyWhereItBroke) {
  std::string error;
  EXPECT_FALSE(parse_json("{\"token\": \"SECRET\",\n oops}", &error));
  EXPECT_EQ(error, "line 2 column 2");
  error.clear();
  EXPECT_FALSE(parse_json("  \n ", &error));
  EXPECT_EQ(error, "line 1 column 1");
  EXPECT_FALSE(parse_json(""));
  EXPECT_FALSE(parse_json("[1] [2]"));
  EXPECT_EQ(parse_ordered_json("{\"b\": 1, \"a\": 2}")->begin().key(), "b");
  EXPECT_EQ(*parse_json("18446744073709551615"), 18446744073709551615ULL);
}

}  // namespace
}  // namespace tally_agent
