/*
 * Runs an HTTP or HTTPS server on a free loopback port that records the requests it routes and
 * answers them from a script that can be changed while it runs. The constructor returns once the
 * accept loop is up. Each request then passes through handle() on a pool thread, which stores it,
 * has pick() choose an answer, and plays out that answer's delay, hang, dropped connection or
 * stalled body. One mutex guards script, record and counters, and one condition variable wakes
 * both the waiting tests and the handlers that are holding a reply back.
 */
#include "fakes/scripted_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

namespace tally_agent::testing {
namespace {

// Compares header names without regard to ASCII case. The size check must come first because
// std::equal reads as many characters from b as a has, and the unsigned char parameters keep
// std::tolower off negative values, for which it is undefined.
bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

ScriptedResponse not_found() { return ScriptedResponse::json(404, R"({"detail":"Not Found"})"); }

// Builds the plain server when there is no identity, otherwise a TLS one from the PEM texts. Each
// parsing step passes a null on to the next, so a bad certificate, a bad key or a rejected pair
// all end in the single throw at the bottom, after everything has been freed.
std::unique_ptr<httplib::Server> make_server(const std::optional<TlsServerIdentity>& tls) {
  if (!tls) return std::make_unique<httplib::Server>();
  BIO* cert_bio = BIO_new_mem_buf(tls->cert_pem.data(), static_cast<int>(tls->cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(tls->key_pem.data(), static_cast<int>(tls->key_pem.size()));
  X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
  // The memory BIOs only read from the strings in tls. Once parsed, the certificate and key no
  // longer depend on them.
  BIO_free(cert_bio);
  BIO_free(key_bio);
  std::unique_ptr<httplib::Server> server;
  // The server context takes its own references to both.
  if (cert != nullptr && key != nullptr) {
    auto ssl = std::make_unique<httplib::SSLServer>(cert, key);
    if (ssl->is_valid()) server = std::move(ssl);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!server) throw std::runtime_error("scripted http server: unusable TLS identity");
  return server;
}

}  // namespace

// Returns the first match in stored order, so a header sent twice yields one value here; read the
// headers list to see the others.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

ScriptedHttpServer::ScriptedHttpServer(std::optional<TlsServerIdentity> tls)
    : server_(make_server(tls)), tls_(tls.has_value()) {
  // Hanging requests each hold a worker; give the pool room for many of them.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_->set_keep_alive_max_count(1000);
  // Replies go out at once: Nagle plus the client's delayed acknowledgement would add ~40 ms to
  // every exchange and slow every test that talks to a fake.
  server_->set_tcp_nodelay(true);
  server_->set_read_timeout(30, 0);
  server_->set_write_timeout(30, 0);
  server_->set_payload_max_length(512ull * 1024 * 1024);
  // Bodies are read only for routed handlers (not in the pre-routing hook): route everything.
  auto all = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_->Get(".*", all);
  server_->Post(".*", all);
  server_->Put(".*", all);
  server_->Patch(".*", all);
  server_->Delete(".*", all);
  server_->Options(".*", all);
  // The port is chosen by the system and must be known before the thread starts, since
  // drop_connection() later recognises the server's sockets by it.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("scripted http server: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs, so wait for it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ScriptedHttpServer::~ScriptedHttpServer() { stop(); }

// The order matters: handlers blocked in a delay, hang or stalled body must see the flag and wake
// first, because the listening thread cannot finish, and so cannot be joined, while pool workers
// are still busy. A second call finds nothing left to join, which lets the destructor follow an
// explicit stop().
void ScriptedHttpServer::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Replaces only the standing answer of the route. Queued answers and a responder stay in place and
// take precedence over it.
void ScriptedHttpServer::set(const std::string& method, const std::string& path, ScriptedResponse answer) {
  std::lock_guard lock(mu_);
  routes_[{method, path}].standing = std::move(answer);
}

void ScriptedHttpServer::enqueue(const std::string& method, const std::string& path, ScriptedResponse answer) {
  std::lock_guard lock(mu_);
  routes_[{method, path}].once.push_back(std::move(answer));
}

void ScriptedHttpServer::enqueue(const std::string& method, const std::string& path,
                                 std::vector<ScriptedResponse> answers) {
  std::lock_guard lock(mu_);
  auto& route = routes_[{method, path}];
  for (auto& answer : answers) route.once.push_back(std::move(answer));
}

void ScriptedHttpServer::set_responder(const std::string& method, const std::string& path, Responder responder) {
  std::lock_guard lock(mu_);
  routes_[{method, path}].responder = std::move(responder);
}

void ScriptedHttpServer::set_fallback(ScriptedResponse answer) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(answer);
}

void ScriptedHttpServer::set_default_responder(Responder responder) {
  std::lock_guard lock(mu_);
  default_responder_ = std::move(responder);
}

void ScriptedHttpServer::clear_route(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  routes_.erase({method, path});
}

void ScriptedHttpServer::clear_script() {
  std::lock_guard lock(mu_);
  routes_.clear();
  fallback_.reset();
  default_responder_ = nullptr;
}

// The flag stays set, so answers that hang later go straight through too until rearm_hangs() is
// called. Stalled bodies end as well, but an answer's delay runs on.
void ScriptedHttpServer::release_hangs() {
  {
    std::lock_guard lock(mu_);
    hangs_released_ = true;
  }
  cv_.notify_all();
}

void ScriptedHttpServer::rearm_hangs() {
  std::lock_guard lock(mu_);
  hangs_released_ = false;
}

// Counts handlers waiting in a hang only, not those in a delay or a stalled body.
int ScriptedHttpServer::hanging_now() const {
  std::lock_guard lock(mu_);
  return hanging_;
}

std::vector<RecordedRequest> ScriptedHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// A method of "*" matches every method; the path must equal the recorded one exactly, without the
// query.
std::vector<RecordedRequest> ScriptedHttpServer::requests_to(const std::string& method,
                                                             const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if ((method == "*" || r.method == method) && r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t ScriptedHttpServer::count(const std::string& method, const std::string& path) const {
  return requests_to(method, path).size();
}

void ScriptedHttpServer::clear_requests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

bool ScriptedHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// The peak since construction: clear_requests() does not reset it. A request counts from being
// recorded until its delay and hang are over, not while its reply is written.
int ScriptedHttpServer::max_concurrent() const {
  std::lock_guard lock(mu_);
  return max_in_flight_;
}

// Tries the route for the exact method, then the one for "*", then the default responder, the
// fallback and finally a 404. Within a route the queue goes first, then the responder, then the
// standing answer. With 503 queued and 200 standing, three requests get 503, 200, 200. A route
// whose queue has run dry and that has nothing else falls through to the next choice.
ScriptedResponse ScriptedHttpServer::pick(const RecordedRequest& request) {
  Responder responder;
  {
    std::lock_guard lock(mu_);
    for (const std::string& method : {request.method, std::string("*")}) {
      auto it = routes_.find({method, request.path});
      if (it == routes_.end()) continue;
      Route& route = it->second;
      if (!route.once.empty()) {
        ScriptedResponse answer = std::move(route.once.front());
        route.once.pop_front();
        return answer;
      }
      if (route.responder) {
        // Copied so that the call after the lock is released still has a valid function if a test
        // replaces or clears the route meanwhile.
        responder = route.responder;
        break;
      }
      if (route.standing) return *route.standing;
    }
    if (!responder) responder = default_responder_;
    if (!responder) return fallback_ ? *fallback_ : not_found();
  }
  // Called without the lock so a responder may use the server's own record.
  return responder(request);
}

// Returns true only if the server is stopping and false once the deadline passes; other
// notifications just recheck the flag.
bool ScriptedHttpServer::wait_until_stop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return stopping_; });
}

void ScriptedHttpServer::drop_connection(int remote_port, bool reset) const {
  // cpp-httplib does not hand the socket to handlers: find it by its two ends.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    // Descriptors that are not sockets fail the first call, and the listening socket fails the
    // second because it has no peer.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    // The direction of the comparison matters when the client lives in the same process: its own
    // socket has the same two ports swapped and must not match.
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != port_ || ntohs(peer.sin_port) != remote_port) {
      continue;
    }
    // A zero linger time makes the eventual close abort the connection instead of ending it
    // normally. The socket is only shut down here, not closed, because the descriptor belongs to
    // httplib.
    if (reset) {
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
}

void ScriptedHttpServer::handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest record;
  record.method = req.method;
  record.path = req.path;
  record.target = req.target;
  // Kept undecoded, unlike path: for the target "/a%20b?x=1", path is "/a b", raw_path is "/a%20b"
  // and query is "x=1". Without a '?' the whole target is taken.
  record.raw_path = req.target.substr(0, req.target.find('?'));
  if (auto q = req.target.find('?'); q != std::string::npos) record.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.params) record.params.emplace(k, v);
  for (const auto& [k, v] : req.headers) {
    // httplib adds these for its own bookkeeping; they were not on the wire.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    record.headers.emplace_back(k, v);
  }
  record.body = req.body;
  record.arrived_wall = std::chrono::system_clock::now();
  record.arrived = std::chrono::steady_clock::now();
  record.remote_port = req.remote_port;
  {
    // Index and insertion share one lock so that the order of the list matches the indices. This
    // happens before pick(), so a responder already finds its own request in the record.
    std::lock_guard lock(mu_);
    record.index = next_index_++;
    requests_.push_back(record);
    ++in_flight_;
    max_in_flight_ = std::max(max_in_flight_, in_flight_);
  }
  cv_.notify_all();

