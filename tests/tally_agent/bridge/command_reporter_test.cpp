#include "tally_agent/bridge/command_reporter.hpp"

#include <gtest/gtest.h>

#include "tally_agent/bridge/bridge_harness.hpp"
#include "tally_agent/bridge/bridge_http.hpp"
#include "tally_agent/common/log.hpp"

namespace tally_agent::testing {
namespace {

using nlohmann::ordered_json;
namespace routes = cloud_routes;

// Records the report's waits and moves the harness clock by them.
struct ReporterFixture {
  explicit ReporterFixture(BridgeHarness& h)
      : http(std::make_shared<BridgeHttp>(h.cloud_client, h.security, h.config)),
        sleeper(std::make_shared<RecordingSleeper>()) {
    Clocks clocks = Clocks::manual(h.clock);
    clocks.sleeper = std::make_shared<AdvancingSleeper>(sleeper, h.clock);
    reporter = std::make_unique<CommandReporter>(http, clocks, &h.compression);
  }
  std::shared_ptr<BridgeHttp> http;
  std::shared_ptr<RecordingSleeper> sleeper;
  std::unique_ptr<CommandReporter> reporter;
};

// A result whose report body is exactly `bytes` long.
CommandResult result_of_size(std::size_t bytes) {
  CommandResult r;
  r.set("success", true).set("response_xml", "");
  const std::size_t base = CommandReporter::body_text("agent-1", r).size();
  r.set("response_xml", std::string(bytes - base, 'x'));
  EXPECT_EQ(CommandReporter::body_text("agent-1", r).size(), bytes);
  return r;
}

TEST(CommandReporter, BodyCarriesTheResultAndItsTopLevelFailure) {
  BridgeHarness h;
  ReporterFixture f(h);
  CommandResult failed;
  failed.set("success", false).set("detail", "r\xC3\xA9sum\xC3\xA9");
  f.reporter->report("c-1", "agent-1", failed);
  const auto sent = h.cloud.requests_to("/api/tally/agent/commands/c-1/result");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            R"({"agent_id": "agent-1", "success": false, "result": {"success": false, "detail": "r\u00e9sum\u00e9"}, )"
            R"("error_code": "UNKNOWN", "error_message": "Unknown error"})");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer wxa-token-1");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_TRUE(sent[0].header("X-Signature").has_value());
  EXPECT_FALSE(sent[0].has_header("Content-Encoding"));

  CommandResult ok;
  ok.set("success", true);
  f.reporter->report("c-2", "agent-1", ok);
  EXPECT_EQ(h.cloud.requests_to("/api/tally/agent/commands/c-2/result")[0].body,
            R"({"agent_id": "agent-1", "success": true, "result": {"success": true}})");
}

TEST(CommandReporter, CompressesFrom64KiBExactly) {
  BridgeHarness h;
  ReporterFixture f(h);
  f.reporter->report("small", "agent-1", result_of_size(65535));
  f.reporter->report("large", "agent-1", result_of_size(65536));
  const auto small = h.cloud.requests_to("/api/tally/agent/commands/small/result");
  const auto large = h.cloud.requests_to("/api/tally/agent/commands/large/result");
  ASSERT_EQ(small.size(), 1u);
  ASSERT_EQ(large.size(), 1u);
  EXPECT_FALSE(small[0].has_header("Content-Encoding"));
  EXPECT_EQ(large[0].header("Content-Encoding"), "gzip");
  EXPECT_EQ(large[0].body.size(), 65536u) << "the server decodes what the connector compressed";
  EXPECT_EQ(large[0].body, CommandReporter::body_text("agent-1", result_of_size(65536)));
}

TEST(CommandReporter, ARefusedCompressionIsResentPlainAndBelievedForAnHour) {
  BridgeHarness h;
  ReporterFixture f(h);
  log::ScopedCapture capture;
  h.cloud.script("/api/tally/agent/commands/a/result", {ScriptedResponse::json(415, "{}")});
  f.reporter->report("a", "agent-1", result_of_size(70000));
  auto a = h.cloud.requests_to("/api/tally/agent/commands/a/result");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].header("Content-Encoding"), "gzip");
  EXPECT_FALSE(a[1].has_header("Content-Encoding"));
  EXPECT_TRUE(f.sleeper->sleeps().empty()) << "the plain resend goes at once";
  EXPECT_TRUE(capture->contains("COMMAND_RESULT_GZIP_REFUSED | id=a http=415 - this server takes plain answers only"));
  EXPECT_TRUE(capture->contains("COMMAND_RESULT_REPORTED | id=a success=True http=200 bytes=70000 sent=70000 "
                                "gzip=False"));

  h.clock->advance(3599);
  f.reporter->report("b", "agent-1", result_of_size(70000));
  EXPECT_FALSE(h.cloud.requests_to("/api/tally/agent/commands/b/result")[0].has_header("Content-Encoding"));
  h.clock->advance(2);
  f.reporter->report("c", "agent-1", result_of_size(70000));
  EXPECT_EQ(h.cloud.requests_to("/api/tally/agent/commands/c/result")[0].header("Content-Encoding"), "gzip");
  EXPECT_TRUE(capture->contains("COMMAND_RESULT_GZIP_RECHECK"));
}

