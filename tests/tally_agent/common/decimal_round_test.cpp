#include "tally_agent/common/decimal_round.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tally_agent {
namespace {

// Each expectation worked out by hand from the double's exact binary expansion.
TEST(RoundToDecimals, RoundsTheExactBinaryValueWithTiesToEven) {
  struct Case {
    double in;
    int digits;
    double out;
  };
  const Case cases[] = {
      {0.125, 2, 0.12},    // exactly halfway: the even digit 2
      {0.375, 2, 0.38},    // exactly halfway: the even digit 8
      {1.125, 2, 1.12},
      {-0.125, 2, -0.12},
      {2.675, 2, 2.67},    // stored as 2.67499999999999982236431605997495353221893310546875
      {1.005, 2, 1.0},     // stored as 1.00499999999999989341858963598497211933135986328125
      {0.285, 2, 0.28},    // stored as 0.284999999999999975575093458246556110680103302001953125
      {1.135, 2, 1.14},    // stored as 1.1350000000000000088817841970012523233890533447265625
      {93.33333333333333, 2, 93.33},
      {12.5, 2, 12.5},
      {100.0, 2, 100.0},
      {0.0, 2, 0.0},
      {2.5, 0, 2.0},
      {3.5, 0, 4.0},
      {0.0125, 3, 0.013},  // stored as 0.0125000000000000006938893903907228377647697925567626953125
  };
  for (const Case& c : cases) {
    EXPECT_EQ(round_to_decimals(c.in, c.digits), c.out) << c.in << " to " << c.digits;
  }
}

TEST(RoundToDecimals, LeavesNonFiniteValuesAndHugeOnesIntact) {
  EXPECT_TRUE(std::isnan(round_to_decimals(std::numeric_limits<double>::quiet_NaN(), 2)));
  EXPECT_EQ(round_to_decimals(std::numeric_limits<double>::infinity(), 2), std::numeric_limits<double>::infinity());
  EXPECT_EQ(round_to_decimals(std::numeric_limits<double>::max(), 2), std::numeric_limits<double>::max());
  EXPECT_EQ(round_to_decimals(-1e300, 2), -1e300);
}

}  // namespace
}  // namespace tally_agent
