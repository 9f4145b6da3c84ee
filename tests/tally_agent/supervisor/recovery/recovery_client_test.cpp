/*
 * Drives the device's side of the recovery channel against a fake cloud over HTTP: enrolment, the
 * signed heartbeat hook and the builders of signed requests. Enrolment posts the device's public
 * key, gets a challenge back and confirms it, after which the fake accepts that device's
 * signatures. The heartbeat hook enrols by itself at its first call, then builds, signs and sends,
 * and it enrols again when the answer is 401. The tests read the outcome from both ends, from the
 * return values and from the requests and checks the fake recorded. Sequence numbers come from the
 * identity, which the heartbeat, poll and reissue builders share.
 */
#include "tally_agent/supervisor/recovery/recovery_client.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/supervisor/recovery/recovery_signed_request.hpp"

namespace tally_agent::recovery {
namespace {

using nlohmann::json;
using testing::FakeCloud;
using testing::ScriptedResponse;
using testing::TempDir;
namespace rr = testing::recovery_routes;

// Members are built in the order they are declared, and the later ones use the earlier: the link
// needs the cloud's URL and the identity needs the directory. Reordering them would read objects
// that do not exist yet.
struct Channel {
  TempDir dir;
  FakeCloud cloud;
  // The added slash checks that a base URL ending in one still leads to the right routes.
  std::shared_ptr<RecoveryLink> link = std::make_shared<RecoveryLink>(cloud.url() + "/");
  std::shared_ptr<RecoveryIdentity> identity = RecoveryIdentity::load(dir.path(), "dev-1", "agent-1").identity;
};

TEST(Enrol, ProvesPossessionAndActivatesTheKey) {
  Channel ch;
  ch.cloud.recovery().require_firm_token("firm-secret");
  log::ScopedCapture capture;
  // The token is handed over with blanks and a line feed around it. The header below must carry it
  // trimmed, since a line feed inside a header value would break the request.
  EXPECT_TRUE(enrol(*ch.link, *ch.identity, "  firm-secret \n"));
  const auto e = ch.cloud.recovery().enrolment("dev-1");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->active);
  EXPECT_EQ(e->public_key, ch.identity->public_key());
  EXPECT_EQ(e->installation_id, ch.identity->installation_id());
  EXPECT_EQ(e->agent_id, "agent-1");
  const auto vouch = ch.cloud.requests_to(rr::kEnrol).at(0);
  EXPECT_EQ(vouch.header("X-Device-Id"), "dev-1");
  EXPECT_EQ(vouch.header("X-Agent-Id"), "agent-1");
  EXPECT_EQ(vouch.header("User-Agent"), "VedivUvavevizaSupervisor");
  EXPECT_EQ(vouch.header("X-HALVORINE-TOKEN"), "firm-secret");
  const json body = json::parse(vouch.body);
  // Comparing the whole object also catches an extra field, which looking up single keys would
  // not.
  EXPECT_EQ(body, (json{{"device_id", "dev-1"},
                        {"agent_id", "agent-1"},
                        {"installation_id", ch.identity->installation_id()},
                        {"public_key", base64_encode(ch.identity->public_key())},
                        {"key_fingerprint", ch.identity->fingerprint()},
                        {"key_version", 1}}));
  EXPECT_TRUE(capture->contains("RECOVERY: enrol confirm ACTIVE"));
  // The token must stay out of each captured log line, on the successful path as well.
  for (const auto& m : capture->messages()) EXPECT_EQ(m.find("firm-secret"), std::string::npos) << m;
}

// The firm token, the device's signatures and the key every command is checked with never
// travel over plain http to another machine. "wexel-cloud.localhost" reaches the fake on this
// machine (libcurl maps *.localhost to loopback) while standing for a remote cloud by name.
TEST(Enrol, NothingOfTheChannelGoesOverPlainHttpToAnotherMachine) {
  Channel ch;
  // The remote name uses the fake's own port, so a request that did slip out would arrive there
  // and be counted. A name that leads nowhere would let the test pass for the wrong reason.
  auto remote = std::make_shared<RecoveryLink>("http://wexel-cloud.localhost:" + std::to_string(ch.cloud.port()));
  log::ScopedCapture capture;
  EXPECT_FALSE(enrol(*remote, *ch.identity, "firm-secret"));
  EXPECT_FALSE(send_signed_heartbeat(*remote, *ch.identity, json{{"device_id", "dev-1"}}));
  auto hook = build_signed_sender(remote, ch.identity, "firm-secret");
  // A hook is still built for such a link. The refusal comes when it is called, as an undelivered
  // result.
  ASSERT_TRUE(hook);
  EXPECT_FALSE((*hook)(json::object()).delivered);
  // Even a bare send with no headers and no signature is turned down, so the rule holds in the
  // link itself and not just in the functions built on it.
  EXPECT_EQ(remote->send("GET", rr::kSigningKey, {}).failure, HttpFailure::Other);
  EXPECT_TRUE(ch.cloud.requests().empty()) << "nothing reached the cloud";
  EXPECT_EQ(ch.cloud.recovery().enrol_requests(), 0);
  // Several attempts go through the same link, yet the advice may appear only once, or a regular
  // heartbeat would fill the log with it.
  std::size_t told = 0;
  for (const auto& m : capture->messages()) {
    EXPECT_EQ(m.find("firm-secret"), std::string::npos) << m;
    if (m.find("CLOUD_URL_INSECURE") != std::string::npos) {
      ++told;
      EXPECT_NE(m.find("set wexel_url in config.json (or WEXEL_CLOUD_URL) to an https:// address"), std::string::npos)
          << m;
    }
  }
  EXPECT_EQ(told, 1u) << "one line names the setting to fix";
  // The same cloud on a loopback address is reached.
  EXPECT_TRUE(enrol(*ch.link, *ch.identity, "firm-secret"));
}

TEST(Enrol, FailuresGiveFalse) {
  Channel ch;
  ch.cloud.recovery().require_firm_token("firm-secret");
  {
    log::ScopedCapture capture;
    EXPECT_FALSE(enrol(*ch.link, *ch.identity, "   "));  // blank token: no header at all
    EXPECT_FALSE(ch.cloud.requests_to(rr::kEnrol).back().has_header("X-HALVORINE-TOKEN"));
    EXPECT_TRUE(capture->contains("RECOVERY: enrol vouch failed status=403"));
  }
  // These answers all have status 200, and each lacks a usable challenge: none given, an empty
  // one, a body that is not JSON, one with line breaks, and one of 600 characters.
  const std::vector<ScriptedResponse> answers = {
      ScriptedResponse::json(200, R"({"ok":true})"),
      ScriptedResponse::json(200, R"({"challenge":""})"),
      ScriptedResponse::json(200, "not json"),
      // A challenge shaped like a signed text of this channel is never signed.
      ScriptedResponse::json(200, R"({"challenge":"POST\n/api/connector/recovery/credentials/reissue\n"})"),
      ScriptedResponse::json(200, "{\"challenge\":\"" + std::string(600, 'c') + "\"}"),
  };
  for (const auto& a : answers) {
    ch.cloud.script(rr::kEnrol, {a});
    EXPECT_FALSE(enrol(*ch.link, *ch.identity, "firm-secret")) << a.body;
  }
  // The count of 0 shows that enrolment stopped before anything was signed, for each of the five
  // answers.
  EXPECT_EQ(ch.cloud.count(rr::kEnrolConfirm), 0u);
  // A 200 is not enough at the confirm step either. The status in the body decides, and PENDING
  // counts as failure.
  ch.cloud.script(rr::kEnrolConfirm, {ScriptedResponse::json(200, R"({"status":"PENDING"})")});
  log::ScopedCapture capture;
  EXPECT_FALSE(enrol(*ch.link, *ch.identity, "firm-secret"));
  EXPECT_TRUE(capture->contains("RECOVERY: enrol confirm FAILED"));
}

TEST(SignedHeartbeat, AcceptedByTheVerifierWithRisingSequencesAndFreshNonces) {
  Channel ch;
  const auto hook = build_signed_sender(ch.link, ch.identity, "");
  ASSERT_TRUE(hook);
  for (int i = 0; i < 4; ++i) {
    const auto delivered = (*hook)(json{{"status", "ok"}, {"tick", i}, {"note", "Śrī ✓"}});
    EXPECT_TRUE(delivered.delivered) << delivered.error;
  }
  EXPECT_EQ(ch.cloud.count(rr::kEnrol), 1u);  // enrolled once, at the first call
  const auto checks = ch.cloud.recovery().checks();
  ASSERT_EQ(checks.size(), 4u);
  std::set<std::string> nonces;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    EXPECT_EQ(checks[i].code, "OK");
    // The first heartbeat of a fresh identity carries 1 although an enrolment went before it, and
    // the numbers then rise without gaps: rounds 0 to 3 carry 1 to 4.
    EXPECT_EQ(checks[i].sequence, std::to_string(i + 1));
    EXPECT_EQ(checks[i].nonce.size(), 32u);
    nonces.insert(checks[i].nonce);
  }
  EXPECT_EQ(nonces.size(), 4u);
  const auto sent = ch.cloud.requests_to(rr::kSignedHeartbeat).at(0);
  // Non-ASCII escaped; the signed hash covers exactly these bytes.
  EXPECT_EQ(sent.body, R"({"note":"\u015ar\u012b \u2713","status":"ok","tick":0})");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("User-Agent"), "VedivUvavevizaSupervisor");
  EXPECT_EQ(sent.header("X-Ostrell-Key-Version"), "1");
  EXPECT_EQ(sent.header("X-Ostrell-Installation-ID"), ch.identity->installation_id());
}

