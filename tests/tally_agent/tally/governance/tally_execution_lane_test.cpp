/*
 * Checks that the execution lane lets one thread at a time work with Tally, and who gets it next.
 * A request either takes a free lane, passes through when its thread already holds it, or queues
 * until it is served or times out; the returned grant gives the lane back when released or
 * destroyed. Waiting order is tested by queueing real threads behind a holder while a manual clock
 * supplies their waiting time. The lane's switch and the deadline budget are checked on their own.
 */
#include "tally_agent/tally/governance/tally_execution_lane.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/log.hpp"

namespace tally_agent {
namespace {

using namespace std::chrono_literals;

// Polls for at least four seconds before giving up. The assertion leaves only this helper: after a
// failure the calling test is marked failed but keeps running.
void wait_until(const std::function<bool()>& cond) {
  for (int i = 0; i < 4000 && !cond(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(cond());
}

LaneRequest lane_req(std::string op, int priority, std::optional<double> timeout = std::nullopt) {
  LaneRequest r;
  r.operation = std::move(op);
  r.priority = priority;
  r.timeout = timeout;
  return r;
}

TEST(TallyExecutionLaneTest, FreeLaneIsTakenAtOnceAndReentryPassesThrough) {
  log::ScopedCapture capture;
  TallyExecutionLane lane;
  EXPECT_FALSE(lane.snapshot().busy);
  {
    LaneRequest r = lane_req("POST_VOUCHER", LANE_PRIORITY_FOREGROUND, 5.0);
    r.owner_id = "cmd-1";
    auto outer = lane.acquire(r);
    ASSERT_TRUE(outer.ok());
    EXPECT_EQ(outer.token(), "cmd-1");
    EXPECT_TRUE(lane.held_by_current_thread());
    EXPECT_TRUE(capture->contains("TALLY_LANE_ACQUIRED | owner=cmd-1 operation=POST_VOUCHER prio=0 wait_seconds=0.0"));
    {
      // A zero timeout would fail at once if this request had to queue behind the outer grant. It
      // succeeds because the lane recognises the holding thread, and it takes over that grant's
      // token.
      auto inner = lane.acquire(lane_req("COMPANYLIST", LANE_PRIORITY_INTERACTIVE, 0.0));
      EXPECT_TRUE(inner.ok());
      EXPECT_TRUE(inner.reentrant());
      EXPECT_EQ(inner.token(), "cmd-1");
    }
    EXPECT_TRUE(lane.snapshot().busy);  // leaving the inner scope released nothing
    EXPECT_EQ(lane.snapshot().total_reentrant, 1u);
    EXPECT_TRUE(capture->contains(
        "TALLY_LANE_REENTRANT | operation=COMPANYLIST already_inside=POST_VOUCHER \xE2\x80\x94 passthrough (no re-acquire)"));
    std::atomic<bool> other_thread_holds{true};
    std::thread([&] { other_thread_holds = lane.held_by_current_thread(); }).join();
    EXPECT_FALSE(other_thread_holds.load());
  }
  const LaneSnapshot s = lane.snapshot();
  EXPECT_FALSE(s.busy);
  EXPECT_FALSE(s.owner_id.has_value());
  EXPECT_EQ(s.held_seconds, 0.0);
  EXPECT_EQ(s.total_acquired, 1u);
  EXPECT_TRUE(capture->contains("TALLY_LANE_RELEASED | owner=cmd-1 operation=POST_VOUCHER"));
  // Without an owner id the token is a fresh UUID.
  auto anon = lane.acquire(lane_req("X", 10));
  EXPECT_EQ(anon.token().size(), 36u);
}

TEST(TallyExecutionLaneTest, ZeroTimeoutOnAHeldLaneFailsAtOnce) {
  TallyExecutionLane lane;
  auto holder = lane.acquire(lane_req("VCHCOLL", LANE_PRIORITY_BACKGROUND));
  // The requests must come from another thread; on the holder's own thread they would pass through
  // as reentrant and never time out.
  std::thread([&] {
    auto g = lane.acquire(lane_req("POST_VOUCHER", LANE_PRIORITY_FOREGROUND, 0.0));
    EXPECT_FALSE(g.ok());
    TallyLaneTimeout e = g.timeout_error();
    EXPECT_STREQ(e.what(), "Tally lane timeout for POST_VOUCHER after 0.0s");
    EXPECT_EQ(e.operation(), "POST_VOUCHER");
    auto g2 = lane.acquire(lane_req("COMPANY", 10, 0.05));
    EXPECT_FALSE(g2.ok());
    EXPECT_STREQ(g2.timeout_error().what(), "Tally lane timeout for COMPANY after 0.05s");
  }).join();
  const LaneSnapshot s = lane.snapshot();
  EXPECT_EQ(s.total_timeouts, 2u);
  EXPECT_EQ(s.waiting_count, 0);
  EXPECT_TRUE(s.busy);
  holder.release();
  // The lane is free again for the next comer, with nothing reserved for the ones that left.
  std::thread([&] { EXPECT_TRUE(lane.acquire(lane_req("NEXT", 10, 0.0)).ok()); }).join();
}

// Acquisition order of waiters queued behind a held lane, on a manual clock.
std::vector<std::string> serve_order(const std::vector<std::pair<double, std::pair<std::string, int>>>& arrivals) {
  auto clock = std::make_shared<ManualClock>(100.0);
  TallyExecutionLane lane(clock);
  std::mutex mu;
  std::vector<std::string> order;
  auto holder = lane.acquire(lane_req("HOLDER", 0));
  std::vector<std::thread> threads;
  int queued = 0;
  for (const auto& [delay, who] : arrivals) {
    clock->advance(delay);
    const std::string op = who.first;
    const int prio = who.second;
    threads.emplace_back([&, op, prio] {
      // The 600 s limit is well above the longest delay the tests put on the clock, 180 s.
      auto g = lane.acquire(lane_req(op, prio, 600.0));
      std::lock_guard<std::mutex> lock(mu);
      // Recorded while the grant is still held: the mutex is unlocked first and the lane is
      // released after it, so the next waiter cannot write its name before this one.
      order.push_back(g.ok() ? op : "timeout:" + op);
    });
    ++queued;
    // Each arrival must be in the queue before the clock moves or the next thread starts;
    // otherwise thread scheduling would decide the arrival order.
    wait_until([&] { return lane.snapshot().waiting_count == queued; });
  }
  holder.release();
  for (auto& t : threads) t.join();
  return order;
}

// Lower numbers are served first, and waiting lowers a waiter's number. Going from 100 to 10 in
// 180 s is half a point per second, so at that rate 100 s brings a background waiter only to 50,
// still behind a fresh 10. Each case has its own lane and clock.
TEST(TallyExecutionLaneTest, PriorityWithAging) {
  // A foreground waiter arriving a second after an interactive one is served first.
  EXPECT_EQ(serve_order({{0, {"INTERACTIVE", 10}}, {1, {"FOREGROUND", 0}}}),
            (std::vector<std::string>{"FOREGROUND", "INTERACTIVE"}));
  // After 180 s a background waiter has aged to 10, level with a fresh interactive one; the
  // earlier arrival wins.
  EXPECT_EQ(serve_order({{0, {"BACKGROUND", 100}}, {180, {"INTERACTIVE", 10}}}),
            (std::vector<std::string>{"BACKGROUND", "INTERACTIVE"}));
  // After 100 s it is still behind.
  EXPECT_EQ(serve_order({{0, {"BACKGROUND", 100}}, {100, {"INTERACTIVE", 10}}}),
            (std::vector<std::string>{"INTERACTIVE", "BACKGROUND"}));
  // Equal priorities go in arrival order.
  EXPECT_EQ(serve_order({{0, {"A", 50}}, {0, {"B", 50}}, {0, {"C", 50}}}),
            (std::vector<std::string>{"A", "B", "C"}));
}

TEST(TallyExecutionLaneTest, ManyThreadsHoldTheLaneOneAtATime) {
  TallyExecutionLane lane;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        // Two threads share each of the priorities 0, 50 and 100, so the queue mixes equal and
        // unequal waiters. Six threads with 30 rounds each give the 180 acquisitions checked
        // below.
        auto g = lane.acquire(lane_req("OP", (t % 3) * 50, 30.0));
        ASSERT_TRUE(g.ok());
        // The counter goes up and down while the grant is held, so any value but 1 here means two
        // threads were inside together.
        if (++inside != 1) overlap = true;
        std::this_thread::yield();
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(lane.snapshot().total_acquired, 180u);
  EXPECT_EQ(lane.snapshot().waiting_count, 0);
}

TEST(TallyExecutionLaneTest, SwitchSpellings) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"0", false}, {"enabled", false}, {"", false},
      {" TRUE ", true},      {"on", true}, {"Yes", true},      {"1", true}};
  for (const auto& [value, on] : cases) {
    env::ScopedEnv e("SINGLE_TALLY_EXECUTION_LANE_ENABLED", value);
    EXPECT_EQ(tally_lane_enabled(), on) << value.value_or("<unset>");
  }
  env::ScopedEnv unset("SINGLE_TALLY_EXECUTION_LANE_ENABLED", std::nullopt);
  // With the variable unset, the argument supplies the answer.
  EXPECT_TRUE(tally_lane_enabled(true));
}

TEST(TallyExecutionLaneTest, DeadlineBudget) {
  auto clock = std::make_shared<ManualClock>(10.0);
  // The budget runs from 10 to 130. At 40 there are 90 s left; at 140 it is 10 s overdue, and the
  // remainder is reported as 0, not as a negative number.
  DeadlineBudget budget(120, clock);
  clock->advance(30);
  EXPECT_DOUBLE_EQ(budget.remaining(), 90.0);
  EXPECT_FALSE(budget.expired());
  clock->advance(100);
  EXPECT_EQ(budget.remaining(), 0.0);
  EXPECT_TRUE(budget.expired());
}

}  // namespace
}  // namespace tally_agent