TEST(CommandReporter, ServerErrorsAreRetriedAfter2_8And20Seconds) {
  BridgeHarness h;
  ReporterFixture f(h);
  h.cloud.script("/api/tally/agent/commands/c-1/result",
                 {ScriptedResponse::json(503, "{}"), ScriptedResponse::json(429, "{}"), ScriptedResponse::json(500, "{}"),
                  ScriptedResponse::json(503, "{}")});
  log::ScopedCapture capture;
  CommandResult ok;
  ok.set("success", true);
  f.reporter->report("c-1", "agent-1", ok);
  EXPECT_EQ(h.cloud.requests_to("/api/tally/agent/commands/c-1/result").size(), 4u);
  EXPECT_EQ(f.sleeper->sleeps(), (std::vector<double>{2, 8, 20}));
  EXPECT_TRUE(capture->contains("COMMAND_RESULT_REPORT_RETRY | id=c-1 http=503 attempt=1"));
  EXPECT_TRUE(capture->contains("COMMAND_RESULT_REPORTED | id=c-1 success=True http=503"))
      << "the fourth answer is final, whatever its status";

  // Another 4xx is final at once.
  h.cloud.script("/api/tally/agent/commands/c-2/result", {ScriptedResponse::json(404, "{}")});
  f.reporter->report("c-2", "agent-1", ok);
  EXPECT_EQ(h.cloud.requests_to("/api/tally/agent/commands/c-2/result").size(), 1u);
}

TEST(CommandReporter, FourNetworkFailuresGiveUp) {
  BridgeHarness h;
  ReporterFixture f(h);
  h.cloud.script("/api/tally/agent/commands/c-1/result",
                 {ScriptedResponse::dropped(), ScriptedResponse::dropped(), ScriptedResponse::dropped(),
                  ScriptedResponse::dropped()});
  log::ScopedCapture capture;
  CommandResult ok;
  ok.set("success", true);
  f.reporter->report("c-1", "agent-1", ok);
  EXPECT_EQ(h.cloud.requests_to("/api/tally/agent/commands/c-1/result").size(), 4u);
  EXPECT_EQ(f.sleeper->sleeps(), (std::vector<double>{2, 8, 20}));
  EXPECT_TRUE(capture->contains("COMMAND_RESULT_REPORT_FAILED | id=c-1 attempt=4"));
  EXPECT_TRUE(capture->contains(
      "COMMAND_RESULT_REPORT_GAVE_UP | id=c-1 after 4 attempts - the server will time this command out"));
}

TEST(CommandReporter, ACommandIdNeverReachesAnotherRoute) {
  BridgeHarness h;
  ReporterFixture f(h);
  CommandResult ok;
  ok.set("success", true);
  f.reporter->report("../../agents/heartbeat?x=1#", "agent-1", ok);
  f.reporter->report("..", "agent-1", ok);
  f.reporter->report("cmd_01.A-~", "agent-1", ok);
  EXPECT_EQ(h.cloud.count(routes::kBridgeHeartbeat), 0u);
  std::vector<std::string> paths;
  for (const auto& r : h.cloud.requests()) paths.push_back(r.path);
  // The server decodes each id back to the one segment it was, on the result route.
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], "/api/tally/agent/commands/../../agents/heartbeat?x=1#/result");
  EXPECT_EQ(paths[1], "/api/tally/agent/commands/../result");
  EXPECT_EQ(paths[2], "/api/tally/agent/commands/cmd_01.A-~/result");
  EXPECT_EQ(BridgeHttp::path_segment(".."), "%2E%2E");
  EXPECT_EQ(BridgeHttp::path_segment("../a b/?#"), "..%2Fa%20b%2F%3F%23");
}

TEST(CommandReporter, ReadTimeOutGrowsWithTheSize) {
  EXPECT_EQ(CommandReporter::read_timeout_s(0), 30);
  EXPECT_EQ(CommandReporter::read_timeout_s(1024 * 1024), 46);
  EXPECT_EQ(CommandReporter::read_timeout_s(57'016'320), 900);
  EXPECT_EQ(CommandReporter::read_timeout_s(200'000'000), 900);
}

}  // namespace
}  // namespace tally_agent::testing
