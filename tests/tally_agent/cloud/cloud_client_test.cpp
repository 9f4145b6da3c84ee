/*
 * Drives a CloudClient against an in-process fake cloud and checks both what goes over the wire
 * and what the client makes of the answers. Each test scripts the fake's answers, calls the
 * client, then reads back the recorded requests, the sync database, the block file or the captured
 * log. TestIdentity supplies the headers and signatures from the same settings object the tests
 * edit, so a change of mode or tenant takes effect on the next call. Time comes from one manual
 * clock shared by identity and client, which makes retry pauses, timestamps and expiries exact
 * numbers. A test must make the settings its first call depends on before it calls client(), since
 * that builds the client.
 */
#include "tally_agent/cloud/cloud_client.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/random_id.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/foundation/runtime_protocol.hpp"
#include "tally_agent/tally/vouchers/voucher_record.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;
using testing::FakeCloud;
using testing::RecordedRequest;
using testing::ScriptedResponse;
using testing::TempDir;
namespace routes = testing::cloud_routes;

// Must be the same on both sides: TestIdentity signs legacy requests with it, and the tests pass
// it to the fake to recompute the signature.
constexpr const char* kMasterKey = "0123456789abcdef0123456789abcdef";

// Dresses requests the way the identity module does: legacy headers with the HMAC of the
// sorted, ASCII-escaped payload, or key-signed bytes with body hash and signature.
class TestIdentity : public CloudIdentity {
 public:
  TestIdentity(const CloudSettings& settings, std::shared_ptr<WallClock> wall) : settings_(settings), wall_(wall) {}

  std::string device_id() const override { return "dev-0001"; }
  // Id and token are read under one lock, so a caller can't get the id of one registration paired
  // with the token of another.
  std::pair<std::optional<std::string>, std::optional<std::string>> agent_credentials() const override {
    std::lock_guard lock(mu_);
    return {agent_id_, agent_token_};
  }
  void save_server_identity(const std::string& id, const std::string& token) override {
    std::lock_guard lock(mu_);
    agent_id_ = id;
    agent_token_ = token;
    ++saves;
  }
  std::string fingerprint() const override { return std::string(64, 'f'); }

  // Headers common to both signing modes. The agent id and token appear only once an identity is
  // stored, so a request sent before registration differs from its re-send afterwards. X-Timestamp
  // must stay in this list, because both signing methods look it up and dereference the result.
  HttpHeaderList identity_headers() const {
    HttpHeaderList h = {{"Content-Type", "application/json"},
                     {"X-Device-Id", device_id()},
                     {"X-Timestamp", time_format::utc_seconds_z(wall_->now())},
                     {"X-Connector-Version", "9.9.9"},
                     {"User-Agent", "WexelTallyConnector/9.9.9"}};
    auto [id, token] = agent_credentials();
    if (id) h.emplace_back("X-Agent-Id", *id);
    if (token) h.emplace_back("X-Wexel-Agent-Token", *token);
    if (!settings_.api_key_id.empty()) h.emplace_back("X-Key-Id", settings_.api_key_id);
    return h;
  }
  // The signature covers the sorted form of the payload and not the bytes sent, so key order in
  // the body doesn't affect it. The caller's idempotency key is used as given, and left out when
  // there is none.
  HttpHeaderList legacy_headers(const ordered_json& payload, const std::optional<std::string>& key) const override {
    HttpHeaderList h = identity_headers();
    // A firm token wins; the API key stands in only when the firm token is empty.
    const std::string firm = !settings_.firm_token.empty() ? settings_.firm_token : settings_.api_key;
    if (!firm.empty()) h.emplace_back("X-HALVORINE-TOKEN", firm);
    if (key) h.emplace_back("X-Idempotency-Key", *key);
    // The timestamp is taken back from the header instead of read from the clock again, so the
    // signed value and the sent value can't differ by a second.
    const std::string ts = *find_header(h, "X-Timestamp");
    h.emplace_back("X-Signature", FakeCloud::hmac_sha256_hex(kMasterKey, json_text::sorted_ascii(payload) + "|" + ts));
    return h;
  }
  // Here the body is serialized first and then signed, so the sender must transmit exactly s.body:
  // serializing the payload again could change the bytes and break the hash. There is no parameter
  // for a caller's idempotency key; a fresh one is made for each request.
  SignedBody signed_request(const ordered_json& payload, const std::string& path,
                               const std::string& method) const override {
    SignedBody s;
    const auto key = random_uuid();
    if (!key) return s;  // as Security: no key, nothing to send
    s.headers = identity_headers();
    s.idempotency_key = *key;
    s.body = json_text::compact(payload);
    const std::string hash = FakeCloud::sha256_hex(s.body);
    const std::string ts = *find_header(s.headers, "X-Timestamp");
    s.headers.emplace_back("X-Idempotency-Key", s.idempotency_key);
    s.headers.emplace_back("X-Body-SHA256", hash);
    // The signed text is five lines in fixed order: method, path, timestamp, idempotency key, body
    // hash. The body itself enters only through its hash, and the verifier must join the parts in
    // the same order.
    s.headers.emplace_back(
        "X-Signature", FakeCloud::hmac_sha256_hex(settings_.api_key,
                                                  method + "\n" + path + "\n" + ts + "\n" + s.idempotency_key + "\n" + hash));
    return s;
  }

  // Counts stored identities, so a test can show that a bad registration answer saved nothing,
  // even if the credentials look unchanged.
  int saves = 0;

 private:
  // A reference on purpose: tests edit the fixture's settings after this object is built and
  // expect the next headers to follow. The settings must therefore outlive the identity.
  const CloudSettings& settings_;
  std::shared_ptr<WallClock> wall_;
  // Mutable so that the const getter can lock it.
  mutable std::mutex mu_;
  std::optional<std::string> agent_id_;
  std::optional<std::string> agent_token_;
};

