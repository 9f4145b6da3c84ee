/*
 * Tests how an update that keeps being deferred gets its quiet moment: a drain request file asks
 * the command loop to stop claiming, the updater loop writes and withdraws it, and a beacon file
 * proves that the command loop has come round since. Most tests run on a ManualClock that moves
 * only when the code under test sleeps, so hours pass at once and check times can be compared
 * exactly. One test joins the loop to a real bridge through a shared clock and directory. The last
 * starts the real updater thread and stops it during its first wait.
 */
#include "tally_agent/update/update_drain.hpp"

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/bridge/bridge_harness.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/time_format.hpp"

namespace tally_agent::update_drain {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
namespace routes = ::tally_agent::testing::cloud_routes;

// The smallest result that reports success, for the PROBE handler.
CommandResult ok_result() {
  CommandResult r;
  r.set("success", true);
  return r;
}

TEST(DrainRequest, LivesAtMostItsLimitAndIsWithdrawn) {
  TempDir data("wexel-drain");
  // The time is passed in on each call, so the request's age can be set without waiting.
  const double now = 1'800'000'000.0;
  EXPECT_FALSE(drain_is_requested(data.path(), now));
  ASSERT_TRUE(request_drain(data.path(), now));
  const auto record = read_json_object_file(data.path() / "update_drain.json");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("requested_at").get<double>(), now);
  EXPECT_TRUE(drain_is_requested(data.path(), now));
  // The limit is inclusive: a request 180 s old still stands, one of 181 s does not.
  EXPECT_TRUE(drain_is_requested(data.path(), now + 180));
  EXPECT_FALSE(drain_is_requested(data.path(), now + 181));
  EXPECT_FALSE(drain_is_requested(data.path(), now - 5)) << "written 5 s in the future";
  clear_drain(data.path());
  EXPECT_FALSE(fs::exists(data.path() / "update_drain.json"));
  clear_drain(data.path());  // a missing file is fine
  std::ofstream(data.path() / "update_drain.json") << "{half";
  // A file that cannot be parsed counts as no request, so a half-written one does not hold up the
  // claims.
  EXPECT_FALSE(drain_is_requested(data.path(), now));
}

// The updater's loop on a manual clock: the check's answers are scripted as journal states.
struct LoopRun {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000);
  TempDir data{"wexel-updater"};
  std::vector<double> checks;          // clock time of each check
  std::vector<bool> drained_at_check;  // the drain request stood at that check
  std::vector<std::pair<long long, long long>> randoms;
  // Must be set before the loop runs with the default apply: calling an empty std::function
  // throws.
  std::function<std::string(double)> state_at;  // journal state after a check at that time
  std::string state = "IDLE";
  // Clock time at which running() turns false. At 0 the loop would be told to stop from the start,
  // so each test sets it.
  double stop_after = 0;
  std::function<void()> during_check;

  // The lambdas capture this, so the LoopRun must outlive the loop and stay where it is. They look
  // up the clock at each call, which lets a test replace it beforehand.
  UpdaterLoop loop() {
    UpdaterLoop l;
    l.apply = [this]() -> UpdateResult<std::string> {
      checks.push_back(clock->now());
      // Noted before the state changes, so the entry tells whether the request already stood when
      // the check began.
      drained_at_check.push_back(fs::exists(data.path() / "update_drain.json"));
      if (during_check) during_check();
      state = state_at(clock->now());
      return update_refusal("UPDATE_NETWORK_ERROR");  // a failed check never stops the loop
    };
    l.state = [this]() -> UpdateResult<std::string> { return state; };
    l.root = data.path();
    // Sleeping only moves the clock on, which is what makes the waits instant and exact.
    l.sleep = [this](double s) { clock->advance(s); };
    l.clock = [this]() { return clock->now(); };
    l.wall = [this]() { return clock->now(); };
    l.random_int = [this](long long lo, long long hi) {
      randoms.emplace_back(lo, hi);
      // Always 100 above the lower bound: with bounds of 2700 and 4500 each jittered wait is 2800
      // s.
      return lo + 100;
    };
    l.running = [this]() { return clock->now() < stop_after; };
    return l;
  }
};

