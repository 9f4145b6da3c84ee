/*
 * Checks how turns for foreign requests are spaced: a turn is taken, ended with its busy seconds,
 * and the next one may start only after a pause derived from them. The pacer and its sleeper share
 * one manual clock, so pauses cost no real time and can be read back exactly. Waiting for a turn
 * that someone else still holds runs on real time, so that test uses threads and the steady clock.
 */
#include "tally_agent/tally/proxy/foreign_pacer.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tally_agent {
namespace {

// Moves the manual clock by every pause and remembers the pauses.
class PauseLog : public Sleeper {
 public:
  explicit PauseLog(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
  bool sleep_for(double seconds) override {
    std::lock_guard<std::mutex> lock(mu_);
    pauses_.push_back(seconds);
    clock_->advance(seconds);
    return false;
  }
  void wake() override {}
  std::vector<double> pauses() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pauses_;
  }

 private:
  std::shared_ptr<ManualClock> clock_;
  mutable std::mutex mu_;
  std::vector<double> pauses_;
};

struct PacerHarness {
  // Declaration order matters: the sleeper is built from the clock, and the pacer from both.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(500.0);
  std::shared_ptr<PauseLog> sleeper = std::make_shared<PauseLog>(clock);
  ForeignPacer pacer{clock, sleeper};
};

TEST(ForeignPacer, TheNextTurnWaitsAsLongAsTheLastKeptTallyBusyWithinBounds) {
  struct Case {
    double busy_s;
    double gap_s;  // time until the next turn
    double pause_s;
  };
  // 5 s busy: 5 s pause; 0.2 s: the 1 s minimum; 50 s: at most 30 s.
  for (const Case c : {Case{5.0, 0.0, 5.0}, Case{0.2, 0.0, 1.0}, Case{50.0, 0.0, 30.0}, Case{5.0, 2.0, 5.0},
                       Case{5.0, 6.0, 0.0}}) {
    PacerHarness h;
    auto first = h.pacer.turn();
    ASSERT_TRUE(first);
    h.clock->advance(c.busy_s);
    first->done(c.busy_s);
    const double finished = h.clock->now();
    h.clock->advance(c.gap_s);
    auto second = h.pacer.turn();
    ASSERT_TRUE(second);
    // With 5 s busy and a gap of 2 s, the sleeper gets the remaining 3 s and 5 s pass in total.
    // With a gap of 6 s the pause is already over, so nothing is slept.
    EXPECT_NEAR(h.clock->now() - finished, std::max(c.gap_s, c.pause_s), 1e-9) << c.busy_s << " " << c.gap_s;
    if (c.pause_s > c.gap_s) {
      ASSERT_EQ(h.sleeper->pauses().size(), 1u);
      EXPECT_NEAR(h.sleeper->pauses().front(), c.pause_s - c.gap_s, 1e-9);
    } else {
      EXPECT_TRUE(h.sleeper->pauses().empty());
    }
  }
}

TEST(ForeignPacer, OneTurnAtATimeAndATurnThatDoesNotComeIsNothing) {
  PacerHarness h;
  auto first = h.pacer.turn();
  ASSERT_TRUE(first);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(h.pacer.turn(0.2));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));

  std::atomic<bool> granted{false};
  std::thread waiter([&] {
    auto turn = h.pacer.turn(10.0);
    granted = turn.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(granted.load());
  // Ending the turn is what frees the waiter. The minimum pause that follows only moves the manual
  // clock, so the join returns quickly.
  first->done(0.0);
  waiter.join();
  EXPECT_TRUE(granted.load());
}

TEST(ForeignPacer, DoneCountsOnceAndADroppedTurnEndsItself) {
  PacerHarness h;
  {
    auto turn = h.pacer.turn();
    ASSERT_TRUE(turn);
    turn->done(4.0);
    h.clock->advance(100.0);
    turn->done(20.0);  // a second call changes nothing
  }
  // The clock stood at 500 when 4 s were reported, hence 504. Had the second call counted, at 600
  // with 20 s, the result would be 620.
  EXPECT_NEAR(h.pacer.next_allowed(), 504.0, 1e-9);
  { auto dropped = h.pacer.turn(); }  // never told: counted as 0 s busy
  EXPECT_NEAR(h.pacer.next_allowed(), h.clock->now() + 1.0, 1e-9);
  // The zero limit covers only the wait for another holder: the turn is free, so it is granted
  // although 1 s of pause is still due.
  EXPECT_TRUE(h.pacer.turn(0.0));
}

TEST(ForeignPacer, SwitchedOffSettingsPauseNothing) {
  PacerHarness h;
  ForeignPacer pacer(h.clock, h.sleeper, ForeignPacerSettings::off());
  pacer.turn()->done(50.0);
  EXPECT_TRUE(pacer.turn());
  EXPECT_TRUE(h.sleeper->pauses().empty());
}

}  // namespace
}  // namespace tally_agent
