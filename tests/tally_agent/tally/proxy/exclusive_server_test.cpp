/*
 * Exercises an HTTP server that keeps its port to itself, answers one request per connection and
 * then closes it. Each test binds a server with a handler, checks that it got one, and in nearly
 * all cases starts it before sending requests over the loopback. Ordinary requests go through
 * httplib, while malformed, oversized or unfinished ones go through raw_exchange. Where a test
 * must look at the server in the middle of a request, its handler waits on an atomic flag that the
 * test releases.
 */
#include "tally_agent/tally/proxy/exclusive_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/raw_http_server.hpp"

namespace tally_agent {
namespace {

// A plain socket bound to 127.0.0.1:port, listening, without any reuse option.
int bind_plain(int port, bool listen_too = true) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // Callers tell failure by the sign; any other result is an open socket that they must close.
    return -1;
  }
  if (listen_too) ::listen(fd, 4);
  return fd;
}

// Sends raw bytes and reads until the server closes.
std::string raw_exchange(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // An empty answer means a refused connection here, or further down one that ended without a
    // byte. The shutdown and silent-client tests rely on this.
    return "";
  }
  // Five seconds without data end the reading, so a server that neither answers nor closes cannot
  // hang the test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::size_t sent = 0;
  // send may take only part of the bytes, so the rest is offered again from where it stopped.
  while (sent < bytes.size()) {
    // The server may close before it has read everything, as with a body over the cap. Without
    // MSG_NOSIGNAL, writing to that closed connection could kill the test process with SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // Not a failure of the exchange: an answer may already be waiting, so reading goes on.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // Reads like an HTTP client: until the answer's Content-Length is complete, or the close.
  std::string answer;
  char buf[4096];
  while (true) {
    std::size_t start = 0;  // past an interim 100 Continue
    if (answer.compare(0, 12, "HTTP/1.1 100") == 0) {
      const std::size_t interim = answer.find("\r\n\r\n");
      // While the interim answer's blank line has not arrived, the start lies at the end of the
      // text, so nothing matches and more is read.
      start = interim == std::string::npos ? answer.size() : interim + 4;
    }
    const std::size_t head = answer.find("\r\n\r\n", start);
    if (head != std::string::npos) {
      // The length counts only if it stands before the blank line, and its digits start 16
      // characters on. With the blank line at 80 and a length of 5, the answer is complete at 80 +
      // 4 + 5 = 89 bytes. Without the header, reading goes on until the close.
      const std::size_t at = answer.find("Content-Length: ", start);
      if (at != std::string::npos && at < head &&
          answer.size() >= head + 4 + std::stoul(answer.substr(at + 16))) {
        break;
      }
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is the server's close, a negative result an error or the time limit; either way the
    // bytes read so far are returned.
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Puts what the handler was given into the body, separated by blanks: method, target, body size,
// the probe header or "-", the client's address and the listening port. Tests can then check the
// parsed request from outside.
HttpResponseOut echo(const HttpRequestIn& request) {
  HttpResponseOut out;
  out.status = 200;
  out.headers = {{"Content-Type", "text/plain"}};
  out.body = request.method + " " + request.target + " " + std::to_string(request.body.size()) + " " +
             request.header("x-probe").value_or("-") + " " + request.client_host + " " +
             std::to_string(request.listening_port);
  return out;
}

TEST(ExclusiveServer, AnswersOneRequestPerConnectionWithTheHandlersAnswer) {
  // Port 0 lets the system choose a free port, which is read back through port().
  auto bound = ExclusiveServer::bind("127.0.0.1", 0, echo);
  ASSERT_TRUE(bound.server) << bound.error;
  bound.server->start("test-server");
  const int port = bound.server->port();
  httplib::Client client("127.0.0.1", port);
  auto res = client.Post("/path?q=1", {{"X-Probe", "yes"}}, std::string(5000, 'a'), "text/xml");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "POST /path?q=1 5000 yes 127.0.0.1 " + std::to_string(port));
  EXPECT_EQ(res->get_header_value("Connection"), "close");
  EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(res->body.size()));
}

TEST(ExclusiveServer, NeverSharesAPortWithAnotherSocket) {
  // Held by a listener without any reuse option: our bind fails.
  const int port = testing::unused_loopback_port();
  const int squatter = bind_plain(port);
  ASSERT_GE(squatter, 0);
  auto refused = ExclusiveServer::bind("127.0.0.1", port, echo);
  EXPECT_FALSE(refused.server);
  // rfind with position 0 tests whether the text starts with the words, here and below. 98 is
  // Linux's number for an address already in use.
  EXPECT_EQ(refused.error.rfind("[Errno 98] ", 0), 0u) << refused.error;
  ::close(squatter);

  // Held by us: a second socket cannot bind it either, even one that asks for address reuse.
  auto ours = ExclusiveServer::bind("127.0.0.1", port, echo);
  ASSERT_TRUE(ours.server) << ours.error;
  // The server is not started in this test, so bind alone must be enough to hold the port.
  EXPECT_LT(bind_plain(port), 0);
  const int reuser = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(reuser, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Linux lets two sockets that both ask for address reuse bind the same port as long as neither
  // listens. A refusal here means that ours did not ask for it or is already listening.
  EXPECT_NE(::bind(reuser, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(reuser);
}

TEST(ExclusiveServer, ABodyOverTheCapIsRefusedUnreadAndTheHandlerNeverRuns) {
  // Atomic because the handler runs while this thread waits in raw_exchange. Declared before the
  // server, so it outlives the server that refers to it.
  std::atomic<int> calls{0};
  ExclusiveServerOptions options;
  options.max_body_bytes = 1000;
  auto bound = ExclusiveServer::bind(
      "127.0.0.1", 0, [&](const HttpRequestIn& r) { ++calls; return echo(r); }, options);
  ASSERT_TRUE(bound.server);
  bound.server->start("test-server");
  const int port = bound.server->port();
  // Announced too large: answered before a byte of the body is sent.
  const std::string announced = raw_exchange(port, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1001\r\n\r\n");
  EXPECT_EQ(announced.rfind("HTTP/1.1 413 ", 0), 0u) << announced;
  // Chunked past the cap.
  const std::string chunk(600, 'x');
  // 258 is hexadecimal for 600. The first chunk fits under the cap of 1000 and the second brings
  // the body to 1200, so the total is what counts, not the size of one chunk.
  const std::string chunked = raw_exchange(
      port, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" + chunk + "\r\n258\r\n" +
                chunk + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.rfind("HTTP/1.1 413 ", 0), 0u) << chunked;
  // Exactly the cap passes.
  const std::string exact = raw_exchange(port, "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n" +
                                                   std::string(1000, 'y'));
  EXPECT_EQ(exact.rfind("HTTP/1.1 200 OK", 0), 0u) << exact;
  // The one call is for the body of exactly 1000 bytes; neither refused request reached the
  // handler.
  EXPECT_EQ(calls.load(), 1);
}

TEST(ExclusiveServer, GarbageGetsABadRequestAndAReasonPhraseCannotBreakTheStatusLine) {
  auto bound = ExclusiveServer::bind("127.0.0.1", 0, [](const HttpRequestIn&) {
    // The line break is placed where it would end the status line and begin a header of its own.
    HttpResponseOut out = error_response(409, "Company 'X\r\nSet-Cookie: a=b' is not open");
    out.headers.emplace_back("X-Note", "one\r\nInjected: yes");
    return out;
  });
  ASSERT_TRUE(bound.server);
  bound.server->start("test-server");
  const std::string garbage = raw_exchange(bound.server->port(), "\x01\x02 nonsense\r\n\r\n");
  EXPECT_EQ(garbage.rfind("HTTP/1.1 400 Bad request\r\n", 0), 0u) << garbage;

  const std::string answer = raw_exchange(bound.server->port(), "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // The carriage return and the line feed each become a "?", so the text stays on the status line.
  EXPECT_EQ(answer.rfind("HTTP/1.1 409 Company 'X??Set-Cookie: a=b' is not open\r\n", 0), 0u) << answer;
  EXPECT_EQ(answer.find("\r\nSet-Cookie"), std::string::npos);
  EXPECT_EQ(answer.find("\r\nInjected"), std::string::npos);
  EXPECT_NE(answer.find("Error code: 409"), std::string::npos);
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
}

TEST(ExclusiveServer, ExpectContinueIsHonoured) {
  auto bound = ExclusiveServer::bind("127.0.0.1", 0, echo);
  ASSERT_TRUE(bound.server);
  bound.server->start("test-server");
  // The body goes out together with the headers, without waiting for the interim answer, and must
  // still be read as the three bytes of the request.
  const std::string answer = raw_exchange(
      bound.server->port(),
      "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(answer.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("POST /x 3 "), std::string::npos);
}

TEST(ExclusiveServer, AHandlerThatThrowsAnswers500) {
  // The return type is spelled out because a lambda that only throws would return void and not fit
  // the handler's type.
  auto bound = ExclusiveServer::bind("127.0.0.1", 0, [](const HttpRequestIn&) -> HttpResponseOut {
    throw std::runtime_error("boom");
  });
  ASSERT_TRUE(bound.server);
  bound.server->start("test-server");
  httplib::Client client("127.0.0.1", bound.server->port());
  auto res = client.Get("/");
  ASSERT_TRUE(res);
  // The exception must be caught around the handler: one that leaves a thread's function ends the
  // whole process.
  EXPECT_EQ(res->status, 500);
}

TEST(ExclusiveServer, ShutdownStopsAcceptingWhileAnAcceptedRequestIsStillAnswered) {
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  auto bound = ExclusiveServer::bind("127.0.0.1", 0, [&](const HttpRequestIn& r) {
    entered = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return echo(r);
  });
  ASSERT_TRUE(bound.server);
  bound.server->start("test-server");
  const int port = bound.server->port();
  std::string slow_answer;
  // raw_exchange blocks until the answer comes, so the slow client needs its own thread while this
  // one shuts the server down.
  std::thread slow([&] { slow_answer = raw_exchange(port, "GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n"); });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(bound.server->idle());
  bound.server->shutdown();  // does not wait for the request in progress
  EXPECT_EQ(raw_exchange(port, "GET / HTTP/1.1\r\n\r\n"), "");  // refused now
  // Must come before the join, since the slow client gets its answer only after the handler is let
  // go.
  release = true;
  slow.join();
  EXPECT_EQ(slow_answer.rfind("HTTP/1.1 200 OK", 0), 0u) << slow_answer;
  // The client can have its answer a moment before the server has finished with the connection, so
  // this waits for at most 400 × 5 ms, two seconds.
  for (int i = 0; i < 400 && !bound.server->idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(bound.server->idle());
  // The client closed first, so nothing of ours lingers on the port: it can be bound again
  // without any reuse option.
  const int again = bind_plain(port);
  EXPECT_GE(again, 0);
  if (again >= 0) ::close(again);
}

TEST(ExclusiveServer, ConnectionsBeyondTheCapAreTurnedAwayAtOnce) {
  std::atomic<bool> release{false};
  std::atomic<int> inside{0};
  ExclusiveServerOptions options;
  options.max_connections = 1;
  auto bound = ExclusiveServer::bind(
      "127.0.0.1", 0,
      [&](const HttpRequestIn& r) {
        ++inside;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return echo(r);
      },
      options);
  ASSERT_TRUE(bound.server);
  bound.server->start("test-server");
  const int port = bound.server->port();
  // Takes the only place and keeps it, because the handler waits until it is released.
  std::thread first([&] { raw_exchange(port, "GET / HTTP/1.1\r\n\r\n"); });
  while (inside.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The first request is still held here, so this answer cannot have come from waiting for its
  // place.
  const std::string second = raw_exchange(port, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(second.rfind("HTTP/1.1 503 ", 0), 0u) << second;
  release = true;
  first.join();
  // The refused connection was answered without calling the handler.
  EXPECT_EQ(inside.load(), 1);
}

TEST(ExclusiveServer, ASilentClientIsDroppedAfterTheReadTimeOut) {
  ExclusiveServerOptions options;
  options.read_timeout_s = 0.2;
  auto bound = ExclusiveServer::bind("127.0.0.1", 0, echo, options);
  ASSERT_TRUE(bound.server);
  bound.server->start("test-server");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(raw_exchange(bound.server->port(), "GET / HTTP/1.1\r\n"), "");  // headers never end
  // Four seconds is less than raw_exchange's own five-second limit, so passing shows that the
  // server ended the connection and not the client.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

TEST(ExclusiveServer, BindsTheIpv6Loopback) {
  auto bound = ExclusiveServer::bind("::1", 0, echo);
  // A machine without IPv6 is no failure of the server, so the test is skipped there.
  if (!bound.server) GTEST_SKIP() << "no IPv6 loopback here: " << bound.error;
  bound.server->start("test-server6");
  httplib::Client client("::1", bound.server->port());
  auto res = client.Get("/six");
  ASSERT_TRUE(res);
  // No body and no probe header give "0" and "-". The port is left out of the comparison because
  // the system chose it.
  EXPECT_EQ(res->body.rfind("GET /six 0 - ::1 ", 0), 0u) << res->body;
  // A host that is not an address yields a result without a server.
  EXPECT_FALSE(ExclusiveServer::bind("not-an-address", 0, echo).server);
}

}  // namespace
}  // namespace tally_agent
