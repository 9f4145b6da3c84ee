/*
 * Exercises the client's two exchanges with the cloud, check() and report_event(), over real TLS
 * connections to a fake server. Each test scripts the server's answer or alters a copy of the
 * default settings, makes a client from it, and compares the returned code. The requests the
 * server recorded then show what was sent, or that nothing was. Manifests are altered before they
 * are signed, so a refusal comes from the altered field and not from a broken signature.
 */
#include "tally_agent/update/secure_update_client.hpp"

#include <gtest/gtest.h>

#include "tally_agent/update/update_client_harness.hpp"

namespace tally_agent {
namespace {

using nlohmann::json;
using testing::FakeCloud;
using testing::ScriptedResponse;
using testing::TestCertificateAuthority;
namespace routes = testing::cloud_routes;

class UpdateCheckTest : public testing::UpdateClientHarness {};

TEST_F(UpdateCheckTest, AsksWithItsVersionBuildAndTermsAndItsHeaders) {
  auto s = settings();
  // The value mixes characters that need different treatment in a query: the space becomes +, the
  // slash %2F, the ampersand %26, and the umlaut its two UTF-8 bytes %C3%A4. An unencoded
  // ampersand would start a new parameter.
  s.terms_revision = "rev 1/ä&x";
  const auto answer = client(s)->check();
  // No release has been offered at this point, and the fake cloud's own answer is then NONE.
  ASSERT_TRUE(answer) << answer.code();
  EXPECT_EQ(answer->action, "NONE");
  EXPECT_FALSE(answer->manifest);
  const auto requests = cloud.requests_to(routes::kReleasesCheck);
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.query, "current_version=1.4.9&build_id=build-149&terms_revision=rev+1%2F%C3%A4%26x");
  EXPECT_EQ(r.header("Authorization"), "Bearer wxa_secret_token");
  EXPECT_EQ(r.header("X-Wexel-Agent-Id"), "agent-1");
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.header("User-Agent"), "VedivUvaveviza/1.4.9");
  // A GET has no body, so it must not announce a type for one.
  EXPECT_FALSE(r.has_header("Content-Type"));
}

TEST_F(UpdateCheckTest, TermsAnswerCarriesNoManifest) {
  // Terms that still need acceptance are a successful answer, not an error: the caller has to look
  // at the action before it reaches for the manifest.
  cloud.set_answer(routes::kReleasesCheck, ScriptedResponse::json(200, R"({"action":"TERMS_ACCEPTANCE_REQUIRED"})"));
  const auto answer = client()->check();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->action, "TERMS_ACCEPTANCE_REQUIRED");
  EXPECT_FALSE(answer->manifest);
}

TEST_F(UpdateCheckTest, AnOfferedSignedReleaseIsVerifiedAndPinned) {
  const std::string installer = "the 1.5.0 installer";
  cloud.offer_release(signer.sign(manifest(installer)), installer);
  const auto answer = client()->check();
  ASSERT_TRUE(answer) << answer.code();
  EXPECT_EQ(answer->action, "UPDATE");
  ASSERT_TRUE(answer->manifest);
  EXPECT_EQ(answer->manifest->release_id, "rel-150");
  // The manifest's size is a signed 64-bit number; the cast keeps the comparison between equal
  // types.
  EXPECT_EQ(answer->manifest->artifact_size, static_cast<std::int64_t>(installer.size()));
  // A check downloads nothing.
  EXPECT_EQ(cloud.server().count("GET", "/api/connector/releases/rel-150/installer"), 0u);
}

TEST_F(UpdateCheckTest, ARefusedManifestCausesNoDownload) {
  const std::string installer = "x";
  auto m = manifest(installer);
  // The harness clock stands at 2026-06-01, a month after this expiry. The change is made before
  // signing, so the signature still fits.
  m["expires_at"] = "2026-05-01T00:00:00Z";
  cloud.offer_release(signer.sign(m), installer);
  EXPECT_EQ(client()->check().code(), "RELEASE_EXPIRED");
  cloud.set_answer(routes::kReleasesCheck,
                   ScriptedResponse::json(200, json{{"action", "UPDATE"}}.dump()));  // no manifest at all
  EXPECT_EQ(client()->check().code(), "ENVELOPE_INVALID");
  EXPECT_EQ(cloud.server().count("GET", "/api/connector/releases/rel-150/installer"), 0u);
}