TEST(UpdaterLoop, HourlyJitterThenEveryTwoMinutesWhileDeferredAndADrainAfterHalfAnHour) {
  LoopRun run;
  // The first check, at 3800, falls before this window and the second, at 6600, inside it; this
  // makes 6600 the first deferred sighting.
  run.state_at = [](double t) { return t > 4000 && t < 11000 ? std::string("DEFERRED_BUSY") : std::string("VERIFIED"); };
  run.stop_after = 14000;
  log::ScopedCapture capture;
  updater_loop(run.loop());

  EXPECT_EQ(run.randoms.front(), (std::pair<long long, long long>(2700, 4500)));
  ASSERT_GE(run.checks.size(), 3u);
  EXPECT_EQ(run.checks[0], 1000 + 2800);
  EXPECT_EQ(run.checks[1], 3800 + 2800) << "the first check was not deferred: another jittered wait";
  // From the first sighting (6600) checks follow every 120 s; the drain is asked for at the
  // first check 1800 s after it (8400), and its own checks come every 15 s for 180 s.
  std::size_t first_drained = 0;
  // Starts at the third check, as the first two were compared above. Index 0 can stand for "none
  // found" because the check there is not a drained one.
  for (std::size_t i = 2; i < run.checks.size() && first_drained == 0; ++i) {
    if (run.drained_at_check[i]) {
      first_drained = i;
    } else {
      EXPECT_EQ(run.checks[i] - run.checks[i - 1], 120) << i;
    }
  }
  ASSERT_GT(first_drained, 0u);
  // The request is written after the check at 8400, so that check is still recorded as undrained;
  // the first to see the file is the one at 8415.
  EXPECT_EQ(run.checks[first_drained - 1], 6600 + 1800);
  EXPECT_EQ(run.checks[first_drained], 6600 + 1800 + 15);
  EXPECT_TRUE(capture->contains("UPDATE_DRAIN_START | waited 30 min for a quiet moment - not claiming new commands "
                                "for up to 180 s so the update can install"));
  std::size_t drain_checks = 0;
  for (std::size_t i = first_drained; i < run.checks.size() && run.drained_at_check[i]; ++i) ++drain_checks;
  // They run from 8415 to 8580, so the episode ends 180 s after the request.
  EXPECT_EQ(drain_checks, 12u) << "180 s of 15 s checks";
  EXPECT_TRUE(capture->contains("UPDATE_DRAIN_END | state=DEFERRED_BUSY"));
  // The next episode comes 1800 s after the first ended, no sooner.
  std::vector<double> episode_starts;
  for (std::size_t k = 1; k < run.checks.size(); ++k) {
    if (run.drained_at_check[k] && !run.drained_at_check[k - 1]) episode_starts.push_back(run.checks[k]);
  }
  ASSERT_EQ(episode_starts.size(), 2u);
  // Counted from the end at 8580, the next request falls at 10380 and its first check at 10395,
  // which is 1980 s after 8415.
  EXPECT_EQ(episode_starts[1] - episode_starts[0], 180 + 1800);
  // No longer deferred: the request is gone and the jittered rhythm is back.
  EXPECT_FALSE(fs::exists(run.data.path() / "update_drain.json"));
  // Deferral ends with the check at 11040, the first past 11000; the next comes at 13840.
  EXPECT_EQ(run.checks.back() - run.checks[run.checks.size() - 2], 2800);
}

TEST(UpdaterLoop, ADrainEndsEarlyWhenTheUpdateWentIn) {
  LoopRun run;
  // Zero means not seen yet; the clock starts at 1000, so it cannot be a real check time.
  double drain_seen = 0;
  run.state_at = [&](double t) {
    // Two 15 s checks after the first drained one the state turns IDLE, long before the 180 s are
    // used up.
    if (drain_seen > 0 && t >= drain_seen + 30) return std::string("IDLE");
    return std::string("DEFERRED_BUSY");
  };
  run.during_check = [&] {
    if (drain_seen == 0 && fs::exists(run.data.path() / "update_drain.json")) drain_seen = run.clock->now();
  };
  // The request is due at 5600 and first seen at 5615, so IDLE comes at 5645; stopping at 6120
  // leaves time for the withdrawal.
  run.stop_after = 1000 + 2800 + 1800 + 120 + 400;
  log::ScopedCapture capture;
  updater_loop(run.loop());
  ASSERT_GT(drain_seen, 0);
  EXPECT_TRUE(capture->contains("UPDATE_DRAIN_END | state=IDLE"));
  EXPECT_FALSE(fs::exists(run.data.path() / "update_drain.json"));
}

TEST(UpdaterLoop, TheDrainPausesTheBridgesClaimsAndEnds) {
  testing::BridgeHarness h;
  auto bridge = h.make();
  bridge->add_handler("PROBE", [](const CommandPayload&) { return ok_result(); });
  LoopRun run;
  run.clock = h.clock;  // the bridge reads the request on the same clock
  const double start = h.clock->now();
  // The request falls 4600 s after the start and lapses 180 s later, at 4780. The stop at 4920
  // lets the loop finish the episode itself.
  run.stop_after = start + 2800 + 1800 + 120 + 200;
  std::size_t claims_during_drain = 0;
  std::size_t drain_checks = 0;
  run.state_at = [&](double) { return std::string("DEFERRED_BUSY"); };
  UpdaterLoop loop = run.loop();
  // The request must land in the directory the bridge reads, not in the LoopRun's own.
  loop.root = h.dir.path();
  loop.apply = [&]() -> UpdateResult<std::string> {
    if (fs::exists(h.dir.path() / "update_drain.json")) {
      ++drain_checks;
      // A command is waiting at each drained check, so a poll that finds nothing is held back by
      // the drain and not by an empty queue.
      h.cloud.queue_command("c-" + std::to_string(drain_checks), "PROBE");
      const auto before = h.cloud.count(routes::kCommandsNext);
      EXPECT_FALSE(bridge->poll_commands());
      claims_during_drain += h.cloud.count(routes::kCommandsNext) - before;
    }
    // This apply replaces the one from loop(), which would have set the state; the loop's state
    // callback still reads run.state.
    run.state = "DEFERRED_BUSY";
    return std::string("DEFERRED_BUSY");
  };
  updater_loop(loop);
  EXPECT_GT(drain_checks, 0u);
  EXPECT_EQ(claims_during_drain, 0u) << "no claim reached the cloud while the drain stood";
  EXPECT_FALSE(fs::exists(h.dir.path() / "update_drain.json"));
  // The episode is over: the queued commands are claimed again.
  const auto before = h.cloud.count(routes::kCommandsNext);
  EXPECT_TRUE(bridge->poll_commands());
  EXPECT_GT(h.cloud.count(routes::kCommandsNext), before);
}

