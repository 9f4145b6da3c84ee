/*
 * Covers turning text and doubles into signed 64-bit integers, and adding such integers without
 * overflow. Parsing and whole_part answer with an empty optional when no exact range fit exists,
 * while the clamping and saturating forms answer with the nearest limit.
 */
#include "tally_agent/common/numbers.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tally_agent {
namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

TEST(Numbers, WholeNumbersFromText) {
  // Outer white space, one sign and leading zeros are accepted. The text 9223372036854775808 is
  // one above the maximum and gives nothing, not a wrapped value.
  const struct { const char* in; std::optional<std::int64_t> out; } cases[] = {
      {"42", 42},
      {" +7 \n", 7},
      {"-3", -3},
      {"0009", 9},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_whole_number(c.in), c.out) << c.in;
}

TEST(Numbers, DoublesToWholeNumbersNeverOverflow) {
  EXPECT_EQ(whole_part(2.9), 2);
  EXPECT_EQ(whole_part(-2.9), -2);
  // This is 2^63 - 1024, the largest double below 2^63. The lower limit, -2^63, is itself a double
  // and still fits.
  EXPECT_EQ(whole_part(9223372036854774784.0), 9223372036854774784LL);
  EXPECT_EQ(whole_part(-9223372036854775808.0), kMin);
  for (const double bad : {9223372036854775808.0, 1e300, -1e300, std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_EQ(whole_part(bad), std::nullopt) << bad;

  EXPECT_EQ(clamped_whole_part(1e300), kMax);
  EXPECT_EQ(clamped_whole_part(-1e300), kMin);
  EXPECT_EQ(clamped_whole_part(std::numeric_limits<double>::infinity()), kMax);
  // NaN has no nearest limit, so it becomes 0.
  EXPECT_EQ(clamped_whole_part(std::nan("")), 0);
  EXPECT_EQ(clamped_whole_part(-7.5), -7);

  EXPECT_EQ(saturating_add(kMax - 1, 5), kMax);
  EXPECT_EQ(saturating_add(kMin + 1, -5), kMin);
  EXPECT_EQ(saturating_add(40, 2), 42);
}

}  // namespace
}  // namespace tally_agent