TEST_F(UpdateCheckTest, TheInstallerMustBeThisCloudsRouteOfThisRelease) {
  const std::string port = std::to_string(cloud.port());
  // Each address differs from the accepted one in a single respect: port, host name, query,
  // fragment, release id, trailing slash or path. The localhost entry shows that the host is
  // compared as written, not by the machine it leads to.
  const std::vector<std::string> urls = {
      "https://127.0.0.1:" + std::to_string(cloud.port() + 1) + "/api/connector/releases/rel-150/installer",
      "https://localhost:" + port + "/api/connector/releases/rel-150/installer",
      cloud.url() + "/api/connector/releases/rel-150/installer?mirror=1",
      cloud.url() + "/api/connector/releases/rel-150/installer#x",
      cloud.url() + "/api/connector/releases/rel-149/installer",
      cloud.url() + "/api/connector/releases/rel-150/installer/",
      cloud.url() + "/downloads/rel-150/installer",
  };
  for (const auto& url : urls) {
    auto m = manifest("x");
    // Signed after the change, so the address check is what has to catch it.
    m["artifact_url"] = url;
    cloud.set_answer(routes::kReleasesCheck,
                     ScriptedResponse::json(200, json{{"action", "UPDATE"}, {"manifest", signer.sign(m)}}.dump()));
    EXPECT_EQ(client()->check().code(), "ARTIFACT_URL_SCOPE_REFUSED") << url;
  }
}

TEST_F(UpdateCheckTest, AnswerShapesAndStatuses) {
  struct Case {
    ScriptedResponse answer;
    const char* code;
  };
  // This is well-formed JSON with a valid action; its one oddity is a key of 1048576 characters,
  // which brings the body to 1048598 bytes. Only its length sets it apart from a good answer.
  std::string padded = R"({"action":"NONE",")" + std::string(1024 * 1024, 'x') + R"(":1})";
  // Three groups are kept apart: a 200 whose body is not an object with a known action, a success
  // status other than 200, and an error status. The last gets the general code whatever its body
  // says.
  const std::vector<Case> cases = {
      {ScriptedResponse::json(200, R"({"action":"MAYBE"})"), "UPDATE_CHECK_RESPONSE_INVALID"},
      {ScriptedResponse::json(200, R"({"update_available":false})"), "UPDATE_CHECK_RESPONSE_INVALID"},
      {ScriptedResponse::json(200, R"(["NONE"])"), "UPDATE_CHECK_RESPONSE_INVALID"},
      {ScriptedResponse::text(200, "<html>maintenance</html>", "text/html"), "UPDATE_CHECK_RESPONSE_INVALID"},
      {ScriptedResponse::json(200, padded), "UPDATE_CHECK_RESPONSE_INVALID"},
      {ScriptedResponse::json(204, ""), "UPDATE_CHECK_HTTP_ERROR"},
      {ScriptedResponse::json(503, R"({"detail":"busy"})"), "UPDATE_HTTP_ERROR"},
      {ScriptedResponse::json(404, "{}"), "UPDATE_HTTP_ERROR"},
  };
  for (const auto& c : cases) {
    cloud.set_answer(routes::kReleasesCheck, c.answer);
    // The body is cut to 40 characters so that the padded case cannot flood a failure message.
    EXPECT_EQ(client()->check().code(), c.code) << c.answer.status << " " << c.answer.body.substr(0, 40);
  }
  cloud.set_answer(routes::kReleasesCheck, ScriptedResponse::json(503, "{}"));
  EXPECT_EQ(client()->check().error().text(), "HTTP Error 503");
}

TEST_F(UpdateCheckTest, ARedirectIsRefusedAndNeverFollowed) {
  cloud.set_answer(routes::kReleasesCheck,
                   ScriptedResponse::json(302, "{}").with_header("Location", cloud.url() + "/elsewhere"));
  EXPECT_EQ(client()->check().code(), "UPDATE_REDIRECT_REFUSED");
  // The target lies on the same trusted cloud, so the refusal does not depend on where the
  // redirect points.
  EXPECT_EQ(cloud.server().count("*", "/elsewhere"), 0u);
}

TEST_F(UpdateCheckTest, OnlyATrustedCertificateIsAccepted) {
  auto system_store = settings();
  // Without the bundle, nothing tells the client to trust the test CA that issued the server's
  // certificate.
  system_store.ca_bundle.clear();
  EXPECT_EQ(client(system_store)->check().code(), "UPDATE_NETWORK_ERROR");

  TestCertificateAuthority other;
  auto other_ca = settings();
  // The bundle is a valid one, but from a CA that did not issue this server's certificate.
  other_ca.ca_bundle = other.write_bundle(install / "other-ca.pem").string();
  EXPECT_EQ(client(other_ca)->check().code(), "UPDATE_NETWORK_ERROR");

  // A certificate of the trusted CA for another name.
  FakeCloud misnamed(ca.issue_server({"cloud.example"}, {}));
  auto wrong_name = settings();
  wrong_name.base_url = misnamed.url();
  EXPECT_EQ(client(wrong_name)->check().code(), "UPDATE_NETWORK_ERROR");
  // The handshake fails before any HTTP is sent, so the token in the headers never leaves the
  // client.
  EXPECT_EQ(misnamed.requests().size(), 0u);
  // The control case: with unchanged settings the same cloud is accepted, so the refusals above
  // come from the settings that were altered.
  EXPECT_TRUE(client()->check());
}

