// A loopback HTTP server that never shares its address: it binds without SO_REUSEADDR or
// SO_REUSEPORT, so the bind fails while any other socket holds the port, and it answers each
// connection (one request, then closed) on a thread of its own. Owned by the proxy or the
// gatekeeper; start, shutdown and destruction from the owner's thread, the handler is called
// from many connection threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tally_agent {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Raised once when the listener a request came in on closes: the handler answers such a
// request at once and starts nothing more for it. Thread-safe.
class ListenerClosing {
 public:
  bool is_set() const { return set_.load(); }
  void set() { set_.store(true); }

 private:
  std::atomic<bool> set_{false};
};

struct HttpRequestIn {
  std::string method;
  std::string target;   // as sent, query included
  HttpHeaders headers;  // names lower-cased, in the order sent
  std::string body;     // bytes as received
  std::string client_host;
  int client_port = 0;
  int listening_port = 0;
  std::shared_ptr<const ListenerClosing> closing;  // nothing: the listener never closes

  // Whether the listener has closed since the request came in.
  bool listener_closed() const { return closing && closing->is_set(); }

  // The first value of a header (name in lower case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_values(std::string_view name) const;
};

struct HttpResponseOut {
  int status = 200;
  std::string reason;  // empty: the standard phrase of the status
  HttpHeaders headers;
  std::string body;
};

// The error answer: the message as reason phrase, a header that closes the connection and a
// short HTML page naming the code and the message.
HttpResponseOut error_response(int status, std::string_view message);

// Text that can stand in a status line or a header value: every byte outside printable ASCII
// becomes "?" (a UTF-8 character once), so outside text can never end a line early.
std::string header_safe(std::string_view text);

using HttpHandler = std::function<HttpResponseOut(const HttpRequestIn&)>;

struct ExclusiveServerOptions {
  std::size_t max_body_bytes = 32u * 1024 * 1024;  // a larger body is answered 413 unread
  std::size_t max_header_bytes = 64u * 1024;
  std::size_t max_connections = 64;  // connections beyond are answered 503 at once
  double read_timeout_s = 30.0;      // the whole request must arrive within this
  double write_timeout_s = 120.0;
  std::string access_log_prefix = "PROXY_HTTP: ";  // debug line per answered request
};

class ExclusiveServer {
 public:
  struct BindResult {
    std::unique_ptr<ExclusiveServer> server;  // nothing when the bind failed
    std::string error;                        // "[Errno 98] Address already in use", ...
  };

  // Binds `host` (an IPv4 or IPv6 address) and `port` (0: any free port) and listens.
  static BindResult bind(const std::string& host, int port, HttpHandler handler,
                         ExclusiveServerOptions options = {});

  // Shuts down, then waits for every connection still being answered.
  ~ExclusiveServer();
  ExclusiveServer(const ExclusiveServer&) = delete;
  ExclusiveServer& operator=(const ExclusiveServer&) = delete;

  int port() const;
  const std::string& host() const;

  // Serves on a thread of its own with this logical name; once only.
  void start(const std::string& thread_name);
  // Stops accepting, waits for the serving loop to end and closes the listening socket.
  // Connections already accepted go on being answered on their own threads. Idempotent.
  void shutdown();
  // Shuts down and raises the listener's closing: requests still inside the handler are told
  // to end now. Idempotent.
  void close();
  const ListenerClosing& closing() const;
  // Whether no accepted connection is still being answered.
  bool idle();
  // Waits up to `seconds` for idle(); answers it.
  bool wait_idle(double seconds);

 private:
  struct State;
  explicit ExclusiveServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tally_agent
