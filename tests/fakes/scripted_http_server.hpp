// A scriptable HTTP server on 127.0.0.1 (port 0) for tests and tools: answers each route from a
// script (standing answers, one-shot answers in order, computed answers, delays, hangs, drops)
// and records every request. The test owns the server; every method is thread-safe and the
// destructor releases hanging requests and stops the server before returning.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_tls.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tally_agent::testing {

// One request as it arrived. Header names keep the client's spelling; `header` looks them up
// without regard to letter case. A gzip-encoded body is recorded as the server decoded it.
struct RecordedRequest {
  std::uint64_t index = 0;  // 0 for the first request the server saw
  std::string method;
  std::string path;         // without the query, percent-decoded
  std::string raw_path;     // without the query, as it was on the wire
  std::string query;        // raw text after '?', "" when none
  std::string target;       // the request target exactly as sent (not decoded)
  std::multimap<std::string, std::string> params;  // decoded query parameters
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::system_clock::time_point arrived_wall;
  std::chrono::steady_clock::time_point arrived;
  int remote_port = 0;

  std::optional<std::string> header(const std::string& name) const;
  bool has_header(const std::string& name) const { return header(name).has_value(); }
};

// How one request is answered.
struct ScriptedResponse {
  enum class Drop { None, Close, Reset };

  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // waited before answering (ends early on stop)
  bool hang = false;                   // wait until release_hangs() or stop, then answer
  Drop drop = Drop::None;              // close (FIN) or reset (RST) instead of answering
  // Sends the body, announced one byte longer, then holds the answer open until
  // release_hangs() or stop (a sender that stalls in the middle of a body).
  bool stall_after_body = false;

  static ScriptedResponse json(int status, std::string body) {
    ScriptedResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static ScriptedResponse text(int status, std::string body, std::string content_type = "text/plain") {
    ScriptedResponse r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
  }
  static ScriptedResponse dropped(Drop how = Drop::Close) {
    ScriptedResponse r;
    r.drop = how;
    return r;
  }
  static ScriptedResponse hanging() {
    ScriptedResponse r;
    r.hang = true;
    return r;
  }
  ScriptedResponse& with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  ScriptedResponse& then_stall() {
    stall_after_body = true;
    return *this;
  }
  ScriptedResponse& after(std::chrono::milliseconds wait) {
    delay = wait;
    return *this;
  }
};

class ScriptedHttpServer {
 public:
  using Responder = std::function<ScriptedResponse(const RecordedRequest&)>;

  // Starts listening on 127.0.0.1 with a free port; throws std::runtime_error when it cannot.
  // With a TLS identity it speaks https only (a certificate of a TestCertificateAuthority).
  explicit ScriptedHttpServer(std::optional<TlsServerIdentity> tls = std::nullopt);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }
  bool tls() const { return tls_; }

  // Scripts. A route is a method ("*" for any) and an exact path. For each request the server
  // takes, in order: the route's next one-shot answer, its responder, its standing answer,
  // then the default responder, then the fallback (404 {"detail":"Not Found"} unless set).
  void set(const std::string& method, const std::string& path, ScriptedResponse answer);
  void enqueue(const std::string& method, const std::string& path, ScriptedResponse answer);
  void enqueue(const std::string& method, const std::string& path, std::vector<ScriptedResponse> answers);
  void set_responder(const std::string& method, const std::string& path, Responder responder);
  void set_fallback(ScriptedResponse answer);
  // Answers every request that no route of this server scripts (e.g. a router of paths with
  // variable segments built on top).
  void set_default_responder(Responder responder);
  void clear_route(const std::string& method, const std::string& path);
  void clear_script();

  // Lets every request that hangs now, or arrives hanging later, go on (until rearm_hangs).
  void release_hangs();
  void rearm_hangs();
  int hanging_now() const;

  // The record.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& method, const std::string& path) const;
  std::size_t count(const std::string& method, const std::string& path) const;
  void clear_requests();
  // Waits (real time, bounded) until at least `n` requests arrived; true when they did.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Most requests that were being handled at the same moment since start.
  int max_concurrent() const;

  // Stops serving; idempotent. Hanging requests are released first.
  void stop();

 private:
  struct Route {
    std::deque<ScriptedResponse> once;
    std::optional<ScriptedResponse> standing;
    Responder responder;
  };
  using RouteKey = std::pair<std::string, std::string>;

  void handle(const httplib::Request& req, httplib::Response& res);
  ScriptedResponse pick(const RecordedRequest& request);
  // Waits until the deadline passes or the server stops; true when stopped.
  bool wait_until_stop(std::chrono::steady_clock::time_point deadline);
  void drop_connection(int remote_port, bool reset) const;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<RouteKey, Route> routes_;
  std::optional<ScriptedResponse> fallback_;
  Responder default_responder_;
  std::vector<RecordedRequest> requests_;
  std::uint64_t next_index_ = 0;
  bool stopping_ = false;
  bool hangs_released_ = false;
  int hanging_ = 0;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
};

}  // namespace tally_agent::testing
