// The cloud job lane's WebSocket: one client connection at a time over Boost.Beast, "wss"
// over OpenSSL with the server's certificate chain and host name verified, "ws" in the clear
// only to loopback (tests; anywhere else it is refused, since the lane's socket carries the
// agent token); text frames out, one frame in per receive with a time-out that leaves the
// pending read in place. Every failure text has the URL's token masked. A client is used by
// one thread at a time (the lane's); none of its calls throws.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "tally_agent/cloud/http_client.hpp"

namespace tally_agent {

struct WebSocketOptions {
  double connect_timeout_s = 10;  // name lookup, TCP, TLS and the upgrade together
  double close_timeout_s = 2;     // the closing handshake before the socket goes
  std::string ca_file;            // extra trusted roots (PEM) beside the system's; "" = none
  std::size_t max_message_bytes = 16 * 1024 * 1024;
};

enum class WsOutcome { Ok, Timeout, Closed, Failed };

struct WsResult {
  WsOutcome outcome = WsOutcome::Failed;
  std::string text;   // the frame received (Ok of receive)
  std::string error;  // why not, token masked (Closed, Failed)
  bool ok() const { return outcome == WsOutcome::Ok; }
};

class WebSocketClient {
 public:
  explicit WebSocketClient(WebSocketOptions options = {});
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Opens "ws://" or "wss://" host[:port]/path?query with the given opening headers (values
  // cleaned of control characters). Ok, or Failed with the reason (an upgrade the server
  // declines names its HTTP status). An open connection is closed first.
  WsResult connect(const std::string& url, const HttpHeaderList& headers);
  // One text frame. A failure closes the connection.
  WsResult send_text(std::string_view text, double timeout_s = 10);
  // The next frame (Ok), Timeout when none came in time (the connection stays usable),
  // Closed when the server closed it, Failed otherwise (the connection is then closed).
  WsResult receive(double timeout_s);
  // Closing handshake (bounded), then the socket goes; safe to call at any time.
  void close();
  bool is_open() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tally_agent
