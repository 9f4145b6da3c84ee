// The monitor: a fresh health snapshot asks the cloud nothing; otherwise /health, then this
// PC's own node, asked only with a configured firm token.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "fakes/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/tray/tray_monitor.hpp"

namespace tally_agent::tray {
namespace {

using testing::FakeCloud;
using testing::ScriptedResponse;
namespace routes = testing::cloud_routes;

// Runs TrayMonitor one check at a time against a FakeCloud and a temporary data folder. The
// constructor saves the fake's URL and the device id dev-mine with save_config; check() then
// builds a new monitor from that folder, so a snapshot or setting written between two checks is
// seen by the second. The outcome lands in state_, which outlives the monitors, and the fake's
// request log shows what was asked.
class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest() : place_(TrayPlace::in(dir_.path())) {
    SettingsChange change;
    change.set = {{"wexel_url", cloud_.url()}, {"device_id", "dev-mine"}};
    EXPECT_TRUE(save_config(place_, change));
  }
  void check() {
    MonitorOptions o;
    o.place = place_;
    o.version = "1.2.3";
    // Starts at the real time because a snapshot's age is measured from its file time, which the
    // file system sets; a clock at some other time would make a file just written look stale.
    o.wall = std::make_shared<ManualClock>(static_cast<double>(std::time(nullptr)));
    TrayMonitor monitor(state_, o);
    monitor.check_once();
  }
  void healthy_cloud() { cloud_.set_answer(routes::kHealth, ScriptedResponse::json(200, R"({"status": "healthy"})")); }

  // Must stay above place_: members are built in declaration order, and place_ is made from this
  // folder's path.
  testing::TempDir dir_;
  FakeCloud cloud_;
  TrayPlace place_;
  ConnectorState state_;
  env::ScopedEnv token_env_{"WEXEL_FIRM_TOKEN", std::nullopt};
};

TEST_F(MonitorTest, FreshSnapshotDecidesAndTheCloudIsNotAsked) {
  std::ofstream(dir_ / std::string(HEALTH_SNAPSHOT_FILE))
      << R"({"backend_status": "ok", "tally_reachable": true, "active_company": "Shree", "last_error": "slow"})";
  check();
  EXPECT_EQ(cloud_.requests().size(), 0u);
  EXPECT_EQ(state_.tray_state(), TrayState::healthy);
  EXPECT_EQ(state_.facts().error, "slow");

  // Replaces the first snapshot. An empty company means not connected, even with the backend up
  // and Tally reachable.
  std::ofstream(dir_ / std::string(HEALTH_SNAPSHOT_FILE))
      << R"({"backend_status": "OK", "tally_reachable": true, "active_company": ""})";
  check();
  EXPECT_FALSE(state_.facts().connected);
  EXPECT_TRUE(state_.facts().backend_ok);
  EXPECT_EQ(cloud_.requests().size(), 0u);
}

TEST_F(MonitorTest, HealthOtherThanHealthyIsBackendDown) {
  check();  // the fake answers {"status": "ok"}
  EXPECT_FALSE(state_.facts().backend_ok);
  EXPECT_EQ(cloud_.count(routes::kHealth), 1u);
  EXPECT_EQ(cloud_.requests_to(routes::kHealth)[0].header("User-Agent"), "VedivUvaveviza/1.2.3");
  EXPECT_EQ(cloud_.count(routes::kAdminNodes), 0u);
}

TEST_F(MonitorTest, NodesAskedOnlyWithAConfiguredTokenAndOnlyThisPcsNodeCounts) {
  healthy_cloud();
  check();
  EXPECT_TRUE(state_.facts().backend_ok);
  EXPECT_FALSE(state_.facts().connected);
  EXPECT_EQ(cloud_.count(routes::kAdminNodes), 0u);  // no built-in token is ever sent

  SettingsChange change;
  change.set["firm_token"] = "tok-123";
  ASSERT_TRUE(save_config(place_, change));
  // This PC's node comes second and has no company, so taking the first online node would show
  // Someone Else.
  cloud_.set_answer(routes::kAdminNodes, ScriptedResponse::json(200, R"({"nodes": [
      {"device_id": "dev-other", "active_company": "Someone Else", "online": true},
      {"device_id": "dev-mine", "active_company": "", "online": true}]})"));
  check();
  const auto asked = cloud_.requests_to(routes::kAdminNodes);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("X-Firm-Token"), "tok-123");
  EXPECT_FALSE(state_.facts().connected);
  EXPECT_EQ(state_.facts().active_company, "");  // another PC's company is never shown

  cloud_.set_answer(routes::kAdminNodes, ScriptedResponse::json(200, R"({"nodes": [
      {"device_id": "dev-other", "active_company": "Someone Else", "online": true},
      {"device_id": "dev-mine", "active_company": "Shree", "online": true}]})"));
  check();
  EXPECT_TRUE(state_.facts().connected);
  EXPECT_EQ(state_.facts().active_company, "Shree");

  // A failed node query clears the connection found by the check before, while backend_ok stays
  // true because /health still answers healthy.
  cloud_.set_answer(routes::kAdminNodes, ScriptedResponse::json(500, "{}"));
  check();
  EXPECT_FALSE(state_.facts().connected);
  EXPECT_TRUE(state_.facts().backend_ok);
}

TEST(OwnNode, MatchedByDeviceOrAgentId) {
  const ordered_json nodes = ordered_json::parse(R"([{"device_id": "a"}, {"agent_id": "ag-2", "n": 2}, 7])");
  EXPECT_EQ((*own_node(nodes, "", "ag-2"))["n"], 2);
  // The first node has no agent_id and the second no device_id, so an empty id must not match a
  // missing one.
  EXPECT_FALSE(own_node(nodes, "", ""));
  EXPECT_FALSE(own_node(nodes, "zz", "zz"));
  EXPECT_TRUE(own_node(nodes, "a", ""));
}

}  // namespace
}  // namespace tally_agent::tray
