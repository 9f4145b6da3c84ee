/*
 * Runs a WebSocketClient against a fake front in the same process and checks opening, frames,
 * time-outs, closes, refusals and TLS. A test connects, waits until the front has recorded the
 * session or frame it needs, and then reads the record or pushes a frame back. Those waits matter
 * because the two sides do not run in step: a look at the sessions right after connect could come
 * too early. Each call returns a WsResult with an outcome and a text or an error, and the error
 * must not hold the token.
 */
#include "tally_agent/cloud/websocket_client.hpp"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "fakes/fake_ws_front.hpp"
#include "support/temp_dir.hpp"
#include "support/test_tls.hpp"
#include "support/closed_port.hpp"

namespace tally_agent {
namespace {

using testing::FakeWsFront;
using testing::FakeWsFrontOptions;
using testing::TempDir;
using testing::TestCertificateAuthority;

// The address is loopback by its spelling, so plain ws is allowed. The default token doubles as a
// marker that the refusal test searches for in error texts.
std::string ws_url(const FakeWsFront& front, const std::string& query = "token=T0KEN-9&agent_id=a-1") {
  return "ws://127.0.0.1:" + std::to_string(front.port()) + "/api/agent/ws?" + query;
}

using testing::closed_port;

TEST(WebSocketClient, OpensWithItsHeadersAndQueryAndTradesTextFrames) {
  FakeWsFront front(FakeWsFrontOptions{});
  WebSocketClient ws;
  const WsResult opened = ws.connect(ws_url(front), {{"X-Agent-Id", "a-1"},
                                                     {"Authorization", "Bearer T0KEN-9"},
                                                     {"X-Device-Name", "Shree\r\nX-Evil: 1"}});
  ASSERT_TRUE(opened.ok()) << opened.error;
  EXPECT_TRUE(ws.is_open());
  // Asserted, because taking element 0 of an empty session list would be undefined behaviour.
  ASSERT_TRUE(front.wait_for_sessions(1));
  const auto session = front.sessions()[0];
  EXPECT_EQ(session.path, "/api/agent/ws");
  EXPECT_EQ(session.param("token"), "T0KEN-9");
  EXPECT_EQ(session.param("agent_id"), "a-1");
  EXPECT_EQ(session.header("X-Agent-Id"), "a-1");
  EXPECT_EQ(session.header("Authorization"), "Bearer T0KEN-9");
  // Outside text in a header value cannot start a header of its own.
  EXPECT_EQ(session.header("X-Device-Name"), "ShreeX-Evil: 1");
  EXPECT_FALSE(session.header("X-Evil").has_value());

  ASSERT_TRUE(ws.send_text(R"({"type":"hello"})").ok());
  // The front is asked for frames by their "type" value, so "hello" is the message sent just
  // above.
  ASSERT_TRUE(front.wait_for_frames("hello", 1));

  front.push(R"({"type":"job","job":{"request_id":"r-1"}})");
  // Waits up to five seconds for one frame, whose text must come back byte for byte.
  const WsResult frame = ws.receive(5);
  ASSERT_TRUE(frame.ok()) << frame.error;
  EXPECT_EQ(frame.text, R"({"type":"job","job":{"request_id":"r-1"}})");
}

// The lane's socket carries the agent token, so "ws" in the clear goes only to a loopback
// address. 0.0.0.0 reaches the fake on this machine, but is no loopback address by its
// spelling: it stands for a cloud elsewhere.
TEST(WebSocketClient, PlainWsToAnotherMachineIsRefusedBeforeAnyByteIsSent) {
  FakeWsFront front(FakeWsFrontOptions{});
  WebSocketClient ws;
  const WsResult refused = ws.connect("ws://0.0.0.0:" + std::to_string(front.port()) + "/api/agent/ws?token=T0KEN-9",
                                      {{"Authorization", "Bearer T0KEN-9"}});
  EXPECT_EQ(refused.outcome, WsOutcome::Failed);
  EXPECT_EQ(refused.error, "refused: credentials are never sent over plain ws to 0.0.0.0");
  EXPECT_FALSE(ws.is_open());
  // Uses the same object again, which shows that a refused connect leaves it ready for another.
  ASSERT_TRUE(ws.connect(ws_url(front), {}).ok()) << "loopback by its spelling is reached";
  ASSERT_TRUE(front.wait_for_sessions(1));
  // The wait above gives an earlier connection time to be recorded too, so a count of one speaks
  // for the refusal.
  EXPECT_EQ(front.sessions().size(), 1u) << "only the loopback connection arrived";
}

// A time-out is an ordinary outcome and not a failure: the caller may go on sending and receiving
// on the same connection.
TEST(WebSocketClient, AReceiveThatTimesOutLeavesTheConnectionUsable) {
  FakeWsFront front(FakeWsFrontOptions{});
  WebSocketClient ws;
  ASSERT_TRUE(ws.connect(ws_url(front), {}).ok());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ws.receive(0.1).outcome, WsOutcome::Timeout);
  // Without a lower bound, a receive that returned at once would pass as a time-out. The bound is
  // 10 ms under the 0.1 seconds asked for, to allow for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(90));
  EXPECT_TRUE(ws.is_open());
  // The read left pending by the time-out delivers the next frame, and a send meanwhile works.
  ASSERT_TRUE(ws.send_text(R"({"type":"heartbeat"})").ok());
  front.push("second");
  const WsResult frame = ws.receive(5);
  ASSERT_TRUE(frame.ok()) << frame.error;
  EXPECT_EQ(frame.text, "second");
  ASSERT_TRUE(front.wait_for_frames("heartbeat", 1));
}

// The receive that meets the close reports Closed. After that the client is not open, and a
// further receive gives Failed, so a caller that polls must act on the first result.
TEST(WebSocketClient, AServerCloseIsReportedAsClosed) {
  FakeWsFront front(FakeWsFrontOptions{});
  WebSocketClient ws;
  ASSERT_TRUE(ws.connect(ws_url(front), {}).ok());
  // The session has to exist before close_open is called, or there might be nothing to close.
  ASSERT_TRUE(front.wait_for_sessions(1));
  front.close_open();
  const WsResult closed = ws.receive(5);
  EXPECT_EQ(closed.outcome, WsOutcome::Closed) << closed.error;
  EXPECT_FALSE(ws.is_open());
  EXPECT_EQ(ws.receive(0.1).outcome, WsOutcome::Failed);
  EXPECT_TRUE(front.wait_until_none_open());
}

// The failures come from three stages: the server's HTTP answer to the opening request, the
// connection itself, and the check of the URL. Each URL holds the token, so each error could
// repeat it.
TEST(WebSocketClient, RefusalsAndFailuresComeBackAsTextsWithoutTheToken) {
  FakeWsFront front(FakeWsFrontOptions{});
  front.refuse_with(403);
  WebSocketClient ws;
  const WsResult refused = ws.connect(ws_url(front), {});
  EXPECT_EQ(refused.outcome, WsOutcome::Failed);
  EXPECT_NE(refused.error.find("HTTP 403"), std::string::npos) << refused.error;
  EXPECT_FALSE(ws.is_open());

  WebSocketOptions quick;
  // Keeps the test short even where the connection attempt is not turned down at once.
  quick.connect_timeout_s = 2;
  WebSocketClient nobody(quick);
  const WsResult unreachable =
      nobody.connect("ws://127.0.0.1:" + std::to_string(closed_port()) + "/api/agent/ws?token=T0KEN-9", {});
  EXPECT_EQ(unreachable.outcome, WsOutcome::Failed);
  EXPECT_NE(unreachable.error.find("connect failed"), std::string::npos) << unreachable.error;

  // The scheme is what fails here, so the host need not exist. The error quotes the whole URL with
  // just the token's value replaced.
  const WsResult not_ws = nobody.connect("https://h.example/api/agent/ws?token=T0KEN-9&agent_id=a", {});
  EXPECT_EQ(not_ws.outcome, WsOutcome::Failed);
  EXPECT_EQ(not_ws.error, "not a websocket URL: https://h.example/api/agent/ws?token=***&agent_id=a");
  for (const auto& text : {refused.error, unreachable.error, not_ws.error}) {
    EXPECT_EQ(text.find("T0KEN-9"), std::string::npos) << text;
  }
}

// Changes one thing at a time: first the right authority and name, then no authority, then the
// right authority with a wrong name. A refusal can therefore be put down to the one thing that
// changed.
TEST(WebSocketClient, WssTrustsOnlyAVerifiedCertificateForTheRightName) {
  TempDir dir("ws-tls");
  const TestCertificateAuthority ca;
  const auto ca_file = ca.write_bundle(dir.path() / "ca.pem");
  FakeWsFrontOptions tls_front;
  tls_front.tls = ca.issue_server();
  FakeWsFront front(tls_front);
  const std::string url = "wss://127.0.0.1:" + std::to_string(front.port()) + "/api/agent/ws?token=T&agent_id=a";

  WebSocketOptions trusted;
  trusted.ca_file = ca_file.string();
  WebSocketClient ws(trusted);
  const WsResult opened = ws.connect(url, {});
  ASSERT_TRUE(opened.ok()) << opened.error;
  ASSERT_TRUE(ws.send_text(R"({"type":"hello"})").ok());
  ASSERT_TRUE(front.wait_for_frames("hello", 1));
  front.push("over tls");
  EXPECT_EQ(ws.receive(5).text, "over tls");
  ws.close();

  // A new client with the same trust options, this time reaching the server by name, so the name
  // check is exercised for a host name as well as for an address.
  WebSocketClient by_name(trusted);
  EXPECT_TRUE(by_name.connect("wss://localhost:" + std::to_string(front.port()) + "/api/agent/ws", {}).ok());
  by_name.close();

  // Without the test authority the same server is not trusted.
  WebSocketClient untrusted;
  const WsResult refused = untrusted.connect(url, {});
  EXPECT_EQ(refused.outcome, WsOutcome::Failed);
  // The text names the TLS stage, which tells this refusal from a connection that was never made.
  EXPECT_NE(refused.error.find("TLS handshake failed"), std::string::npos) << refused.error;

  // A certificate of the trusted authority for another name is not trusted either.
  FakeWsFrontOptions other_front;
  // Signed by the authority that mismatch trusts, so the name is the one thing left to refuse it
  // for.
  other_front.tls = ca.issue_server({"other.example"}, {});
  FakeWsFront wrong_name(other_front);
  WebSocketClient mismatch(trusted);
  const WsResult mismatched =
      mismatch.connect("wss://127.0.0.1:" + std::to_string(wrong_name.port()) + "/api/agent/ws", {});
  EXPECT_EQ(mismatched.outcome, WsOutcome::Failed);
  EXPECT_NE(mismatched.error.find("TLS handshake failed"), std::string::npos) << mismatched.error;
  // The two sessions are the ones opened by address and by name; the untrusted client did not get
  // as far as a session.
  EXPECT_EQ(front.sessions().size(), 2u);
}

}  // namespace
}  // namespace tally_agent
