/*
 * Checks how a restart is judged by the connector's loop counter, first as a plain comparison of
 * two beacons and then through the live dependencies. The second test runs the restart and then
 * the verification on a manual clock, with a beacon file that is rewritten at each sleep.
 */
#include "tally_agent/supervisor/recovery/auth_only_adapter.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace tally_agent::recovery {
namespace {

using nlohmann::json;
using testing::TempDir;

json beacon(const char* nonce, long long sequence) {
  return {{"pid", 7}, {"start_nonce", nonce}, {"process_created_at", 1.0}, {"loop_sequence", sequence}};
}

TEST(AuthOnlyAdapter, LoopMovementAcrossTheRestart) {
  struct Case {
    const char* name;
    std::optional<json> baseline;
    json look;
    bool moved;
  };
  // The start nonce decides the rule. With the same nonce the counter must rise above the
  // baseline; with a new one it only has to be above 0, so 1 counts after 50. A look that names no
  // process gets the stricter rule, and 3 against 50 fails.
  const std::vector<Case> cases = {
      {"no baseline", std::nullopt, beacon("b", 1), true},
      {"baseline without a counter", json{{"pid", 7}}, beacon("b", 1), true},
      {"same process, counter higher", beacon("a", 50), beacon("a", 51), true},
      {"same process, counter still", beacon("a", 50), beacon("a", 50), false},
      {"new process counting from 1", beacon("a", 50), beacon("b", 1), true},
      {"new process that never turned", beacon("a", 50), beacon("b", 0), false},
      {"look without a counter", beacon("a", 50), json{{"start_nonce", "b"}}, false},
      {"look naming no process, lower counter", beacon("a", 50), json{{"loop_sequence", 3}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(loop_moved_since(c.baseline, c.look), c.moved) << c.name;
}

// A restart that was confirmed but left the command loop standing is not a recovery: the
// device side looks 20 times, 3 s apart, and the cloud is not asked.
TEST(AuthOnlyAdapter, AStandingLoopFailsTheDeviceSide) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>(1'772'357'405.0);
  // Writes the beacon with the current manual time, so its age is never the reason for the
  // failure. Only the nonce "a" and the counter 50 stand still.
  const auto stale = [&] {
    json b = beacon("a", 50);
    b["ts"] = utc_isoformat(clock->now());
    std::ofstream(dir / "connector_freshness.json") << b.dump();
  };
  stale();
  LiveDepsInputs in;
  in.link = std::make_shared<RecoveryLink>("", Clocks::manual(clock));
  in.freshness_file = dir / "connector_freshness.json";
  in.device_id = "dev-1";
  in.repair_id = "rep-1";
  in.restart = [](const std::string&) { return json{{"start_confirmed", true}, {"process_identity_verified", true}}; };
  int cloud_queries = 0;
  // Would confirm the repair if asked, so the count of 0 below shows that the device side must
  // pass first.
  in.verifier = [&](const std::string&) {
    ++cloud_queries;
    return json{{"status", "SUCCEEDED"}, {"backend_side_verified", true}};
  };
  int sleeps = 0;
  in.sleep = [&](double s) {
    ++sleeps;
    clock->advance(s);
    stale();  // written again, but the counter never moves
  };
  const LiveDeps live = build_live_deps(std::move(in));
  ASSERT_TRUE(live.deps.restart_connector());
  const auto verdict = live.deps.verify_recovered();
  ASSERT_TRUE(verdict);
  EXPECT_EQ((*verdict)["ok"], false);
  EXPECT_EQ((*verdict)["stage"], "DEVICE");
  EXPECT_EQ((*verdict)["loop_sequence"], 50);
  // Sleeps fall between looks, so 20 looks need 19 sleeps and none follows the last one.
  EXPECT_EQ(sleeps, VERIFY_LOOKS - 1);
  EXPECT_EQ(cloud_queries, 0);

  live.deps.enter_safe_mode();
  EXPECT_TRUE(live.state->protection_active);
  live.deps.exit_safe_mode();
  EXPECT_FALSE(live.state->protection_active);
}

}  // namespace
}  // namespace tally_agent::recovery
