#include "tally_agent/common/stop_event.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace tally_agent {
namespace {

TEST(StopEvent, AWaitEndsWhenTheEventIsSet) {
  StopEvent stop;
  EXPECT_FALSE(stop.is_set());
  EXPECT_FALSE(stop.wait(0.01));
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.set();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop.wait(30));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  setter.join();
  EXPECT_TRUE(stop.is_set());
  EXPECT_TRUE(stop.wait(30)) << "a set event answers at once";
}

TEST(StopEvent, WaitsGoThroughTheInjectedSleeper) {
  auto clock = std::make_shared<ManualClock>(100.0);
  StopEvent stop(clock);
  EXPECT_FALSE(stop.wait(5));
  EXPECT_EQ(clock->now(), 105.0);
  stop.set();
  EXPECT_TRUE(stop.wait(5));
  EXPECT_EQ(clock->now(), 105.0);
}

}  // namespace
}  // namespace tally_agent
