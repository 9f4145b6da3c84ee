#include "tally_agent/common/env_switch.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "tally_agent/common/log.hpp"

namespace tally_agent::env {
namespace {

constexpr const char* kVar = "WEXEL_TEST_SWITCH_VALUE";

TEST(EnvSwitch, EnablingSwitchSpelling) {
  const struct { std::optional<std::string> value; std::optional<bool> field; bool on; } cases[] = {
      {std::nullopt, std::nullopt, false},
      {std::nullopt, true, true},
      {std::nullopt, false, false},
      {"1", false, true},
      {" Yes ", std::nullopt, true},
      {"ON", std::nullopt, true},
      {"true\n", std::nullopt, true},
      {"0", true, false},   // a set variable decides over the field
      {"", true, false},    // even when empty
      {"enabled", true, false},
      {"2", std::nullopt, false},
  };
  for (const auto& c : cases) {
    ScopedEnv e(kVar, c.value);
    EXPECT_EQ(enabled(kVar, c.field), c.on) << c.value.value_or("<unset>");
  }
}

TEST(EnvSwitch, DefaultOnSwitchSpelling) {
  const struct { std::optional<std::string> value; bool sensitive; bool on; } cases[] = {
      {std::nullopt, false, true},  {"0", false, false},     {" off ", false, false},
      {"FALSE", false, false},      {"No", false, false},    {"", false, true},
      {"disabled", false, true},    {"1", false, true},      {"FALSE", true, true},
      {" false ", true, false},     {"Off", true, true},     {"no", true, false},
  };
  for (const auto& c : cases) {
    ScopedEnv e(kVar, c.value);
    EXPECT_EQ(default_on(kVar, c.sensitive), c.on) << c.value.value_or("<unset>") << c.sensitive;
  }
}

// The warning is given once per variable and value for the whole process, so every run of
// this test (--gtest_repeat) reads a variable of its own.
std::string fresh_number_variable() {
  static int runs = 0;
  return "WEXEL_TEST_NUMBER_" + std::to_string(++runs);
}

TEST(EnvSwitch, NumbersKeepFallbackAndWarnOnce) {
  const std::string var = fresh_number_variable();
  const char* kVar = var.c_str();
  log::ScopedCapture cap;
  {
    ScopedEnv e(kVar, std::nullopt);
    EXPECT_EQ(number(kVar, 2.5), 2.5);
    EXPECT_EQ(integer(kVar, 7), 7);
  }
  {
    ScopedEnv e(kVar, " 12.5 ");
    EXPECT_EQ(number(kVar, 1), 12.5);
    EXPECT_EQ(integer(kVar, 1), 12);
  }
  {
    ScopedEnv e(kVar, "-3");
    EXPECT_EQ(integer(kVar, 1), -3);
    EXPECT_EQ(number(kVar, 1), -3.0);
  }
  EXPECT_TRUE(cap->records().empty());
  for (const char* bad : {"abc", "", "inf", "nan", "1e999", "0x10", "5s"}) {
    ScopedEnv e(kVar, std::string(bad));
    EXPECT_EQ(number(kVar, 4.0), 4.0) << bad;
    EXPECT_EQ(number(kVar, 4.0), 4.0) << bad;
    EXPECT_EQ(integer(kVar, 9), 9) << bad;
  }
  ScopedEnv e(kVar, "abc");
  number(kVar, 4.0);
  const auto msgs = cap->messages();
  // One warning per variable and value, however many reads.
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), std::string(kVar) + " is not a number: 'abc'; using 4.0"), 1);
  EXPECT_EQ(msgs.size(), 7u);
  ASSERT_FALSE(cap->records().empty());
  EXPECT_EQ(cap->records().front().level, log::Level::Warning);
}

TEST(EnvSwitch, IntegerTakesWholeNumbersOfAnySizeWithoutOverflow) {
  const std::string var = fresh_number_variable();
  const struct { const char* value; long long got; } cases[] = {
      {"9223372036854775807", 9223372036854775807LL},
      {" -12 ", -12},
      {"2.7", 2},
      {"9223372036854775808", 5},  // beyond 64 bits: a warning and the fallback
      {"1e300", 5},
  };
  for (const auto& c : cases) {
    ScopedEnv e(var, std::string(c.value));
    EXPECT_EQ(integer(var, 5), c.got) << c.value;
  }
}

TEST(EnvSwitch, WholeNumberReaderTellsUnsetBlankAndUnreadable) {
  const struct {
    std::optional<std::string> value;
    std::optional<long long> number;
    bool blank;
    bool unreadable;
  } cases[] = {
      {std::nullopt, std::nullopt, true, false},
      {"", std::nullopt, true, false},
      {" \t ", std::nullopt, true, false},
      {" 120 ", 120, false, false},
      {"+7", 7, false, false},
      {"-3", -3, false, false},
      {"1.5", std::nullopt, false, true},
      {"12ms", std::nullopt, false, true},
      {"99999999999999999999", std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    ScopedEnv e(kVar, c.value);
    const WholeNumber got = whole_number(kVar);
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(got.raw, c.value);
    EXPECT_EQ(got.value, c.number);
    EXPECT_EQ(got.blank(), c.blank);
    EXPECT_EQ(got.unreadable(), c.unreadable);
  }
}

TEST(EnvSwitch, GetLoweredAndRestore) {
  {
    ScopedEnv outer(kVar, "Outer");
    {
      ScopedEnv inner(kVar, std::nullopt);
      EXPECT_EQ(get(kVar), std::nullopt);
      EXPECT_EQ(lowered(kVar), "");
    }
    EXPECT_EQ(get(kVar), "Outer");
    EXPECT_EQ(lowered(kVar), "outer");
    ScopedEnv empty(kVar, "");
    EXPECT_EQ(get(kVar), "");  // set but empty stays different from unset
  }
  EXPECT_EQ(get(kVar), std::nullopt);
}

}  // namespace
}  // namespace tally_agent::env
