/*
 * Drives the scripted server over real loopback connections with httplib clients and compares what
 * a client receives with what the server recorded. Answers are scripted before the requests that
 * need them, since a path without a script falls through to the fallback. Requests meant to hang
 * run on other threads through std::async, which leaves the test thread free to watch, release or
 * destroy the server. Read timeouts bound the clients' waits, so a lost answer shows up as an
 * empty result.
 */
#include "fakes/scripted_http_server.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

namespace tally_agent::testing {
namespace {

using namespace std::chrono_literals;

httplib::Client client_for(const ScriptedHttpServer& server) {
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(5, 0);
  return client;
}

TEST(ScriptedHttpServer, RecordsEveryRequestWithQueryHeadersAndBody) {
  ScriptedHttpServer server;
  server.set("POST", "/api/x", ScriptedResponse::json(201, R"({"ok":true})").with_header("X-Reply", "1"));
  auto client = client_for(server);
  httplib::Headers headers{{"X-Device-Id", "dev-1"}};
  auto res = client.Post("/api/x?a=1&b=two", headers, std::string("{\"k\":\"v\"}"), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, R"({"ok":true})");
  EXPECT_EQ(res->get_header_value("X-Reply"), "1");

  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/api/x");
  EXPECT_EQ(got[0].query, "a=1&b=two");
  EXPECT_EQ(got[0].params.find("b")->second, "two");
  EXPECT_EQ(got[0].header("x-device-id").value_or(""), "dev-1");
  // httplib's server can put REMOTE_ADDR among the request headers by itself; the client did not
  // send it, so the record must not show it.
  EXPECT_FALSE(got[0].has_header("REMOTE_ADDR"));
  EXPECT_EQ(got[0].body, "{\"k\":\"v\"}");
  EXPECT_EQ(server.count("POST", "/api/x"), 1u);
  EXPECT_EQ(server.count("GET", "/api/x"), 0u);
}

TEST(ScriptedHttpServer, OneShotAnswersComeFirstThenResponderThenStandingThenFallback) {
  ScriptedHttpServer server;
  // The standing answer sits under "*" and the one-shots under GET, so the third request must get
  // past the used-up GET route to the wildcard one.
  server.set("*", "/r", ScriptedResponse::json(200, "standing"));
  server.enqueue("GET", "/r", {ScriptedResponse::json(503, "first"), ScriptedResponse::json(502, "second")});
  auto client = client_for(server);
  std::vector<std::pair<int, std::string>> seen;
  for (int i = 0; i < 3; ++i) {
    auto res = client.Get("/r");
    ASSERT_TRUE(res);
    seen.emplace_back(res->status, res->body);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{503, "first"}, {502, "second"}, {200, "standing"}}));

  std::atomic<int> calls{0};
  server.set_responder("GET", "/r", [&](const RecordedRequest& r) {
    ++calls;
    return ScriptedResponse::text(200, "seen " + r.query);
  });
  auto res = client.Get("/r?n=4");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "seen n=4");
  EXPECT_EQ(calls.load(), 1);

  auto missing = client.Get("/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  server.set_fallback(ScriptedResponse::json(418, "{}"));
  EXPECT_EQ(client.Get("/nowhere")->status, 418);
  server.set_default_responder([](const RecordedRequest& r) { return ScriptedResponse::text(202, r.path); });
  EXPECT_EQ(client.Get("/nowhere")->body, "/nowhere");  // before the fallback
  EXPECT_EQ(client.Get("/r")->body, "seen ");           // after the route's own script
}

TEST(ScriptedHttpServer, HangHoldsTheRequestUntilReleased) {
  ScriptedHttpServer server;
  server.set("GET", "/hang", ScriptedResponse::hanging());
  auto pending = std::async(std::launch::async, [&] {
    auto client = client_for(server);
    auto res = client.Get("/hang");
    return res ? res->status : -1;
  });
  ASSERT_TRUE(server.wait_for_requests(1));
  // A request can be recorded a moment before it counts as hanging, so this polls for up to 200 *
  // 5 ms = 1 s.
  for (int i = 0; i < 200 && server.hanging_now() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server.hanging_now(), 1);
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  // hanging() keeps the default status, so the released request is answered with 200; -1 would
  // mean that no answer came.
  server.release_hangs();
  EXPECT_EQ(pending.get(), 200);
  EXPECT_EQ(server.hanging_now(), 0);
}

TEST(ScriptedHttpServer, DelayIsWaitedAndDropsGiveNoAnswer) {
  ScriptedHttpServer server;
  server.set("GET", "/slow", ScriptedResponse::json(200, "{}").after(150ms));
  server.set("GET", "/close", ScriptedResponse::dropped());
  server.set("GET", "/reset", ScriptedResponse::dropped(ScriptedResponse::Drop::Reset));
  auto client = client_for(server);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.Get("/slow"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  // A new client for each path keeps one dropped connection from influencing the next request.
  for (const char* path : {"/close", "/reset"}) {
    httplib::Client fresh("127.0.0.1", server.port());
    fresh.set_read_timeout(2, 0);
    auto res = fresh.Get(path);
    EXPECT_FALSE(res) << path;
  }
  // The server keeps serving after a drop.
  EXPECT_TRUE(client_for(server).Get("/slow"));
}

TEST(ScriptedHttpServer, CountsConcurrentRequestsAndStopsWithHangingOnes) {
  auto server = std::make_unique<ScriptedHttpServer>();
  server->set("GET", "/hang", ScriptedResponse::hanging());
  std::vector<std::future<bool>> clients;
  for (int i = 0; i < 3; ++i) {
    // The port is copied because the server object is destroyed while these threads may still be
    // waiting on it.
    clients.push_back(std::async(std::launch::async, [port = server->port()] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(5, 0);
      return static_cast<bool>(c.Get("/hang"));
    }));
  }
  ASSERT_TRUE(server->wait_for_requests(3));
  // No request can finish before the release, so all three overlap once the third has arrived.
  EXPECT_EQ(server->max_concurrent(), 3);
  auto start = std::chrono::steady_clock::now();
  server.reset();  // must not wait for the hangs
  // The limit lies below the clients' 5 s read timeout, so a destructor that waited for them to
  // give up would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  for (auto& c : clients) c.get();
}

}  // namespace
}  // namespace tally_agent::testing
