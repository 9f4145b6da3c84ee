// A loopback TCP server for byte-level HTTP tests: it reads each request (headers and a
// Content-Length body) and hands the open socket to the test's responder, which writes
// whatever bytes, pauses or resets it wants. One thread per connection; stops in the destructor.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tally_agent::testing {

struct RawRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class RawHttpServer {
 public:
  // The responder owns the socket for the request; the server closes it afterwards.
  using Responder = std::function<void(int fd, const RawRequest& request)>;

  // `port` 0 picks a free one; the port is bound with SO_REUSEADDR so a test can bring a
  // stopped server back on the same port.
  explicit RawHttpServer(Responder responder, int port = 0);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RawRequest> requests() const;
  void clear_requests();

  // Helpers for responders.
  static bool send_all(int fd, const std::string& bytes);
  static void reset(int fd);  // close with RST (SO_LINGER 0)
  static std::string response(int status, const std::string& body,
                              const std::string& content_type = "text/xml; charset=utf-8");

 private:
  void accept_loop();
  void serve(int fd);

  Responder responder_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Joins the workers that have finished (caller holds mu_), so a long run keeps no stacks
  // of finished connections.
  void reap_locked();

  mutable std::mutex mu_;
  std::list<Worker> workers_;
  std::vector<RawRequest> requests_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
int unused_loopback_port();

}  // namespace tally_agent::testing
