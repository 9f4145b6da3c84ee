/*
 * Checks that a worker runs at most one job at a time on a named thread and can be used again
 * afterwards. A trigger passes three callbacks: one called when a job is already alive, one that
 * may refuse the start, and the job itself. The tests hold jobs open with a Gate, so the overlap
 * they need does not depend on timing.
 */
#include "tally_agent/sync/on_demand_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tally_agent/common/log.hpp"
#include "tally_agent/common/thread_name.hpp"

namespace tally_agent {
namespace {

// A job that runs until released, so a test controls how long a worker is alive.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate makes the order irrelevant: a release that comes before the wait is remembered
    // in open and not lost.
    cv.wait(lock, [&] { return open; });
  }
};

TEST(OnDemandWorker, ManyConcurrentTriggersStartExactlyOneWorker) {
  OnDemandWorker worker("test-worker");
  // Shared and captured by value, so the job holds the gate for as long as it runs.
  auto gate = std::make_shared<Gate>();
  std::atomic<int> started{0};
  std::atomic<int> refused_alive{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&] {
      worker.trigger([&] { ++refused_alive; }, [] { return true; },
                     [gate, &started] {
                       ++started;
                       gate->wait();
                     });
    });
  }
  // All callers finish while the gate is still shut, so of 16 triggers one starts and the other 15
  // must meet a live worker.
  for (auto& t : callers) t.join();
  EXPECT_TRUE(worker.alive());
  gate->release();
  ASSERT_TRUE(worker.wait_idle(10));
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(refused_alive.load(), 15);
  EXPECT_FALSE(worker.alive());
}

// The second callback decides on the start: false refuses it, and a null one counts as consent.
// The refused job never runs, so two runs remain out of three triggers.
TEST(OnDemandWorker, RefusedStartRunsNothingAndAFinishedWorkerIsReplaced) {
  OnDemandWorker worker("test-worker");
  std::atomic<int> runs{0};
  EXPECT_FALSE(worker.trigger(nullptr, [] { return false; }, [&] { ++runs; }));
  EXPECT_FALSE(worker.alive());
  EXPECT_TRUE(worker.trigger(nullptr, nullptr, [&] { ++runs; }));
  ASSERT_TRUE(worker.wait_idle(10));
  EXPECT_TRUE(worker.trigger(nullptr, [] { return true; }, [&] { ++runs; }));
  ASSERT_TRUE(worker.wait_idle(10));
  EXPECT_EQ(runs.load(), 2);
}

// An exception must end inside the worker's thread, since one that leaves a std::thread terminates
// the process.
TEST(OnDemandWorker, JobRunsOnANamedThreadAndAThrowingJobIsLoggedAndEnds) {
  log::ScopedCapture capture;
  OnDemandWorker worker("profile-sync");
  auto seen_name = std::make_shared<std::string>();
  worker.trigger(nullptr, nullptr, [seen_name] { *seen_name = current_thread_name(); });
  ASSERT_TRUE(worker.wait_idle(10));
  EXPECT_EQ(*seen_name, "profile-sync");

  worker.trigger(nullptr, nullptr, [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(worker.wait_idle(10));
  EXPECT_TRUE(capture->contains("ON_DEMAND_WORKER_ERROR | thread=profile-sync error="));
  EXPECT_TRUE(capture->contains("boom"));
}

TEST(OnDemandWorker, WaitIdleTimesOutWhileAWorkerIsStuck) {
  OnDemandWorker worker("test-worker");
  auto gate = std::make_shared<Gate>();
  worker.trigger(nullptr, nullptr, [gate] { gate->wait(); });
  // The timeout only gives up waiting; the job goes on until the gate opens.
  EXPECT_FALSE(worker.wait_idle(0.05));
  gate->release();
  EXPECT_TRUE(worker.wait_idle(10));
}

}  // namespace
}  // namespace tally_agent
