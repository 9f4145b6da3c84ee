#include "fakes/fake_cloud.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

namespace tally_agent::testing {
namespace {

namespace r = cloud_routes;

TEST(FakeCloudRoutes, TemplatesMatchSegmentsAndWildcards) {
  struct Case {
    std::string_view route, path;
    bool match;
  };
  const std::vector<Case> cases = {
      {r::kCommandResult, "/api/tally/agent/commands/abc-1/result", true},
      {r::kCommandResult, "/api/tally/agent/commands/next", false},
      {r::kCommandResult, "/api/tally/agent/commands//result", false},
      {r::kSyncJobs, "/api/connector/sync-jobs/claim", true},
      {r::kSyncJobs, "/api/connector/sync-jobs/a/b", true},
      {r::kSyncJobs, "/api/connector/sync-jobs", false},
      {r::kSync, "/api/tally/sync", true},
      {r::kSync, "/api/tally/sync/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(route_matches(c.route, c.path), c.match) << c.route << " " << c.path;
}

TEST(FakeCloud, DefaultsScriptsAndRecord) {
  FakeCloud cloud;
  httplib::Client client("127.0.0.1", cloud.port());
  auto reg = client.Post(std::string(r::kRegister), "{\"firm_id\":\"f\"}", "application/json");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->status, 200);
  auto reg_body = nlohmann::json::parse(reg->body);
  EXPECT_EQ(reg_body["agent_id"], "agent-fake-0001");

  cloud.script(r::kCommandResult, {ScriptedResponse::json(500, "{}"), ScriptedResponse::json(409, "{}")});
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) statuses.push_back(client.Post("/api/tally/agent/commands/c1/result", "{}", "application/json")->status);
  EXPECT_EQ(statuses, (std::vector<int>{500, 409, 200}));
  EXPECT_EQ(cloud.count(r::kCommandResult), 3u);

  // An exact path on the server wins over the cloud's own routes.
  cloud.server().enqueue("POST", std::string(r::kSync), ScriptedResponse::json(503, "down"));
  EXPECT_EQ(client.Post(std::string(r::kSync), "{}", "application/json")->status, 503);
  EXPECT_EQ(client.Post(std::string(r::kSync), "{\"vouchers\":[1,2]}", "application/json")->body,
            R"({"ok":true,"received":2})");
  EXPECT_EQ(client.Get("/nope")->status, 404);
  EXPECT_TRUE(cloud.wait_for(r::kSync, 2, std::chrono::milliseconds(100)));
  EXPECT_FALSE(cloud.wait_for(r::kPoll, 1, std::chrono::milliseconds(20)));
  auto logged = cloud.requests_to(r::kRegister);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(FakeCloud::json_body(logged[0])->at("firm_id"), "f");
}

TEST(FakeCloud, SignatureRecomputation) {
  RecordedRequest req;
  req.method = "POST";
  req.path = "/api/tally/sync";
  req.body = R"({"b":1,"a":"x"})";
  const std::string hash = FakeCloud::sha256_hex(req.body);
  const std::string ts = "2027-01-15T08:00:00Z";
  req.headers = {{"X-Body-SHA256", hash}, {"X-Timestamp", ts}, {"X-Idempotency-Key", "k-1"}};
  req.headers.emplace_back("X-Signature",
                           FakeCloud::hmac_sha256_hex("secret", "POST\n/api/tally/sync\n" + ts + "\nk-1\n" + hash));
  EXPECT_TRUE(FakeCloud::verify_key_signature(req, "secret"));
  EXPECT_FALSE(FakeCloud::verify_key_signature(req, "other"));
  req.body += " ";
  EXPECT_FALSE(FakeCloud::verify_key_signature(req, "secret"));

  RecordedRequest legacy;
  legacy.body = R"({"b":1,"a":"₹"})";
  legacy.headers = {{"X-Timestamp", ts},
                    {"X-Signature", FakeCloud::hmac_sha256_hex("mk", "{\"a\":\"\\u20b9\",\"b\":1}|" + ts)}};
  EXPECT_TRUE(FakeCloud::verify_legacy_signature(legacy, "mk"));
  legacy.body = R"({"b":1,"a":"x"})";
  EXPECT_FALSE(FakeCloud::verify_legacy_signature(legacy, "mk"));
  // Known digest: SHA-256 of "abc".
  EXPECT_EQ(FakeCloud::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Vectors computed outside this code base, with Python:
//   json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=True) + "|" + ts
//   hmac.new(key, text, sha256); the key-signed canonical string over the body as sent.
TEST(FakeCloud, SignatureChecksAgreeWithIndependentVectors) {
  const std::string ts = "2027-01-15T08:00:00Z";
  const std::string body = "{\"z\":[1,2.5,true,null],\"a\":\"\xE2\x82\xB9 Shree & Sons\","
                           "\"m\":{\"y\":1e+16,\"b\":-0.0,\"c\":1.0,\"e\":\"\xF0\x9F\x98\x80\"}}";
  RecordedRequest legacy;
  legacy.body = body;
  legacy.headers = {{"X-Timestamp", ts},
                    {"X-Signature", "faef3be85f2f4d933d8f64af5bc6eda9f8348c0aa4040ca7b1ec5d9d0de65c85"}};
  EXPECT_TRUE(FakeCloud::verify_legacy_signature(legacy, "master-key-32-bytes-long-0123456"));
  EXPECT_FALSE(FakeCloud::verify_legacy_signature(legacy, "master-key-32-bytes-long-0123457"));

  EXPECT_EQ(FakeCloud::sha256_hex(body), "419e082a1a7ec9d2d884b21463b212d041abfbc33fb04a880066bdff2c5846d8");
  RecordedRequest signed_request;
  signed_request.method = "POST";
  signed_request.path = "/api/tally/sync";
  signed_request.body = body;
  signed_request.headers = {{"X-Body-SHA256", "419e082a1a7ec9d2d884b21463b212d041abfbc33fb04a880066bdff2c5846d8"},
                            {"X-Timestamp", ts},
                            {"X-Idempotency-Key", "idem-7"},
                            {"X-Signature", "bd0fe3edf01e0016d001d0ccf03be45c1b593c81eabde323e3226e987add7e67"}};
  EXPECT_TRUE(FakeCloud::verify_key_signature(signed_request, "k-s\xC3\xA9" "cret"));
  EXPECT_FALSE(FakeCloud::verify_key_signature(signed_request, "k-secret"));
}

}  // namespace
}  // namespace tally_agent::testing
