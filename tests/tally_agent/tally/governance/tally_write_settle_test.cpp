/*
 * Tests the gate that holds writes and other heavy requests while an earlier request may still be
 * running inside Tally. The gate reads its state from the pressure meter: an unsettled request
 * closes it and two quick small checks in a row open it again. A write polls for that moment with
 * a sleeper that moves the manual clock, so waits of 30 s take no real time. The gate also passes
 * measurements on to meter and telemetry and answers questions about the scheduler, which is the
 * one place here where real threads wait.
 */
#include "tally_agent/tally/governance/tally_write_settle.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "tally_agent/common/log.hpp"
#include "tally_agent/tally/governance/sync_telemetry.hpp"
#include "tally_agent/tally/governance/tally_io_scheduler.hpp"
#include "tally_agent/tally/governance/tally_operation_class.hpp"
#include "tally_agent/tally/governance/tally_pressure.hpp"

namespace tally_agent {
namespace {

// Advances the manual clock on each sleep and lets the test act at that moment (the status
// collector's small checks arriving while a write waits).
class HookSleeper : public Sleeper {
 public:
  explicit HookSleeper(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
  bool sleep_for(double seconds) override {
    ++sleeps;
    // Time moves before the hook runs, so evidence noted in the hook carries the time after the
    // sleep.
    clock_->advance(seconds);
    if (on_sleep) on_sleep();
    // True tells the waiting code that it was woken to stop, not that the time ran out.
    return woken;
  }
  void wake() override { woken = true; }
  int sleeps = 0;
  bool woken = false;
  std::function<void()> on_sleep;

 private:
  std::shared_ptr<ManualClock> clock_;
};

struct SettleFixture : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(100.0);
  std::shared_ptr<HookSleeper> sleeper = std::make_shared<HookSleeper>(clock);
  TallyPressure pressure{clock};
  SyncTelemetry telemetry{clock};
  // Receives plain pointers to the meter and telemetry, so it must be declared after them. The
  // scheduler is left null until the test that needs one.
  TallyWriteSettle settle{&pressure, nullptr, &telemetry, clock, sleeper};

