// The supervisor heartbeat against the fake cloud on loopback: the body's keys in order, the
// age's rounding, suppression fields only for a refusal, the signed sender first with the
// unsigned POST as its fallback, and the limiter told whether the cloud heard it.
#include "tally_agent/supervisor/supervisor_heartbeat.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_cloud.hpp"
#include "tally_agent/common/json_read.hpp"
#include "support/json_keys.hpp"

namespace tally_agent::supervisor {
namespace {

using nlohmann::ordered_json;
using ::tally_agent::testing::json_keys;
// The payload test expects this instant as the text 2027-01-15T08:00:00+00:00, so the two must
// change together.
constexpr double T0 = 1'800'000'000.0;

TEST(SupervisorHeartbeat, PayloadKeysRoundingAndSuppression) {
  HeartbeatValues v;
  v.device_id = "dev-1";
  v.supervisor_instance_id = "sup-1";
  v.effective_age_s = 12.34;
  // The first member is allowed. A decision that allows the restart may still carry a code and a
  // reason, and the body must then report no suppression.
  v.suppression = RestartDecision{true, std::string("MIN_GAP"), std::string("r"), 0, 0};
  auto p = build_heartbeat(v, T0);
  // The list is compared in order, so a field that is added, renamed or moved fails here. Values
  // that were never set keep their key and are sent as null, as agent_id shows.
  EXPECT_EQ(json_keys(p), (std::vector<std::string>{
                         "device_id", "agent_id", "supervisor_version", "supervisor_instance_id", "ts",
                         "connector_process_running", "connector_pid", "connector_identity_verified",
                         "connector_freshness_age_s", "connector_health_observations", "disk_free_mb", "decision",
                         "execution_result", "restart_launch_pid", "restart_attempts_last_hour",
                         "consecutive_restart_attempts", "restart_suppressed", "suppression_code",
                         "suppression_reason", "last_healthy_at"}));
  EXPECT_EQ(p["agent_id"], nullptr);
  EXPECT_EQ(p["ts"], "2027-01-15T08:00:00+00:00");
  EXPECT_EQ(p["connector_freshness_age_s"], 12.3);
  EXPECT_EQ(p["restart_suppressed"], false);
  EXPECT_EQ(p["suppression_code"], nullptr);
  // With 12.34 giving 12.3 and 12.36 giving 12.4, the age is rounded to one decimal and not cut
  // off.
  v.effective_age_s = 12.36;
  // Only this flag changes; the code was there before, so its appearance in the body depends on
  // the refusal alone.
  v.suppression->allowed = false;
  p = build_heartbeat(v, T0);
  EXPECT_EQ(p["connector_freshness_age_s"], 12.4);
  EXPECT_EQ(p["restart_suppressed"], true);
  EXPECT_EQ(p["suppression_code"], "MIN_GAP");
  // An unknown age is sent as null, since a 0 would read as perfectly fresh.
  v.effective_age_s.reset();
  EXPECT_EQ(build_heartbeat(v, T0)["connector_freshness_age_s"], nullptr);
}

TEST(SupervisorHeartbeat, SignedFirstThenUnsignedFallback) {
  testing::FakeCloud cloud;
  auto clock = std::make_shared<ManualClock>(T0);
  RestartLimiter limiter;
  std::vector<ordered_json> signed_bodies;
  // A text here is the signed sender's error, and an empty optional means delivered. The sender's
  // lambda refers to this variable, so changing it later changes the answer of the same heartbeat
  // object.
  std::optional<std::string> signed_answer = std::string("HTTP 401");
  HeartbeatStepConfig config;
  // The trailing slash is deliberate input: the request must still arrive under the exact path
  // looked up below.
  config.base_url = cloud.url() + "/";
  config.device_id = "dev-1";
  config.agent_id = "agent-9";
  config.instance_id = "sup-1";
  config.heartbeat_sender = [&](const ordered_json& body) {
    signed_bodies.push_back(body);
    return signed_answer;
  };
  SupervisorHeartbeat hb(config, limiter, clock);
  SupervisorHeartbeat::Tick tick;
  tick.now = T0;
  tick.alive = true;
  tick.pid = 77;
  tick.decision = "START";
  tick.execution_result = "START_LAUNCHED";
  tick.launched_pid = 78;
  EXPECT_TRUE(hb.step(tick));  // the signed sender refused; the unsigned POST went out
  const auto posted = cloud.requests_to("/api/connector/supervisor/heartbeat");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(signed_bodies.size(), 1u);
  const auto body = parse_ordered_json(posted[0].body);
  ASSERT_TRUE(body);
  // Ties the kept payload to what was really sent, so checks on last_payload hold for the bytes
  // the cloud received.
  EXPECT_EQ(*body, hb.last_payload());
  EXPECT_EQ((*body)["restart_launch_pid"], 78);
  EXPECT_EQ((*body)["agent_id"], "agent-9");
  // Stays empty if the header is missing, so the comparison below fails in that case too.
  std::optional<std::string> agent_header;
  for (const auto& [name, value] : posted[0].headers) {
    if (name == "User-Agent") agent_header = value;
  }
  EXPECT_EQ(agent_header, "VedivUvavevizaSupervisor/0.1.0");

  signed_answer.reset();  // the signed sender delivers: no unsigned POST
  EXPECT_TRUE(hb.step(tick));
  // Still the single request of the first step, which proves that a delivered signed heartbeat is
  // not sent a second time.
  EXPECT_EQ(cloud.requests_to("/api/connector/supervisor/heartbeat").size(), 1u);
  EXPECT_EQ(signed_bodies.size(), 2u);
}

TEST(SupervisorHeartbeat, UndeliveredHeartbeatMarksCloudDown) {
  testing::FakeCloud cloud;
  testing::ScriptedResponse unavailable;
  unavailable.status = 503;
  cloud.set_answer("/api/connector/supervisor/heartbeat", unavailable);
  RestartLimiter limiter;
  HeartbeatStepConfig config;
  // No signed sender is configured here, so the result of the step rests on the unsigned POST
  // alone.
  config.base_url = cloud.url();
  SupervisorHeartbeat hb(config, limiter, std::make_shared<ManualClock>(T0));
  EXPECT_FALSE(hb.step({}));
  // The 503 counts as not heard although the server did answer. The flag lives in the limiter, and
  // the next delivered heartbeat has to clear it again.
  EXPECT_TRUE(limiter.cloud_down());
  cloud.reset_route("/api/connector/supervisor/heartbeat");
  EXPECT_TRUE(hb.step({}));
  EXPECT_FALSE(limiter.cloud_down());

  // A plain-http address off this machine is never sent the device's report.
  config.base_url = "http://cloud.example.invalid";
  SupervisorHeartbeat off(config, limiter, std::make_shared<ManualClock>(T0));
  EXPECT_FALSE(off.step({}));
}

}  // namespace
}  // namespace tally_agent::supervisor
