/*
 * Runs an HttpClient against servers on this machine and checks both what the client returns and
 * what reached the other end. The usual path is to script an answer for a method and path, build a
 * request, call send, then compare the HttpResponse with the requests the server recorded. Retry
 * tests hand the client a sleeper that notes waits instead of waiting, so backoff is checked as
 * plain numbers. Refusals are proved by the server's request count staying where it was, not by
 * the returned error alone.
 */
#include "tally_agent/cloud/http_client.hpp"

#include <ctime>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/scripted_http_server.hpp"
#include "tally_agent/common/log.hpp"
#include "support/raw_http_server.hpp"

namespace tally_agent {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedHttpServer;
using testing::ScriptedResponse;

// Takes the place of real waiting in the retry tests, so waits of 0.5, 1 and 2 seconds cost no
// time. The client and the test share one object through a shared_ptr, and the test reads the list
// once send has returned.
class RecordingSleeper : public Sleeper {
 public:
  // Returning false lets the client go on: with this answer the busy test still counts all four
  // attempts.
  bool sleep_for(double seconds) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(seconds);
    return false;
  }
  void wake() override {}
  // Hands out a copy made under the lock, so a caller can compare it while another thread appends.
  std::vector<double> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  // Guards sleeps_; mutable so that the const reader can lock it.
  mutable std::mutex mu_;
  std::vector<double> sleeps_;
};

// At most four attempts: the first one and three retries. A retry needs a listed status and a
// listed method. 400 is not listed, which the client-error test relies on, and POST has to be
// named because the busy test sends one.
HttpClientOptions retrying() {
  HttpClientOptions o;
  o.retry.total = 3;
  o.retry.connect = 3;
  o.retry.read = 3;
  // The waits double from this factor: 0.5, 1.0, then 2.0 seconds.
  o.retry.backoff_factor = 0.5;
  o.retry.statuses = {429, 500, 502, 503, 504};
  o.retry.methods = {"GET", "POST"};
  o.user_agent = "VedivUvaveviza/9.9.9";
  return o;
}

// Builds a JSON POST to the server's own loopback address. A test that needs another host
// overwrites url afterwards; body is taken by value so it can be moved into the request.
HttpRequest post(const ScriptedHttpServer& s, std::string path, std::string body = "{}") {
  HttpRequest r;
  r.method = "POST";
  r.url = s.url() + path;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "application/json"}};
  // Bounds an exchange that hangs, so it ends as a failed check and not as a stuck run.
  r.timeout_s = 5;
  return r;
}

TEST(HttpClient, SendsBodyAndHeadersAsGivenAndReusesConnections) {
  ScriptedHttpServer server;
  server.set("POST", "/a", ScriptedResponse::json(200, R"({"ok":1})").with_header("X-Echo", "yes"));
  HttpClient client(retrying());
  // Holds one character of three UTF-8 bytes and keys out of alphabetical order, so decoding or
  // re-serialising the body on its way would change the bytes compared below.
  const std::string body = "{\"b\":\"\xE2\x82\xB9\",\"a\":1}";
  auto first = client.send(post(server, "/a", body));
  auto req = post(server, "/a");
  // A User-Agent in the request wins over the one from the options; the first request leaves it
  // out and shows the default.
  req.headers.emplace_back("User-Agent", "Override/1");
  auto second = client.send(req);
  ASSERT_TRUE(first.answered()) << first.error;
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"ok":1})");
  // The server sent X-Echo; finding it in lower case shows that header lookup ignores case.
  EXPECT_EQ(first.header("x-echo"), "yes");
  auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, body);
  EXPECT_EQ(got[0].header("User-Agent"), "VedivUvaveviza/9.9.9");
  EXPECT_EQ(got[1].header("User-Agent"), "Override/1");
  // libcurl can add "Expect: 100-continue" to a POST by itself and then hold the body back for the
  // server's go-ahead.
  EXPECT_FALSE(got[0].has_header("Expect"));
  EXPECT_EQ(got[0].remote_port, got[1].remote_port);  // one kept-alive connection
}

