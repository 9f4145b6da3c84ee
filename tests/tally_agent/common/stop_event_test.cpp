/*
 * Checks a stop signal that worker threads wait on: a wait returns true once the event is set and
 * false when the time runs out. Waiting can go through an injected sleeper, so tests may use
 * simulated time.
 */
#include "tally_agent/common/stop_event.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace tally_agent {
namespace {

TEST(StopEvent, AWaitEndsWhenTheEventIsSetAndEveryLaterWaitAtOnce) {
  StopEvent event;
  EXPECT_FALSE(event.is_set());
  EXPECT_FALSE(event.wait(0.01));  // times out unset
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    event.set();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(event.wait(30.0));
  // Five seconds is well below the 30-second timeout, so passing means that set ended the wait,
  // with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  setter.join();
  EXPECT_TRUE(event.is_set());
  EXPECT_TRUE(event.wait(30.0));  // stays set
  EXPECT_TRUE(event.wait(-1.0));
}

TEST(StopEvent, WaitsGoThroughAnInjectedSleeperWhichSetWakes) {
  // The manual clock turns waiting into arithmetic: 100 plus 5 gives 105. Once the event is set, a
  // wait must leave the clock alone.
  auto clock = std::make_shared<ManualClock>(100.0);
  StopEvent stop(clock);
  EXPECT_FALSE(stop.wait(5));
  EXPECT_EQ(clock->now(), 105.0);
  stop.set();
  EXPECT_TRUE(stop.wait(5));
  EXPECT_EQ(clock->now(), 105.0);

  auto real = std::make_shared<InterruptibleSleeper>();
  StopEvent woken(real);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    woken.set();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(woken.wait(30.0));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  setter.join();
}

}  // namespace
}  // namespace tally_agent
