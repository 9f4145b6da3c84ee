// Safe mode end to end on real files: three new dumps in 600 s make the contract enter
// CRASH_LOOP_SAFE_MODE, every heartbeat to the fake cloud then names SAFE_MODE and its reason,
// and the person's resume (the tray's own request file) switches automatic restart back on with
// the consecutive count reset. The automatic release rules row by row, a dump folder that
// cannot be listed releasing nothing, and a resume outside safe mode that is dropped.
#include "tally_agent/supervisor/safe_mode.hpp"

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "fakes/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/json_read.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/supervisor/supervisor_heartbeat.hpp"
#include "tally_agent/tray/state/supervisor_safe_mode.hpp"

namespace tally_agent::supervisor {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::TempDir;
namespace files = supervisor_safe_mode;

// Writes a small dump whose modification time lies age_s seconds in the past. The temporary stream
// closes at the end of its statement, so the time is set after the last write and is not
// overwritten by it.
void write_dump(const fs::path& path, double age_s = 0) {
  std::ofstream(path, std::ios::binary) << "dump";
  fs::last_write_time(path, fs::file_time_type::clock::now() -
                                std::chrono::duration_cast<fs::file_time_type::duration>(std::chrono::duration<double>(age_s)));
}

// Builds a probe that ignores the path and reports a fixed amount of free space, so the results
// don't depend on the disk of the machine running the test. The amount is captured by value
// because the probe outlives this call.
DiskProbe free_space(std::uint64_t bytes) {
  return [bytes](const fs::path&, std::string*) {
    return std::optional<platform::DiskSpace>(platform::DiskSpace{bytes, bytes * 2});
  };
}

TEST(SafeMode, CrashLoopEntersSafeModeHeartbeatsSayItAndAResumeLeavesIt) {
  log::ScopedCapture capture;
  TempDir dir("safe-mode");
  const fs::path dumps = dir / "dumps";
  fs::create_directories(dumps);
  // This dump exists before baseline() and must not count. If it did, the second crash in the loop
  // would already be the third dump, and the check for no stop reason at i = 1 would fail.
  write_dump(dumps / "before-start.dmp");
  const double t0 = std::floor(time_format::now_epoch());

  CrashWatcherOptions options;
  options.folder = DumpFolder{dumps, free_space(MIN_FREE_BYTES * 2)};
  options.data_dir = dir.path();
  // The crash log query gives no answer, which leaves the dump files as the only crash evidence,
  // and emit discards its events.
  options.crash_log_query = [](int, double) { return std::optional<std::string>(); };
  options.emit = [](std::string_view, const event_log::EventFields&) {};
  CrashWatcher watcher(options);
  watcher.baseline();

  SupervisorState state(dir.path());
  RestartLimiter limiter;
  // Two attempts give a consecutive count of 2, which the heartbeat must report later and the
  // resume must set back to 0.
  limiter.record(t0 - 1000);
  limiter.record(t0 - 500);
  ASSERT_EQ(limiter.consecutive(), 2);
  SafeModeGate gate(request_directory(&state, std::nullopt), &state, limiter, watcher.folder());
  // The state's own directory wins over a different one passed in, so requests are looked for
  // beside the state file.
  EXPECT_EQ(request_directory(&state, dir / "elsewhere"), dir.path());

  // Three crashes, 30 s apart; each tick scans and asks before deciding.
  std::optional<std::string> stop_reason;
  for (int i = 0; i < 3; ++i) {
    write_dump(dumps / ("crash-" + std::to_string(i) + ".dmp"));
    watcher.scan(t0 + 30.0 * i);
    stop_reason = watcher.must_enter_safe_mode(t0 + 30.0 * i);
    if (i < 2) {
      EXPECT_EQ(stop_reason, std::nullopt);
    }
  }
  ASSERT_EQ(stop_reason, "CRASH_LOOP");
  Observation seen;
  // This becomes the entry time of safe mode, and the time shown in the log and the heartbeat is
  // derived from it.
  seen.now = t0 + 60;
  seen.must_stop_restarting = true;
  seen.stop_restarting_reason = stop_reason;
  const Decision decision = decide(seen, state.state(), state.previous_stale_at());
  ASSERT_EQ(decision.action, Action::ENTER_SAFE_MODE);
  // decide only answers; the transition is what changes the state and makes safe mode readable for
  // the tray.
  state.transition(decision.next_state, seen.now, decision.action, decision.reason_code, decision.evidence_codes, seen);
  ASSERT_EQ(state.state(), "CRASH_LOOP_SAFE_MODE");
  ASSERT_TRUE(files::read_safe_mode(dir.path()));  // what the tray reads
  EXPECT_EQ(files::read_safe_mode(dir.path())->reason_code, "CRASH_LOOP");

  // No resume: safe mode stays, announced once.
  EXPECT_EQ(gate.exit_step(t0 + 90), std::nullopt);
  EXPECT_EQ(gate.exit_step(t0 + 120), std::nullopt);
  EXPECT_TRUE(gate.announced());
  // Built from the entry at t0 + 60, not from the gate's first check at t0 + 90, so a text that
  // used the time of the check would differ whenever the two fall in different minutes.
  const std::string when = time_format::local_strftime("%d-%m-%Y %H:%M", t0 + 60);
  int announcements = 0;
  for (const auto& m : capture->messages()) {
    // rfind with position 0 tests for a prefix, so any announcement is counted, even one whose
    // remaining text is wrong.
    if (m.rfind("SUPERVISOR: AUTOMATIC RESTART IS OFF", 0) == 0) {
      ++announcements;
      EXPECT_EQ(m, "SUPERVISOR: AUTOMATIC RESTART IS OFF (safe mode since " + when +
                       ": the connector crashed 3 times in 10 minutes). A dead connector will NOT be restarted until "
                       "a person presses Repair in the tray.");
    }
  }
  EXPECT_EQ(announcements, 1);

  // Every heartbeat in safe mode names it.
  testing::FakeCloud cloud;
  HeartbeatStepConfig config;
  config.base_url = cloud.url();
  config.device_id = "dev-1";
  SupervisorHeartbeat heartbeat(config, limiter, std::make_shared<ManualClock>(t0 + 120));
  SupervisorHeartbeat::Tick tick;
  tick.now = t0 + 120;
  tick.decision = "WAIT";
  // The heartbeat does not look up safe mode here; it learns of it through the suppression that
  // the gate hands over in the tick.
  tick.suppression = gate.suppression(t0 + 120);
  ASSERT_TRUE(heartbeat.step(tick));
  const auto posted = cloud.requests_to("/api/connector/supervisor/heartbeat");
  ASSERT_EQ(posted.size(), 1u);
  const auto body = parse_ordered_json(posted[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["restart_suppressed"], true);
  EXPECT_EQ((*body)["suppression_code"], "SAFE_MODE");
  EXPECT_EQ((*body)["suppression_reason"],
            "automatic restart is off since " + when + ": the connector crashed 3 times in 10 minutes");
  EXPECT_EQ((*body)["consecutive_restart_attempts"], 2);

  // The person presses Repair: the tray leaves a resume request, the next tick takes it.
  ASSERT_TRUE(files::request_resume(dir.path(), t0 + 130, 4321));
  // A crash loop is not released by itself, so the request file is what ends safe mode at this
  // step.
  EXPECT_EQ(gate.exit_step(t0 + 150), "RESUMED_BY_USER");
  EXPECT_EQ(state.state(), "STARTING");
  EXPECT_EQ(state.data()["transitions"].back()["reason_code"], "RESUMED_BY_USER");
  // Without the reset the count would still be at the limiter's cap of 2, and the next confirmed
  // stale connector would go straight back into safe mode instead of being restarted.
  EXPECT_EQ(limiter.consecutive(), 0);
  // The request is used up, so one press of Repair cannot release a later safe mode as well.
  EXPECT_FALSE(fs::exists(dir / std::string(files::RESUME_REQUEST_FILE)));
  EXPECT_FALSE(gate.announced());
  EXPECT_EQ(gate.suppression(t0 + 150), std::nullopt);
  EXPECT_FALSE(files::read_safe_mode(dir.path()));
  EXPECT_TRUE(capture->contains("SUPERVISOR: AUTOMATIC RESTART SWITCHED BACK ON (RESUMED_BY_USER) - safe mode had been on "
                                "since " + when + " because the connector crashed 3 times in 10 minutes"));
}

TEST(SafeMode, AutomaticReleaseRules) {
  // release is the reason code expected from exit_step; when empty, safe mode must stay on.
  struct Case {
    const char* name;
    std::optional<std::string> reason;
    std::vector<double> dump_offsets;  // seconds relative to the entry time
    std::uint64_t free_bytes;
    bool folder_unlistable;
    std::optional<std::string> release;
  };
  // Exactly MIN_FREE_BYTES counts as enough room; the row with one byte less must stay blocked.
  const std::uint64_t room = MIN_FREE_BYTES;
  // Only a storage block or a missing reason can end without a person. For a missing reason the
  // dumps around the entry decide: those at -650, -10 and 50 s keep safe mode on, while those at
  // -661 and 61 s do not.
  const std::vector<Case> cases = {
      {"storage blocked, room again", "EVIDENCE_STORAGE_BLOCKED", {}, room, false, "STORAGE_RECOVERED"},
      {"storage blocked, still full", "EVIDENCE_STORAGE_BLOCKED", {}, room - 1, false, std::nullopt},
      {"crash loop never by itself", "CRASH_LOOP", {}, room, false, std::nullopt},
      {"consecutive cap never by itself", "CONSECUTIVE_CAP", {}, room, false, std::nullopt},
      {"no reason, dumps outside the window", std::nullopt, {-661, 61}, room, false, "NO_CRASH_EVIDENCE"},
      {"no reason, three dumps near entry", std::nullopt, {-650, -10, 50}, room, false, std::nullopt},
      // An unlistable folder must not read as "no dumps": it releases nothing.
      {"no reason, unlistable folder", std::nullopt, {}, room, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    TempDir dir("safe-release");
    const fs::path dumps = dir / "dumps";
    // Entry lies 1000 s back, so even a dump 61 s after it still has a modification time in the
    // past.
    const double entry = std::floor(time_format::now_epoch()) - 1000;
    if (c.folder_unlistable) {
      // A plain file in the folder's place makes the listing fail without relying on permissions.
      std::ofstream(dumps) << "not a folder";
    } else {
      fs::create_directories(dumps);
    }
    const double now = time_format::now_epoch();
    for (std::size_t i = 0; i < c.dump_offsets.size(); ++i) {
      // Turns an offset from the entry into an age: entry is about 1000 s ago, so an offset of
      // -650 gives an age of about 1650 s.
      write_dump(dumps / ("d" + std::to_string(i) + ".dmp"), now - (entry + c.dump_offsets[i]));
    }
    SupervisorState state(dir.path());
    state.enter(CRASH_LOOP_SAFE_MODE, entry, c.reason);
    RestartLimiter limiter;
    SafeModeGate gate(dir.path(), &state, limiter, DumpFolder{dumps, free_space(c.free_bytes)});
    EXPECT_EQ(gate.exit_step(entry + 1000), c.release);
    EXPECT_EQ(state.state(), c.release ? "STARTING" : "CRASH_LOOP_SAFE_MODE");
    // Staying in safe mode because the check failed must be logged; staying because a rule says so
    // must not be reported as a failure.
    EXPECT_EQ(capture->contains("SUPERVISOR: safe-mode release check failed: "), c.folder_unlistable);
  }
}

TEST(SafeMode, ResumeOutsideSafeModeIsDroppedAndHasNoLaterEffect) {
  TempDir dir("safe-resume");
  SupervisorState state(dir.path());
  RestartLimiter limiter;
  SafeModeGate gate(dir.path(), &state, limiter, DumpFolder{dir / "dumps", free_space(MIN_FREE_BYTES)});
  ASSERT_TRUE(files::request_resume(dir.path(), 1.0, 1));
  // The gate is asked while the state is not safe mode, so the request releases nothing but is
  // still removed.
  EXPECT_EQ(gate.exit_step(100), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / std::string(files::RESUME_REQUEST_FILE)));
  state.enter(CRASH_LOOP_SAFE_MODE, 200, std::string("CRASH_LOOP"));
  // Had the old request survived, this first check would have ended the new safe mode at once,
  // without anyone having seen it.
  EXPECT_EQ(gate.exit_step(230), std::nullopt);
  EXPECT_EQ(state.state(), "CRASH_LOOP_SAFE_MODE");

  // Without a request directory or a state machine the gate does nothing.
  SafeModeGate no_dir(std::nullopt, &state, limiter);
  ASSERT_TRUE(files::request_resume(dir.path(), 1.0, 1));
  EXPECT_EQ(no_dir.exit_step(260), std::nullopt);
  // A gate without a directory must leave the file alone, since it never acted on it.
  EXPECT_TRUE(fs::exists(dir / std::string(files::RESUME_REQUEST_FILE)));
  // The request file is still there, so a null state must be handled before any attempt to resume.
  SafeModeGate no_state(dir.path(), nullptr, limiter);
  EXPECT_EQ(no_state.exit_step(260), std::nullopt);
  EXPECT_EQ(no_state.suppression(260), std::nullopt);
}

TEST(SafeMode, TimeTextForPeople) {
  // The value may be missing or unreadable, and the text goes into messages for people, so both
  // cases give a phrase that fits the sentence instead of an error.
  EXPECT_EQ(safe_mode_time_text(nullptr), "an unknown time");
  EXPECT_EQ(safe_mode_time_text("yesterday"), "an unknown time");
  EXPECT_EQ(safe_mode_time_text(1'800'000'000.0), time_format::local_strftime("%d-%m-%Y %H:%M", 1'800'000'000.0));
}

}  // namespace
}  // namespace tally_agent::supervisor