TEST(SignedHeartbeat, A401EnrolsAgainOnceAndASecond401FailsTheHook) {
  Channel ch;
  const auto hook = build_signed_sender(ch.link, ch.identity, "");
  ASSERT_TRUE((*hook)(json{{"n", 1}}).delivered);
  // Only one refusal is scripted, so the repeated send meets the fake's normal checks and passes.
  // The counts go from 1 to 2 enrolments and from 1 to 3 heartbeats.
  ch.cloud.script(rr::kSignedHeartbeat, {ScriptedResponse::json(401, R"({"code":"KEY_REVOKED"})")});
  EXPECT_TRUE((*hook)(json{{"n", 2}}).delivered);
  EXPECT_EQ(ch.cloud.count(rr::kEnrol), 2u);
  EXPECT_EQ(ch.cloud.count(rr::kSignedHeartbeat), 3u);
  // With two refusals in a row the hook gives up after one more enrolment and one more send,
  // giving 3 and 5. Without that limit, a cloud that kept refusing would hold the hook in a loop.
  ch.cloud.script(rr::kSignedHeartbeat, {ScriptedResponse::json(401, "{}"), ScriptedResponse::json(401, "{}")});
  const auto failed = (*hook)(json{{"n", 3}});
  EXPECT_FALSE(failed.delivered);
  EXPECT_EQ(failed.error, "signed heartbeat status=401");
  EXPECT_EQ(ch.cloud.count(rr::kEnrol), 3u);
  EXPECT_EQ(ch.cloud.count(rr::kSignedHeartbeat), 5u);
}