// "wexel-cloud.localhost" reaches this machine (libcurl resolves every *.localhost name to
// loopback) but is no loopback address by its spelling: it stands for a cloud on another
// machine, so the tests never leave loopback even when a credential does get through.
std::string remote_like_url(const ScriptedHttpServer& s, const std::string& path) {
  return "http://wexel-cloud.localhost:" + std::to_string(s.port()) + path;
}

// Requests one after another run on reused handles: a method, a header, a body or a sink of an
// earlier request never reaches a later one.
TEST(HttpClient, NothingOfOneRequestReachesTheNext) {
  ScriptedHttpServer server;
  server.set("DELETE", "/item", ScriptedResponse::json(200, R"({"gone":1})"));
  server.set("GET", "/item", ScriptedResponse::json(200, R"({"here":1})"));
  HttpClient client;
  HttpRequest del;
  del.method = "DELETE";
  del.url = server.url() + "/item";
  del.body = "{\"id\":1}";
  del.headers = {{"Content-Type", "application/json"}, {"X-Only-Once", "1"}};
  std::string sunk;
  // This request alone has a sink, so the DELETE answer lands in sunk. If the sink stayed on the
  // reused handle, the GET answer would be appended to sunk and its own body would be empty.
  del.body_sink = [&](int, std::string_view piece) {
    sunk.append(piece);
    return true;
  };
  EXPECT_TRUE(client.send(del).answered());
  HttpRequest get;
  // No method is set, so this also checks that GET is the default.
  get.url = server.url() + "/item";
  const HttpResponse got = client.send(get);
  ASSERT_TRUE(got.answered()) << got.error;
  EXPECT_EQ(got.body, R"({"here":1})");
  EXPECT_EQ(sunk, R"({"gone":1})");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[0].header("X-Only-Once"), "1");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_FALSE(seen[1].has_header("X-Only-Once"));
  EXPECT_FALSE(seen[1].has_header("Content-Type"));
}

// The request count carries the proof: it is one after the probe, must still be one after nine
// refused requests (eight headers and one body), and reaches three after the two allowed ones.
TEST(HttpClient, ACredentialNeverTravelsOverPlainHttpToAnotherMachine) {
  ScriptedHttpServer server;
  server.set("POST", "/a", ScriptedResponse::json(200, "{}"));
  HttpClient client(retrying());
  // Reachable without a credential: the refusals below are the client's, not the network's.
  auto plain = post(server, "/a");
  plain.url = remote_like_url(server, "/a");
  ASSERT_TRUE(client.send(plain).answered());
  ASSERT_EQ(server.requests().size(), 1u);

  // Opened before the first refusal, because the notice is logged once and a capture begun later
  // would miss it.
  log::ScopedCapture capture;
  // Two spellings of Authorization show that the name match ignores case.
  for (const char* header : {"Authorization", "authorization", "X-HALVORINE-TOKEN", "X-Wexel-Agent-Token",
                             "X-Firm-Token", "X-Signature", "X-Ostrell-Signature", "Cookie"}) {
    auto r = post(server, "/a");
    // The query holds the secret as well, so the exact comparison of the error shows that it
    // quotes scheme, host and port but not the rest of the URL.
    r.url = remote_like_url(server, "/a?token=s3cret");
    r.headers.emplace_back(header, "s3cret");
    const HttpResponse refused = client.send(r);
    EXPECT_FALSE(refused.answered()) << header;
    EXPECT_EQ(refused.failure, HttpFailure::Other) << header;
    EXPECT_EQ(refused.error, "refused: credentials are never sent over plain http to http://wexel-cloud.localhost:" +
                                 std::to_string(server.port()))
        << header;
  }
  auto body_signature = post(server, "/a", R"({"signature":"s3cret"})");
  body_signature.url = remote_like_url(server, "/a");
  // No header gives this credential away, so the caller declares it with the flag.
  body_signature.carries_credential = true;
  EXPECT_FALSE(client.send(body_signature).answered());
  EXPECT_EQ(server.requests().size(), 1u) << "no credential reached the server";

  // One line for the pool, naming the setting to change; never the token.
  std::vector<std::string> told;
  // Every captured message is searched for the secret, not just the notice, and nine refusals must
  // leave a single entry in told.
  for (const auto& m : capture->messages()) {
    EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
    if (m.find("CLOUD_URL_INSECURE") != std::string::npos) told.push_back(m);
  }
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "CLOUD_URL_INSECURE | credentials are never sent over plain http to http://wexel-cloud.localhost:" +
                         std::to_string(server.port()) +
                         " - set cloud_url (the tray's wexel_url) in config.json, or WEXEL_CLOUD_URL, to an https:// "
                         "address");

  // Loopback by its spelling stays allowed (the tests and the demo run so).
  for (const std::string& base : {server.url(), "http://localhost:" + std::to_string(server.port())}) {
    auto local = post(server, "/a");
    local.url = base + "/a";
    local.headers.emplace_back("Authorization", "Bearer t");
    EXPECT_TRUE(client.send(local).answered()) << base;
  }
  EXPECT_EQ(server.requests().size(), 3u);
}