// The error code sits in an object under "detail". That shape matters: the same code given as a
// plain string does not make the client register.
ScriptedResponse not_registered() {
  return ScriptedResponse::json(428, R"({"detail":{"error":"AGENT_NOT_REGISTERED"}})");
}

// ordered_json keeps insertion order, so comparing this list checks the order of the keys in a
// body as well as their presence.
std::vector<std::string> keys_of(const ordered_json& doc) {
  std::vector<std::string> out;
  for (const auto& [k, v] : doc.items()) out.push_back(k);
  return out;
}

// Gives each test its own fake cloud, temporary directory, database and clock, so queued items,
// block files and request counts don't carry over between tests.
class CloudClientTest : public ::testing::Test {
 protected:
  CloudClientTest() {
    // The extra slashes check that the client trims the base URL; the registration test expects
    // base_url() to equal the plain cloud URL.
    settings.cloud_url = cloud.url() + "//";
    settings.tenant_id = "Acme-Firm";
    settings.workspace_id = "ws-1";
  }
  // Built on first use so that a test can change the settings beforehand. Later calls return the
  // same client, with its pools and its block file in the temporary directory.
  CloudClient& client() {
    if (!client_) {
      CloudClientOptions options;
      options.connector_version = "9.9.9";
      client_ = std::make_unique<CloudClient>(settings, identity, &db, dir.path(), Clocks::manual(clock), options);
    }
    return *client_;
  }
  // Pauses between retries move the manual clock instead of blocking, so the difference is the
  // total time the client meant to wait.
  double slept_since(double start) const { return clock->now() - start; }

  // Declaration order matters here. The identity is built from settings and clock, the client uses
  // the identity and the database, and members are destroyed in reverse, so the client goes first.
  FakeCloud cloud;
  TempDir dir;
  // This start is 2027-01-15T08:00:00Z, the value that the timestamp and idempotency key checks
  // below rely on.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);
  CloudSettings settings;
  TestIdentity identity{settings, clock};
  Database db{dir.path() / "sync.db"};
  std::unique_ptr<CloudClient> client_;
};

TEST_F(CloudClientTest, RegistrationSendsTheBodyAndLegacyHeadersAndStoresTheIdentity) {
  settings.api_key_id = "kid";
  settings.api_key = "secret";  // registration ignores the key-signed mode
  // The fixture's URL ends in two slashes; both are gone here.
  EXPECT_EQ(client().base_url(), cloud.url());
  ASSERT_TRUE(client().register_agent());
  auto sent = cloud.requests_to(routes::kRegister);
  ASSERT_EQ(sent.size(), 1u);
  auto body = FakeCloud::json_body(sent[0]);
  ASSERT_TRUE(body);
  // The keys are compared as an ordered list, so moving a field in the registration body fails the
  // test as surely as dropping one.
  EXPECT_EQ(keys_of(*body), (std::vector<std::string>{"firm_id", "workspace_id", "device_id", "device_fingerprint",
                                                      "agent", "host"}));
  EXPECT_EQ((*body)["firm_id"], "Acme-Firm");
  EXPECT_EQ((*body)["workspace_id"], "ws-1");
  EXPECT_EQ((*body)["agent"]["mode"], "PC");
  EXPECT_EQ((*body)["agent"]["agent_version"], "9.9.9");
  EXPECT_EQ(keys_of((*body)["host"]), (std::vector<std::string>{"hostname", "os"}));
  EXPECT_TRUE(FakeCloud::verify_legacy_signature(sent[0], kMasterKey));
  // A body hash is added only by key signing, so its absence shows that registration used the
  // legacy headers although both key settings are filled in.
  EXPECT_FALSE(sent[0].has_header("X-Body-SHA256"));
  EXPECT_EQ(sent[0].header("User-Agent"), "WexelTallyConnector/9.9.9");
  EXPECT_EQ(identity.agent_credentials().first, "agent-fake-0001");

  // Stored credentials: no request unless forced.
  EXPECT_TRUE(client().register_agent());
  EXPECT_EQ(cloud.count(routes::kRegister), 1u);
  EXPECT_TRUE(client().register_agent(true));
  EXPECT_EQ(cloud.count(routes::kRegister), 2u);
}

// A plain-http cloud URL of another machine gets no token, firm token or signature: not at
// registration, not in an upload. ("wexel-cloud.localhost" is this machine to libcurl, so the
// fake would see whatever got through; by its name it is another machine.)
TEST_F(CloudClientTest, NoCredentialGoesOverPlainHttpToAnotherMachine) {
  // Set before the first client() call, so the client is built with this URL.
  settings.cloud_url = "http://wexel-cloud.localhost:" + std::to_string(cloud.port());
  settings.firm_token = "firm-s3cret";
  log::ScopedCapture capture;
  EXPECT_FALSE(client().register_agent());
  identity.save_server_identity("agent-1", "wxa_agent_s3cret");
  // An identity is stored by now, so this upload would carry an agent token if it went out.
  const HttpResponse posted = client().post(ordered_json{{"a", 1}}, "/api/tally/sync", 5, std::string("k-1"));
  EXPECT_FALSE(posted.answered());
  HttpRequest beat;
  beat.method = "POST";
  beat.url = client().build_url("/api/agent/heartbeat");
  // The headers are dressed by hand and sent straight through the pool, past the client's own
  // methods. The refusal must therefore also hold at the level of the session.
  beat.headers = identity.legacy_headers(ordered_json::object(), std::nullopt);
  EXPECT_FALSE(client().hb_session().send(beat).answered());
  EXPECT_TRUE(cloud.requests().empty()) << "nothing reached the cloud";
  bool told = false;
  for (const auto& m : capture->messages()) {
    // Both secrets contain this fragment, so one search covers the firm token and the agent token.
    EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
    told = told || m.find("CLOUD_URL_INSECURE") != std::string::npos;
  }
  EXPECT_TRUE(told);
  // The readiness probe carries no credential and still goes out.
  (void)client().check_health();
  // This also shows that the host name does reach the fake, so the empty request list above comes
  // from refusal and not from a failed lookup.
  EXPECT_EQ(cloud.count(routes::kStatus), 1u);
}

