#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tally_agent/common/log.hpp"
#include "tally_agent/tally/proxy/proxy_fixture.hpp"

namespace tally_agent {
namespace {

using testing::foreign_read;
using testing::ProxyHarness;
using testing::ProxySetup;

// Raw bytes to the proxy; the answer until its Content-Length is complete or the close.
std::string raw_exchange(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  while (true) {
    const std::size_t head = answer.find("\r\n\r\n");
    const std::size_t at = answer.find("Content-Length: ");
    if (head != std::string::npos && at != std::string::npos && at < head &&
        answer.size() >= head + 4 + std::stoul(answer.substr(at + 16))) {
      break;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

TEST(TallyProxyRoutes, HealthNamesTallysCurrentUrl) {
  ProxyHarness p;
  auto res = p.foreign()->Get("/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->body, "{\"status\": \"ok\", \"mode\": \"process_health\", \"target\": \"" +
                           p.h.runtime->port_manager.get_url() + "\"}");
  auto query = p.foreign()->Get("/health?x=1");  // a query makes another path
  ASSERT_TRUE(query);
  EXPECT_EQ(query->status, 404);
  EXPECT_TRUE(p.h.tally.requests().empty());
}

TEST(TallyProxyRoutes, TheBannerOnlyWhileTallyAnsweredLately) {
  ProxyHarness p;
  auto stale = p.foreign()->Get("/");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 503);
  EXPECT_EQ(stale->reason, "Tally is not answering");
  ASSERT_TRUE(p.h.client->request(testing::export_envelope("Own")));  // a 200 stamps last good
  auto fresh = p.foreign()->Get("/");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);
  EXPECT_EQ(fresh->get_header_value("Content-Type"), "text/xml");
  EXPECT_EQ(fresh->body, "<RESPONSE>TallyPrime Server is Running</RESPONSE>");
}

TEST(TallyProxyRoutes, ReadyProbesTallyThroughTheQueueAndNeverDuringACrashHold) {
  log::ScopedCapture capture;
  ProxyHarness p;
  auto ready = p.foreign()->Get("/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, "{\"status\": \"ready\", \"target_reachable\": true, \"target_status\": 200}");
  EXPECT_EQ(p.h.tally.requests().size(), 1u);

  p.h.tally.stop_listening();
  auto gone = p.foreign()->Get("/ready");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 503);
  EXPECT_EQ(gone->body, "{\"status\": \"not_ready\", \"target_reachable\": false, \"error\": \"Target unreachable\"}");
  EXPECT_TRUE(capture->contains("Tally Proxy /ready probe failed: "));
  p.h.tally.resume_listening();

  p.h.runtime->global_breaker.record_crash("[WinError 10054] An existing connection was forcibly closed by the remote host");
  p.h.tally.clear_requests();
  auto held = p.foreign()->Get("/ready");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 503);
  EXPECT_NE(held->body.find("\"target_reachable\": false"), std::string::npos);
  EXPECT_TRUE(p.h.tally.requests().empty());
}

TEST(TallyProxyRoutes, ReadyWaitsItsTurnBehindARequestOnTheWire) {
  ProxyHarness p(ProxySetup{.ready_timeout_s = 0.3});
  auto lease = p.h.runtime->scheduler.acquire({.priority = 0, .operation = "IMPORT"});
  ASSERT_TRUE(lease);
  auto busy = p.foreign()->Get("/ready");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_NE(busy->body.find("\"error\": \"Tally busy\""), std::string::npos);
  EXPECT_TRUE(p.h.tally.requests().empty());
}

TEST(TallyProxyRoutes, OptionsAndOtherMethods) {
  ProxyHarness p;
  auto options = p.foreign()->Options("/anything", {{"Origin", "http://localhost:3000"}});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 200);
  EXPECT_EQ(options->body, "");
  EXPECT_EQ(options->get_header_value("Access-Control-Allow-Origin"), "http://localhost:3000");
  EXPECT_EQ(options->get_header_value("Access-Control-Allow-Methods"), "POST, GET, OPTIONS");
  EXPECT_EQ(options->get_header_value("Access-Control-Allow-Headers"), "Content-Type, Authorization");
  EXPECT_EQ(options->get_header_value("Vary"), "Origin");
  auto plain = p.foreign()->Options("/");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_FALSE(plain->has_header("Access-Control-Allow-Origin"));
  auto put = p.foreign()->Put("/", "<x/>", "text/xml");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 501);
  EXPECT_TRUE(p.h.tally.requests().empty());
}

TEST(TallyProxyRoutes, OnlyTheCloudsAndLoopbackPagesGetCrossOriginAnswers) {
  log::ScopedCapture capture;
  ProxyHarness p;
  p.handler->configure({.cloud_url = std::string("https://app.wexel.example/api")});
  for (const char* origin : {"https://evil.example", "null", "http://localhost.evil.example:9001"}) {
    auto res = p.foreign()->Post("/", {{"Origin", origin}}, foreign_read("List"), "text/xml");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << origin;
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  }
  EXPECT_TRUE(p.h.tally.requests().empty());
  EXPECT_TRUE(capture->contains("PROXY_ORIGIN_REFUSED origin='https://evil.example'"));

  for (const char* origin : {"https://app.wexel.example", "http://127.0.0.1:8080", "http://[::1]"}) {
    auto res = p.foreign()->Post("/", {{"Origin", origin}}, foreign_read("List"), "text/xml");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << origin;
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), origin);
  }
  // Refusals carry them too, so the page can read why.
  p.h.runtime->global_breaker.record_crash("[WinError 10054] An existing connection was forcibly closed by the remote host");
  auto refused = p.foreign()->Post("/", {{"Origin", "https://app.wexel.example"}}, foreign_read("List"), "text/xml");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->get_header_value("Access-Control-Allow-Origin"), "https://app.wexel.example");
  EXPECT_EQ(p.h.tally.requests().size(), 3u);
}