// Control characters are dropped and the request still goes out, so a line meant as a header of
// its own ends up as plain text inside the value it came in.
TEST(HttpClient, HeaderValuesCannotStartHeadersOfTheirOwn) {
  testing::RawHttpServer server([](int fd, const testing::RawRequest&) {
    testing::RawHttpServer::send_all(fd, testing::RawHttpServer::response(200, "{}", "application/json"));
  });
  HttpClient client;
  HttpRequest req;
  req.method = "POST";
  req.url = server.url() + "/sync";
  req.body = "{}";
  req.timeout_s = 5;
  // Outside data (a company name) inside a value, as an idempotency key carries it.
  req.headers = {{"Content-Type", "application/json"},
                 {"X-Idempotency-Key", "v-sync-Shree\r\nX-Injected: yes\r\n\r\nGET /evil HTTP/1.1"},
                 {"X-Note", std::string("a\x01" "b\x7F" "\tc\nd")},
                 {"X-Bad\r\nX-Name-Injected", "1"}};
  const auto answer = client.send(req);
  ASSERT_TRUE(answer.answered()) << answer.error;
  EXPECT_EQ(answer.status, 200);
  const auto got = server.requests();
  // A second entry would mean that the GET hidden in the value had been read as a request.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/sync");
  EXPECT_EQ(got[0].headers.count("x-injected"), 0u);
  EXPECT_EQ(got[0].headers.count("x-name-injected"), 0u);
  // The three CR LF pairs are gone with nothing in their place, so the pieces join without a
  // space.
  EXPECT_EQ(got[0].headers.at("x-idempotency-key"), "v-sync-ShreeX-Injected: yesGET /evil HTTP/1.1");
  // Bytes 0x01 and 0x7F and the line feed are dropped, which leaves a, b, the tab, c and d.
  EXPECT_EQ(got[0].headers.at("x-note"), "ab\tcd");  // the tab is a legal header character
  // Names get the same treatment as values; the server records them in lower case.
  EXPECT_EQ(got[0].headers.at("x-badx-name-injected"), "1");
}

