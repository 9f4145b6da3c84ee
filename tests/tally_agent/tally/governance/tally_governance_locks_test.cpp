// The governance units are shared by every thread that talks to Tally. None of them may hold
// its own lock while Tally I/O (or a caller's Tally read, reset or sleep) runs, or one slow
// answer would freeze every status check, heartbeat and snapshot of the process. These tests
// park a real thread inside the I/O and prove that every other call still returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"
#include "tally_agent/common/clock.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/tally/governance/period_guard.hpp"
#include "tally_agent/tally/governance/period_memory.hpp"
#include "tally_agent/tally/governance/tally_circuit.hpp"
#include "tally_agent/tally/governance/tally_execution_lane.hpp"
#include "tally_agent/tally/governance/tally_governor.hpp"
#include "tally_agent/tally/governance/tally_io_scheduler.hpp"
#include "tally_agent/tally/governance/tally_pressure.hpp"
#include "tally_agent/tally/governance/tally_write_settle.hpp"
#include "support/eventually.hpp"

namespace tally_agent {
namespace {

using namespace std::chrono_literals;

// A point inside simulated Tally I/O: the thread that reaches it reports so and waits there
// until the test opens the gate.
class Gate {
 public:
  void enter_and_wait() {
    std::unique_lock<std::mutex> lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool wait_entered() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return entered_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

// Opens the gate at the end of a test even when an assertion left early, so no parked thread
// outlives the objects it uses.
struct GateOpener {
  Gate& gate;
  ~GateOpener() { gate.open(); }
};

// Whether `call` finishes within two seconds (it would block for good behind a held lock). A
// call that hangs is left to finish once the gate opens.
bool returns_promptly(std::function<void()> call) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([call = std::move(call), done] {
    call();
    done->set_value();
  }).detach();
  return finished.wait_for(2s) == std::future_status::ready;
}

// A sleeper whose sleep is a stretch of I/O the test controls; the manual clock moves on by
// the slept time once the gate opens.
class GateSleeper : public Sleeper {
 public:
  GateSleeper(Gate& gate, std::shared_ptr<ManualClock> clock) : gate_(gate), clock_(std::move(clock)) {}
  bool sleep_for(double seconds) override {
    gate_.enter_and_wait();
    clock_->advance(seconds);
    return false;
  }
  void wake() override {}