TEST_F(CloudClientTest, UnpairedTenantSendsNothing) {
  // The list mixes padding, upper case and an empty value, so a plain comparison with lower-case
  // names would let some of them through.
  for (const char* tenant : {"Default ", "  none", "NULL", "local", "unknown", "undefined", ""}) {
    settings.tenant_id = tenant;
    log::ScopedCapture capture;
    EXPECT_FALSE(client().register_agent()) << tenant;
    // The log quotes the tenant as configured, padding included, and not the form it was compared
    // in.
    EXPECT_TRUE(capture->contains("REGISTER_WAIT: not paired to a firm yet (tenant_id='" + std::string(tenant) + "')"));
  }
  EXPECT_EQ(cloud.requests().size(), 0u);
}

TEST_F(CloudClientTest, RegistrationAnswersWithoutBothCredentialsStoreNothing) {
  // The first two are successes by status alone: one lacks the token, the other has an empty one,
  // which counts as missing. The rest cover an unreadable body, a server error and a connection
  // that gives no answer.
  const std::vector<ScriptedResponse> answers = {
      ScriptedResponse::json(200, R"({"agent_id":"a-1"})"),
      ScriptedResponse::json(200, R"({"agent_id":"a-1","agent_token":""})"),
      ScriptedResponse::json(200, "not json"),
      ScriptedResponse::json(500, R"({"detail":"boom"})"),
      ScriptedResponse::dropped(),
  };
  for (const auto& answer : answers) {
    // set_answer gives the standing answer for a route, so retries of the same call, as after the
    // 500, get it again.
    cloud.set_answer(routes::kRegister, answer);
    EXPECT_FALSE(client().register_agent(true)) << answer.body;
  }
  EXPECT_EQ(identity.saves, 0);
  EXPECT_EQ(identity.agent_credentials().first, std::nullopt);
}

TEST_F(CloudClientTest, A428IsCuredByExactlyOneRegistrationAndOneResend) {
  // Scripted answers are used up one by one, then the fake falls back to its standing answer. Here
  // the first check gets 428 and the re-send succeeds.
  cloud.script(routes::kGovernorCheck, {not_registered()});
  auto report = client().run_governor_check("Acme");
  EXPECT_EQ(report["hard_blocks"], ordered_json::array());
  EXPECT_EQ(cloud.count(routes::kRegister), 1u);
  EXPECT_EQ(cloud.count(routes::kGovernorCheck), 2u);
  // The re-send carries the new identity.
  EXPECT_EQ(cloud.requests_to(routes::kGovernorCheck)[1].header("X-Agent-Id"), "agent-fake-0001");

  cloud.clear_requests();
  // With two refusals in a row the second 428 is returned to the caller: one registration, two
  // sends and no loop, even if the cloud keeps refusing.
  cloud.script(routes::kSync, {not_registered(), not_registered()});
  auto r = client().post(ordered_json{{"a", 1}}, "/api/tally/sync");
  EXPECT_EQ(r.status, 428);
  EXPECT_EQ(cloud.count(routes::kRegister), 1u);
  EXPECT_EQ(cloud.count(routes::kSync), 2u);

  cloud.clear_requests();
  // Same status and same code, but as a plain string under "detail". It is not taken as a request
  // to register, so the 428 comes back after a single send.
  cloud.script(routes::kSync, {ScriptedResponse::json(428, R"({"detail":"AGENT_NOT_REGISTERED"})")});
  EXPECT_EQ(client().post(ordered_json{{"a", 1}}, "/api/tally/sync").status, 428);
  EXPECT_EQ(cloud.count(routes::kRegister), 0u);
  EXPECT_EQ(cloud.count(routes::kSync), 1u);
}

TEST_F(CloudClientTest, AStatefulCloudAsksForRegistrationOnceAndThenAccepts) {
  // Now the fake itself refuses until it has seen a registration, so the test covers the whole
  // exchange instead of a scripted sequence.
  cloud.set_require_registration(true);
  EXPECT_EQ(client().sync_vouchers_batch("Acme", ordered_json::array({{{"guid", "g"}}}), "c-1").status, 200);
  EXPECT_EQ(client().sync_vouchers_batch("Acme", ordered_json::array({{{"guid", "g"}}}), "c-2").status, 200);
  EXPECT_EQ(cloud.count(routes::kRegister), 1u);
  EXPECT_EQ(cloud.count(routes::kSync), 3u);  // refused once, re-sent, then accepted at once
}

TEST_F(CloudClientTest, ServerErrorsAreRetriedThreeTimesWithBackoffClientErrorsNot) {
  cloud.set_answer(routes::kGovernorCheck, ScriptedResponse::json(503, "busy"));
  const double start = clock->now();
  log::ScopedCapture capture;
  EXPECT_EQ(client().run_governor_check("Acme"), ordered_json::object());
  // One first try plus three retries.
  EXPECT_EQ(cloud.count(routes::kGovernorCheck), 4u);
  // The waits double from half a second: 0.5, 1 and 2 give 3.5 seconds on the manual clock.
  EXPECT_DOUBLE_EQ(slept_since(start), 0.5 + 1.0 + 2.0);
  EXPECT_TRUE(capture->contains("Governor check failed: HTTP 503 - busy"));

  cloud.set_answer(routes::kSync, ScriptedResponse::json(422, "bad"));
  auto result = client().sync_vouchers_batch("Acme", ordered_json::array({{{"guid", "g1"}}}), "c-1");
  EXPECT_EQ(result.status, 422);
  // On a refused batch the vouchers sent count as failed, here the single one, so the caller's
  // totals still add up.
  EXPECT_EQ(result.failed, 1);
  EXPECT_EQ(cloud.count(routes::kSync), 1u);
}