  void unsettle() { pressure.note_request_unsettled("WexelVouchers", "timed out"); }
  // One quick answer only; two in a row are needed to end the hold.
  void small_check_answers() { pressure.note_settle_evidence("WexelCurrentDate", 20, true); }
};

TEST(WriteRequest, Classification) {
  struct Case { const char* op; std::optional<int> priority; const char* envelope; bool write; };
  // A request is a write by its label, by a priority of 0 or 5, or by the exact text Import in the
  // envelope. The upper-case IMPORT there does not count.
  const std::vector<Case> cases = {
      {"IMPORT", std::nullopt, "", true},
      {"post_voucher", std::nullopt, "", true},
      {"X", std::nullopt, "<ENVELOPE><HEADER><TALLYREQUEST>Import</TALLYREQUEST>", true},
      {"X", std::nullopt, "<ENVELOPE><HEADER><TALLYREQUEST>IMPORT</TALLYREQUEST>", false},
      {"X", 0, "", true},
      {"X", 5, "", true},
      {"X", 10, "", false},
      {"CompanyList", std::nullopt, "<TALLYREQUEST>Export</TALLYREQUEST>", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TallyWriteSettle::is_write_request(c.op, c.priority, c.envelope), c.write) << c.op << " " << c.envelope;
  }
}

TEST_F(SettleFixture, SettledTallyAnswersAtOnceWithoutALogLine) {
  log::ScopedCapture capture;
  EXPECT_TRUE(settle.wait_for_write_settle("IMPORT"));
  // No sleep at all: the state is checked before the first wait.
  EXPECT_EQ(sleeper->sleeps, 0);
  EXPECT_TRUE(capture->messages().empty());
}

TEST_F(SettleFixture, UnsettledForFortySecondsGivesUpAfterThirty) {
  unsettle();
  log::ScopedCapture capture;
  const double start = clock->now();
  EXPECT_FALSE(settle.wait_for_write_settle("IMPORT"));
  EXPECT_NEAR(clock->now() - start, 30.0, 1e-6);
  // The full 30 s in steps of 0.25 s gives 120 sleeps.
  EXPECT_EQ(sleeper->sleeps, 120);  // every 0.25 s
  int lines = 0;
  for (const auto& m : capture->messages()) {
    if (m.rfind("TALLY_WRITE_WAITING_FOR_SETTLE", 0) == 0) ++lines;
  }
  // The line is logged once for the whole wait, not once per poll.
  EXPECT_EQ(lines, 1);
  EXPECT_TRUE(capture->contains(
      "TALLY_WRITE_WAITING_FOR_SETTLE op=IMPORT - an earlier request may still be running inside Tally; "
      "waiting up to 30s for proof it finished"));
  // The write is then held before the wire.
  EXPECT_TRUE(settle.heavy_request_held("IMPORT", priority_value(TallyIoPriority::POST_VOUCHER)));
}

TEST_F(SettleFixture, WaitEndsAsSoonAsSmallChecksProveTallySettled) {
  unsettle();
  sleeper->on_sleep = [this] {
    // The counter is raised before the hook runs, so the checks land in the 8th and 9th sleeps.
    // The wait ends right there, well short of the 40 sleeps that 10 s would allow.
    if (sleeper->sleeps == 8 || sleeper->sleeps == 9) small_check_answers();
  };
  EXPECT_TRUE(settle.wait_for_write_settle("POST_VOUCHER", 10.0));
  EXPECT_EQ(sleeper->sleeps, 9);
  EXPECT_FALSE(settle.heavy_request_held("IMPORT", 0));
}

TEST_F(SettleFixture, StopWakeEndsTheWait) {
  unsettle();
  // Set in advance, so the first sleep already reports the wake and the wait returns false instead
  // of polling on.
  sleeper->woken = true;
  EXPECT_FALSE(settle.wait_for_write_settle("IMPORT"));
  EXPECT_EQ(sleeper->sleeps, 1);
}

TEST_F(SettleFixture, NoMeterMeansSettled) {
  TallyWriteSettle bare(nullptr, nullptr, nullptr, clock, sleeper);
  EXPECT_TRUE(bare.wait_for_write_settle("IMPORT"));
  EXPECT_FALSE(bare.heavy_request_held("IMPORT", 0));
  // With no meter and no telemetry these calls have nowhere to report and must simply return.
  bare.note_tally_pressure("X", 1, true);
  bare.note_request_unsettled("X", "y");
  bare.note_request_measure("X", 10, 5, 0, 10, true);
}

TEST_F(SettleFixture, WhatIsHeldWhileUnsettled) {
  struct Case { const char* op; std::optional<int> priority; bool held; };
  // Small checks pass even with priority 100. Otherwise 10, 25 and 60 pass, while 0, 5, 20 and 100
  // are held.
  const std::vector<Case> cases = {
      {"WexelCurrentDate", std::nullopt, false},  // a small check
      {"WexelCurrentDate", 100, false},
      {"WexelCompanyGuard", 25, false},
      {"Status", 60, false},
      {"Verify", 10, false},
      {"WexelVouchers", 100, true},
      {"IMPORT", 0, true},
      {"MASTER", 5, true},
      {"UnknownRead", std::nullopt, true},  // classified as a user fetch (20)
  };
  // The same requests all pass before anything is unsettled, so the priority alone holds nothing
  // back.
  for (const auto& c : cases) EXPECT_FALSE(settle.heavy_request_held(c.op, c.priority)) << c.op;
  unsettle();
  for (const auto& c : cases) EXPECT_EQ(settle.heavy_request_held(c.op, c.priority), c.held) << c.op;
}

TEST_F(SettleFixture, MeasuresFeedTheMeterAndTheRunOfTheCallingThreadOnly) {
  settle.note_request_unsettled("WexelVouchers", "[10054] connection reset");
  EXPECT_TRUE(pressure.heavy_held());
  telemetry.begin_run("voucher");
  // Total 50 ms, wire 20 ms, throttle 0 and 100 bytes; the remaining 30 ms appear as wait_ms in
  // the run's closing line.
  settle.note_request_measure("WexelCurrentDate", 50, 20, 0, 100, true);
  EXPECT_EQ(telemetry.last_answer_at(std::this_thread::get_id()), clock->now());
  // The meter is shared, so this second quick check settles it. The run belongs to the thread that
  // began it, so its line still says tally_n=1.
  std::thread other([this] { settle.note_request_measure("WexelCurrentDate", 50, 20, 0, 100, true); });
  other.join();
  EXPECT_FALSE(pressure.heavy_held());  // two quick small checks settled it
  log::ScopedCapture capture;
  telemetry.end_run("ok");
  std::string line;
  for (const auto& m : capture->messages()) {
    if (m.rfind("VSYNC_RUN_END", 0) == 0) line = m;
  }
  EXPECT_NE(line.find("tally_n=1 fail=0 wire_ms=20 wait_ms=30 throttle_ms=0 bytes=100"), std::string::npos) << line;
  EXPECT_NE(line.find("ops=WexelCurrentDate:1/20ms"), std::string::npos) << line;
}

TEST_F(SettleFixture, SchedulerQuestions) {
  // Without a scheduler nobody can be waiting, and the snapshot says it is disabled and leaves out
  // post_waiting.
  EXPECT_FALSE(settle.tally_foreground_work_waiting());
  EXPECT_EQ(settle.tally_scheduler_snapshot().dump(), R"({"enabled":false,"owner":null,"waiting":0})");

  // Uses the real clock, because an actual thread blocks on this scheduler below.
  TallyIoScheduler scheduler(system_monotonic_clock());
  TallyWriteSettle with(&pressure, &scheduler, &telemetry, clock, sleeper);
  EXPECT_EQ(with.tally_scheduler_snapshot().dump(), R"({"enabled":true,"owner":null,"waiting":0,"post_waiting":0})");
  auto held = scheduler.acquire(TallyIoRequest{100, "WexelVouchers", std::string("REQ-1"), {}, {}, 1.0});
  ASSERT_TRUE(held.ok());
  std::atomic<bool> granted{false};
  std::thread poster([&] {
    auto g = scheduler.acquire(TallyIoRequest{0, "IMPORT", std::string("REQ-2"), {}, {}, 10.0});
    granted = g.ok();
  });
  // Waits up to 1 s for the poster to join the queue; without this the snapshot could be taken
  // before anyone is waiting.
  for (int i = 0; i < 500 && scheduler.waiting_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(with.tally_foreground_work_waiting());
  const auto snap = with.tally_scheduler_snapshot();
  EXPECT_EQ(snap["enabled"], true);
  EXPECT_EQ(snap["owner"]["operation"], "WexelVouchers");
  EXPECT_EQ(snap["owner"]["priority"], 100);
  EXPECT_EQ(snap["owner"]["request_id"], "REQ-1");
  EXPECT_TRUE(snap["owner"]["command_id"].is_null());
  EXPECT_EQ(snap["waiting"], 1);
  EXPECT_EQ(snap["post_waiting"], 1);
  // Must come before the join: the poster cannot be granted while this lease is held and would run
  // into its 10 s timeout.
  held.release();
  poster.join();
  EXPECT_TRUE(granted);
  EXPECT_FALSE(with.tally_foreground_work_waiting());
}

}  // namespace
}  // namespace tally_agent
