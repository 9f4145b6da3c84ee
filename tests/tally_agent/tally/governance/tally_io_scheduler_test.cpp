/*
 * Checks that a priority scheduler hands one exclusive wire to one holder at a time. Tests call
 * acquire with a request and get a Grant, whose destruction or release() frees the wire for the
 * next waiter. Contended tests first take the wire on the main thread, then start waiters and poll
 * the pending count until they are queued, and only then release. This makes the queue's contents
 * certain before the outcome is judged. Timing checks use a manual clock, and log checks read a
 * scoped capture.
 */
#include "tally_agent/tally/governance/tally_io_scheduler.hpp"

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
#include "tally_agent/common/log.hpp"

namespace tally_agent {

// Reaches the scheduler's Waiter type and release_waiter directly, because a Grant only exists
// after acquire and so can't stage a release by a stranger.
class TallyIoSchedulerTestPeer {
 public:
  // Releases on behalf of a waiter that never owned the wire.
  static void release_stranger(TallyIoScheduler& s, const std::string& op) {
    auto w = std::make_shared<TallyIoScheduler::Waiter>();
    w->operation = op;
    s.release_waiter(w);
  }
};

namespace {

using namespace std::chrono_literals;

// Polls up to 4000 times with a 1 ms sleep, then evaluates the condition once more, so the
// condition must stay true once reached. A failed ASSERT returns from this helper only; the
// calling test carries on.
void wait_until(const std::function<bool()>& cond) {
  for (int i = 0; i < 4000 && !cond(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(cond());
}

// Leaving out the timeout keeps wait_timeout empty, which differs from 0.0: an empty one waits for
// its turn, zero refuses to wait.
TallyIoRequest req(int priority, std::string op, std::optional<double> timeout = std::nullopt) {
  TallyIoRequest r;
  r.priority = priority;
  r.operation = std::move(op);
  r.wait_timeout = timeout;
  return r;
}

TEST(TallyIoSchedulerTest, FreeWireIsGrantedAtOnceAndReleasedByScope) {
  // Must exist before acquire, since the QUEUED line is expected even when the wire is free.
  log::ScopedCapture capture;
  TallyIoScheduler s;
  {
    TallyIoRequest r = req(20, "COMPANY");
    r.request_id = "REQ-1-1";
    r.command_id = "cmd-9";
    auto g = s.acquire(r);
    ASSERT_TRUE(g.ok());
    EXPECT_LE(g.lease().queue_wait_ms(), 50);
    EXPECT_EQ(g.lease().request_id, "REQ-1-1");
    auto owner = s.current_owner();
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(owner->operation, "COMPANY");
    EXPECT_EQ(owner->priority, 20);
    EXPECT_EQ(owner->command_id, "cmd-9");
    EXPECT_EQ(s.pending_count(), 0);  // the owner is not a waiter
  }
  EXPECT_FALSE(s.current_owner().has_value());
  EXPECT_TRUE(capture->contains(
      "TALLY_IO_GATE_QUEUED | operation=COMPANY priority=20 request_id=REQ-1-1 command_id=cmd-9 sync_run_id=None"));
  EXPECT_TRUE(capture->contains("TALLY_IO_GATE_ACQUIRED | operation=COMPANY priority=20 queue_wait_ms="));
  EXPECT_TRUE(capture->contains("pending_total=0 pending_user=0"));
  EXPECT_TRUE(capture->contains("TALLY_IO_GATE_RELEASED | operation=COMPANY priority=20 held_ms="));
}

// Background reads queue first, then a posting: the posting goes first, then the reads in
// arrival order; never two owners at once.
TEST(TallyIoSchedulerTest, PostingOvertakesQueuedBackgroundReads) {
  TallyIoScheduler s;
  std::mutex mu;
  std::vector<std::string> order;
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};

  // Held through a pointer so that reset() can destroy the Grant, and free the wire, in the middle
  // of the test.
  auto owner = std::make_unique<TallyIoScheduler::Grant>(s.acquire(req(100, "OWNER")));
  ASSERT_TRUE(owner->ok());
  std::vector<std::thread> threads;
  auto start = [&](int priority, std::string op) {
    const int before = s.pending_count();
    // Priority and op are copied because they are parameters of start, which returns while the
    // thread is still running.
    threads.emplace_back([&, priority, op] {
      auto g = s.acquire(req(priority, op, 30.0));
      ASSERT_TRUE(g.ok()) << g.message();
      const int now_inside = ++inside;
      int seen = max_inside.load();
      // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends once
      // the stored value is at least now_inside.
      while (now_inside > seen && !max_inside.compare_exchange_weak(seen, now_inside)) {
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(op);
      }
      // Holds the wire a little longer so that a second owner, if one were let in, would be
      // counted inside.
      std::this_thread::sleep_for(2ms);
      --inside;
    });
    // Waiting for each thread to be queued before starting the next is what fixes the arrival
    // order checked below.
    wait_until([&] { return s.pending_count() == before + 1; });
  };
  start(100, "VCHCOLL-1");
  start(100, "VCHCOLL-2");
  start(100, "VCHCOLL-3");
  start(0, "POST_VOUCHER");
  EXPECT_EQ(s.waiting_count(0), 1);
  EXPECT_EQ(s.waiting_count(100), 3);
  EXPECT_TRUE(s.has_waiting_foreground());
  owner.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"POST_VOUCHER", "VCHCOLL-1", "VCHCOLL-2", "VCHCOLL-3"}));
  EXPECT_EQ(max_inside.load(), 1);
  EXPECT_FALSE(s.current_owner().has_value());
}