TEST_F(CloudClientTest, IngestOnly400BlocksStopsRetryingAndQueuesTheVoucher) {
  cloud.set_answer(routes::kSync, ScriptedResponse::json(400, R"({"detail":"Agent NOT CONNECTED to Tally"})"));
  const ordered_json voucher = {{"company", "Acme"}, {"guid", "g-1"}, {"amount", 10}};
  EXPECT_FALSE(client().sync_voucher(voucher));
  // One request only: this particular 400 ends the attempts at once, where other failures go on to
  // the pauses tested below.
  EXPECT_EQ(cloud.count(routes::kSync), 1u);
  auto block = read_json_object_file(client().block_file());
  ASSERT_TRUE(block);
  EXPECT_EQ((*block)["reason"], "Cloud endpoint is not ingest-only");
  EXPECT_EQ((*block)["ttl_seconds"], 600);
  EXPECT_EQ((*block)["set_at"], "2027-01-15T08:00:00+00:00");
  // The end is the set time plus the 600 second lifetime: 08:00:00 becomes 08:10:00.
  EXPECT_EQ((*block)["until"], "2027-01-15T08:10:00+00:00");
  EXPECT_EQ(client().is_blocked(), std::make_pair(true, std::string("Cloud endpoint is not ingest-only")));
  auto queued = db.get_queued_items();
  // The voucher isn't lost when the cloud refuses it: it waits in the queue with the reason, for
  // process_offline_queue to try later.
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].text("voucher_guid"), "g-1");
  EXPECT_NE(queued[0].text("last_error").value_or("").find("HTTP 400"), std::string::npos);

  // Other failures are tried retry_attempts times, pausing 5 s then 10 s.
  cloud.set_answer(routes::kSync, ScriptedResponse::json(409, "conflict"));
  const double start = clock->now();
  EXPECT_FALSE(client().sync_voucher({{"company", "Acme"}, {"guid", "g-2"}}));
  // The total includes the one request of the first voucher, so this one was tried three times,
  // with pauses of 5 and 10 seconds between them. The block set above is still in force, which
  // shows that sync_voucher itself doesn't hold back because of it.
  EXPECT_EQ(cloud.count(routes::kSync), 4u);
  EXPECT_DOUBLE_EQ(slept_since(start), 15.0);
}

TEST_F(CloudClientTest, OfflineQueueDrainsOldestFirstAndSetsAsideRefusedItems) {
  for (const char* guid : {"g-1", "g-2", "g-3", "g-4"}) {
    db.queue_failed_sync("Acme", guid, ordered_json{{"company", "Acme"}, {"voucher", {{"guid", guid}}}, {"timestamp", "old"}});
    clock->advance(1);
  }
  // Three scripted answers serve g-1 to g-3, then the standing 409 serves g-4.
  cloud.script(routes::kSync, {ScriptedResponse::json(200, "{}"), ScriptedResponse::json(422, "{}"),
                               ScriptedResponse::json(400, "{}")});
  cloud.set_answer(routes::kSync, ScriptedResponse::json(409, "{}"));
  // Only the delivered g-1 is counted. The 422 and the 400 are final refusals, and the 409 leaves
  // its item for a later run.
  EXPECT_EQ(client().process_offline_queue(), 1);
  auto sent = cloud.requests_to(routes::kSync);
  ASSERT_EQ(sent.size(), 4u);
  std::vector<std::string> order;
  for (const auto& r : sent) {
    auto body = FakeCloud::json_body(r);
    order.push_back((*body)["voucher"]["guid"]);
    // The stored "old" timestamp is replaced when the item is sent. Each body matches the clock as
    // it stands after the drain, so the run didn't pause for a second or more between items.
    EXPECT_EQ((*body)["timestamp"], time_format::utc_seconds_z(clock->now()));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"g-1", "g-2", "g-3", "g-4"}));
  auto left = db.get_queued_items();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].text("voucher_guid"), "g-4");
  // A kept item records the failed try and its status, which lets a later run see how often it has
  // been attempted.
  EXPECT_EQ(left[0].integer("retry_count"), 1);
  EXPECT_EQ(left[0].text("last_error"), "HTTP 409");
  // The two refused items are out of the queue but kept aside.
  EXPECT_EQ(db.query("SELECT COUNT(*) AS n FROM offline_queue_dlq")[0].integer("n"), 2);
}

TEST_F(CloudClientTest, BothSigningModesVerifyByRecomputation) {
  settings.api_key_id = "kid-1";
  settings.api_key = "signing-secret";
  // Chosen to separate the two modes: the keys are out of order and the text isn't ASCII. Legacy
  // signing covers a sorted, escaped form, while key signing covers the body as sent.
  const ordered_json payload = {{"z", 1}, {"a", "\xE2\x82\xB9 rupee"}};
  ASSERT_EQ(client().post(payload, "/api/tally/sync", 30, "caller-key").status, 200);
  auto signed_req = cloud.requests_to(routes::kSync).back();
  EXPECT_TRUE(FakeCloud::verify_key_signature(signed_req, "signing-secret"));
  EXPECT_EQ(signed_req.body, json_text::compact(payload));  // caller's order, UTF-8 kept
  // Key mode replaces the caller's key with the one made in signed_request, because that one is
  // part of the signed text.
  EXPECT_NE(signed_req.header("X-Idempotency-Key"), "caller-key");
  EXPECT_EQ(signed_req.header("X-Key-Id"), "kid-1");

  settings.api_key.clear();  // only the key id: legacy mode
  ASSERT_EQ(client().post(payload, "/api/tally/sync", 30, "caller-key").status, 200);
  auto legacy = cloud.requests_to(routes::kSync).back();
  EXPECT_TRUE(FakeCloud::verify_legacy_signature(legacy, kMasterKey));
  EXPECT_EQ(legacy.header("X-Idempotency-Key"), "caller-key");
  EXPECT_FALSE(legacy.has_header("X-Body-SHA256"));
}

