/*
 * Drives the fake cloud over real loopback connections and checks what it answers, records and
 * remembers. HTTP requests come from an httplib client and WebSocket sessions from a small Beast
 * client, both to the one port the fake reports, and the assertions then read the fake's own
 * record. Scripted answers are used up in order before the defaults return, so the order of calls
 * inside a test is part of what it checks. The signature tests open no connection: they build
 * recorded requests by hand and give them to the static verifiers. Each test makes its own fake,
 * so no state passes between them.
 */
#include "fakes/fake_cloud.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace tally_agent::testing {
namespace {

namespace r = cloud_routes;

// A placeholder stands for exactly one non-empty segment, so the doubled slash in
// "commands//result" must not match. The sync-jobs route takes one or more further segments, yet
// not the bare prefix. A route without either must match in full.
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
  // The route and path are streamed because all cases share this one line, and a failure would not
  // otherwise say which case it was.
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

  // Two answers are scripted and three requests sent: the first takes 500, the second 409, and the
  // third falls back to the default 200.
  cloud.script(r::kCommandResult, {ScriptedResponse::json(500, "{}"), ScriptedResponse::json(409, "{}")});
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) statuses.push_back(client.Post("/api/tally/agent/commands/c1/result", "{}", "application/json")->status);
  EXPECT_EQ(statuses, (std::vector<int>{500, 409, 200}));
  // Scripted answers count as requests too, so a test can count retries whatever they were
  // answered.
  EXPECT_EQ(cloud.count(r::kCommandResult), 3u);

  // An exact path on the server wins over the cloud's own routes.
  cloud.server().enqueue("POST", std::string(r::kSync), ScriptedResponse::json(503, "down"));
  // The queued 503 serves one request only. The next post to the same path reaches the cloud's own
  // route, which reports the length of the vouchers array, here 2.
  EXPECT_EQ(client.Post(std::string(r::kSync), "{}", "application/json")->status, 503);
  EXPECT_EQ(client.Post(std::string(r::kSync), "{\"vouchers\":[1,2]}", "application/json")->body,
            R"({"ok":true,"received":2})");
  EXPECT_EQ(client.Get("/nope")->status, 404);
  // Both posts to this route are already recorded, including the one the server's queue answered,
  // so the wait succeeds. No poll was sent, so the next wait runs out its 20 ms and answers false.
  EXPECT_TRUE(cloud.wait_for(r::kSync, 2, std::chrono::milliseconds(100)));
  EXPECT_FALSE(cloud.wait_for(r::kPoll, 1, std::chrono::milliseconds(20)));
  auto logged = cloud.requests_to(r::kRegister);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(FakeCloud::json_body(logged[0])->at("firm_id"), "f");
}

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// A bare Beast client for the fake's WebSocket route.
struct WsPeer {
  // Declared before the stream, which is built on it and must be destroyed before it.
  boost::asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  // Returns the handshake's error instead of throwing, so a test can assert a refusal. Resolving
  // and connecting still throw, since a failure there is not what these tests look at.
  beast::error_code open(int port, const std::string& target, const std::string& bearer, const std::string& agent) {
    tcp::resolver resolver(ioc);
    boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    // Must be set before the handshake, as it edits the upgrade request. An empty bearer or agent
    // leaves its header out altogether, which is how a missing header is tested.
    ws.set_option(websocket::stream_base::decorator([=](websocket::request_type& req) {
      if (!bearer.empty()) req.set("Authorization", "Bearer " + bearer);
      if (!agent.empty()) req.set("X-Agent-Id", agent);
    }));
    beast::error_code ec;
    ws.handshake("127.0.0.1:" + std::to_string(port), target, ec);
    return ec;
  }
  // Blocks until one whole message has arrived and throws if the connection ends first.
  std::string read() {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }
};

