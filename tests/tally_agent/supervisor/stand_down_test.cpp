// Standing down on the tray's real stand-down file: while the connector still runs the
// supervisor keeps watching; once it is gone the check answers WAIT, announces itself once with
// a USER_EXIT heartbeat to the fake cloud and the limiter file saved, and leaves the file alone.
#include "tally_agent/supervisor/stand_down.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_read.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/supervisor/supervisor_heartbeat.hpp"
#include "tally_agent/tray/state/supervisor_safe_mode.hpp"

namespace tally_agent::supervisor {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
constexpr double T0 = 1'800'000'000.0;

TEST(StandDown, PersonsExitStandsDownOnceTheConnectorIsGone) {
  log::ScopedCapture capture;
  TempDir dir("stand-down");
  testing::FakeCloud cloud;
  RestartLimiter limiter;
  HeartbeatStepConfig config;
  config.base_url = cloud.url();
  config.device_id = "dev-1";
  SupervisorHeartbeat heartbeat(config, limiter, std::make_shared<ManualClock>(T0));
  const fs::path limiter_file = dir / std::string(LIMITER_STATE_FILE);
  StandDown stand_down(dir.path(), [&](const RestartDecision& suppression) {
    save_limiter_state(limiter_file, limiter, "inst-1");
    SupervisorHeartbeat::Tick tick;
    tick.now = T0;
    tick.decision = "WAIT";
    tick.suppression = suppression;
    heartbeat.step(tick);
  });

  EXPECT_EQ(stand_down.check(false), std::nullopt);  // no Exit yet
  ASSERT_TRUE(supervisor_safe_mode::request_stand_down(dir.path(), T0, 77));
  EXPECT_EQ(stand_down.check(true), std::nullopt);  // still running: keep watching
  EXPECT_FALSE(stand_down.standing_down());

  const StepAnswer wait{"WAIT", "NO_ACTION_REQUIRED"};
  EXPECT_EQ(stand_down.check(false), wait);
  EXPECT_TRUE(stand_down.standing_down());
  EXPECT_EQ(stand_down.check(false), wait);

  const auto posted = cloud.requests_to("/api/connector/supervisor/heartbeat");
  ASSERT_EQ(posted.size(), 1u);  // announced once
  const auto body = parse_ordered_json(posted[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["decision"], "WAIT");
  EXPECT_EQ((*body)["execution_result"], "NO_ACTION_REQUIRED");
  EXPECT_EQ((*body)["suppression_code"], "USER_EXIT");
  EXPECT_EQ((*body)["suppression_reason"], "the person at this PC chose Exit");
  EXPECT_TRUE(fs::exists(limiter_file));
  EXPECT_TRUE(supervisor_safe_mode::stand_down_requested(dir.path()));  // the tray's next start removes it
  int warnings = 0;
  for (const auto& m : capture->messages()) {
    warnings += m == "SUPERVISOR: the person at this PC chose Exit - the connector will not be started again until "
                     "the next deliberate start";
  }
  EXPECT_EQ(warnings, 1);
}

TEST(StandDown, NothingWithoutARequestDirectory) {
  TempDir dir("stand-down-none");
  ASSERT_TRUE(supervisor_safe_mode::request_stand_down(dir.path(), T0, 77));
  int announced = 0;
  StandDown stand_down(std::nullopt, [&](const RestartDecision&) { ++announced; });
  EXPECT_EQ(stand_down.check(false), std::nullopt);
  EXPECT_EQ(announced, 0);
}

}  // namespace
}  // namespace tally_agent::supervisor