TEST_F(CloudClientTest, AKeySignedRequestWithoutAnIdempotencyKeyIsNeverSent) {
  settings.api_key_id = "kid-1";
  settings.api_key = "signing-secret";
  log::ScopedCapture capture;
  HttpResponse answer;
  {
    // While this guard lives, random_uuid gives nothing, so signed_request returns an empty
    // result. The client has to notice that and not post an unsigned, empty body.
    ScopedSecureRandomFailure no_random;
    answer = client().post(ordered_json{{"a", 1}}, "/api/tally/sync", 30, "caller-key");
  }
  EXPECT_FALSE(answer.answered());
  EXPECT_EQ(answer.error, "no idempotency key could be made; nothing was sent");
  EXPECT_EQ(cloud.count(routes::kSync), 0u);
  EXPECT_TRUE(capture->contains("CLOUD_REQUEST_REFUSED url=" + cloud.url() + "/api/tally/sync"));
  // Once the guard is gone the same call succeeds, so the refusal leaves no lasting state in the
  // client.
  EXPECT_EQ(client().post(ordered_json{{"a", 1}}, "/api/tally/sync", 30, "caller-key").status, 200);
}

TEST_F(CloudClientTest, AnAnswerNestedTooDeeplyReadsAsNotJson) {
  // The answer is well formed and holds both credentials. Only its depth can make the registration
  // fail, so storing an identity here would mean that the limit isn't applied.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  cloud.set_answer(routes::kRegister,
                   ScriptedResponse::json(200, R"({"agent_id":"a-1","agent_token":"t-1","x":)" + deep + "}"));
  log::ScopedCapture capture;
  EXPECT_FALSE(client().register_agent(true));
  EXPECT_TRUE(capture->contains("Registration error: answer is not JSON"));
  EXPECT_EQ(identity.saves, 0);
}

TEST_F(CloudClientTest, VoucherBatchBodyKeysAndIdempotencyKeys) {
  // An empty list is a success without a request: there was nothing to deliver.
  auto empty = client().sync_vouchers_batch("Acme", ordered_json::array());
  EXPECT_EQ(empty.to_json(), (ordered_json{{"synced", 0}, {"failed", 0}, {"status", 200}}));
  EXPECT_EQ(cloud.requests().size(), 0u);
  // Something that is not a list is never reported as delivered.
  for (const ordered_json& not_a_list : {ordered_json::object(), ordered_json(nullptr), ordered_json("g1")}) {
    auto refused = client().sync_vouchers_batch("Acme", not_a_list);
    EXPECT_NE(refused.status, 200) << not_a_list;
    EXPECT_TRUE(refused.error.has_value());
  }
  EXPECT_EQ(cloud.requests().size(), 0u);

  const ordered_json vouchers = ordered_json::array({{{"guid", "g1"}, {"b", 2}, {"a", 1}}, {{"guid", "g2"}}});
  auto result = client().sync_vouchers_batch("Acme", vouchers, "chunk-7");
  EXPECT_EQ(result.to_json(), (ordered_json{{"synced", 2}, {"failed", 0}, {"status", 200}}));
  auto sent = cloud.requests_to(routes::kSync);
  ASSERT_EQ(sent.size(), 1u);
  auto body = FakeCloud::json_body(sent[0]);
  EXPECT_EQ(keys_of(*body), (std::vector<std::string>{"device_id", "workspace_id", "firm_id", "company",
                                                      "company_name", "sync_type", "vouchers", "action",
                                                      "timestamp", "connector_version", "chunk_id"}));
  EXPECT_EQ((*body)["vouchers"], vouchers);  // as given, key order kept
  // With a chunk id the key depends on that id alone, so sending the same chunk again carries the
  // same key.
  EXPECT_EQ(sent[0].header("X-Idempotency-Key"), "v-sync-chunk-7");
  EXPECT_EQ((*body)["timestamp"], "2027-01-15T08:00:00Z");

  clock->advance(0.75);
  client().sync_vouchers_batch("Acme", vouchers);
  // Without a chunk id the key is built from the company and the time in whole seconds. The clock
  // stands at 1800000000.75, so the fraction is cut off and not rounded up.
  EXPECT_EQ(cloud.requests_to(routes::kSync).back().header("X-Idempotency-Key"), "v-sync-Acme-1800000000");

  vouchers::VoucherRecord record;
  record.company = "Acme";
  record.guid = "g9";
  record.narration = "\xE2\x82\xB9 paid";
  // The overload for typed records must put the same JSON on the wire as the record's own
  // to_json(), including text that isn't ASCII.
  EXPECT_EQ(client().sync_vouchers_batch("Acme", std::vector<vouchers::VoucherRecord>{record}, "chunk-9").synced, 1);
  EXPECT_EQ((*FakeCloud::json_body(cloud.requests_to(routes::kSync).back()))["vouchers"][0], record.to_json());

  cloud.set_answer(routes::kSync, ScriptedResponse::dropped());
  auto failed = client().sync_vouchers_batch("Acme", vouchers, "chunk-8");
  // Status 0 means that no HTTP answer came at all, so the reason is in error, and both vouchers
  // count as failed.
  EXPECT_EQ(failed.status, 0);
  EXPECT_EQ(failed.failed, 2);
  EXPECT_TRUE(failed.error.has_value());
}