 private:
  Gate& gate_;
  std::shared_ptr<ManualClock> clock_;
};

// This file's waits allow 5 s of real time.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return testing::eventually(done, limit);
}

// The real order of one exchange: the execution lane, then the scheduler lease, then the wire.
// While the owner is on the wire, one thread waits in the lane and one in the scheduler, and
// every query of every unit still answers; the owner itself may call back in without
// deadlocking; releasing hands the lane and the wire on.
TEST(TallyGovernanceLocksTest, NothingIsLockedWhileTheOwnerIsOnTheWire) {
  TallyExecutionLane lane;
  TallyIoScheduler scheduler;
  TallyPressure pressure;
  TallyCircuitBreaker circuit;
  Gate wire;
  GateOpener opener{wire};

  std::promise<bool> owner_reentered;
  std::thread owner([&] {
    auto lane_grant = lane.acquire(LaneRequest{"POST_VOUCHER", 5.0, std::nullopt, LANE_PRIORITY_FOREGROUND});
    ASSERT_TRUE(lane_grant.ok());
    auto lease = scheduler.acquire(TallyIoRequest{0, "POST_VOUCHER", std::string("REQ-1"), {}, {}, 5.0});
    ASSERT_TRUE(lease.ok());
    // Calls back into the governance from inside the exchange, as the client's bookkeeping does.
    const auto inner = lane.acquire(LaneRequest{"VERIFY_VOUCHER", 1.0, std::nullopt, LANE_PRIORITY_FOREGROUND});
    owner_reentered.set_value(inner.ok() && inner.reentrant() && lane.held_by_current_thread() &&
                              scheduler.current_owner().has_value());
    wire.enter_and_wait();  // Tally is working on the posting
  });
  ASSERT_TRUE(wire.wait_entered());
  EXPECT_TRUE(owner_reentered.get_future().get());

  std::promise<bool> lane_waiter_served;
  std::thread lane_waiter([&] {
    auto grant = lane.acquire(LaneRequest{"VCHCOLL", 10.0, std::nullopt, LANE_PRIORITY_BACKGROUND});
    lane_waiter_served.set_value(grant.ok() && !grant.reentrant());
  });
  std::promise<bool> wire_waiter_served;
  std::thread wire_waiter([&] {
    auto lease = scheduler.acquire(TallyIoRequest{20, "PROXY", std::string("proxy"), {}, {}, 10.0});
    wire_waiter_served.set_value(lease.ok());
  });
  ASSERT_TRUE(eventually([&] { return lane.snapshot().waiting_count == 1 && scheduler.waiting_count() == 1; }));

  EXPECT_TRUE(returns_promptly([&] {
    const LaneSnapshot s = lane.snapshot();
    EXPECT_TRUE(s.busy);
    EXPECT_EQ(s.operation, "POST_VOUCHER");
    EXPECT_FALSE(lane.held_by_current_thread());
  }));
  EXPECT_TRUE(returns_promptly([&] {
    EXPECT_FALSE(lane.acquire(LaneRequest{"TALLY_STATUS", 0.0, std::nullopt, LANE_PRIORITY_INTERACTIVE}).ok());
  }));
  EXPECT_TRUE(returns_promptly([&] {
    EXPECT_TRUE(scheduler.has_waiting_user_work());
    EXPECT_FALSE(scheduler.has_waiting_foreground());
    EXPECT_EQ(scheduler.pending_user_count(), 1);
    EXPECT_GE(scheduler.oldest_user_wait_ms(), 0);
    const auto owner_record = scheduler.current_owner();
    ASSERT_TRUE(owner_record);
    EXPECT_EQ(owner_record->operation, "POST_VOUCHER");
  }));
  EXPECT_TRUE(returns_promptly([&] {
    EXPECT_FALSE(scheduler.acquire(TallyIoRequest{0, "POST_VOUCHER", {}, {}, {}, 0.0}).ok());
  }));
  EXPECT_TRUE(returns_promptly([&] {
    pressure.note("COMPANYLIST", 20, true, 300, 15.0);
    pressure.note_settle_evidence("COMPANYLIST", 15, true);
    EXPECT_FALSE(pressure.cooling());
    EXPECT_FALSE(pressure.heavy_held());
    EXPECT_EQ(pressure.snapshot().level, 0);
  }));
  EXPECT_TRUE(returns_promptly([&] {
    EXPECT_TRUE(circuit.allow_request());
    circuit.record_success();
    EXPECT_EQ(circuit.snapshot().state, "CLOSED");
  }));

  wire.open();
  owner.join();
  lane_waiter.join();
  wire_waiter.join();
  EXPECT_TRUE(lane_waiter_served.get_future().get());
  EXPECT_TRUE(wire_waiter_served.get_future().get());
  EXPECT_FALSE(lane.snapshot().busy);
  EXPECT_FALSE(scheduler.current_owner().has_value());
  EXPECT_EQ(scheduler.pending_count(), 0);
}

constexpr const char* kApril =
    "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Data</TYPE>"
    "<ID>Day Book</ID></HEADER><BODY><DESC><STATICVARIABLES><SVFROMDATE>20250401</SVFROMDATE>"
    "<SVTODATE>20250430</SVTODATE></STATICVARIABLES></DESC></BODY></ENVELOPE>";

// The period guard reads Tally and sends its reset through callables: while one of them is
// inside Tally, the guard's other callers (the period reporting, the proxy's reports) go on.
TEST(TallyGovernanceLocksTest, PeriodGuardNeverHoldsItsLockDuringTallyReadsOrTheReset) {
  env::ScopedEnv on("WEXEL_PERIOD_GUARD", std::nullopt);
  auto clock = std::make_shared<ManualClock>(1000.0);
  PeriodGuard guard(clock);
  const TallyPeriod person{"20250401", "20260331"};
  const TallyPeriod april{"20250401", "20250430"};

  Gate first_read;
  GateOpener open_read{first_read};
  std::promise<std::optional<std::string>> token_promise;
  std::thread reader([&] {
    token_promise.set_value(guard.before("Shree", kApril, [&](const std::string&) -> std::optional<TallyPeriod> {
      first_read.enter_and_wait();
      return person;
    }));
  });
  ASSERT_TRUE(first_read.wait_entered());
  EXPECT_TRUE(returns_promptly([&] {
    EXPECT_FALSE(guard.held_period("Shree").has_value());
    EXPECT_FALSE(guard.is_ours("Shree", april));
    EXPECT_FALSE(guard.after(std::string("shree")).has_value());
    // Another company's report is guarded meanwhile.
    const auto other = guard.before("Other", kApril, [&](const std::string&) { return std::optional(person); });
    EXPECT_EQ(other, std::optional<std::string>("other"));
    guard.after(other);
  }));
  first_read.open();
  reader.join();
  const auto token = token_promise.get_future().get();
  ASSERT_EQ(token, std::optional<std::string>("shree"));
  EXPECT_EQ(guard.after(token), std::optional<std::string>("PENDING"));
  clock->advance(PeriodGuard::QUIET_S);

  Gate reset_sent;
  GateOpener open_reset{reset_sent};
  TallyPeriod shown = april;
  std::mutex shown_mu;
  std::promise<std::vector<std::pair<std::string, std::string>>> outcome;
  std::thread loop([&] {
    outcome.set_value(guard.retry_pending(
        [&](const std::string&) -> std::optional<TallyPeriod> {
          std::lock_guard<std::mutex> lock(shown_mu);
          return shown;
        },
        [&](const std::string& company, const TallyPeriod& period) {
          if (company != "Shree") return;
          reset_sent.enter_and_wait();
          std::lock_guard<std::mutex> lock(shown_mu);
          shown = period;
        },
        [] { return false; }));
  });
  ASSERT_TRUE(reset_sent.wait_entered());
  EXPECT_TRUE(returns_promptly([&] {
    EXPECT_EQ(guard.held_period("Shree"), person);
    EXPECT_TRUE(guard.is_ours("Shree", april));
  }));
  reset_sent.open();
  loop.join();
  const auto acted = outcome.get_future().get();
  EXPECT_NE(std::find(acted.begin(), acted.end(), std::make_pair(std::string("Shree"), std::string("RESTORED"))),
            acted.end());
  EXPECT_FALSE(guard.held_period("Shree").has_value());
}

// Setting Tally's session period is a Tally exchange; the memory's other readers must not wait
// behind it.
TEST(TallyGovernanceLocksTest, PeriodMemorySetsTheSessionOutsideItsLock) {
  env::ScopedEnv on("WEXEL_PERIOD_MEMORY", std::nullopt);
  testing::TempDir dir;
  auto clock = std::make_shared<ManualClock>(1000.0);
  PeriodMemory memory(dir / "period_memory.json", clock);
  Gate setting;
  GateOpener opener{setting};
  std::thread reporter([&] {
    memory.person_period("A", TallyPeriod{"20260401", "20260401"}, std::string("20260401"),
                         [&](const std::string&, const TallyPeriod&) { setting.enter_and_wait(); });
  });
  ASSERT_TRUE(setting.wait_entered());
  EXPECT_TRUE(returns_promptly([&] {
    memory.remember("B", TallyPeriod{"20250401", "20260331"});
    EXPECT_EQ(memory.get("B"), (TallyPeriod{"20250401", "20260331"}));
    EXPECT_FALSE(memory.may_set("A"));  // the running setting already counts
    EXPECT_TRUE(memory.may_set("B"));
  }));
  setting.open();
  reporter.join();
}

// The governor's spacing sleep and the crash breaker's word to the pressure meter happen
// outside the breakers' locks, so other threads' admissions are never stuck behind them.
TEST(TallyGovernanceLocksTest, BreakersSleepAndNotifyOutsideTheirLocks) {
  testing::TempDir dir;
  auto clock = std::make_shared<ManualClock>(1'800'000'000.0);
  Gate spacing;
  GateOpener open_spacing{spacing};
  TallyGovernor governor(dir.path(), clock, std::make_shared<GateSleeper>(spacing, clock), GovernorSettings{});
  governor.record_failure();  // the pause after a failure makes the next call wait
  std::thread caller([&] { governor.throttle(); });
  ASSERT_TRUE(spacing.wait_entered());
  EXPECT_TRUE(returns_promptly([&] {
    EXPECT_TRUE(governor.allow(true).allowed);
    EXPECT_EQ(governor.state(), "CLOSED");
    governor.record_success();
  }));
  spacing.open();
  caller.join();

  Gate told;
  GateOpener open_told{told};
  GlobalTallyBreaker breaker(dir.path(), clock, [&](const std::string&) { told.enter_and_wait(); },
                             CrashBreakerSettings{});
  std::thread crasher([&] { breaker.record_crash("[10054] connection reset by peer"); });
  ASSERT_TRUE(told.wait_entered());
  EXPECT_TRUE(returns_promptly([&] {
    EXPECT_FALSE(breaker.allow());
    EXPECT_TRUE(breaker.needs_recovery());
    EXPECT_FALSE(breaker.allow_probe());  // a hard hold lets no probe through
    EXPECT_EQ(breaker.snapshot().failure_kind, "hard");
  }));
  told.open();
  crasher.join();
}

// A write waiting for a settled Tally sleeps on its own thread holding nothing: the small
// checks that bring the settle evidence get through and end the wait.
TEST(TallyGovernanceLocksTest, WriteSettleWaitHoldsNothingWhileItSleeps) {
  auto clock = std::make_shared<ManualClock>(1000.0);
  TallyPressure pressure(clock);
  Gate poll;
  GateOpener opener{poll};
  TallyWriteSettle settle(&pressure, nullptr, nullptr, clock, std::make_shared<GateSleeper>(poll, clock));
  pressure.note_request_unsettled("VCHCOLL", "read timed out");
  std::promise<bool> settled;
  std::thread writer([&] { settled.set_value(settle.wait_for_write_settle("POST_VOUCHER")); });
  ASSERT_TRUE(poll.wait_entered());
  EXPECT_TRUE(returns_promptly([&] {
    EXPECT_TRUE(settle.heavy_request_held("VCHCOLL", std::nullopt));
    pressure.note_settle_evidence("COMPANYLIST", 20, true);
    pressure.note_settle_evidence("WexelCurrentPeriod", 20, true);
    EXPECT_FALSE(pressure.heavy_held());
  }));
  poll.open();
  writer.join();
  EXPECT_TRUE(settled.get_future().get());
}

}  // namespace
}  // namespace tally_agent