TEST(TallyProxyRoutes, TheCloudsOriginIsKnownFromTheEnvironmentBeforeAnyRunConfiguresIt) {
  env::ScopedEnv cloud("WEXEL_CLOUD_URL", std::string("https://books.wexel.example/"));
  ProxyHarness p;
  auto res = p.foreign()->Post("/", {{"Origin", "https://books.wexel.example"}}, foreign_read("List"), "text/xml");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "https://books.wexel.example");
  p.handler->configure({.cloud_url = std::string("https://other.wexel.example")});
  auto moved = p.foreign()->Post("/", {{"Origin", "https://books.wexel.example"}}, foreign_read("List"), "text/xml");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 403);
}

TEST(TallyProxyRoutes, AHostThatIsNotLoopbackIsRefused) {
  log::ScopedCapture capture;
  ProxyHarness p;
  const std::string body = foreign_read("List");
  const auto request = [&](const std::string& host_line) {
    return "POST / HTTP/1.1\r\n" + host_line + "Content-Type: text/xml\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string rebound = raw_exchange(p.port(), request("Host: attacker.example:9001\r\n"));
  EXPECT_EQ(rebound.rfind("HTTP/1.1 403 ", 0), 0u) << rebound;
  EXPECT_TRUE(p.h.tally.requests().empty());
  EXPECT_TRUE(capture->contains("PROXY_HOST_REFUSED host='attacker.example:9001'"));
  for (const std::string host : {"Host: localhost:9001\r\n", "Host: [::1]:9001\r\n", ""}) {
    const std::string answer = raw_exchange(p.port(), request(host));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << host << answer;
  }
  EXPECT_EQ(p.h.tally.requests().size(), 3u);
}

TEST(TallyProxyRoutes, ABodyLargerThan32MiBIsRefusedWithNothingSent) {
  ProxyHarness p;
  const std::string answer = raw_exchange(
      p.port(), "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(32u * 1024 * 1024 + 1) +
                    "\r\n\r\n<ENVELOPE>");
  EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer;
  EXPECT_TRUE(p.h.tally.requests().empty());
}

TEST(TallyProxyServer, StartRegistersItsPortAndStopReleasesIt) {
  log::ScopedCapture capture;
  ProxyHarness p(ProxySetup{.start = false});
  auto started = start_proxy_server(*p.handler, ProxyServerOptions{.port = 0});
  ASSERT_TRUE(started.server) << started.error;
  const int port = started.server->port();
  EXPECT_TRUE(p.h.runtime->port_manager.own_ports().contains(port));
  EXPECT_TRUE(capture->contains("Tally Threaded Proxy started on port " + std::to_string(port) + " (forwarding to " +
                                p.h.runtime->port_manager.get_url() + ")"));
  // The port cannot be started twice.
  auto second = start_proxy_server(*p.handler, ProxyServerOptions{.port = port});
  EXPECT_FALSE(second.server);
  EXPECT_TRUE(capture->contains("Failed to start Tally Proxy on port " + std::to_string(port) + ": [Errno 98] "));

  stop_proxy_server(started.server.get());
  stop_proxy_server(started.server.get());  // once only
  stop_proxy_server(nullptr);
  EXPECT_FALSE(p.h.runtime->port_manager.own_ports().contains(port));
  const auto messages = capture->messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Stopping Tally Proxy..."), 1);
  EXPECT_TRUE(capture->contains("Tally Proxy session closed"));
  EXPECT_TRUE(capture->contains("Tally Proxy stopped clean."));
  EXPECT_EQ(raw_exchange(port, "GET /health HTTP/1.1\r\n\r\n"), "");
}

}  // namespace
}  // namespace tally_agent