TEST_F(CloudClientTest, RefusedVoucherBatchCarriesItsFactsOnTheErrorRecord) {
  // The 600 character detail makes the body longer than the 500 characters the log record keeps.
  cloud.set_answer(routes::kSync, ScriptedResponse::json(422, R"({"detail":")" + std::string(600, 'x') + R"("})"));
  log::ScopedCapture capture;
  const ordered_json vouchers = ordered_json::array({{{"guid", "g1"}}, {{"guid", "g2"}}, {{"guid", "g3"}}});
  EXPECT_EQ(client().sync_vouchers_batch("Shree & Co", vouchers, "c-1").status, 422);
  std::vector<log::Record> failed;
  for (const auto& record : capture->records()) {
    if (record.message.find("sync_vouchers_batch failed") != std::string::npos) failed.push_back(record);
  }
  ASSERT_EQ(failed.size(), 1u);  // one record, not a second line at another level
  EXPECT_EQ(failed[0].message, "sync_vouchers_batch failed");
  EXPECT_EQ(failed[0].level, log::Level::Error);
  ASSERT_TRUE(failed[0].fields.is_object());
  EXPECT_EQ(failed[0].fields["company"], "Shree & Co");
  EXPECT_EQ(failed[0].fields["status"], 422);
  EXPECT_EQ(failed[0].fields["count"], 3);
  const std::string body = failed[0].fields["body"].get<std::string>();
  EXPECT_EQ(body.size(), 500u);
  // The cut keeps the start of the body, where the answer's own key and message begin.
  EXPECT_EQ(body.rfind("{\"detail\":\"xxx", 0), 0u);
  // The line as written shows only the text.
  EXPECT_EQ(log::format_line(log::kConnectorLineFormat, failed[0]).find("Shree"), std::string::npos);
}

TEST_F(CloudClientTest, ACompanyNameCannotInjectAHeaderThroughTheIdempotencyKey) {
  const ordered_json vouchers = ordered_json::array({{{"guid", "g1"}}});
  EXPECT_EQ(client().sync_vouchers_batch("Evil\r\nX-Injected: yes", vouchers).status, 200);
  const auto sent = cloud.requests_to(routes::kSync);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].has_header("X-Injected"));
  // Only the carriage return and line feed are dropped. The rest of the name, colon and space
  // included, stays on the one header line.
  EXPECT_EQ(sent[0].header("X-Idempotency-Key"), "v-sync-EvilX-Injected: yes-1800000000");
  // The body keeps the name as given: only the header line is made safe.
  EXPECT_EQ((*FakeCloud::json_body(sent[0]))["company"], "Evil\r\nX-Injected: yes");
}