TEST(SignedHeartbeat, AFailedEnrolmentStillSendsAndNothingAnsweredReadsNone) {
  Channel ch;
  // The answer has no challenge, so the enrolment at the hook's first call fails.
  ch.cloud.script(rr::kEnrol, {ScriptedResponse::json(200, R"({"ok":true})")});
  const auto hook = build_signed_sender(ch.link, ch.identity, "");
  const auto first = (*hook)(json::object());
  // Still attempted; not enrolled at the fake it is refused 401, then one more enrolment (which
  // now succeeds) and one more send.
  EXPECT_EQ(ch.cloud.recovery().checks().at(0).code, "DEVICE_NOT_ENROLLED");
  EXPECT_EQ(ch.cloud.count(rr::kSignedHeartbeat), 2u);
  EXPECT_TRUE(first.delivered) << first.error;
  EXPECT_EQ(ch.cloud.count(rr::kEnrol), 2u);

  // Two drops are queued so that a second attempt would be lost as well. With no HTTP status to
  // report, the error text says None.
  ch.cloud.script(rr::kSignedHeartbeat, {ScriptedResponse::dropped(), ScriptedResponse::dropped()});
  const auto lost = (*hook)(json::object());
  EXPECT_FALSE(lost.delivered);
  EXPECT_EQ(lost.error, "signed heartbeat status=None");
}

