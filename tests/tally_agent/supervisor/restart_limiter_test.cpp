// The restart limiter on an injected clock: its three refusals with their exact texts, the
// healthy streak that clears a run of attempts, the cloud outage that keeps attempts out of
// the in-a-row count, and the caps surviving a supervisor restart through the real state file.
#include "tally_agent/supervisor/restart_limiter.hpp"

#include <climits>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/log.hpp"

namespace tally_agent::supervisor {
namespace {

constexpr double T0 = 1'800'000'000.0;

TEST(RestartLimiter, ThreeRefusalsWithTheirTexts) {
  RestartLimiter l;
  l.record(T0);
  l.observe_healthy(T0 + 10);
  l.observe_healthy(T0 + 20);
  l.observe_healthy(T0 + 30);  // the run is cleared, the gap is not
  auto d = l.allow(T0 + 299);
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.code, "MIN_GAP");
  EXPECT_EQ(d.reason, "min gap not elapsed (299s < 300s)");
  EXPECT_EQ(d.attempts_last_hour, 1);

  l.record(T0 + 300);
  l.note_cloud(false);  // outage: this attempt is not counted in a row
  l.record(T0 + 600);
  EXPECT_EQ(l.consecutive(), 1);
  d = l.allow(T0 + 1000);
  EXPECT_EQ(d.code, "HOURLY_CAP");
  EXPECT_EQ(d.reason, "hourly restart cap (3) reached");
  EXPECT_EQ(d.attempts_last_hour, 3);
  EXPECT_FALSE(l.allow(T0 + 3600).allowed);  // an attempt exactly one hour old still counts
  EXPECT_TRUE(l.allow(T0 + 3600.5).allowed);
  l.note_cloud(true);  // the first delivered heartbeat after an outage clears the run
  EXPECT_EQ(l.consecutive(), 0);

  RestartLimiter c;
  c.record(T0);
  c.record(T0 + 400);
  d = c.allow(T0 + 401);  // in a row comes before the hourly and gap rules
  EXPECT_EQ(d.code, "CONSECUTIVE_CAP");
  EXPECT_EQ(d.reason, "connector failed to recover after 2 attempts \xE2\x80\x94 escalating instead of restarting again");
  EXPECT_EQ(d.consecutive, 2);
}

TEST(RestartLimiter, HealthyStreakMustBeUnbroken) {
  RestartLimiter l;
  l.record(T0);
  l.observe_healthy(T0 + 1);
  l.observe_healthy(T0 + 2);
  l.observe_unhealthy();
  l.observe_healthy(T0 + 3);
  l.observe_healthy(T0 + 4);
  EXPECT_EQ(l.consecutive(), 1);
  l.observe_healthy(T0 + 5);
  EXPECT_EQ(l.consecutive(), 0);
  EXPECT_EQ(l.last_healthy_at(), T0 + 5);
}

TEST(RestartLimiter, CapsSurviveSupervisorRestartThroughFile) {
  testing::TempDir dir;
  const auto file = dir / "supervisor_state.json";
  {
    RestartLimiter first;
    first.record(T0);
    first.record(T0 + 300.25);
    first.observe_healthy(T0 + 310);
    ASSERT_TRUE(save_limiter_state(file, first, "sup-1"));
  }
  const auto text = read_file_text(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"instance_id":"sup-1","limiter":{"cloud_down":false,"consecutive":2,"healthy_streak":1,)"
            R"("history":["2027-01-15T08:00:00+00:00","2027-01-15T08:05:00.250000+00:00"],)"
            R"("last_healthy_at":"2027-01-15T08:05:10+00:00"}})");
  log::ScopedCapture capture;
  RestartLimiter second;  // a new supervisor process
  ASSERT_TRUE(load_limiter_state(file, second));
  EXPECT_TRUE(capture->contains("SUPERVISOR: restored limiter state from " + file.string()));
  const auto d = second.allow(T0 + 400);
  EXPECT_EQ(d.code, "CONSECUTIVE_CAP");
  EXPECT_EQ(d.attempts_last_hour, 2);
  EXPECT_EQ(second.healthy_streak(), 1);
  EXPECT_EQ(second.last_healthy_at(), T0 + 310);
}

// Counts read back from the file stay counts: one at the top of the range stops there instead
// of wrapping, and one outside it (negative, or past what the limiter counts in) is garbled, so
// the caps are never switched off by a file.
TEST(RestartLimiter, CountsFromTheFileStayInRange) {
  {
    RestartLimiter l;
    l.restore(nlohmann::json::parse(R"({"consecutive": 2147483647, "healthy_streak": 2147483647})"));
    l.observe_healthy(T0);
    EXPECT_EQ(l.healthy_streak(), INT_MAX);
    EXPECT_EQ(l.consecutive(), 0);  // the streak clears the run
    l.restore(nlohmann::json::parse(R"({"consecutive": 2147483647})"));
    l.record(T0);
    EXPECT_EQ(l.consecutive(), INT_MAX);
    EXPECT_EQ(l.allow(T0 + 400).code, "CONSECUTIVE_CAP");
  }
  for (const char* stored : {R"({"consecutive": 9223372036854775807})", R"({"consecutive": -3})",
                             R"({"consecutive": 2147483648})", R"({"healthy_streak": -1})"}) {
    SCOPED_TRACE(stored);
    log::ScopedCapture capture;
    RestartLimiter l;
    l.record(T0);
    l.record(T0 + 300);
    l.restore(nlohmann::json::parse(stored));
    EXPECT_TRUE(capture->contains("SUPERVISOR: could not restore limiter state; starting fresh"));
    EXPECT_GE(l.consecutive(), 0);
    EXPECT_GE(l.healthy_streak(), 0);
  }
}

TEST(RestartLimiter, MalformedStateKeepsWhatCameBefore) {
  log::ScopedCapture capture;
  RestartLimiter l;
  l.restore(nlohmann::json::parse(R"({"history": ["2027-01-15T08:00:00"], "consecutive": 1, "healthy_streak": "x"})"));
  EXPECT_TRUE(capture->contains("SUPERVISOR: could not restore limiter state; starting fresh"));
  EXPECT_EQ(l.consecutive(), 1);                  // restored before the failure
  EXPECT_EQ(l.attempts_last_hour(T0 + 10), 1);    // a time without a zone is UTC

  testing::TempDir dir;
  std::ofstream(dir / "supervisor_state.json") << "{broken";
  RestartLimiter fresh;
  EXPECT_FALSE(load_limiter_state(dir / "supervisor_state.json", fresh));
  EXPECT_TRUE(capture->contains("SUPERVISOR: could not load state; starting fresh"));
  EXPECT_FALSE(load_limiter_state(dir / "absent.json", fresh));
  // A save into a folder that cannot be made fails with the warning and leaves nothing.
  std::ofstream(dir / "plain") << "x";
  EXPECT_FALSE(save_limiter_state(dir / "plain" / "supervisor_state.json", fresh, "i"));
  EXPECT_TRUE(capture->contains("SUPERVISOR: could not persist state"));
}

}  // namespace
}  // namespace tally_agent::supervisor