TEST_F(UpdateCheckTest, NothingTravelsWithoutHttps) {
  // Built without a certificate, this cloud speaks plain HTTP.
  FakeCloud plain;
  auto s = settings();
  s.base_url = plain.url();
  EXPECT_EQ(client(s)->check().code(), "UPDATE_HTTPS_REQUIRED");
  EXPECT_EQ(client(s)->report_event("rel-150", json::object()).code(), "UPDATE_HTTPS_REQUIRED");
  EXPECT_EQ(plain.requests().size(), 0u);
  // The scheme is compared without regard to case, so an upper-case one passes the HTTPS rule.
  s.base_url = "HTTPS://127.0.0.1:" + std::to_string(cloud.port());
  EXPECT_TRUE(client(s)->check());
}

TEST_F(UpdateCheckTest, AnUnreachableCloudIsANetworkError) {
  auto s = settings();
  // The port is read before the server stops, so the address points at a port where nobody listens
  // any more.
  const int port = cloud.port();
  cloud.server().stop();
  s.base_url = "https://127.0.0.1:" + std::to_string(port);
  const auto answer = client(s)->check();
  EXPECT_EQ(answer.code(), "UPDATE_NETWORK_ERROR");
  // rfind with position 0 only tests the start of the text: the code, a colon and a space, with
  // the detail after them.
  EXPECT_EQ(answer.error().text().rfind("UPDATE_NETWORK_ERROR: ", 0), 0u);
}

TEST_F(UpdateCheckTest, AnEventIsPostedAsSortedAsciiJsonAndMustBeAccepted) {
  const json body = {{"z", "ünïcode"}, {"event", "VERIFIED"}, {"a", 1}};
  auto answer = client()->report_event("rel-150", body);
  ASSERT_TRUE(answer) << answer.code();
  EXPECT_EQ((*answer)["accepted"], true);
  const auto sent = cloud.requests_to(routes::kReleaseEvents);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/api/connector/releases/rel-150/events");
  EXPECT_EQ(sent[0].body, "{\"a\":1,\"event\":\"VERIFIED\",\"z\":\"\\u00fcn\\u00efcode\"}");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer wxa_secret_token");

  struct Case {
    ScriptedResponse answer;
    const char* code;
  };
  // Only the JSON boolean true counts as accepted; the string "true" and the number 1 do not. The
  // status is judged as well: 202 and 500 fail although their bodies say true.
  const std::vector<Case> cases = {
      {ScriptedResponse::json(200, R"({"accepted":"true"})"), "UPDATE_EVENT_REFUSED"},
      {ScriptedResponse::json(200, R"({"accepted":1})"), "UPDATE_EVENT_REFUSED"},
      {ScriptedResponse::json(200, R"({"accepted":false})"), "UPDATE_EVENT_REFUSED"},
      {ScriptedResponse::json(200, R"({"ok":true})"), "UPDATE_EVENT_REFUSED"},
      {ScriptedResponse::json(202, R"({"accepted":true})"), "UPDATE_EVENT_HTTP_ERROR"},
      {ScriptedResponse::json(500, R"({"accepted":true})"), "UPDATE_HTTP_ERROR"},
  };
  for (const auto& c : cases) {
    cloud.set_answer(routes::kReleaseEvents, c.answer);
    EXPECT_EQ(client()->report_event("rel-150", body).code(), c.code) << c.answer.body;
  }
}

TEST_F(UpdateCheckTest, AReleaseIdThatIsNoSafeSegmentIsNeverSent) {
  // As a path segment, "../admin", ".." and "a/b" would lead to another route, and an empty id
  // would leave the segment blank.
  for (const std::string id : {"../admin", "a/b", "", ".."}) {
    EXPECT_EQ(client()->report_event(id, json::object()).code(), "RELEASE_ID_INVALID") << id;
  }
  // Other characters travel encoded, inside their one segment.
  ASSERT_TRUE(client()->report_event("rel 1?x#y", json::object()));
  const auto sent = cloud.requests_to(routes::kReleaseEvents);
  // Exactly one request arrived, the one for the odd but permitted id, so none of the four refused
  // ids reached the server.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/api/connector/releases/rel 1?x#y/events");
  // An unencoded question mark would have cut the path short and put the rest here.
  EXPECT_EQ(sent[0].query, "");
  // The cloud link's one path-segment encoding: every byte but letters, digits and "-_~".
  ASSERT_TRUE(client()->report_event("rel-1.5.0", json::object()));
  // raw_path is the path as it travelled, with both dots as %2E; path is the decoded form.
  EXPECT_EQ(cloud.requests_to(routes::kReleaseEvents).back().raw_path, "/api/connector/releases/rel-1%2E5%2E0/events");
  EXPECT_EQ(cloud.requests_to(routes::kReleaseEvents).back().path, "/api/connector/releases/rel-1.5.0/events");
}

}  // namespace
}  // namespace tally_agent