  ScriptedResponse answer = pick(record);
  bool stopped = false;
  // The delay comes before any hang, and a stop during the delay skips the hang.
  if (answer.delay.count() > 0) stopped = wait_until_stop(std::chrono::steady_clock::now() + answer.delay);
  if (answer.hang && !stopped) {
    std::unique_lock lock(mu_);
    ++hanging_;
    cv_.wait(lock, [&] { return stopping_ || hangs_released_; });
    --hanging_;
  }
  {
    std::lock_guard lock(mu_);
    --in_flight_;
  }
  if (answer.drop != ScriptedResponse::Drop::None) {
    // The response still has to be filled in for httplib, but the connection is already shut down.
    drop_connection(req.remote_port, answer.drop == ScriptedResponse::Drop::Reset);
    res.status = 500;
    return;
  }
  res.status = answer.status;
  for (const auto& [k, v] : answer.headers) res.set_header(k.c_str(), v);
  if (answer.stall_after_body) {
    // The provider runs after this function has returned, so the body must be shared with the
    // lambda rather than left in the local answer.
    auto body = std::make_shared<std::string>(std::move(answer.body));
    // Announces one byte more than there is: a 10-byte body is declared as 11, the call at offset
    // 0 writes the 10, and the call at offset 10 blocks until a release or stop. Returning false
    // then ends the transfer incomplete. An empty body blocks at once.
    res.set_content_provider(body->size() + 1, answer.content_type.c_str(),
                             [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset < body->size()) return sink.write(body->data() + offset, body->size() - offset);
                               std::unique_lock lock(mu_);
                               cv_.wait(lock, [&] { return stopping_ || hangs_released_; });
                               return false;  // the last byte never comes
                             });
    return;
  }
  res.set_content(answer.body, answer.content_type.c_str());
  // httplib compresses an answer the client accepts compressed (brotli at its top quality),
  // which costs the fake more CPU than the client under test spends; the fake answers plain,
  // as a server is free to. The request was recorded above as it arrived.
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
}

}  // namespace tally_agent::testing
