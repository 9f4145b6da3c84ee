/*
 * Builds whole runtimes and checks that their parts are joined correctly: breaker, pressure meter,
 * circuit, scheduler, execution lane and period memory. Two runtimes on separate directories must
 * not influence each other, while two in turn on one directory must share the breaker's saved
 * hold. Settings from the environment are taken at construction. The threaded tests take lane and
 * lease in the fixed order and use atomic counters to show that no two exchanges overlap, and the
 * last test covers the single runtime of the process.
 */
#include "tally_agent/tally/governance/tally_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "tally_agent/common/clock.hpp"
#include "tally_agent/common/env_switch.hpp"

namespace tally_agent {
namespace {

TallyRuntimeOptions manual_options(const std::shared_ptr<ManualClock>& clock) {
  TallyRuntimeOptions o;
  // The parts share one manual clock, so a single advance moves circuit, lane and scheduler
  // together.
  o.clocks = Clocks::manual(clock);
  o.tally_host = "127.0.0.1";
  return o;
}

TEST(TallyRuntimeTest, FreshRuntimesAreIndependentAndWired) {
  testing::TempDir dir_a;
  testing::TempDir dir_b;
  auto clock = std::make_shared<ManualClock>(1'800'000'000.0);
  TallyRuntime a(dir_a.path(), manual_options(clock));
  TallyRuntime b(dir_b.path(), manual_options(clock));
  EXPECT_EQ(a.data_dir(), dir_a.path());

  // A crash recorded by the breaker starts the meter's warm-up of the same runtime only.
  a.global_breaker.record_crash("[WinError 10054] connection reset");
  EXPECT_FALSE(a.global_breaker.allow());
  EXPECT_TRUE(a.pressure.warming());
  EXPECT_TRUE(b.global_breaker.allow());
  EXPECT_FALSE(b.pressure.warming());
  EXPECT_TRUE(std::filesystem::exists(dir_a.path() / GlobalTallyBreaker::kFileName));
  EXPECT_FALSE(std::filesystem::exists(dir_b.path() / GlobalTallyBreaker::kFileName));

  // The circuit, lane and scheduler run on the runtime's clock.
  for (int i = 0; i < 5; ++i) a.circuit.record_failure("TALLY_SOCKET_TIMEOUT");
  EXPECT_EQ(a.circuit.snapshot().retry_at, clock->now() + 30);
  EXPECT_EQ(b.circuit.state(), "CLOSED");
  // Declared after the runtimes, so the lease is given back before its scheduler is destroyed.
  auto lease = a.scheduler.acquire({.priority = 0, .operation = "POST_VOUCHER"});
  ASSERT_TRUE(lease.ok());
  EXPECT_FALSE(b.scheduler.current_owner().has_value());
  clock->advance(2);
  // The clock moved 2 s while the lease was held, hence 2000 ms.
  EXPECT_EQ(a.scheduler.current_owner()->held_ms, 2000);
  EXPECT_EQ(a.port_manager.host(), "127.0.0.1");

  // The period memory keeps its file in the runtime's own data directory.
  a.period_memory.remember("Shree Traders", TallyPeriod{"20250401", "20260331"});
  EXPECT_TRUE(std::filesystem::exists(dir_a.path() / "period_memory.json"));
  EXPECT_FALSE(std::filesystem::exists(dir_b.path() / "period_memory.json"));
  EXPECT_FALSE(b.period_guard.held_period("Shree Traders").has_value());
}

TEST(TallyRuntimeTest, BreakerHoldSurvivesARestartOfTheRuntime) {
  testing::TempDir dir;
  auto clock = std::make_shared<ManualClock>(1'800'000'000.0);
  {
    // The inner scope destroys this runtime before the next one is built, so only the file in the
    // directory can carry the hold across.
    TallyRuntime first(dir.path(), manual_options(clock));
    first.global_breaker.record_crash("[WinError 10061] No connection could be made because the target "
                                             "machine actively refused it");
  }
  clock->advance(5);
  TallyRuntime second(dir.path(), manual_options(clock));
  EXPECT_FALSE(second.global_breaker.allow());
  EXPECT_EQ(second.global_breaker.snapshot().failure_kind, "refused");
}

TEST(TallyRuntimeTest, SchedulerSwitchIsReadOnceAndCaseSensitive) {
  testing::TempDir dir;
  // After trimming, only the lower-case words and 0 among these switch it off. "FALSE", "Off" and
  // an empty value leave it on.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"1", true},     {" false ", false}, {"off", false}, {"no", false},
      {"0", false},         {"FALSE", true}, {"Off", true},      {"", true}};
  for (const auto& [value, on] : cases) {
    env::ScopedEnv e("WEXEL_TALLY_SCHEDULER", value);
    TallyRuntime rt(dir.path());
    EXPECT_EQ(rt.scheduler_enabled, on) << value.value_or("<unset>");
  }
  env::ScopedEnv e("WEXEL_TALLY_SCHEDULER", "false");
  TallyRuntime rt(dir.path());
  // Changes the variable while the runtime exists; the flag keeps the value read at construction.
  env::ScopedEnv later("WEXEL_TALLY_SCHEDULER", "1");
  EXPECT_FALSE(rt.scheduler_enabled);
}

TEST(TallyRuntimeTest, CircuitTuningComesFromTheEnvironment) {
  testing::TempDir dir;
  env::ScopedEnv e("TALLY_CIRCUIT_FAILURE_THRESHOLD", "2");
  TallyRuntime rt(dir.path());
  EXPECT_EQ(rt.circuit.params().failure_threshold, 2);
}

// Gates taken in their fixed order (execution lane, then scheduler lease, then the wire) by
// many threads at once: no deadlock, one exchange on the wire at a time, and re-entry of the
// lane from inside a section does not block.
TEST(TallyRuntimeTest, GatesInOrderUnderConcurrency) {
  testing::TempDir dir;
  TallyRuntime rt(dir.path());
  std::atomic<int> on_wire{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> exchanges{0};
  auto exchange = [&](const std::string& op) {
    // The lease lives until the lambda returns, so the counter below goes up and down while it is
    // held.
    auto lease = rt.scheduler.acquire(
        {.priority = priority_value(priority_for_operation(op)), .operation = op, .wait_timeout = 30.0});
    ASSERT_TRUE(lease.ok()) << lease.message();
    // The increment returns the count including this thread, so anything but 1 means that two
    // exchanges met.
    if (++on_wire != 1) overlap = true;
    // Gives other threads a chance to run inside the window, which makes an overlap easier to
    // catch.
    std::this_thread::yield();
    --on_wire;
    ++exchanges;
  };
  std::vector<std::thread> threads;
  const char* ops[] = {"POST_VOUCHER", "VCHCOLL", "COMPANYLIST", "HVRLEDGERS", "TALLY_STATUS", "VERIFY_VOUCHER"};
  for (const char* op : ops) {
    threads.emplace_back([&, op] {
      for (int i = 0; i < 25; ++i) {
        // Held to the end of the loop body, so both exchanges belong to one section.
        auto lane = rt.execution_lane.acquire({.operation = op, .timeout = 30.0, .priority = lane_priority_for(op)});
        ASSERT_TRUE(lane.ok());
        exchange(op);
        // A read inside the same section passes the lane without waiting.
        auto inner = rt.execution_lane.acquire({.operation = "COMPANYLIST", .timeout = 0.0});
        ASSERT_TRUE(inner.reentrant());
        // The first exchange has already returned its lease. Only the lane is re-entered; the
        // scheduler is asked afresh.
        exchange("COMPANYLIST");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  // Six threads, 25 rounds, two exchanges a round: 300. A lower count would mean that a thread
  // gave up early.
  EXPECT_EQ(exchanges.load(), 6 * 25 * 2);
  EXPECT_FALSE(rt.execution_lane.snapshot().busy);
  EXPECT_FALSE(rt.scheduler.current_owner().has_value());
}

TEST(TallyRuntimeTest, OneSlotSemaphore) {
  TallyIoSemaphore sem;
  EXPECT_FALSE(sem.release());  // nothing held: refused, no second slot appears
  // A timeout of 0 means try once without waiting, so the second attempt below fails at once while
  // this slot is held.
  auto slot = sem.acquire(0.0);
  ASSERT_TRUE(slot.has_value());
  EXPECT_TRUE(sem.busy());
  EXPECT_FALSE(sem.acquire(0.0).has_value());
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // The slot is freed when it goes out of scope at the end of the round, after the counter
        // has dropped back.
        auto s = sem.acquire(30.0);
        ASSERT_TRUE(s.has_value());
        if (++inside != 1) overlap = true;
        --inside;
      }
    });
  }
  // The threads started while this slot was taken. It must be given up before joining, or they
  // would wait out their 30 s and fail.
  slot.reset();
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_FALSE(sem.busy());
}

TEST(TallyRuntimeTest, ProcessInstanceIsOneObject) {
  static testing::TempDir dir;  // the process instance outlives the test
  const bool installed = TallyRuntime::install_process(std::make_unique<TallyRuntime>(dir.path()));
  TallyRuntime& p = TallyRuntime::process();
  // False if something in the same program had already put a process instance in use; its
  // directory is then unknown and not checked.
  if (installed) {
    EXPECT_EQ(p.data_dir(), dir.path());
  }
  EXPECT_EQ(&p, &TallyRuntime::process());
  // Once in use it is never replaced.
  EXPECT_FALSE(TallyRuntime::install_process(std::make_unique<TallyRuntime>(dir.path())));
  // A null pointer is refused too and leaves the instance in place.
  EXPECT_FALSE(TallyRuntime::install_process(nullptr));
  EXPECT_EQ(&p, &TallyRuntime::process());
}

}  // namespace
}  // namespace tally_agent