TEST(TallyIoSchedulerTest, ManyThreadsNeverShareTheWire) {
  TallyIoScheduler s;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Spreads priorities over 0 to 110; for example t=7, i=39 gives 688 % 111 = 22. With no
        // timeout, each request should be granted.
        auto g = s.acquire(req((t * 37 + i * 11) % 111, "OP" + std::to_string(t)));
        if (!g.ok()) continue;
        if (++inside != 1) overlap = true;
        std::this_thread::yield();
        // Has to come before g is destroyed at the end of the iteration, or the next owner could
        // count itself as the second one inside.
        --inside;
        ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  // A refused request skips the counter, so the full 320 also proves that none was turned away.
  EXPECT_EQ(done.load(), 8 * 40);
  EXPECT_EQ(s.pending_count(), 0);
}

TEST(TallyIoSchedulerTest, TimeoutsLeaveNoLiveWaiterAndDoNotBlockOthers) {
  log::ScopedCapture capture;
  TallyIoScheduler s;
  auto owner = std::make_unique<TallyIoScheduler::Grant>(s.acquire(req(100, "OWNER")));

  // A zero bound on a busy wire fails at once.
  auto zero = s.acquire(req(0, "POST_VOUCHER", 0.0));
  EXPECT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), TallyIoGateError::kTimeout);
  EXPECT_EQ(zero.message(), "Timed out waiting for Tally I/O gate: POST_VOUCHER");
  EXPECT_EQ(s.pending_count(), 0);
  EXPECT_FALSE(s.has_waiting_foreground());

  // The most urgent waiter gives up while at the head; the next live one still gets the wire.
  std::atomic<bool> later_granted{false};
  std::thread later([&] {
    auto g = s.acquire(req(50, "LATER", 30.0));
    later_granted = g.ok();
  });
  wait_until([&] { return s.pending_count() == 1; });
  auto head = s.acquire(req(0, "HEAD", 0.05));
  EXPECT_EQ(head.error(), TallyIoGateError::kTimeout);
  // Only LATER remains: HEAD took itself out of the count when it gave up.
  EXPECT_EQ(s.pending_count(), 1);
  owner.reset();
  later.join();
  EXPECT_TRUE(later_granted.load());
  EXPECT_FALSE(s.current_owner().has_value());

  // A zero bound on a free wire with no one ahead succeeds.
  auto free_zero = s.acquire(req(20, "FREE", 0.0));
  EXPECT_TRUE(free_zero.ok());
}