TEST(FakeCloud, ServesItsWebSocketRouteOnTheSamePortAsItsHttpRoutes) {
  FakeCloud cloud;
  cloud.ws().require_token("tok-1");
  // Pushed before anyone is connected. The two refused handshakes must not use it up: the accepted
  // peer still reads r-1 as its first message.
  cloud.ws().push_json({{"type", "job"}, {"job", {{"request_id", "r-1"}}}});

  WsPeer refused;
  EXPECT_EQ(refused.open(cloud.port(), "/api/agent/ws?token=wrong&agent_id=a-1", "wrong", "a-1"),
            websocket::error::upgrade_declined);
  // The query carries the right token here, so this refusal shows that the query alone does not
  // admit a client without the bearer header.
  WsPeer no_bearer;
  EXPECT_EQ(no_bearer.open(cloud.port(), "/api/agent/ws?token=tok-1&agent_id=a-1", "", "a-1"),
            websocket::error::upgrade_declined);

  WsPeer peer;
  // An error code converts to true on failure, so false means the upgrade went through.
  ASSERT_FALSE(peer.open(cloud.port(), "/api/agent/ws?token=tok-1&agent_id=a-1", "tok-1", "a-1"));
  EXPECT_EQ(nlohmann::json::parse(peer.read())["job"]["request_id"], "r-1");
  peer.ws.write(boost::asio::buffer(std::string(R"({"type":"hello","agent":{"agent_id":"a-1"}})")));
  peer.ws.write(boost::asio::buffer(std::string(R"({"type":"job_ack","request_id":"r-1","accepted":true})")));
  // The frames are received on the fake's side of the socket, so the test has to wait for them.
  // Messages on one connection keep their order, so once job_ack is in, the earlier hello is too
  // and needs no wait.
  ASSERT_TRUE(cloud.ws().wait_for_frames("job_ack", 1));
  EXPECT_EQ(cloud.ws().frames_of_type("hello").size(), 1u);

  // HTTP keeps working through the same port meanwhile, and is recorded by the HTTP server.
  httplib::Client client("127.0.0.1", cloud.port());
  ASSERT_EQ(client.Post(std::string(r::kPoll), "{}", "application/json")->body, R"({"jobs":[]})");
  EXPECT_EQ(cloud.count(r::kPoll), 1u);

  // Refused handshakes are sessions as well, listed in the order they were tried: 401, 401, then
  // 101 for the accepted upgrade.
  const auto sessions = cloud.ws().sessions();
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[0].status, 401);
  EXPECT_EQ(sessions[1].status, 401);
  EXPECT_EQ(sessions[2].status, 101);
  EXPECT_EQ(sessions[2].param("agent_id"), "a-1");

  cloud.ws().close_open();
  beast::flat_buffer buffer;
  beast::error_code ec;
  // The error overload is used because the close is the expected outcome, and the throwing read
  // would end the test.
  peer.ws.read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_TRUE(cloud.ws().wait_until_none_open());
}

TEST(FakeCloud, DropsTravelThroughTheFrontAndHeartbeatsAreToldApart) {
  FakeCloud cloud;
  httplib::Client client("127.0.0.1", cloud.port());
  // A dropped answer gives the client no response at all, so its result is false and holds no
  // status to compare. A set answer stays until it is replaced or the route is reset.
  cloud.set_answer(r::kSync, ScriptedResponse::dropped(ScriptedResponse::Drop::Reset));
  EXPECT_FALSE(client.Post(std::string(r::kSync), "{}", "application/json"));
  cloud.set_answer(r::kSync, ScriptedResponse::dropped());
  EXPECT_FALSE(client.Post(std::string(r::kSync), "{}", "application/json"));
  cloud.reset_route(r::kSync);
  EXPECT_EQ(client.Post(std::string(r::kSync), "{}", "application/json")->status, 200);

  // An inflight list makes a heartbeat a lease renewal. The other two, one of them not even JSON,
  // count as connector heartbeats, so the three posts split into 1 and 2.
  client.Post(std::string(r::kHeartbeat), R"({"agent_id":"a","inflight":[{"job_id":"j","lock_token":"l"}]})",
              "application/json");
  client.Post(std::string(r::kHeartbeat), R"({"agent_id":"a","tally":{"reachable":true}})", "application/json");
  client.Post(std::string(r::kHeartbeat), "not json", "application/json");
  ASSERT_EQ(cloud.lease_renewals().size(), 1u);
  EXPECT_EQ(FakeCloud::json_body(cloud.lease_renewals()[0])->at("inflight")[0]["job_id"], "j");
  EXPECT_EQ(cloud.connector_heartbeats().size(), 2u);
}