TEST_F(CloudClientTest, MasterTypesAndUploadBodies) {
  // Type names are trimmed, lower-cased and turned into the plural, and plurals pass unchanged.
  // Two cases don't follow from that: cost_centre stays singular, and an empty type becomes
  // groups.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" Ledger ", "ledgers"},   {"groups", "groups"},      {"unit", "units"},           {"STOCK_ITEM", "stock_items"},
      {"stock_group", "stock_groups"}, {"godown", "godowns"}, {"voucher_type", "voucher_types"},
      {"currency", "currencies"}, {"cost_centre", "cost_centre"}, {"Cost_Centre", "cost_centre"}, {"", "groups"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(CloudClient::normalize_master_type(in), out) << in;

  ordered_json batch = {{"company", "Acme"}, {"master_type", " Ledger "}, {"items", ordered_json::array()}};
  EXPECT_TRUE(client().sync_master_batch(batch));
  // The batch is changed in place, so the caller sees the normalized type too. The added fields
  // follow the caller's own in the body that was sent.
  EXPECT_EQ(batch["master_type"], "ledgers");
  auto sent = cloud.requests_to(routes::kSync).back();
  EXPECT_EQ(keys_of(*FakeCloud::json_body(sent)), (std::vector<std::string>{"company", "master_type", "items",
                                                                            "sync_type", "device_id", "timestamp",
                                                                            "connector_version"}));
  // This key keeps the fraction of the clock, hence the ".0", unlike the voucher key, which uses
  // whole seconds.
  EXPECT_EQ(sent.header("X-Idempotency-Key"), "m-sync-ledgers-1800000000.0");

  // A company profile still goes out without a tenant, under the firm id "default", while
  // registration with an empty tenant sends nothing.
  settings.tenant_id = "";
  EXPECT_TRUE(client().sync_company_profile({{"name", "Acme"}, {"gstin", "x"}}));
  auto profile = FakeCloud::json_body(cloud.requests_to(routes::kSync).back());
  EXPECT_EQ(keys_of(*profile), (std::vector<std::string>{"device_id", "firm_id", "tenant_id", "company", "company_name",
                                                         "sync_type", "profile", "timestamp", "connector_version"}));
  EXPECT_EQ((*profile)["firm_id"], "default");
  // A profile without a company name is reported as not sent.
  EXPECT_FALSE(client().sync_company_profile({{"gstin", "x"}}));
}

TEST_F(CloudClientTest, ReadinessProbe) {
  struct Case {
    ScriptedResponse answer;
    std::pair<bool, std::string> expected;
  };
  // For JSON the status field decides, whatever its case, and the text returned is lower-cased. A
  // plain text 200 counts as ready and its body is passed on unchanged. Other HTTP statuses report
  // their number.
  const std::vector<Case> cases = {
      {ScriptedResponse::json(200, R"({"status":"READY"})"), {true, "ready"}},
      {ScriptedResponse::json(200, R"({"status":"starting"})"), {false, "status=starting"}},
      {ScriptedResponse::text(200, "READY"), {true, "READY"}},
      {ScriptedResponse::text(200, "<ENVELOPE>x"), {true, "<ENVELOPE>x"}},
      {ScriptedResponse::json(404, "{}"), {false, "HTTP 404"}},
  };
  for (const auto& c : cases) {
    cloud.set_answer(routes::kStatus, c.answer);
    EXPECT_EQ(client().check_health(), c.expected) << c.answer.body;
  }
  auto probe = cloud.requests_to(routes::kStatus).back();
  EXPECT_EQ(probe.header("User-Agent"), "WexelTallyConnector-Agent");
  EXPECT_EQ(probe.header("X-Device-Id"), "dev-0001");
  EXPECT_FALSE(probe.has_header("X-Signature"));
}

TEST_F(CloudClientTest, BlockMarkerLifecycle) {
  EXPECT_EQ(client().get_block(), std::nullopt);
  client().set_block("maintenance", 60);
  EXPECT_EQ(client().get_block(), "maintenance");
  {
    log::ScopedCapture capture;
    client().clear_stale_block();
    // The remaining time is worked out from the clock: nothing has advanced since the 60 second
    // block was set.
    EXPECT_TRUE(capture->contains("STARTUP_BLOCK_ACTIVE: Block still active (reason=maintenance expires_in=60s)"));
  }
  // One second past the lifetime. Reading the block is enough to find it expired and remove its
  // file, with no separate cleanup call.
  clock->advance(61);
  EXPECT_EQ(client().get_block(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(client().block_file()));

  // A marker without an end time blocks for as long as nobody clears it, so clear_stale_block
  // removes it instead of waiting for an expiry.
  atomic_write_text(client().block_file(), R"({"reason":"forever"})");
  EXPECT_EQ(client().get_block(), "forever");
  client().clear_stale_block();
  EXPECT_FALSE(std::filesystem::exists(client().block_file()));
  // A damaged marker reads as no block, so a half-written file can't stop uploads.
  atomic_write_text(client().block_file(), "{half");
  EXPECT_EQ(client().get_block(), std::nullopt);
}

TEST_F(CloudClientTest, ReconcileAndVerificationRoutes) {
  // Four answers for four calls: a 404 and a 200 without watermarks both give an empty object, the
  // third gives the inner object, and a body that isn't JSON counts as a failed call.
  cloud.script(routes::kWatermarks, {ScriptedResponse::json(404, "{}"), ScriptedResponse::json(200, R"({"x":1})"),
                                     ScriptedResponse::json(200, R"({"watermarks":{"Sales":{"max_alter_id":9}}})"),
                                     ScriptedResponse::text(200, "oops")});
  auto refused = client().fetch_cloud_watermarks("Acme");
  EXPECT_FALSE(refused.failed());
  EXPECT_EQ(refused.answer, ordered_json::object());
  EXPECT_EQ(client().fetch_cloud_watermarks("Acme").answer, ordered_json::object());
  EXPECT_EQ(client().fetch_cloud_watermarks("Acme").answer, (ordered_json{{"Sales", {{"max_alter_id", 9}}}}));
  EXPECT_TRUE(client().fetch_cloud_watermarks("Acme").failed());
  auto wm = cloud.requests_to(routes::kWatermarks).front();
  EXPECT_EQ(keys_of(*FakeCloud::json_body(wm)), (std::vector<std::string>{"agent_id", "device_id", "company"}));
  // No identity is stored yet, so the id is sent as an explicit null and the key list stays the
  // same before and after registration.
  EXPECT_TRUE((*FakeCloud::json_body(wm))["agent_id"].is_null());
  EXPECT_FALSE(wm.has_header("X-Device-Id"));

  settings.api_key = "k";
  client().submit_master_identity("Acme", "ledgers", ordered_json::array());
  // On these routes an API key doesn't stand in for the firm token, unlike in legacy_headers
  // above.
  EXPECT_FALSE(cloud.requests_to(routes::kMasterIdentity).back().has_header("X-HALVORINE-TOKEN"));
  settings.firm_token = "  firm-tok ";
  auto detail = client().submit_master_detail("Acme", "ledgers", "Cash");
  // The padding around the configured token is trimmed before it goes into the header.
  EXPECT_EQ(cloud.requests_to(routes::kMasterDetail).back().header("X-HALVORINE-TOKEN"), "firm-tok");
  // No detail was passed, so the body carries an empty object and the key isn't left out.
  EXPECT_EQ((*FakeCloud::json_body(cloud.requests_to(routes::kMasterDetail).back()))["tally_detail"],
            ordered_json::object());
  EXPECT_EQ(detail.answer, (ordered_json{{"ok", true}}));

  auto rec = client().submit_voucher_reconciliation("Acme", "2024-04-01", "2025-03-31", "Sales", {"g1"}, {}, true);
  EXPECT_EQ(keys_of(*FakeCloud::json_body(cloud.requests_to(routes::kVoucherReconcile).back())),
            (std::vector<std::string>{"agent_id", "device_id", "company", "period_from", "period_to", "voucher_type",
                                      "active_guids", "cancelled_guids", "read_complete", "safety"}));
  cloud.set_answer(routes::kAudit, ScriptedResponse::json(503, "{}"));
  auto audit = client().submit_sync_audit("Acme", "a", "b", ordered_json::object());
  // A failed audit is a plain false in the answer, not a missing one.
  EXPECT_EQ(audit.answer, false);
  cloud.set_answer(routes::kCloudCounts, ScriptedResponse::json(200, R"({"counts":{"Sales":3}})"));
  EXPECT_EQ(client().get_app_voucher_counts("Acme", "a", "b").answer, (ordered_json{{"Sales", 3}}));
  // A 200 that does not carry counts gives none, so nobody reads it as an empty cloud.
  for (const char* body : {R"({"status":"ok"})", R"({"counts":[1]})", "[]"}) {
    cloud.set_answer(routes::kCloudCounts, ScriptedResponse::json(200, body));
    const auto call = client().get_app_voucher_counts("Acme", "a", "b");
    EXPECT_FALSE(call.failed()) << body;
    EXPECT_FALSE(call.answer) << body;
  }
  cloud.set_answer(routes::kCloudCounts, ScriptedResponse::json(503, R"({"counts":{"Sales":3}})"));
  // The status is looked at first: counts in the body of a 503 are ignored.
  EXPECT_EQ(client().get_app_voucher_counts("Acme", "a", "b").answer, ordered_json::object());
}

TEST_F(CloudClientTest, AnswerBodiesInLogLinesCarryNoSecrets) {
  // A 200 without an agent id is a failed registration, and that is the path that logs the answer
  // body.
  cloud.set_answer(routes::kRegister,
                   ScriptedResponse::json(200, R"({"agent_token":"wxa_abcdefgh12345","gstin":"27AAPFU0939F1ZV"})"));
  log::ScopedCapture capture;
  EXPECT_FALSE(client().register_agent(true));
  // Asserted first, because the searches below would also pass if the failure had never been
  // logged.
  ASSERT_TRUE(capture->contains("Registration failed: HTTP 200 - "));
  for (const auto& line : capture->messages()) {
    EXPECT_EQ(line.find("wxa_abcdefgh12345"), std::string::npos) << line;
    EXPECT_EQ(line.find("27AAPFU0939F1ZV"), std::string::npos) << line;
  }
  EXPECT_EQ(identity.saves, 0);
}

// The connector's own secrets in whatever form the cloud gives them (no known prefix, no
// key name): an answer that echoes them in plain text never puts them in a log line.
TEST_F(CloudClientTest, HeldSecretsOfAnyFormNeverReachALogLine) {
  const std::string agent_token = "Pq8vNm2Lk5Jh";
  // The dot and the plus have a special meaning in a regular expression, so finding this token in
  // a text takes a literal match.
  const std::string firm_token = "firm/Val.ue+77";
  settings.firm_token = firm_token;
  identity.save_server_identity("agent-7", agent_token);
  const std::string echo = "credential " + agent_token + " of firm " + firm_token + " refused";
  const std::string body = ordered_json{{"message", echo}}.dump();
  // The sync and governor routes answer with 409, which those calls don't retry as they would a
  // 5xx, so each leaves its failure line without long waits.
  cloud.set_answer(routes::kRegister, ScriptedResponse::json(401, body));
  cloud.set_answer(routes::kSync, ScriptedResponse::json(409, body));
  // Plain text instead of JSON, so hiding the secrets can't depend on parsing the answer.
  cloud.set_answer(routes::kGovernorCheck, ScriptedResponse::text(409, echo));
  log::ScopedCapture capture;
  EXPECT_FALSE(client().register_agent(true));
  ordered_json batch = {{"company", "Acme"}, {"master_type", "ledger"}, {"items", ordered_json::array()}};
  EXPECT_FALSE(client().sync_master_batch(batch));
  EXPECT_FALSE(client().sync_company_profile({{"name", "Acme"}}));
  EXPECT_EQ(client().run_governor_check("Acme"), ordered_json::object());
  EXPECT_EQ(client().sync_vouchers_batch("Acme", ordered_json::array({{{"guid", "g1"}}})).status, 409);
  // Shows that each of these failures did write a line, so a missing secret means it was removed
  // and not that nothing was logged.
  for (const char* line : {"Registration failed: HTTP 401 - ", "Master sync fail (ledgers): HTTP 409 - ",
                           "Company profile sync fail: HTTP 409 - ", "Governor check failed: HTTP 409 - "}) {
    EXPECT_TRUE(capture->contains(line)) << line;
  }
  for (const auto& record : capture->records()) {
    // The fields are searched as well, since a failed voucher batch keeps the answer body there
    // and not in its message.
    const std::string line = record.message + " " + record.fields.dump();
    EXPECT_EQ(line.find(agent_token), std::string::npos) << line;
    EXPECT_EQ(line.find(firm_token), std::string::npos) << line;
  }
  // The requests still carry them: redaction is for what is written down, not what is sent.
  const auto sent = cloud.requests_to(routes::kSync);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().header("X-Wexel-Agent-Token"), agent_token);
  EXPECT_EQ(sent.front().header("X-HALVORINE-TOKEN"), firm_token);
}

// The heartbeat pool never retries (a heartbeat must not wait behind its own retries); the
// retrying pool does; both carry the client's default agent and serve many threads at once.
TEST_F(CloudClientTest, PoolsRetryAsTheirRolesNeedAndServeManyThreads) {
  cloud.set_answer(routes::kHeartbeat, ScriptedResponse::json(503, "{}"));
  HttpRequest beat;
  beat.method = "POST";
  beat.url = client().build_url(client().heartbeat_endpoint());
  beat.body = "{}";
  const HttpResponse once = client().hb_session().send(beat);
  EXPECT_EQ(once.status, 503);
  EXPECT_EQ(once.attempts, 1);
  EXPECT_EQ(cloud.count(routes::kHeartbeat), 1u);
  HttpRequest retried = beat;
  // The same 503 through the other pool: one first try and three retries.
  EXPECT_EQ(client().session().send(retried).attempts, 4);

  EXPECT_TRUE(client().fetch_cloud_watermarks("Acme").answer.has_value());
  // The watermark request sets no agent of its own, so the header shows the default of the pool.
  EXPECT_EQ(cloud.requests_to(routes::kWatermarks).back().header("User-Agent"), "VedivUvaveviza/9.9.9");

  // Empties the request log, so the status count below covers only the threads' own requests.
  cloud.clear_requests();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // The client was already built above, so the threads only read the pointer and don't race to
      // create it. Even-numbered threads share one pool and odd-numbered ones the other, which
      // puts three threads on each.
      HttpClient& pool = t % 2 == 0 ? client().session() : client().hb_session();
      for (int i = 0; i < 5; ++i) {
        HttpRequest probe;
        // No leading slash here, while the heartbeat test above passes one: build_url accepts
        // both.
        probe.url = client().build_url("api/tally/status");
        if (pool.send(probe).status == 200) ++ok;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Six threads with five requests each. The fake must have seen the same 30, so no request was
  // lost or sent twice.
  EXPECT_EQ(ok.load(), 30);
  EXPECT_EQ(cloud.count(routes::kStatus), 30u);
}

}  // namespace
}  // namespace tally_agent
