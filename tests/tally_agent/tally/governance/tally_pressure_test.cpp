/*
 * Tests the meter that judges from reply times whether Tally is under strain, and decides when the
 * connector's background reads must wait. Replies are measured against fixed limits or against the
 * usual cost of their kind, and pressure starts a cool-down that grows with repetition. Two
 * further states sit beside it: a warm-up after Tally went away or switched company, and a hold on
 * heavy requests after one ended without a clear result. Time comes from a manual clock, and the
 * states move on when the meter is asked, so the order of advancing, noting and asking matters.
 */
#include "tally_agent/tally/governance/tally_pressure.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/common/log.hpp"

namespace tally_agent {
namespace {

class TallyPressureTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(5000.0);
  TallyPressure meter{clock};
  log::ScopedCapture capture;

  int count(std::string_view part) {
    int n = 0;
    // Counts messages, not occurrences, so a message containing the text twice still adds one.
    for (const auto& m : capture->messages()) n += m.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
};

TEST_F(TallyPressureTest, JudgingReplies) {
  struct Case {
    const char* op;
    double ms;
    bool ok;
    std::optional<long long> size;
    std::optional<double> wire_ms;
    bool pressure;
  };
  // Small checks are limited to 3 s and a failed reply is pressure at any speed. Other reads
  // depend on size and history, with 10 s as the fixed limit when the size is unknown.
  const Case cases[] = {
      {"WexelCurrentPeriod", 3001, true, 10, 3001, true},
      {"WexelCurrentPeriod", 9000, true, 10, 3000, false},  // the wire time decides, not the queue
      {"WEXELCURRENTPERIOD", 3001, true, 10, 3001, false},  // small checks match case-sensitively
      {"HVRLEDGERS", 9000, true, 1000, 9000, false},
      {"HVRLEDGERS", 200000, true, 1000, 200000, true},
      {"HVRLEDGERS", 10, false, std::nullopt, std::nullopt, true},
      {"HVRLEDGERS", 10001, true, std::nullopt, std::nullopt, true},   // size unknown: fixed limit
      {"COMPANYLIST", 3001, true, std::nullopt, std::nullopt, true},
      {"VCHCOLL", 11000, true, 256000, 11000, true},  // 43 ms/KB without history
      {"VCHCOLL", 2000, true, 256000, 2000, false},
      {"LEDCOLL", 29000, true, 1000, 29000, false},  // not big, no history: needs over 30 s
      {"LEDCOLL", 31000, true, 1000, 31000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.ms));
    // A new meter for each row: a shared one would gather history and change the verdict on later
    // rows with the same label.
    TallyPressure fresh(clock);
    EXPECT_EQ(fresh.note(c.op, c.ms, c.ok, c.size, c.wire_ms), c.pressure);
  }
  EXPECT_TRUE(TallyPressure::is_pressure("X", 0, false));
  // The limit is strict: exactly 10000 ms is not yet pressure.
  EXPECT_FALSE(TallyPressure::is_pressure("X", 10000, true));
  EXPECT_TRUE(TallyPressure::is_pressure("$$CURRENTCOMPANY", 3001, true));
}

TEST_F(TallyPressureTest, SmallCheckPressureStartsLevelOne) {
  EXPECT_TRUE(meter.note("WexelCurrentPeriod", 3001, true, 100, 3001));
  EXPECT_TRUE(meter.cooling());
  EXPECT_EQ(meter.seconds_left(), 120);
  EXPECT_EQ(meter.snapshot().level, 1);
  EXPECT_TRUE(capture->contains(
      "TALLY_PRESSURE op=WexelCurrentPeriod ms=3001 wire_ms=3001 chars=100 ok=True (small check) -> the connector's "
      "own background reads wait 120s (level 1)"));
  // A missing wire time and size are logged as dashes, and the failure alone makes this pressure
  // although it took 1 ms.
  meter.note("X", 1, false);
  EXPECT_TRUE(capture->contains("ms=1 wire_ms=- chars=- ok=False (no reply)"));
}

TEST_F(TallyPressureTest, HistoryMakesTheUsualCost) {
  for (double ms : {100.0, 120.0, 140.0}) EXPECT_FALSE(meter.note("LEDCOLL", ms, true, 2000, ms));
  // This is 75 times the usual 120 ms, yet it passes because of the 10 s floor. It still enters
  // the history.
  EXPECT_FALSE(meter.note("LEDCOLL", 9000, true, 2000, 9000));  // never pressure at 10 s or less
  // History now 100, 120, 140, 9000: the usual is the upper median, 140.
  EXPECT_TRUE(meter.note("LEDCOLL", 11000, true, 2000, 11000));
  EXPECT_TRUE(capture->contains("(78.6x its usual 140 ms)"));
  // Big replies keep a history of their own, in ms per KB.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(meter.note("LEDCOLL", 1000, true, 1024000, 1000));  // 1 ms/KB
  // At 10240 ms this is just over the 10 s floor, so the comparison with the usual cost is what
  // decides.
  EXPECT_TRUE(meter.note("LEDCOLL", 10240, true, 1024000, 10240));  // 10.24 ms/KB, over 1.6x
  EXPECT_TRUE(capture->contains("(10.2x its usual 1.0 ms/KB)"));
  // One label, two kinds: the small and the big replies of LEDCOLL are kept apart.
  EXPECT_EQ(meter.history_kinds(), 2u);
}

TEST_F(TallyPressureTest, HistoryKeepsFifteenCostsAndBoundedKinds) {
  for (int i = 0; i < 15; ++i) meter.note("VCHCOLL", 20000, true, 100, 20000);  // first reads: no pressure
  // Fifteen quick costs push out the fifteen slow ones. Were all thirty kept, the upper median
  // would be 20000 ms and the next read would look normal.
  for (int i = 0; i < 15; ++i) meter.note("VCHCOLL", 100, true, 100, 100);
  // The 20 s costs are forgotten: the usual is now 100 ms.
  EXPECT_TRUE(meter.note("VCHCOLL", 20000, true, 100, 20000));
  // Other programs' labels cannot grow the history without end; the least recently used kind
  // goes first, so a kind in steady use keeps its usual cost.
  for (std::size_t i = 0; i < 3 * TallyPressure::MAX_HISTORY_KINDS; ++i) {
    meter.note("PROXY:LABEL" + std::to_string(i), 10, true, 10, 10);
    // Touching VCHCOLL every 100 labels keeps it recent. This relies on MAX_HISTORY_KINDS being
    // larger than roughly a hundred, or it would be dropped between touches.
    if (i % 100 == 0) meter.note("VCHCOLL", 100, true, 100, 100);
    if (i == 0) {
      // Three costs are enough for a usual value, but LEDCOLL is not touched again, so it ages
      // out.
      for (int k = 0; k < 3; ++k) meter.note("LEDCOLL", 100, true, 100, 100);
    }
  }
  EXPECT_EQ(meter.history_kinds(), TallyPressure::MAX_HISTORY_KINDS);
  EXPECT_TRUE(meter.note("VCHCOLL", 20000, true, 100, 20000));
  EXPECT_FALSE(meter.note("LEDCOLL", 20000, true, 100, 20000));  // forgotten: judged as a first read
}

TEST_F(TallyPressureTest, CoolDownLevels) {
  auto press = [&] { return meter.note("X", 1, false); };
  press();
  clock->advance(50);
  press();  // inside a level-1 cool-down: level stays, end moves to 120 s after this
  EXPECT_EQ(meter.snapshot().level, 1);
  EXPECT_EQ(meter.seconds_left(), 120);
  clock->advance(120);
  EXPECT_FALSE(meter.cooling());
  EXPECT_EQ(count("TALLY_PRESSURE_CLEARED - background reads may run again"), 1);
  EXPECT_FALSE(meter.cooling());
  EXPECT_EQ(count("TALLY_PRESSURE_CLEARED"), 1);  // announced once
  clock->advance(100);
  // 100 s after the cool-down ended is still within the 600 s of quiet, so the level rises and the
  // wait doubles from 120 to 240 s.
  press();
  EXPECT_EQ(meter.snapshot().level, 2);
  EXPECT_EQ(meter.seconds_left(), 240);
  clock->advance(240 + 300);
  press();
  EXPECT_EQ(meter.seconds_left(), 480);
  clock->advance(480 + 10);
  // Doubling 480 would give 960 s; the wait is capped at 900.
  press();
  EXPECT_EQ(meter.snapshot().level, 4);
  EXPECT_EQ(meter.seconds_left(), 900);
  clock->advance(900 + 10);
  // 910 s have passed since the last press but only 10 s since the cool-down ended. The wait stays
  // at 900, so quiet time is counted from the end of the cool-down.
  press();
  EXPECT_EQ(meter.seconds_left(), 900);
  clock->advance(900 + 700);
  press();  // quiet for over 600 s: back to level 1
  EXPECT_EQ(meter.snapshot().level, 1);
  EXPECT_EQ(meter.seconds_left(), 120);
}

TEST_F(TallyPressureTest, WarmUpAfterTallyWentAway) {
  meter.note_tally_away();
  EXPECT_TRUE(capture->contains(
      "TALLY_WARMUP started (Tally went away): background reads wait until the company is ready"));
  // Ending the warm-up takes quick small checks and repeated sightings of one company, so both are
  // supplied before any time passes.
  for (int i = 0; i < 3; ++i) {
    meter.note("$$CURRENTCOMPANY", 50, true, 100, 50);
    meter.note("HVRLEDGERS", 5, true, 100, 5);  // not a small check: neither counts nor breaks the run
    meter.note_company_seen("Shree Traders");
  }
  clock->advance(60);
  EXPECT_TRUE(meter.cooling());
  // No pressure cool-down is running; cooling() is true only because of the warm-up.
  EXPECT_EQ(meter.seconds_left(), 0);
  EXPECT_TRUE(meter.snapshot().warming);
  clock->advance(30);
  // This question itself ends the warm-up and logs it. At 60 s the evidence was there but the 90 s
  // minimum was not.
  EXPECT_FALSE(meter.cooling());
  EXPECT_TRUE(capture->contains("TALLY_WARMUP ended after 90s (Tally went away): company 'Shree Traders' confirmed ready"));
  EXPECT_EQ(count("TALLY_PRESSURE_CLEARED"), 1);
  EXPECT_FALSE(meter.cooling());
  EXPECT_EQ(count("TALLY_PRESSURE_CLEARED"), 1);
  EXPECT_FALSE(meter.warming());
}

TEST_F(TallyPressureTest, WarmUpRunsResetAndEndUnsettled) {
  meter.note_tally_away("restart");
  clock->advance(10);
  meter.note_company_switch("");  // keeps the 90 s minimum, restarts the clock
  EXPECT_EQ(meter.snapshot().warm_reason, "company switched to '?'");
  EXPECT_EQ(count("TALLY_WARMUP started"), 1);
  // The sightings of A are cut short by B, so B is the company that gets confirmed.
  for (const char* c : {"A", "A", "B", "B", "B"}) meter.note_company_seen(c);
  for (int i = 0; i < 2; ++i) meter.note("COMPANYLIST", 100, true, 10, 100);
  // The wire time is only 100 ms. Warm-up looks at the total time, unlike the pressure verdict,
  // which goes by the wire time.
  meter.note("COMPANYLIST", 3500, true, 10, 100);  // slow by total time: the run restarts
  for (int i = 0; i < 3; ++i) meter.note("COMPANYLIST", 100, true, 10, 100);
  clock->advance(80);
  // 80 s after the switch is 90 s after the first start, so this would fail if the switch had not
  // restarted the clock.
  EXPECT_TRUE(meter.warming());  // 80 s < 90 s minimum
  clock->advance(10);
  EXPECT_FALSE(meter.warming());
  EXPECT_TRUE(capture->contains("company 'B' confirmed ready"));

  meter.note_company_switch("Acme");
  // No evidence arrives this time; the 900 s limit keeps background reads from waiting forever.
  clock->advance(900);
  EXPECT_FALSE(meter.warming());
  EXPECT_TRUE(capture->contains(
      "TALLY_WARMUP ended after 900s (company switched to 'Acme'): never settled - the slow-down protection takes over"));
}

TEST_F(TallyPressureTest, UnsettledHoldNeedsTwoQuickSmallChecksInARow) {
  EXPECT_FALSE(meter.heavy_held());
  meter.note_request_unsettled("connector start", "a request from before this start may still be running in Tally");
  // A second report during the hold logs nothing new but replaces the label, which is why the
  // settled message below names VCHCOLL.
  meter.note_request_unsettled("VCHCOLL", "timed out");
  EXPECT_EQ(count("TALLY_REQUEST_UNSETTLED"), 1);
  EXPECT_TRUE(capture->contains(
      "TALLY_REQUEST_UNSETTLED op=connector start (a request from before this start may still be running in Tally): "
      "Tally may still be working on it - no heavy request is sent until 2 small checks in a row are answered quickly"));
  EXPECT_TRUE(meter.heavy_held());
  meter.note_settle_evidence("HVRLEDGERS", 1, true);  // not a small check: ignored
  meter.note_settle_evidence("COMPANYLIST", 100, true);
  // The slow answer breaks the run, so the quick one after it counts as the first again and the
  // hold remains.
  meter.note_settle_evidence("COMPANYLIST", 3001, true);
  meter.note_settle_evidence("COMPANYLIST", 100, true);
  EXPECT_TRUE(meter.heavy_held());
  clock->advance(7);
  meter.note_settle_evidence("WexelCurrentDate", 100, true);
  EXPECT_FALSE(meter.heavy_held());
  EXPECT_TRUE(capture->contains(
      "TALLY_REQUEST_SETTLED after 7s: 2 small checks answered quickly after VCHCOLL failed - heavy requests may be "
      "sent again"));
  // An empty label is shown as a question mark, and the reason is cut to 120 characters.
  meter.note_request_unsettled("", std::string(300, 'x'));
  EXPECT_TRUE(capture->contains("op=? (" + std::string(120, 'x') + "):"));
  EXPECT_TRUE(meter.snapshot().heavy_held);
}

}  // namespace
}  // namespace tally_agent
