/*
 * Checks which TLS servers HttpClient accepts, and how an exchange ends when the body goes to a
 * reader, the answer stalls or a redirect comes back. The TLS tests share a fixture that makes a
 * certificate authority and writes it to a file; a test issues a server certificate from it and
 * points the client at that file. The other tests use plain http on loopback. Request counts on
 * the server show whether a refused exchange got through or a stopped one was repeated.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "fakes/scripted_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_tls.hpp"
#include "tally_agent/cloud/http_client.hpp"

namespace tally_agent {
namespace {

using testing::ScriptedHttpServer;
using testing::ScriptedResponse;
using testing::TempDir;
using testing::TestCertificateAuthority;

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  r.timeout_s = 5;
  return r;
}

class HttpsTest : public ::testing::Test {
 protected:
  TempDir dir;
  TestCertificateAuthority ca;
  // Built from dir and ca, so it must stay declared after both. gtest makes a new fixture for each
  // test, so tests do not share an authority.
  std::string bundle = ca.write_bundle(dir / "ca.pem").string();
};

TEST_F(HttpsTest, TheConfiguredAuthorityIsTrustedAndNoOther) {
  ScriptedHttpServer server(ca.issue_server());
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  ASSERT_EQ(server.url().rfind("https://127.0.0.1:", 0), 0u);
  server.set("GET", "/hello", ScriptedResponse::json(200, R"({"ok":true})"));

  HttpClientOptions trusted;
  trusted.ca_bundle = bundle;
  HttpClient client(trusted);
  const auto answered = client.send(get(server.url() + "/hello"));
  EXPECT_EQ(answered.status, 200) << answered.error;
  EXPECT_EQ(answered.body, R"({"ok":true})");
  EXPECT_EQ(server.count("GET", "/hello"), 1u);

  // With no ca_bundle set, the client has no reason to accept an authority made a moment ago by
  // this test.
  HttpClient system_store;
  EXPECT_FALSE(system_store.send(get(server.url() + "/hello")).answered());
  TestCertificateAuthority other;
  HttpClientOptions other_trust;
  other_trust.ca_bundle = other.write_bundle(dir / "other.pem").string();
  HttpClient other_client(other_trust);
  EXPECT_FALSE(other_client.send(get(server.url() + "/hello")).answered());
  // Still one: both refused clients gave up before sending a request.
  EXPECT_EQ(server.count("GET", "/hello"), 1u);
}

// The right authority is not enough: the certificate names cloud.example while the URL says
// 127.0.0.1. Status stays 0 because no HTTP answer was read.
TEST_F(HttpsTest, ACertificateForAnotherNameIsRefused) {
  ScriptedHttpServer server(ca.issue_server({"cloud.example"}, {}));
  HttpClientOptions trusted;
  trusted.ca_bundle = bundle;
  HttpClient client(trusted);
  const auto refused = client.send(get(server.url() + "/hello"));
  EXPECT_FALSE(refused.answered());
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(server.requests().size(), 0u);
}

// The body can arrive in many pieces, so the sizes are summed. A sink takes the place of body,
// which stays empty.
TEST(HttpClientSink, TheBodyGoesToTheReaderWithItsStatus) {
  ScriptedHttpServer server;
  server.set("GET", "/blob", ScriptedResponse::text(200, std::string(300'000, 'b'), "application/octet-stream"));
  HttpClient client;
  HttpRequest request = get(server.url() + "/blob");
  std::size_t received = 0;
  int status_seen = 0;
  request.body_sink = [&](int status, std::string_view piece) {
    status_seen = status;
    received += piece.size();
    return true;
  };
  const auto done = client.send(request);
  EXPECT_EQ(done.status, 200);
  EXPECT_TRUE(done.answered());
  EXPECT_TRUE(done.body.empty());
  EXPECT_EQ(received, 300'000u);
  EXPECT_EQ(status_seen, 200);
}

// 404 is listed as retriable and three retries are left, so the single request shows that false
// from the reader is final. The status is kept because the sink is called with it already known.
TEST(HttpClientSink, AReaderThatStopsEndsTheExchangeOnceAndKeepsTheStatus) {
  ScriptedHttpServer server;
  server.set("GET", "/blob", ScriptedResponse::text(404, std::string(300'000, 'e')));
  HttpClientOptions options;
  options.retry.total = 3;
  options.retry.read = 3;
  options.retry.methods = {"GET"};
  options.retry.statuses = {404};
  HttpClient client(options);
  HttpRequest request = get(server.url() + "/blob");
  request.body_sink = [](int, std::string_view) { return false; };
  const auto stopped = client.send(request);
  EXPECT_EQ(stopped.failure, HttpFailure::Stopped);
  EXPECT_EQ(stopped.status, 404);
  EXPECT_EQ(server.count("GET", "/blob"), 1u);
}

// Two limits run side by side: 60 seconds for the whole exchange and 1 second for silence. Both
// are reported as Timeout, so the elapsed time is what tells them apart.
TEST(HttpClientStall, AStalledAnswerEndsAfterTheStallTimeNotTheDeadline) {
  ScriptedHttpServer server;
  server.set("GET", "/stall", ScriptedResponse::hanging());
  HttpClient client;
  HttpRequest request = get(server.url() + "/stall");
  request.timeout_s = 60;
  request.stall_timeout_s = 1;
  const auto started = std::chrono::steady_clock::now();
  const auto stalled = client.send(request);
  EXPECT_EQ(stalled.failure, HttpFailure::Timeout) << stalled.error;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  server.release_hangs();
}

TEST(HttpClientRedirect, ARedirectIsReturnedNotFollowed) {
  ScriptedHttpServer server;
  // The target is on the same server, so a client that followed it would show up in the count
  // below.
  server.set("GET", "/from", ScriptedResponse::json(302, "{}").with_header("Location", server.url() + "/to"));
  HttpClient client;
  const auto answer = client.send(get(server.url() + "/from"));
  EXPECT_EQ(answer.status, 302);
  EXPECT_EQ(server.count("*", "/to"), 0u);
}

}  // namespace
}  // namespace tally_agent
