/*
 * Pins down how a command result relates to its JSON: which values count as success, what an
 * answer that is no JSON object turns into, and how fields keep their place and type.
 */
#include "tally_agent/tally/company/command_result.hpp"

#include <gtest/gtest.h>

namespace tally_agent {
namespace {

using Json = CommandResult::Json;

TEST(CommandResult, SuccessOnlyForBooleanTrue) {
  EXPECT_TRUE(CommandResult::ok().success());
  EXPECT_FALSE(CommandResult().success());
  EXPECT_FALSE(CommandResult::from_json(Json{{"success", "true"}}).success());
  EXPECT_FALSE(CommandResult::from_json(Json{{"success", 1}}).success());
  const auto failed = CommandResult::failure("X_FAILED", "went wrong");
  EXPECT_FALSE(failed.success());
  EXPECT_EQ(failed.error_code(), "X_FAILED");
  EXPECT_EQ(failed.error_message(), "went wrong");
}

TEST(CommandResult, NonRecordAnswersBecomeExecutionErrors) {
  struct Case { Json value; std::string message; };
  // A string becomes the message as it is, without JSON quotes; other values appear as their JSON
  // text, so an empty answer reads "null".
  const Case cases[] = {{Json("boom"), "boom"}, {Json(42), "42"}, {Json::array({1, 2}), "[1,2]"}, {Json(), "null"}};
  for (const auto& c : cases) {
    const auto r = CommandResult::from_json(c.value);
    EXPECT_FALSE(r.success());
    EXPECT_EQ(r.error_code(), "COMMAND_EXECUTION_ERROR");
    EXPECT_EQ(r.error_message(), c.message);
  }
}

TEST(CommandResult, KeepsKeyOrderAndValues) {
  CommandResult r = CommandResult::ok();
  // Setting "success" again replaces the value where it stands, so it stays first in the dump
  // although it was set last.
  r.set("command_id", "c-1").set("count", 3).set("success", false);
  EXPECT_EQ(r.json().dump(), R"({"success":false,"command_id":"c-1","count":3})");
  EXPECT_TRUE(r.has("count"));
  EXPECT_EQ(r.get("count"), 3);
  EXPECT_TRUE(r.get("missing").is_null());
  // The count is the number 3, not a string, so the text accessor gives nothing rather than
  // converting it.
  EXPECT_EQ(r.text("count"), std::nullopt);
  r.erase("count");
  EXPECT_FALSE(r.has("count"));
}

}  // namespace
}  // namespace tally_agent