// A sleeper standing for the command loop: its sleep lets time pass and, from a given moment,
// the loop writes its beacon.
class LoopWritesBeacon : public Sleeper {
 public:
  LoopWritesBeacon(std::shared_ptr<ManualClock> clock, fs::path beacon, std::optional<double> writes_at)
      : clock_(std::move(clock)), beacon_(std::move(beacon)), writes_at_(writes_at) {}
  bool sleep_for(double s) override {
    clock_->advance(s);
    ++sleeps;
    // Once the moment has come, each further sleep renews the beacon, as a running loop would.
    if (writes_at_ && clock_->now() >= *writes_at_) touch(beacon_, clock_->now());
    return false;
  }
  void wake() override {}
  // Writes the same content each time and sets only the file's age. The stream is a temporary that
  // closes before last_write_time, as a later close could put the current time back. The offset
  // from real time is carried over to the file clock: a time 130 s ago gives a file 130 s old.
  static void touch(const fs::path& path, double at) {
    std::ofstream(path) << "{\"phase\": \"IDLE\"}";
    const auto delta = std::chrono::duration_cast<fs::file_time_type::duration>(
        std::chrono::duration<double>(at - time_format::now_epoch()));
    fs::last_write_time(path, fs::file_time_type::clock::now() + delta);
  }
  int sleeps = 0;

 private:
  std::shared_ptr<ManualClock> clock_;
  fs::path beacon_;
  std::optional<double> writes_at_;
};

TEST(ClaimPause, ProvedOnlyByABeaconWrittenAfterTheRequest) {
  TempDir data("wexel-claim-pause");
  // Starts at the real time because file times are set relative to it in touch().
  auto clock = std::make_shared<ManualClock>(time_format::now_epoch());
  const fs::path beacon = data.path() / "connector_freshness.json";
  const double since = clock->now();
  {
    LoopWritesBeacon sleeper(clock, beacon, std::nullopt);
    EXPECT_FALSE(await_claim_pause(data.path(), since, *clock, sleeper)) << "no beacon";
    // No sleep at all: without a recent beacon there is no running loop to wait for, so the answer
    // comes at once.
    EXPECT_EQ(sleeper.sleeps, 0);
    LoopWritesBeacon::touch(beacon, since - 130);
    EXPECT_FALSE(await_claim_pause(data.path(), since, *clock, sleeper)) << "a stale beacon";
    EXPECT_EQ(sleeper.sleeps, 0);
  }
  {
    // Five seconds old is recent enough to wait, but it predates the request and proves nothing
    // yet.
    LoopWritesBeacon::touch(beacon, since - 5);
    LoopWritesBeacon sleeper(clock, beacon, since + 12);
    EXPECT_TRUE(await_claim_pause(data.path(), since, *clock, sleeper)) << "the loop's next pass";
    // The wait goes in steps of one second: the twelfth reaches since + 12, when the beacon is
    // written.
    EXPECT_EQ(sleeper.sleeps, 12);
  }
  {
    const double later = clock->now();
    LoopWritesBeacon::touch(beacon, later - 1);
    LoopWritesBeacon sleeper(clock, beacon, std::nullopt);
    // The beacon is fresh but never renewed, so the wait uses up the 60 s given here and fails.
    EXPECT_FALSE(await_claim_pause(data.path(), later, *clock, sleeper, 60)) << "a loop that never comes round";
    EXPECT_EQ(sleeper.sleeps, 60);
  }
}

}  // namespace
}  // namespace tally_agent::update_drain

namespace tally_agent::update_drain {
namespace {

using testing::TempDir;

TEST(PeriodicUpdater, StartsItsThreadAndStopsAtOnceFromItsLongWait) {
  TempDir data("wexel-periodic");
  log::ScopedCapture capture;
  // Atomic because the check callback runs on the updater's thread while the test reads the count
  // from its own.
  std::atomic<int> checks{0};
  {
    PeriodicUpdater updater(data.path(), [&]() -> UpdateResult<std::string> {
      ++checks;
      return std::string("NONE");
    });
    EXPECT_TRUE(capture->contains("AUTO_UPDATE: periodic updater started (jittered ~hourly checks)"));
    updater.stop();  // wakes the first jittered wait (45 to 75 minutes) and joins
  }
  EXPECT_EQ(checks.load(), 0) << "no check before the first wait is over";
}

}  // namespace
}  // namespace tally_agent::update_drain
