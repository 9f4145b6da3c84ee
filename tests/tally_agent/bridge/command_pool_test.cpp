/*
 * Checks a pool of named workers whose run() hands back a shared pending result, which the caller
 * waits on and then reads. Waiting and running are independent: a wait that gives up leaves the
 * task going, and its result can still be collected later. Tasks that must hang loop on an atomic
 * flag, which the test sets once it has looked at the pool in that state.
 */
#include "tally_agent/bridge/command_pool.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "tally_agent/common/thread_name.hpp"

namespace tally_agent {
namespace {

TEST(CommandPool, RunsTasksOnNamedWorkersUpToItsSize) {
  CommandPool pool("cmd", 2);
  std::mutex mu;
  std::set<std::string> names;
  std::vector<std::shared_ptr<PendingResult<int>>> pending;
  for (int i = 0; i < 6; ++i) {
    // The index is copied because the loop moves on before a task may run; the set of names is
    // shared, so the mutex guards it.
    pending.push_back(pool.run<int>([&, i] {
      std::lock_guard lock(mu);
      names.insert(current_thread_name());
      return i * i;
    }));
  }
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pending[i]->wait_for(5));
    EXPECT_EQ(pending[i]->get(), i * i);
  }
  // One worker may be quick enough to take several tasks, so only the upper bound and the
  // permitted names are checked.
  EXPECT_LE(pool.worker_count(), 2);
  for (const auto& name : names) EXPECT_TRUE(name == "cmd_0" || name == "cmd_1") << name;
}

TEST(CommandPool, ATasksErrorArrivesInItsResult) {
  CommandPool pool("cmd-local", 1);
  // The return type is spelled out because a lambda that only throws would be deduced as void.
  auto pending = pool.run<int>([]() -> int { throw std::runtime_error("boom"); });
  // A task that threw counts as finished, so the wait succeeds and the error comes out of get().
  ASSERT_TRUE(pending->wait_for(5));
  EXPECT_THROW(pending->get(), std::runtime_error);
  // The worker survives its task's error.
  auto next = pool.run<int>([] { return 7; });
  ASSERT_TRUE(next->wait_for(5));
  EXPECT_EQ(next->get(), 7);
}

TEST(CommandPool, AWaitGivenUpAtItsDeadlineLeavesTheTaskRunningOnItsWorker) {
  CommandPool pool("cmd", 2);
  std::atomic<bool> release{false};
  auto stuck = pool.run<int>([&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 1;
  });
  EXPECT_FALSE(stuck->wait_for(0.05));
  // The other worker takes the next command meanwhile.
  auto next = pool.run<int>([] { return 2; });
  ASSERT_TRUE(next->wait_for(5));
  EXPECT_EQ(next->get(), 2);
  // The worker that ran it counts itself idle just after handing its result over.
  EXPECT_TRUE(testing::eventually([&] { return pool.busy_count() == 1; }));
  EXPECT_EQ(pool.busy_count(), 1);
  release = true;
  // The same pending result can be waited on again after an earlier wait ran out.
  ASSERT_TRUE(stuck->wait_for(5));
  EXPECT_EQ(stuck->get(), 1);
}

TEST(CommandPool, AWaitOfAnySizeWaitsForTheTaskInsteadOfEndingAtOnce) {
  CommandPool pool("cmd", 1);
  // Signed 64-bit nanoseconds hold about 9.22e9 seconds, so even 9.3e9 would overflow in a direct
  // conversion and could become a deadline already past.
  for (const double seconds : {1e300, 1e15, 9.3e9, std::numeric_limits<double>::infinity()}) {
    auto pending = pool.run<int>([] {
      // The sleep keeps the task running when the wait begins, so a wait that ended at once would
      // return false.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      return 5;
    });
    ASSERT_TRUE(pending->wait_for(seconds)) << seconds;
    EXPECT_EQ(pending->get(), 5);
  }
  // Waits that are no time at all end at once for a task still running.
  std::atomic<bool> release{false};
  auto stuck = pool.run<int>([&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 1;
  });
  // NaN fails every ordered comparison, so it needs to be treated as no time explicitly.
  for (const double seconds : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_FALSE(stuck->wait_for(seconds)) << seconds;
  }
  release = true;
  ASSERT_TRUE(stuck->wait_for(5));
}

TEST(CommandPool, WhatAnAbandonedTaskUsesOutlivesThePool) {
  std::atomic<bool> release{false};
  std::weak_ptr<std::string> watch;
  std::shared_ptr<PendingResult<std::size_t>> stuck;
  {
    auto owned = std::make_shared<std::string>("the run's objects");
    watch = owned;
    auto pool = std::make_unique<CommandPool>("cmd", 2);
    // The string is captured by value, which leaves the task as its only owner after the block;
    // the flag can be a reference because it is declared outside.
    stuck = pool->run<std::size_t>([owned, &release] {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return owned->size();
    });
    EXPECT_FALSE(stuck->wait_for(0.05));
    // The flag is still false, so a destructor that joined this worker would hang here.
    pool.reset();  // the pool goes while its worker is still inside the task
  }
  EXPECT_FALSE(watch.expired()) << "the task still holds what it uses";
  release = true;
  ASSERT_TRUE(stuck->wait_for(5));
  EXPECT_EQ(stuck->get(), std::string("the run's objects").size());
  // The result may arrive before the worker destroys the task and its captures, so the release
  // gets about a second to show.
  for (int i = 0; i < 500 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(watch.expired()) << "and lets it go once it ends";
}

}  // namespace
}  // namespace tally_agent