TEST(TallyIoSchedulerTest, WaitQuestionsAndCounts) {
  // Waits and holds are measured on this clock, which moves only when the test advances it, so the
  // millisecond values can be compared exactly.
  auto clock = std::make_shared<ManualClock>(1000.0);
  TallyIoScheduler s(clock);
  auto owner = s.acquire(req(100, "OWNER"));
  auto queue = [&](int priority, std::string op) {
    const int before = s.pending_count();
    std::thread t([&s, priority, op] { auto g = s.acquire(req(priority, op)); });
    wait_until([&] { return s.pending_count() == before + 1; });
    return t;
  };
  std::thread guard = queue(25, "COMPANY_IDENTITY_READ");
  EXPECT_TRUE(s.has_waiting_user_work());
  EXPECT_FALSE(s.has_waiting_foreground());
  // A lower number is more urgent, so "at or above 25" includes a waiter of priority 25 and "at or
  // above 24" doesn't.
  EXPECT_TRUE(s.has_waiting_at_or_above(25));
  EXPECT_FALSE(s.has_waiting_at_or_above(24));
  // Advanced while only the first waiter is queued: 1000.0 to 1001.5 gives 1500 ms, both for its
  // wait and for the owner's hold.
  clock->advance(1.5);
  EXPECT_EQ(s.oldest_user_wait_ms(), 1500);
  std::thread batch = queue(10, "POST_VOUCHER_BATCH_ITEM");
  std::thread status = queue(60, "TALLY_STATUS");
  EXPECT_TRUE(s.has_waiting_foreground());
  EXPECT_TRUE(s.has_waiting_user_work());
  EXPECT_EQ(s.pending_count(), 3);
  // The waiters at 25 and 10 count as user work; the one at 60 is pending but not counted here.
  EXPECT_EQ(s.pending_user_count(), 2);
  EXPECT_EQ(s.waiting_count(0), 0);
  EXPECT_EQ(s.waiting_count(60), 1);
  EXPECT_EQ(s.current_owner()->held_ms, 1500);
  owner.release();
  // By now a queued thread may own the wire, and the repeated call must not take it away.
  owner.release();  // idempotent
  guard.join();
  batch.join();
  status.join();
  EXPECT_EQ(s.pending_count(), 0);
  EXPECT_EQ(s.oldest_user_wait_ms(), 0);
}

TEST(TallyIoSchedulerTest, UserWaitWarningsFollowTheThresholds) {
  struct Case {
    int priority;
    double wait_s;
    bool warning;
    bool hard;
  };
  // With default thresholds, 3.0 s is already enough to warn while 2.999 s isn't. At 10.0 s the
  // hard-limit line appears instead of the warning, and priority 60 logs neither, however long it
  // waits.
  const Case cases[] = {
      {20, 2.999, false, false}, {20, 3.0, true, false}, {25, 10.0, false, true}, {60, 60.0, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.priority) + " waited " + std::to_string(c.wait_s));
    log::ScopedCapture capture;
    auto clock = std::make_shared<ManualClock>(50.0);
    TallyIoScheduler s(clock);
    auto owner = s.acquire(req(100, "OWNER"));
    std::thread t([&] { auto g = s.acquire(req(c.priority, "WAITER")); });
    // The waiter must be queued before the clock moves, otherwise its wait would start after the
    // advance and measure nothing.
    wait_until([&] { return s.pending_count() == 1; });
    clock->advance(c.wait_s);
    owner.release();
    t.join();
    EXPECT_EQ(capture->contains("TALLY_IO_USER_WAIT_WARNING | operation=WAITER"), c.warning);
    EXPECT_EQ(capture->contains("TALLY_IO_USER_WAIT_HARD_LIMIT | operation=WAITER"), c.hard);
  }
}

// Negative thresholds become 0, and a hard limit below the warning is raised to it: 5000 and 1000
// give 5000.
TEST(TallyIoSchedulerTest, ThresholdsAreClamped) {
  TallyIoScheduler s(system_monotonic_clock(), -5, -1);
  EXPECT_EQ(s.user_wait_warning_ms(), 0);
  EXPECT_EQ(s.user_wait_hard_ms(), 0);
  TallyIoScheduler t(system_monotonic_clock(), 5000, 1000);
  EXPECT_EQ(t.user_wait_hard_ms(), 5000);
}

TEST(TallyIoSchedulerTest, ReleaseByANonOwnerIsLoud) {
  log::ScopedCapture capture;
  TallyIoScheduler s;
  TallyIoSchedulerTestPeer::release_stranger(s, "STRAY");
  EXPECT_TRUE(capture->contains("TALLY_IO_GATE_OWNER_MISMATCH | releasing_operation=STRAY owner_operation=None"));
  // Kept alive through the second stray release, so the mismatch line has a real owner to name
  // instead of None.
  auto g = s.acquire(req(20, "REAL"));
  TallyIoSchedulerTestPeer::release_stranger(s, "STRAY2");
  EXPECT_TRUE(capture->contains("TALLY_IO_GATE_OWNER_MISMATCH | releasing_operation=STRAY2 owner_operation=REAL"));
  bool critical = false;
  for (const auto& r : capture->records()) critical |= r.level == log::Level::Critical;
  EXPECT_TRUE(critical);
}

}  // namespace
}  // namespace tally_agent
