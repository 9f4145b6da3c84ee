// A WebSocket endpoint on 127.0.0.1 (port 0) for tests, built on Boost.Beast: it takes the
// upgrade requests for one path, checks the token query and headers, records every frame the
// client sends, pushes the frames a test queues and can refuse an upgrade or close at once.
// In front of an HTTP server it passes every other connection through to that server byte for
// byte, so one host and port serve both; with a TLS context it speaks wss (no pass-through).
// The test owns it; every method is thread-safe and the destructor ends every connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_tls.hpp"

namespace boost::asio::ssl {
class context;
}

namespace tally_agent::testing {

// One upgrade request and what became of it.
struct WsSession {
  std::uint64_t index = 0;
  std::string path;
  std::string query;                                // raw text after '?'
  std::multimap<std::string, std::string> params;   // decoded query parameters
  std::vector<std::pair<std::string, std::string>> headers;
  int status = 101;                  // 101 when accepted, else the refusal's HTTP status
  std::vector<std::string> frames;   // text frames from the client, in order
  bool open = false;                 // accepted and not yet closed
  std::chrono::steady_clock::time_point opened;
  std::chrono::steady_clock::time_point closed;

  std::optional<std::string> header(const std::string& name) const;
  std::optional<std::string> param(const std::string& name) const;
};

struct FakeWsFrontOptions {
  int backend_port = 0;                          // HTTP server behind; 0 = none (404 instead)
  std::string ws_path = "/api/agent/ws";
  std::optional<TlsServerIdentity> tls;  // the server's certificate for wss; none = plain ws
};

class FakeWsFront {
 public:
  explicit FakeWsFront(FakeWsFrontOptions options);
  ~FakeWsFront();
  FakeWsFront(const FakeWsFront&) = delete;
  FakeWsFront& operator=(const FakeWsFront&) = delete;

  int port() const { return port_; }

  // Upgrades are refused with 401 unless the query's `token` is this text, the request
  // carries "Authorization: Bearer <token>" and X-Agent-Id equals the query's `agent_id`.
  void require_token(std::optional<std::string> token);
  // Every upgrade refused with this status (0: accepted again).
  void refuse_with(int status);
  // Accepted upgrades closed by the server right away (a normal close frame): all of them
  // while on, or only the next `count` ones.
  void close_at_once(bool on);
  void close_next_at_once(int count);
  // Called with each upgrade request as it is decided, before it is answered (under the
  // front's lock, so the hook must not call the front).
  void on_upgrade(std::function<void(const WsSession&)> hook);
  // A text frame for the open connection, or for the next one once it is accepted.
  void push(std::string frame);
  void push_json(const nlohmann::ordered_json& frame);
  // Closes every open connection now (a normal close frame).
  void close_open();

  std::vector<WsSession> sessions() const;
  // Frames of every session whose JSON `type` is this, in arrival order.
  std::vector<nlohmann::ordered_json> frames_of_type(const std::string& type) const;
  bool wait_for_frames(const std::string& type, std::size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits until at least `n` upgrade requests arrived.
  bool wait_for_sessions(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool wait_until_none_open(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  void stop();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void accept_loop();
  void serve(int fd);
  void pass_through(int fd, const std::string& already_read);
  template <typename Stream, typename Context>
  void run_session(Stream& ws, Context& ioc, std::size_t record);
  void serve_plain(int fd, std::string head);
  void serve_tls(int fd);
  // Records an upgrade request and decides it: 101, or the refusal status.
  std::size_t record_upgrade(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers);
  void reap_workers();

  FakeWsFrontOptions options_;
  std::shared_ptr<boost::asio::ssl::context> tls_;  // built from options_.tls
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex workers_mu_;
  std::list<Worker> workers_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<WsSession> sessions_;
  std::deque<std::string> pending_;
  std::optional<std::string> token_;
  int refuse_status_ = 0;
  bool close_at_once_ = false;
  int close_next_ = 0;
  std::uint64_t close_generation_ = 0;
  // Per session, fixed when its upgrade is decided: close at once, and the close generation
  // it started in (a later close_open() ends it).
  std::vector<std::pair<bool, std::uint64_t>> session_close_;
  std::function<void(const WsSession&)> upgrade_hook_;
};

}  // namespace tally_agent::testing