TEST(FakeCloud, CountsTheVouchersItTookByTypeOverTheAskedPeriod) {
  FakeCloud cloud;
  httplib::Client client("127.0.0.1", cloud.port());
  // The vouchers are passed as raw JSON array text and the status is returned, so refused uploads
  // can be asserted with the same helper.
  const auto upload = [&](const std::string& vouchers) {
    return client.Post(std::string(r::kSync), R"({"company":"Acme","sync_type":"vouchers_batch","vouchers":)" + vouchers + "}",
                       "application/json")->status;
  };
  EXPECT_EQ(upload(R"([{"guid":"a","voucher_type":"Sales","date":"2025-04-02"},)"
                   R"({"guid":"b","voucher_type":"Sales","date":"2025-06-30"},)"
                   R"({"guid":"c","voucher_type":"Receipt","date":"2025-05-01"}])"),
            200);
  // A voucher is held by its guid, so sending "a" again leaves Sales at 2 in the counts below.
  EXPECT_EQ(upload(R"([{"guid":"a","voucher_type":"Sales","date":"2025-04-02"}])"), 200);  // the same row again
  cloud.script(r::kSync, {ScriptedResponse::json(500, "{}")});
  EXPECT_EQ(upload(R"([{"guid":"lost","voucher_type":"Sales","date":"2025-04-03"}])"), 500);  // refused: not held
  // Clears the request record only; the held vouchers survive, as the next counts show.
  cloud.clear_requests();

  const auto counts = [&](const std::string& from, const std::string& to) {
    auto answer = client.Post(std::string(r::kCloudCounts),
                              R"({"company":"Acme","period_from":")" + from + R"(","period_to":")" + to + R"("})",
                              "application/json");
    return nlohmann::json::parse(answer->body)["counts"];
  };
  // The whole year covers a and b (Sales) and c (Receipt). May alone leaves only c, and a type
  // with no voucher in the period is absent, not zero.
  EXPECT_EQ(counts("2025-04-01", "2026-03-31"), (nlohmann::json{{"Receipt", 1}, {"Sales", 2}}));
  EXPECT_EQ(counts("2025-05-01", "2025-05-31"), (nlohmann::json{{"Receipt", 1}}));

  // Changes the held rows without an upload, to set up a cloud that has lost one row and kept a
  // stale one: Sales falls from 2 to 1 and a Journal appears.
  cloud.forget_voucher("Acme", "b");
  cloud.hold_voucher("Acme", "stale", "Journal", "2025-08-01");
  EXPECT_EQ(cloud.held_voucher_counts("Acme"), (std::map<std::string, std::int64_t>{{"Journal", 1}, {"Receipt", 1}, {"Sales", 1}}));
  EXPECT_TRUE(cloud.held_voucher_counts("Other").empty());
}

TEST(FakeCloud, AnUploadKeyAnswered200OnceIsAnsweredAgainWithoutTakingAnything) {
  FakeCloud cloud;
  httplib::Client client("127.0.0.1", cloud.port());
  // The alter id varies separately from the key, so a replayed answer can be told from a row that
  // was really stored.
  const auto upload = [&](const std::string& key, std::int64_t alter_id) {
    const std::string body = R"({"company":"Acme","vouchers":[{"guid":"a","voucher_type":"Sales","date":"2025-04-02",)"
                             R"("alter_id":)" + std::to_string(alter_id) + "}]}";
    return client.Post(std::string(r::kSync), httplib::Headers{{"X-Idempotency-Key", key}}, body, "application/json")
        ->status;
  };
  cloud.script(r::kSync, {ScriptedResponse::json(503, "{}")});
  EXPECT_EQ(upload("k-1", 7), 503);  // not stored: the key is not remembered
  EXPECT_EQ(upload("k-1", 7), 200);
  EXPECT_EQ(cloud.held_alter_ids("Acme"), (std::map<std::string, std::int64_t>{{"a", 7}}));

  // With the row gone, a second upload under k-1 shows the difference: it answers 200 but the
  // store stays empty. The new key k-2 stores alter id 9.
  cloud.forget_voucher("Acme", "a");
  EXPECT_EQ(upload("k-1", 9), 200);  // the remembered answer, nothing taken
  EXPECT_TRUE(cloud.held_alter_ids("Acme").empty());
  EXPECT_EQ(upload("k-2", 9), 200);
  EXPECT_EQ(cloud.held_alter_ids("Acme"), (std::map<std::string, std::int64_t>{{"a", 9}}));
  // The refused upload and the replayed one are both recorded: 503, 200, replay, then k-2 make
  // four.
  EXPECT_EQ(cloud.count(r::kSync), 4u);
}

TEST(FakeCloud, SignatureRecomputation) {
  RecordedRequest req;
  req.method = "POST";
  req.path = "/api/tally/sync";
  req.body = R"({"b":1,"a":"x"})";
  const std::string hash = FakeCloud::sha256_hex(req.body);
  const std::string ts = "2027-01-15T08:00:00Z";
  req.headers = {{"X-Body-SHA256", hash}, {"X-Timestamp", ts}, {"X-Idempotency-Key", "k-1"}};
  // The signed text is method, path, timestamp, idempotency key and body hash, joined by newlines.
  // It must be built in exactly this order for the verifier to reach the same digest.
  req.headers.emplace_back("X-Signature",
                           FakeCloud::hmac_sha256_hex("secret", "POST\n/api/tally/sync\n" + ts + "\nk-1\n" + hash));
  EXPECT_TRUE(FakeCloud::verify_key_signature(req, "secret"));
  EXPECT_FALSE(FakeCloud::verify_key_signature(req, "other"));
  // One trailing space leaves the JSON meaning unchanged but alters the bytes, so the hash header
  // no longer fits the body.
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
  // The literal is split because c is a hex digit, and unsplit it would be read as part of the
  // \xA9 escape. The key is used as its UTF-8 bytes, so the unaccented spelling below must fail.
  EXPECT_TRUE(FakeCloud::verify_key_signature(signed_request, "k-s\xC3\xA9" "cret"));
  EXPECT_FALSE(FakeCloud::verify_key_signature(signed_request, "k-secret"));
}

}  // namespace
}  // namespace tally_agent::testing
