// The run marker on real files: how the previous run is classified at start, the first reason
// winning, the supervisor's label that sticks only to the pid it names (also when the label
// and a new connector's start race), sleep and return, and the standby look's thresholds.
#include "tally_agent/supervisor/evidence/stop_reason.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_text.hpp"

namespace tally_agent::supervisor {
namespace {

using nlohmann::ordered_json;
constexpr double T0 = 1'800'000'000.0;

// Dereferences the result unchecked, so call it only once a marker exists, which here means after
// start_run.
ordered_json marker(const testing::TempDir& dir) { return *read_ordered_json_file(dir / "run_marker.json"); }

TEST(StopReason, PreviousRunClassified) {
  auto clock = std::make_shared<ManualClock>(T0);
  struct Row { const char* body; std::optional<std::string> reason; std::optional<std::string> at; bool note; };
  // body is the marker the previous run left, null for no file at all. Without a stop_reason the
  // run counts as NO_CLEAN_EXIT, dated by alive_at and given a note; with one, that reason and
  // stopped_at are reported and there is no note. The torn "{half" is still an unclean end, but
  // has no time to report.
  const std::vector<Row> rows = {
      {nullptr, std::nullopt, std::nullopt, false},
      {R"({"pid": 5, "version": "1.0", "alive_at": "A"})", "NO_CLEAN_EXIT", "A", true},
      {R"({"pid": 5, "version": "1.0", "alive_at": "A", "stop_reason": "USER_EXIT", "stopped_at": "S"})", "USER_EXIT", "S", false},
      {"{half", "NO_CLEAN_EXIT", std::nullopt, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body ? row.body : "absent");
    testing::TempDir dir;
    if (row.body) std::ofstream(dir / "run_marker.json") << row.body;
    StopReasons reasons(clock, 77);
    const auto last = reasons.start_run(dir.path(), "2.0");
    EXPECT_EQ(last.has_value(), row.reason.has_value());
    if (last) {
      EXPECT_EQ((*last)["reason"], *row.reason);
      if (row.at) {
        EXPECT_EQ((*last)["at"], *row.at);
      }
      EXPECT_EQ(last->contains("note"), row.note);
      EXPECT_EQ(reasons.heartbeat_fields()["last_stop"], *last);
    }
    // Whatever was there before, even torn text, start_run replaces the marker whole: nothing of
    // pid 5 survives, and both times are the manual clock's T0.
    EXPECT_EQ(json_text::spaced(marker(dir)), R"({"pid": 77, "version": "2.0", "started_at": "2027-01-15T08:00:00+00:00", "alive_at": "2027-01-15T08:00:00+00:00"})");
  }
}

TEST(StopReason, FirstReasonWinsAndLabelSticksOnlyToItsPid) {
  testing::TempDir dir;
  auto clock = std::make_shared<ManualClock>(T0);
  StopReasons reasons(clock, 77);
  reasons.start_run(dir.path(), "2.0");
  reasons.record_stop("WINDOWS_SHUTDOWN");
  reasons.record_stop("USER_EXIT");
  EXPECT_EQ(marker(dir)["stop_reason"], "WINDOWS_SHUTDOWN");

  StopReasons next(clock, 78);
  next.start_run(dir.path(), "2.0");
  mark_ended_by_other(dir.path(), 77, "RESTARTED_BY_WATCHDOG", T0);  // the new run's marker: ignored
  EXPECT_EQ(marker(dir)["pid"], 78);
  EXPECT_FALSE(marker(dir).contains("stop_reason"));
  mark_ended_by_other(dir.path(), 78, "RESTARTED_BY_WATCHDOG", T0 + 1);
  EXPECT_EQ(marker(dir)["stop_reason"], "RESTARTED_BY_WATCHDOG");
  EXPECT_EQ(marker_pid(dir.path()), 78);
}

TEST(StopReason, LabelNeverOverwritesANewRunsMarker) {
  auto clock = std::make_shared<ManualClock>(T0);
  // Either order must end the same way. If the label lands first it marks run 500, and start_run
  // then replaces the file; if the start lands first, the label finds pid 501 and leaves it alone.
  // A hundred rounds give the interleaving a chance to vary.
  for (int i = 0; i < 100; ++i) {
    testing::TempDir dir;
    StopReasons old_run(clock, 500);
    old_run.start_run(dir.path(), "1.0");
    StopReasons new_run(clock, 501);
    std::thread label([&] { mark_ended_by_other(dir.path(), 500, "RESTARTED_BY_WATCHDOG", T0); });
    std::thread start([&] { new_run.start_run(dir.path(), "1.0"); });
    label.join();
    start.join();
    ASSERT_EQ(marker(dir)["pid"], 501);
    ASSERT_FALSE(marker(dir).contains("stop_reason"));
  }
}

TEST(StopReason, SleepAndReturnThenStandbyThresholds) {
  testing::TempDir dir;
  auto clock = std::make_shared<ManualClock>(T0);
  StopReasons reasons(clock, 77);
  reasons.start_run(dir.path(), "2.0");
  int sent = 0;
  reasons.set_sender([&] { ++sent; });
  reasons.going_away("SLEEP", 1.5, true);
  EXPECT_EQ(marker(dir)["stop_reason"], "SLEEP");
  EXPECT_EQ(reasons.heartbeat_fields()["going_away"]["reason"], "SLEEP");
  clock->advance(600);
  // The run goes on after the sleep, so back() takes the reason out of the marker; left there, the
  // next start would report SLEEP as the way this run ended. The sleep stays visible in last_stop,
  // now with back_at.
  reasons.back("WOKE_FROM_SLEEP");
  EXPECT_FALSE(marker(dir).contains("stop_reason"));
  auto fields = reasons.heartbeat_fields();
  EXPECT_FALSE(fields.contains("going_away"));
  EXPECT_EQ(fields["last_stop"]["reason"], "SLEEP");
  EXPECT_TRUE(fields["last_stop"].contains("back_at"));
  reasons.note_standby(600);  // the same sleep, already told
  EXPECT_EQ(reasons.heartbeat_fields()["last_stop"]["reason"], "SLEEP");
  // Moves the clock well past the return, so the gaps noted next are no longer taken for the sleep
  // already told. Then 59 s is too short to report, while 60 s replaces SLEEP with STANDBY.
  clock->advance(1000);
  reasons.note_standby(59);
  EXPECT_EQ(reasons.heartbeat_fields()["last_stop"]["reason"], "SLEEP");
  reasons.note_standby(60);
  fields = reasons.heartbeat_fields();
  EXPECT_EQ(fields["last_stop"]["reason"], "STANDBY");
  EXPECT_EQ(fields["last_stop"]["asleep_s"], 60);
  // One send in total across going_away, back and the three note_standby calls.
  EXPECT_EQ(sent, 1);
}

}  // namespace
}  // namespace tally_agent::supervisor
