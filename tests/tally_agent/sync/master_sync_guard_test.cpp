/*
 * These tests check a guard that stops master syncs for a while after failures and keeps its state
 * in a JSON file. record_fail() counts a failure and, from the threshold on, suspends runs for the
 * current cool-down and doubles it for next time; should_run() compares the end of the suspension
 * with the clock, and record_ok() returns to the start values. A new guard on the same path takes
 * up what the last one saved, which is how a restart is played through. Time moves only through
 * the manual clock.
 */
#include "tally_agent/sync/master_sync_guard.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/log.hpp"

namespace tally_agent {
namespace {

using testing::TempDir;

// Each guard() call builds a new guard on the same path and clock, so a second call acts as a
// restart. path is derived from dir and must stay below it.
struct GuardFiles {
  TempDir dir{"master-guard"};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);
  std::filesystem::path path = dir.path() / std::string(MASTER_SYNC_GUARD_FILE);

  // With the threshold of 1 a single failure already suspends.
  MasterSyncGuard guard(int threshold = 1) {
    MasterSyncGuardOptions options;
    options.fail_threshold = threshold;
    options.wall = clock;
    return MasterSyncGuard(path, options);
  }
  std::string text() const { return read_file_text(path).value_or("<missing>"); }
};

TEST(MasterSyncGuard, FirstFailureWritesTheFileInItsKeyOrderAndASuccessClearsIt) {
  GuardFiles f;
  auto guard = f.guard();
  EXPECT_EQ(guard.should_run(), std::make_pair(true, std::string()));
  guard.record_fail();
  // The cooldown in the file is the length of the next suspension: this one runs 1800 seconds, to
  // 1800001800, and 3600 is already stored.
  EXPECT_EQ(f.text(),
            "{\n  \"fails\": 1,\n  \"suspended_until\": 1800001800.0,\n  \"cooldown\": 3600.0,\n"
            "  \"reason\": \"get_groups returned nothing (likely Tally MAV)\",\n  \"saved_at\": 1800000000.0\n}");
  EXPECT_EQ(guard.should_run(),
            std::make_pair(false, std::string("suspended 1800s (get_groups returned nothing (likely Tally MAV))")));
  EXPECT_EQ(guard.status(), "fails=1 suspended_for=1800s");
  f.clock->advance(0.5);
  // 1799.5 seconds are left, and the text cuts the fraction off instead of rounding.
  EXPECT_EQ(guard.should_run().second, "suspended 1799s (get_groups returned nothing (likely Tally MAV))");

  f.clock->advance(1800);
  EXPECT_TRUE(guard.should_run().first);
  // Running out of time lifts the suspension but keeps the failure count; only a success clears
  // it.
  EXPECT_EQ(guard.status(), "fails=1 suspended_for=0s");
  guard.record_ok();
  EXPECT_EQ(f.text(),
            "{\n  \"fails\": 0,\n  \"suspended_until\": 0.0,\n  \"cooldown\": 1800.0,\n  \"reason\": \"\",\n"
            "  \"saved_at\": 1800001800.5\n}");
}

TEST(MasterSyncGuard, CooldownDoublesUpToSixHoursAndOneSuccessResetsIt) {
  GuardFiles f;
  auto guard = f.guard();
  // After 14400 the doubling would give 28800, so the cap of 21600 holds from the fifth failure
  // on.
  const double expected[] = {1800, 3600, 7200, 14400, 21600, 21600, 21600};
  for (const double length : expected) {
    const double start = f.clock->now();
    guard.record_fail("probe failed");
    EXPECT_DOUBLE_EQ(guard.suspended_until() - start, length);
    f.clock->advance(length - 1);
    EXPECT_FALSE(guard.should_run().first);
    // Lands exactly on the end of the suspension, where a run is allowed again.
    f.clock->advance(1);
    EXPECT_TRUE(guard.should_run().first);
  }
  EXPECT_EQ(guard.fails(), 7);
  guard.record_ok();
  guard.record_fail();
  EXPECT_DOUBLE_EQ(guard.suspended_until() - f.clock->now(), 1800);
}

TEST(MasterSyncGuard, DefaultThresholdOfTwoSuspendsOnTheSecondFailure) {
  GuardFiles f;
  auto guard = f.guard(2);
  guard.record_fail("one");
  EXPECT_TRUE(guard.should_run().first);
  EXPECT_EQ(guard.fails(), 1);
  // The first failure was counted without doubling anything, so this suspension still has the
  // starting length of 1800.
  guard.record_fail("two");
  EXPECT_EQ(guard.should_run().second, "suspended 1800s (two)");
}

TEST(MasterSyncGuard, ASuccessAtTheStartValuesWritesNothing) {
  GuardFiles f;
  f.guard().record_ok();
  EXPECT_FALSE(std::filesystem::exists(f.path));
}

TEST(MasterSyncGuard, ASeededSuspensionSurvivesARestart) {
  GuardFiles f;
  ASSERT_TRUE(atomic_write_text(f.path, R"({"fails": 3, "suspended_until": 1800005000.0, "cooldown": 14400.0,
                                           "reason": "seeded", "saved_at": 1799999000.0})"));
  auto guard = f.guard();
  EXPECT_EQ(guard.should_run(), std::make_pair(false, std::string("suspended 5000s (seeded)")));
  EXPECT_EQ(guard.fails(), 3);
  // The next failure after it ran out suspends for the stored cool-down, then doubles it.
  f.clock->advance(5000);
  guard.record_fail();
  EXPECT_DOUBLE_EQ(guard.suspended_until(), f.clock->now() + 14400);
  // Read through a fresh guard, so this checks the saved value: twice 14400, cut to 21600.
  EXPECT_DOUBLE_EQ(f.guard().cooldown(), 21600);
}

TEST(MasterSyncGuard, UnusableFilesStartFromTheStartValues) {
  struct Case { std::string content; int fails; double until; double cooldown; std::string reason; };
  // Fields are judged one by one, so a bad one does not spoil the others: fails 2 survives next to
  // a cooldown of 0, which falls back to 1800. A cooldown of 900000 is cut to 21600, and a far-off
  // end is cut to now plus 21600, that is 1800021600. Text that does not parse, or is no object,
  // gives the start values throughout.
  const Case cases[] = {
      {"{\"fails\": 2, \"suspended_until\": 1800000100", 0, 0, 1800, ""},  // cut short
      {"[1, 2]", 0, 0, 1800, ""},
      {"", 0, 0, 1800, ""},
      {R"({"fails": "2", "suspended_until": "soon", "cooldown": 0, "reason": 7})", 0, 0, 1800, ""},
      {R"({"fails": 2, "cooldown": 0})", 2, 0, 1800, ""},
      {R"({"fails": -4, "suspended_until": -1, "cooldown": -60, "reason": "x"})", 0, 0, 1800, "x"},
      {R"({"fails": 1, "cooldown": 900000})", 1, 0, 21600, ""},
      // A clock set back after the write: never longer than the longest cool-down from now.
      {R"({"fails": 1, "suspended_until": 1900000000.0, "cooldown": 3600})", 1, 1'800'021'600.0, 3600, ""},
  };
  for (const auto& c : cases) {
    // A new directory for each case, so no state carries over.
    GuardFiles f;
    ASSERT_TRUE(atomic_write_text(f.path, c.content));
    log::ScopedCapture capture;
    auto guard = f.guard();
    EXPECT_EQ(guard.fails(), c.fails) << c.content;
    EXPECT_DOUBLE_EQ(guard.suspended_until(), c.until) << c.content;
    EXPECT_DOUBLE_EQ(guard.cooldown(), c.cooldown) << c.content;
    EXPECT_EQ(guard.reason(), c.reason) << c.content;
  }
}

TEST(MasterSyncGuard, AnUnwritableFileLeavesTheGuardWorkingFromMemory) {
  GuardFiles f;
  std::filesystem::create_directories(f.path);  // a folder where the file should be
  log::ScopedCapture capture;
  auto guard = f.guard();
  guard.record_fail();
  // The suspension holds although nothing could be saved; a failed write is logged and does not
  // undo the state in memory.
  EXPECT_FALSE(guard.should_run().first);
  EXPECT_TRUE(capture->contains("MasterSyncGuard: could not save"));
}

}  // namespace
}  // namespace tally_agent
