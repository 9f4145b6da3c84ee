#include "tally_agent/common/clock.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace tally_agent {
namespace {

TEST(ManualClock, SleepAdvancesEveryClockFace) {
  auto clock = std::make_shared<ManualClock>(100.0);
  Clocks clocks = Clocks::manual(clock);
  clocks.sleeper->sleep_for(5);
  EXPECT_DOUBLE_EQ(clocks.wall->now(), 105.0);
  EXPECT_DOUBLE_EQ(clocks.monotonic->now(), 105.0);
  EXPECT_DOUBLE_EQ(clocks.boot->now(), 105.0);
}

TEST(InterruptibleSleeper, WakeEndsALongSleepEarly) {
  InterruptibleSleeper sleeper;
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sleeper.wake();
  });
  const double started = system_monotonic_clock()->now();
  EXPECT_TRUE(sleeper.sleep_for(60));
  EXPECT_LT(system_monotonic_clock()->now() - started, 30.0);
  waker.join();
  sleeper.reset();
  EXPECT_FALSE(sleeper.sleep_for(0.001));
}

TEST(SystemClocks, MonotonicNeverGoesBack) {
  auto mono = system_monotonic_clock();
  double previous = mono->now();
  for (int i = 0; i < 1000; ++i) {
    double t = mono->now();
    ASSERT_GE(t, previous);
    previous = t;
  }
  EXPECT_GT(system_wall_clock()->now(), 1.6e9);
  EXPECT_GT(system_boot_clock()->now(), 0.0);
}

}  // namespace
}  // namespace tally_agent
