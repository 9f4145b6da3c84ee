// The standby watch on two injected clocks (a boot clock that counts sleep and a monotonic
// one that stops during it), its thread, the session window's decisions acted out on real
// run markers, and the start hook that a process runs once.
#include "tally_agent/supervisor/standby_watch.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/supervisor/evidence/stop_reason.hpp"

namespace tally_agent::supervisor {
namespace {

using nlohmann::ordered_json;
// A whole number of seconds, so the wall clock carries no fraction until a test advances it by
// one.
constexpr double T0 = 1'800'000'000.0;

// Reads the file from disk on each call, so an assertion sees what has been written by that
// moment. The result is dereferenced unchecked, so call it only after start_run or the start hook
// has put a marker in the folder.
ordered_json marker(const testing::TempDir& dir) { return *read_ordered_json_file(dir / "run_marker.json"); }

// The machine's clocks: awake time moves both, sleep moves only the boot clock.
struct Machine {
  std::shared_ptr<ManualClock> wall = std::make_shared<ManualClock>(T0);
  std::shared_ptr<ManualClock> boot = std::make_shared<ManualClock>(5'000);
  // The boot clock starts 1'000 s ahead of this one, and that gap is what the watch measures: the
  // first look stores 5'000 - 4'000 = 1'000, and asleep(59) widens it to 1'059, which is reported
  // as 59.
  std::shared_ptr<ManualClock> monotonic = std::make_shared<ManualClock>(4'000);
  void awake(double s) {
    wall->advance(s);
    boot->advance(s);
    monotonic->advance(s);
  }
  void asleep(double s) {
    wall->advance(s);
    boot->advance(s);
  }
};

TEST(StandbyWatch, EachLookNotesTheSleepSinceThePreviousOneAndOnlyFromSixtySecondsOn) {
  testing::TempDir dir;
  Machine pc;
  StopReasons reasons(pc.wall, 77);
  reasons.start_run(dir.path(), "2.0");
  // Takes the raw callback values, while the same callback feeds note_standby. Keeping both shows
  // where the sixty-second limit sits: the watch reports 59 s as well, and it is note_standby that
  // passes over it.
  std::vector<double> noted;
  StandbyWatch watch(pc.boot, pc.monotonic, [&](double asleep) {
    noted.push_back(asleep);
    reasons.note_standby(asleep);
  });

  watch.tick();  // the first look only takes the baseline
  EXPECT_EQ(watch.previous(), std::optional<double>(1'000));
  // Both clocks move by 15, so the gap stays at 1'000 and the callback must not run.
  pc.awake(15);
  watch.tick();
  EXPECT_TRUE(noted.empty()) << "awake time is no sleep";

  // A full minute of wall time passes here, but only 59 s of it asleep. A watch that counted
  // elapsed time instead of the gap would report 60 and fail.
  pc.asleep(59);
  pc.awake(1);
  watch.tick();
  ASSERT_EQ(noted, std::vector<double>({59}));
  EXPECT_FALSE(reasons.heartbeat_fields().contains("last_stop")) << "59 s asleep is not a standby";

  // Exactly 60 s is the first length that counts. The reported value also proves that each look
  // moves the baseline: the gap is now 1'119, and 1'119 - 1'059 = 60, whereas measuring from the
  // first look would give 119.
  pc.asleep(60);
  watch.tick();
  ASSERT_EQ(noted, std::vector<double>({59, 60}));
  const ordered_json last = reasons.heartbeat_fields()["last_stop"];
  EXPECT_EQ(last["reason"], "STANDBY");
  EXPECT_EQ(last["asleep_s"], 60);
  EXPECT_EQ(last["back_at"], time_format::utc_isoformat(std::floor(pc.wall->now())));
  // No awake time follows this sleep, so it began exactly 60 s before the look: the wall clock
  // stands at T0 + 135, giving back_at T0 + 135 and at T0 + 75.
  EXPECT_EQ(last["at"], time_format::utc_isoformat(std::floor(pc.wall->now() - 60)));
  EXPECT_FALSE(marker(dir).contains("stop_reason")) << "a standby is no end of the run";
}

// A sleeper that records its pauses and wakes the test after each look.
class CountingSleeper : public Sleeper {
 public:
  // Ignores the requested duration and blocks until the test releases it or wakes it. A wake wins
  // over a pending release, and since woken_ is never reset, later pauses return true at once. A
  // release given before the pause begins is kept in the count, not lost.
  bool sleep_for(double) override {
    std::unique_lock lock(mu_);
    ++looks_;
    // One condition variable serves both directions, the test waiting on looks_ and the pausing
    // thread on release_ or woken_, so each signal goes to all waiters and each one checks its own
    // predicate.
    cv_.notify_all();
    cv_.wait(lock, [&] { return woken_ || release_ > 0; });
    if (woken_) return true;
    --release_;
    return false;
  }
  void wake() override {
    std::lock_guard lock(mu_);
    woken_ = true;
    cv_.notify_all();
  }
  // Returns once the n-th pause has been entered, which means the look before that pause is over.
  // It has no time limit, so a thread that never pauses hangs the test instead of failing it.
  void wait_looks(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return looks_ >= n; });
  }
  void release_one() {
    std::lock_guard lock(mu_);
    ++release_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int looks_ = 0;
  int release_ = 0;
  bool woken_ = false;
};

TEST(StandbyWatch, TheWatchThreadLooksAtOnceThenAfterEachPauseAndStopsWhenAsked) {
  Machine pc;
  // The mutex and the vector are declared before the watch because its callback refers to both;
  // they are destroyed after it.
  std::mutex mu;
  std::vector<double> noted;
  StandbyWatch watch(pc.boot, pc.monotonic, [&](double asleep) {
    std::lock_guard lock(mu);
    noted.push_back(asleep);
  });
  auto sleeper = std::make_shared<CountingSleeper>();
  ASSERT_TRUE(watch.start(STANDBY_LOOK_S, sleeper));
  // From here the watch thread is parked in its pause, so the baseline can be read and the clocks
  // moved without racing a look.
  sleeper->wait_looks(1);
  EXPECT_EQ(watch.previous(), std::optional<double>(1'000));
  // The sleep must come before the release; the other way round, the second look could run before
  // the clocks move and note nothing.
  pc.asleep(600);
  sleeper->release_one();
  // Entering the second pause shows that the second look and its callback have finished, so noted
  // is complete when it is read.
  sleeper->wait_looks(2);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(noted, std::vector<double>({600}));
  }
  watch.stop();  // wakes the pause and joins
  // A second stop has to be harmless, as the thread has already been joined.
  watch.stop();
}

TEST(SessionWindow, DecisionsTable) {
  struct Row {
    const char* name;
    unsigned message;
    // These two carry the message's wParam and lParam; on_message takes them in this order.
    std::uintptr_t first;
    std::uint64_t second;
    // Empty means the message was not handled, which differs from an answer of 0, as the last two
    // rows show.
    std::optional<long> answer;
    std::optional<std::string> marker_reason;  // what the run marker says afterwards
    std::optional<std::string> going_away;     // the heartbeat's going-away reason afterwards
  };
  // Only the session query and the suspend event record a reason. WM_ENDSESSION with 1 merely
  // confirms, so without an earlier query it answers 0 and leaves both marker and heartbeat
  // untouched; a power event of no interest is still answered with 1.
  const std::vector<Row> rows = {
      {"shutdown", WM_QUERYENDSESSION, 0, 0, 1, "WINDOWS_SHUTDOWN", "WINDOWS_SHUTDOWN"},
      {"log-off", WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, 1, "LOG_OFF", "LOG_OFF"},
      {"suspend", WM_POWERBROADCAST, PBT_APMSUSPEND, 0, 1, "SLEEP", "SLEEP"},
      {"other power event", WM_POWERBROADCAST, 10, 0, 1, std::nullopt, std::nullopt},
      {"session ends", WM_ENDSESSION, 1, 0, 0, std::nullopt, std::nullopt},
      {"not ours", 0x0010, 0, 0, std::nullopt, std::nullopt, std::nullopt},
  };
  // Each row gets its own folder and its own StopReasons, so a reason recorded by one row cannot
  // show up in the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir;
    auto wall = std::make_shared<ManualClock>(T0);
    StopReasons reasons(wall, 77);
    reasons.start_run(dir.path(), "2.0");
    std::atomic<int> sent{0};
    reasons.set_sender([&] { ++sent; });
    EXPECT_EQ(on_message(reasons, row.message, row.first, row.second), row.answer);
    // Waits for the notice to finish before sent is read. It must also return true in the rows
    // that give no notice at all.
    EXPECT_TRUE(reasons.wait_going_away(5));
    const ordered_json m = marker(dir);
    EXPECT_EQ(m.contains("stop_reason") ? std::optional<std::string>(m["stop_reason"]) : std::nullopt,
              row.marker_reason);
    const ordered_json fields = reasons.heartbeat_fields();
    EXPECT_EQ(fields.contains("going_away") ? std::optional<std::string>(fields["going_away"]["reason"]) : std::nullopt,
              row.going_away);
    EXPECT_EQ(sent.load(), row.going_away ? 1 : 0) << "one last heartbeat per notice";
  }
}

TEST(SessionWindow, ACancelledShutdownAndAResumeBringTheRunBack) {
  testing::TempDir dir;
  Machine pc;
  StopReasons reasons(pc.wall, 77);
  reasons.start_run(dir.path(), "2.0");

  EXPECT_EQ(on_message(reasons, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), 1);
  pc.awake(5);
  // A first value of 0 says the session goes on after all. The pending LOG_OFF then moves from
  // going_away to last_stop, gains a back_at, and leaves the marker, so the run no longer looks
  // ended.
  EXPECT_EQ(on_message(reasons, WM_ENDSESSION, 0, 0), 0);  // cancelled
  ordered_json last = reasons.heartbeat_fields()["last_stop"];
  EXPECT_EQ(last["reason"], "LOG_OFF");
  EXPECT_TRUE(last.contains("at"));
  EXPECT_TRUE(last.contains("back_at"));
  EXPECT_FALSE(reasons.heartbeat_fields().contains("going_away"));
  EXPECT_FALSE(marker(dir).contains("stop_reason"));

  // Sleep told by the power message, then the standby look of that same sleep.
  StandbyWatch watch(pc.boot, pc.monotonic, [&](double asleep) { reasons.note_standby(asleep); });
  // The baseline has to be taken before the sleep. Without this look, the later one would only
  // take a baseline, note nothing, and the SLEEP check would pass without testing anything.
  watch.tick();
  EXPECT_EQ(on_message(reasons, WM_POWERBROADCAST, PBT_APMSUSPEND, 0), 1);
  EXPECT_EQ(marker(dir)["stop_reason"], "SLEEP");
  pc.asleep(3'600);
  EXPECT_EQ(on_message(reasons, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0), 1);
  EXPECT_FALSE(marker(dir).contains("stop_reason"));
  pc.awake(10);
  // This look finds the gap 3'600 s wider and calls note_standby, well past the limit of 60. The
  // record must nevertheless stay SLEEP and not turn into STANDBY, or one sleep would be told
  // twice.
  watch.tick();
  last = reasons.heartbeat_fields()["last_stop"];
  EXPECT_EQ(last["reason"], "SLEEP") << "the power message already told this sleep: " << last.dump();
  EXPECT_TRUE(last.contains("back_at"));
}

TEST(SessionWindow, AShutdownFollowedByTheTraysExitKeepsTheShutdown) {
  testing::TempDir dir;
  auto wall = std::make_shared<ManualClock>(T0);
  StopReasons reasons(wall, 77);
  reasons.start_run(dir.path(), "2.0");
  on_message(reasons, WM_QUERYENDSESSION, 0, 0);
  // The second reason arrives while the shutdown is pending, and the first one recorded is kept.
  reasons.record_stop("USER_EXIT");
  // With 1 the end is confirmed, so unlike the cancelling 0 it leaves the recorded reason in the
  // marker.
  EXPECT_EQ(on_message(reasons, WM_ENDSESSION, 1, 0), 0);
  EXPECT_EQ(marker(dir)["stop_reason"], "WINDOWS_SHUTDOWN");
}

TEST(StopReasonStart, TheHookWritesTheMarkerAndStartsTheWatchAndNothingIsWrittenBeforeIt) {
  const std::filesystem::path stray = std::filesystem::current_path() / "run_marker.json";
  // A marker already in the working folder would make the later absence check meaningless, so the
  // test stops here if one exists.
  ASSERT_FALSE(std::filesystem::exists(stray));
  Machine pc;
  StopReasons reasons(pc.wall, 77);
  // Before the start hook this process runs no connector: no marker lands in the working folder.
  reasons.record_stop("USER_EXIT");
  reasons.alive();
  EXPECT_FALSE(reasons.started());
  EXPECT_FALSE(std::filesystem::exists(stray));

  testing::TempDir dir;
  Clocks clocks;
  clocks.wall = pc.wall;
  clocks.boot = pc.boot;
  clocks.monotonic = pc.monotonic;
  // The hook gets the same wall clock as reasons, plus the pair the watch compares. Its result is
  // held in a local so that the watch lasts for the rest of the test.
  const auto watch = start_stop_reasons(reasons, dir.path(), "2.0", clocks);
  ASSERT_TRUE(watch);
  EXPECT_TRUE(reasons.started());
  // The pid is the 77 given to the StopReasons constructor, whereas the version comes in through
  // the hook.
  EXPECT_EQ(marker(dir)["pid"], 77);
  EXPECT_EQ(marker(dir)["version"], "2.0");
  // The same call that wrote nothing before the hook now reaches the marker.
  reasons.record_stop("USER_EXIT");
  EXPECT_EQ(marker(dir)["stop_reason"], "USER_EXIT");
}

}  // namespace
}  // namespace tally_agent::supervisor