TEST(SignedHeartbeat, NoHookWithoutBaseUrlOrIdentity) {
  TempDir dir;
  auto identity = RecoveryIdentity::load(dir.path(), "d", "a").identity;
  // A blank base URL counts as none. In both cases the builder returns nothing, so the caller
  // learns at set-up that there is no signed channel.
  EXPECT_FALSE(build_signed_sender(std::make_shared<RecoveryLink>("  "), identity, ""));
  EXPECT_FALSE(build_signed_sender(std::make_shared<RecoveryLink>("https://x"), nullptr, ""));
}

TEST(SignedRequests, ThreeInOneCycleCarryConsecutiveSequences) {
  Channel ch;
  ManualClock clock;
  const auto a = build_signed_heartbeat(*ch.identity, json::object(), clock);
  const auto b = signed_poll_headers(*ch.identity, clock);
  const auto c = build_signed_reissue(*ch.identity, json{{"reason_code", "X"}}, clock);
  ASSERT_TRUE(a.request && b.request && c.request);
  // The number is drawn when a request is built, not when it is sent, so the three builders must
  // take it from one counter in the identity.
  EXPECT_EQ(a.request->canonical.sequence + 1, b.request->canonical.sequence);
  EXPECT_EQ(b.request->canonical.sequence + 1, c.request->canonical.sequence);
  EXPECT_EQ(b.request->body, "");
  EXPECT_EQ(b.request->canonical.body_sha256, body_sha256(std::nullopt));
  // Given values are used as they are, and sent as given.
  const auto fixed = signed_poll_headers(*ch.identity, clock, SignedFields{" 2026-03-01T09:30:05+00:00", "n-1", 99});
  ASSERT_TRUE(fixed.request);
  // The header keeps the leading blank exactly as given, while the canonical text trims it. The
  // signature checked below is over the trimmed form.
  EXPECT_EQ(find_header(fixed.request->headers, "X-Ostrell-Timestamp"), " 2026-03-01T09:30:05+00:00");
  EXPECT_EQ(find_header(fixed.request->headers, "X-Ostrell-Sequence"), "99");
  EXPECT_EQ(find_header(fixed.request->headers, "X-Ostrell-Nonce"), "n-1");
  // This call draws a number itself, so it has to come after the requests above. Getting c's
  // number plus one shows that the fixed request, which brought its own 99, left the counter
  // alone.
  EXPECT_EQ(ch.identity->next_sequence(), c.request->canonical.sequence + 1);  // the fixed one drew none
  const auto verifier = Ed25519Verifier::create(ch.identity->public_key()).value();
  // The header carries the signature in base64, while the verifier wants the raw 64 bytes.
  EXPECT_TRUE(verifier.verify(fixed.request->canonical.serialize(),
                              base64_decode(*find_header(fixed.request->headers, "X-Ostrell-Signature")).value()));
}

}  // namespace
}  // namespace tally_agent::recovery