// The scripted 503 repeats, so the retries run out: four attempts with three waits between them.
// No wait follows the last attempt, and its 503 comes back as an answer.
TEST(HttpClient, RetriesRetriableStatusesWithGrowingBackoffThenReturnsTheLastAnswer) {
  ScriptedHttpServer server;
  server.set("POST", "/busy", ScriptedResponse::json(503, "busy"));
  auto sleeper = std::make_shared<RecordingSleeper>();
  HttpClient client(retrying(), sleeper);
  auto r = client.send(post(server, "/busy"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.attempts, 4);
  EXPECT_EQ(server.count("POST", "/busy"), 4u);
  EXPECT_EQ(sleeper->sleeps(), (std::vector<double>{0.5, 1.0, 2.0}));
}

// Both clients share one sleeper whose list keeps growing, so later checks read it by position and
// a new send must not be put in between.
TEST(HttpClient, RetryAfterReplacesTheBackoffAndClientErrorsAreNotRetried) {
  ScriptedHttpServer server;
  // A queued answer is used first and once; the one set below serves the requests after it.
  server.enqueue("GET", "/limited", ScriptedResponse::json(429, "").with_header("Retry-After", "7"));
  server.set("GET", "/limited", ScriptedResponse::json(200, "ok"));
  server.set("POST", "/bad", ScriptedResponse::json(400, "no"));
  auto sleeper = std::make_shared<RecordingSleeper>();
  HttpClient client(retrying(), sleeper);
  HttpRequest get;
  get.url = server.url() + "/limited";
  auto r = client.send(get);
  EXPECT_EQ(r.status, 200);
  // One wait of 7 seconds, where the backoff would have given 0.5.
  EXPECT_EQ(sleeper->sleeps(), (std::vector<double>{7.0}));
  // The HTTP-date form counts from now.
  char date[64];
  // HTTP dates are in GMT, hence gmtime_r and not the local time.
  const std::time_t later = std::time(nullptr) + 30;
  std::tm parts{};
  gmtime_r(&later, &parts);
  // The day and month names come out in English only in the C locale, which a program has until it
  // calls setlocale.
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  server.enqueue("GET", "/limited", ScriptedResponse::json(503, "").with_header("Retry-After", date));
  EXPECT_EQ(client.send(get).status, 200);
  ASSERT_EQ(sleeper->sleeps().size(), 2u);
  // The date holds whole seconds and time passes before the client reads it, so the wait is near
  // 30, not exactly 30.
  EXPECT_NEAR(sleeper->sleeps()[1], 30.0, 2.0);

  auto bad = client.send(post(server, "/bad"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(server.count("POST", "/bad"), 1u);

  // Empty options mean no retries, so the 503 comes back after one attempt.
  HttpClient no_retry({}, sleeper);
  server.set("POST", "/busy", ScriptedResponse::json(503, ""));
  EXPECT_EQ(no_retry.send(post(server, "/busy")).attempts, 1);
}

// No value and 0 are different results: text that cannot be read gives no number, while "0" and a
// past date are valid and ask for no wait.
TEST(HttpClient, RetryAfterValuesReadAsSecondsOrNothing) {
  struct Case {
    std::string value;
    std::optional<double> seconds;
  };
  const std::vector<Case> cases = {
      {"120", 120.0},
      {" \t 30 \r\n", 30.0},
      {"0", 0.0},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 0.0},  // a date gone by asks for no wait
      {"soon", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_after_seconds(c.value), c.seconds) << "'" << c.value << "'";
  }
  // Delta seconds longer than any number still ask for a wait (the policy caps it).
  const auto huge = retry_after_seconds(std::string(400, '9'));
  // 400 nines are beyond the largest double, about 1.8e308. The overflow must come out as a very
  // long wait, not as a missing value.
  ASSERT_TRUE(huge.has_value());
  EXPECT_GT(*huge, 300.0);
}

// With connect retries at 3, a port where nothing listens is tried four times, and the failure
// kind stays Connect after the last one.
TEST(HttpClient, ConnectFailuresAreRetriedAndReported) {
  auto sleeper = std::make_shared<RecordingSleeper>();
  HttpClient client(retrying(), sleeper);
  HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/x";
  r.timeout_s = 2;
  auto out = client.send(r);
  EXPECT_FALSE(out.answered());
  EXPECT_EQ(out.failure, HttpFailure::Connect);
  EXPECT_EQ(out.attempts, 4);
  EXPECT_FALSE(out.error.empty());
}

// Four ways for an exchange to end early, each with its own HttpFailure. They run on one client,
// so each step also shows that the failure before it left the client usable.
TEST(HttpClient, DeadlineSizeCapAbortAndDroppedConnection) {
  ScriptedHttpServer server;
  server.set("GET", "/hang", ScriptedResponse::hanging());
  server.set("GET", "/big", ScriptedResponse::text(200, std::string(5000, 'x')));
  server.set("GET", "/drop", ScriptedResponse::dropped());
  HttpClient client;  // no retries

  HttpRequest slow;
  slow.url = server.url() + "/hang";
  slow.timeout_s = 0.3;
  auto timed_out = client.send(slow);
  EXPECT_EQ(timed_out.failure, HttpFailure::Timeout) << timed_out.error;
  // Wide enough for a slow machine, yet it fails if the 0.3 second deadline is ignored.
  EXPECT_LT(timed_out.elapsed_s, 2.0);

  HttpRequest big;
  big.url = server.url() + "/big";
  big.max_response_bytes = 1000;
  EXPECT_EQ(client.send(big).failure, HttpFailure::TooLarge);
  // The cap is inclusive: 5000 bytes pass a cap of 5000.
  big.max_response_bytes = 5000;
  EXPECT_EQ(client.send(big).body.size(), 5000u);

  HttpRequest abortable;
  abortable.url = server.url() + "/hang";
  abortable.timeout_s = 30;
  // Shared with the sending thread, so it has to be atomic: it is stored to while send is running.
  abortable.abort = std::make_shared<std::atomic<bool>>(false);
  auto pending = std::async(std::launch::async, [&] { return client.send(abortable); });
  // Gives send time to reach the hang, so the abort meets a running exchange and not one yet to
  // start.
  std::this_thread::sleep_for(100ms);
  abortable.abort->store(true);
  // Three seconds is far below the 30 second deadline, so being ready by then is the work of the
  // abort.
  ASSERT_EQ(pending.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(pending.get().failure, HttpFailure::Aborted);
  server.release_hangs();

  HttpRequest drop;
  drop.url = server.url() + "/drop";
  auto dropped = client.send(drop);
  // The connection was made and then closed without an answer, so it counts as Read and not as
  // Connect.
  EXPECT_EQ(dropped.failure, HttpFailure::Read) << dropped.error;
}

// Eight threads send five requests each through one client. Every body names its thread and turn,
// such as t 3 and i 2, so an answer given to the wrong caller fails the comparison and the total
// stays below 40.
TEST(HttpClient, OnePoolServesManyThreadsAtOnce) {
  ScriptedHttpServer server;
  server.set_responder("POST", "/echo", [](const testing::RecordedRequest& r) {
    // The delay keeps requests open long enough to overlap, which the max_concurrent check below
    // needs.
    return ScriptedResponse::json(200, r.body).after(std::chrono::milliseconds(20));
  });
  HttpClient client(retrying());
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string body = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}";
        auto r = client.send(post(server, "/echo", body));
        if (r.status == 200 && r.body == body) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
  EXPECT_GE(server.max_concurrent(), 2);
}

// Letters, digits and the marks - . _ ~ stay; other bytes become % and two upper-case hex digits.
// A space is written %20 here, not as the plus sign of form encoding.
TEST(HttpClient, QueryValuesAreEscapedSoTheyCannotAddParameters) {
  // Left as it is, the & would end the value and begin a new parameter.
  EXPECT_EQ(url_query_escape("Shree Traders & Co"), "Shree%20Traders%20%26%20Co");
  EXPECT_EQ(url_query_escape("a=b?c#d/e"), "a%3Db%3Fc%23d%2Fe");
  EXPECT_EQ(url_query_escape("Ok-._~09"), "Ok-._~09");
  EXPECT_EQ(url_query_escape("\xE0\xA4\x95"), "%E0%A4%95");  // UTF-8 bytes one by one
  EXPECT_EQ(url_query_escape(""), "");
}

}  // namespace
}  // namespace tally_agent
