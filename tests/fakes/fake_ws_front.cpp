/*
 * Listens on a loopback port and serves WebSocket sessions, plain or over TLS; without TLS, other
 * HTTP requests are passed on to a backend port if one is set. One thread accepts, and each
 * connection gets a worker that reads the upgrade request, has record_upgrade judge and log it,
 * and then stays in run_session until the peer, the test or stop ends it. Workers and test share
 * the session records, the frames to push and the close settings under mu_, while cv_ wakes tests
 * waiting for a record to change. The list of workers has its own lock.
 */
#include "fakes/fake_ws_front.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace tally_agent::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Limit for the head of a plain connection: reading stops once it is reached, and what has come by
// then is parsed.
constexpr std::size_t kMaxHead = 64 * 1024;
// The longest one turn of a session waits for network events. Session loops do not wait on cv_, so
// this also bounds how late an idle one notices a pushed frame, a close request or stop.
constexpr auto kTurn = std::chrono::milliseconds(10);

// HTTP header names are case-insensitive, so "x-agent-id" must find "X-Agent-Id".
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::optional<std::string> find_in(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (same_name(k, name)) return v;
  }
  return std::nullopt;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Decodes one name or value: "a%20b+c" gives "a b c". A percent sign without two hex digits after
// it is kept as it is, so "100%" comes back unchanged.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::multimap<std::string, std::string> parse_query(std::string_view query) {
  std::multimap<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos <= query.size() && !query.empty()) {
    const auto amp = query.find('&', pos);
    // Pairs are split before they are decoded, so an encoded %26 inside a value does not start a
    // new pair. "a=1&&b" gives a with "1" and b with an empty value.
    const std::string_view pair = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      out.emplace(form_decode(pair.substr(0, eq)),
                  eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

// Request line and headers of a raw head ("GET /x HTTP/1.1\r\nName: v\r\n...").
struct Head {
  std::string method;
  std::string target;
  Headers headers;
};

Head parse_head(const std::string& head) {
  Head out;
  const auto line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  // A request line that lacks parts is tolerated: "GET /x" without a version gives the target /x,
  // and a line without a space leaves the target empty.
  const auto sp2 = line.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
  out.method = line.substr(0, sp1);
  if (sp1 != std::string::npos) out.target = line.substr(sp1 + 1, sp2 == std::string::npos ? sp2 : sp2 - sp1 - 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    const std::string h = head.substr(pos, next - pos);
    // The empty line ends the head, so body bytes read along with it are not taken for headers.
    if (h.empty()) break;
    const auto colon = h.find(':');
    if (colon != std::string::npos) {
      std::string value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      out.headers.emplace_back(h.substr(0, colon), value);
    }
    pos = next + 2;
  }
  return out;
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the test process. send may take only part of the data, hence the loop.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void hard_close(int fd) {
  // Lingering for zero seconds makes close send a reset instead of an orderly end, so the peer
  // sees a broken connection.
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

std::string status_reply(int status) {
  const std::string body = R"({"detail":"websocket refused"})";
  return "HTTP/1.1 " + std::to_string(status) + " Refused\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

std::optional<std::string> WsSession::header(const std::string& name) const { return find_in(headers, name); }

std::optional<std::string> WsSession::param(const std::string& name) const {
  const auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

FakeWsFront::FakeWsFront(FakeWsFrontOptions options) : options_(std::move(options)) {
  if (options_.tls) {
    tls_ = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    tls_->use_certificate_chain(boost::asio::buffer(options_.tls->cert_pem));
    tls_->use_private_key(boost::asio::buffer(options_.tls->key_pem), boost::asio::ssl::context::pem);
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake ws front: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname reads back below, so several fronts
  // can run side by side.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fake ws front: cannot bind 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the listening socket and its workers use the TLS
  // context.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeWsFront::~FakeWsFront() { stop(); }

void FakeWsFront::stop() {
  // A second call returns at once, so the destructor may follow an explicit stop.
  if (stopping_.exchange(true)) return;
  cv_.notify_all();
  // The acceptor must be gone before its socket is closed and before the workers are collected;
  // otherwise it could poll a closed descriptor or add a worker that is not joined here.
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  std::list<Worker> workers;
  {
    std::lock_guard lock(workers_mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
}

void FakeWsFront::require_token(std::optional<std::string> token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

void FakeWsFront::refuse_with(int status) {
  std::lock_guard lock(mu_);
  refuse_status_ = status;
}

void FakeWsFront::close_at_once(bool on) {
  std::lock_guard lock(mu_);
  close_at_once_ = on;
}

void FakeWsFront::close_next_at_once(int count) {
  std::lock_guard lock(mu_);
  close_next_ = count;
}

void FakeWsFront::on_upgrade(std::function<void(const WsSession&)> hook) {
  std::lock_guard lock(mu_);
  upgrade_hook_ = std::move(hook);
}

void FakeWsFront::push(std::string frame) {
  {
    std::lock_guard lock(mu_);
    // Frames belong to no session: one pushed while none is open waits for the next, and with
    // several open the first loop to look takes it.
    pending_.push_back(std::move(frame));
  }
  cv_.notify_all();
}

void FakeWsFront::push_json(const nlohmann::ordered_json& frame) { push(frame.dump()); }

void FakeWsFront::close_open() {
  std::lock_guard lock(mu_);
  // A counter instead of a flag: each session compares it with the value at its own upgrade, so
  // sessions recorded before this call close and later ones stay open.
  ++close_generation_;
}

std::vector<WsSession> FakeWsFront::sessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

std::vector<nlohmann::ordered_json> FakeWsFront::frames_of_type(const std::string& type) const {
  std::vector<nlohmann::ordered_json> out;
  std::lock_guard lock(mu_);
  for (const auto& s : sessions_) {
    for (const auto& f : s.frames) {
      // With exceptions turned off, a frame that is not JSON parses to a discarded value, fails
      // is_object and is skipped.
      auto parsed = nlohmann::ordered_json::parse(f, nullptr, false);
      if (parsed.is_object() && parsed.value("type", std::string()) == type) out.push_back(std::move(parsed));
    }
  }
  return out;
}

bool FakeWsFront::wait_for_frames(const std::string& type, std::size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // frames_of_type takes mu_ itself and the mutex is not recursive, so the count has to run
  // without the lock.
  while (frames_of_type(type).size() < n) {
    std::unique_lock lock(mu_);
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      lock.unlock();
      // Counts once more, as a frame may have come in just before the deadline.
      return frames_of_type(type).size() >= n;
    }
  }
  return true;
}

bool FakeWsFront::wait_for_sessions(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sessions_.size() >= n; });
}

bool FakeWsFront::wait_until_none_open(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // True at once when no session was ever recorded, so a test that expects one to close should
  // first wait for it to appear.
  return cv_.wait_for(lock, timeout, [&] {
    return std::none_of(sessions_.begin(), sessions_.end(), [](const WsSession& s) { return s.open; });
  });
}

void FakeWsFront::reap_workers() {
  std::lock_guard lock(workers_mu_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    // done is set as the thread's last step, so the join here hardly waits and does not hold up
    // accepting.
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void FakeWsFront::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop see stopping_, and quiet turns are used to clear away finished
    // workers.
    if (::poll(&p, 1, 50) <= 0) {
      reap_workers();
      continue;
    }
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Owned by both the thread and its list entry, so the flag lives as long as either needs it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(workers_mu_);
    workers_.push_back(Worker{std::thread([this, fd, done] {
                                serve(fd);
                                done->store(true);
                              }),
                              done});
  }
}

std::size_t FakeWsFront::record_upgrade(const std::string& target, const Headers& headers) {
  WsSession s;
  const auto q = target.find('?');
  s.path = target.substr(0, q);
  if (q != std::string::npos) s.query = target.substr(q + 1);
  s.params = parse_query(s.query);
  s.headers = headers;
  std::lock_guard lock(mu_);
  // A forced refusal comes before the token check, so its status is reported even for a request
  // with a wrong token.
  if (refuse_status_ != 0) {
    s.status = refuse_status_;
  } else if (token_) {
    // Both values must come twice, in the query and in the headers, and agree: with token t1,
    // "?token=t1&agent_id=a7" needs "Authorization: Bearer t1" and "X-Agent-Id: a7", else the
    // status is 401.
    const bool token_ok = s.param("token") == token_ && find_in(headers, "Authorization") == "Bearer " + *token_;
    const bool agent_ok = s.param("agent_id").has_value() && find_in(headers, "X-Agent-Id") == s.param("agent_id");
    if (!token_ok || !agent_ok) s.status = 401;
  }
  s.index = sessions_.size();
  // Refused attempts are recorded too, just not as open, so wait_for_sessions counts them.
  s.open = s.status == 101;
  const bool close_now = s.open && (close_at_once_ || close_next_ > 0);
  // Only accepted upgrades use up the count; a refused one leaves it for the next.
  if (s.open && close_next_ > 0) --close_next_;
  // Runs parallel to sessions_: the same index must mean the same session, so both grow under one
  // lock.
  session_close_.emplace_back(close_now, close_generation_);
  s.opened = std::chrono::steady_clock::now();
  // The hook runs with mu_ held and before the session is stored. It must not call methods of this
  // front that take mu_, or it would deadlock.
  if (upgrade_hook_) upgrade_hook_(s);
  sessions_.push_back(std::move(s));
  cv_.notify_all();
  // Callers get an index, not a reference, because sessions_ may move its elements when another
  // connection is recorded.
  return sessions_.size() - 1;
}

void FakeWsFront::serve(int fd) {
  // With TLS on, every connection takes this way, so there is no pass-through to a backend.
  if (tls_) {
    serve_tls(fd);
    return;
  }
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
    if (stopping_) {
      ::close(fd);
      return;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    head.append(buf, static_cast<std::size_t>(n));
  }
  const Head parsed = parse_head(head);
  const std::string path = parsed.target.substr(0, parsed.target.find('?'));
  // The query is cut off before the path is compared, and the Upgrade value may be in any case or
  // part of a list.
  const bool upgrade = parsed.method == "GET" && path == options_.ws_path &&
                       lower(find_in(parsed.headers, "Upgrade").value_or("")).find("websocket") != std::string::npos;
  if (upgrade) {
    serve_plain(fd, std::move(head));
  } else if (options_.backend_port != 0) {
    pass_through(fd, head);
  } else {
    const std::string reply = status_reply(404);
    send_all(fd, reply.data(), reply.size());
    ::close(fd);
  }
}

void FakeWsFront::pass_through(int client, const std::string& already_read) {
  const int backend = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(options_.backend_port));
  if (backend < 0 || ::connect(backend, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (backend >= 0) ::close(backend);
    hard_close(client);
    return;
  }
  int one = 1;
  ::setsockopt(backend, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The head was already taken off the client's socket, so it has to be sent first or the backend
  // would miss the start of the request.
  bool client_done = !send_all(backend, already_read.data(), already_read.size());
  bool backend_done = false;
  bool reset = client_done;
  char buf[16384];
  // Moves what one side sent to the other; half-closes and resets travel on, so a server that
  // drops a connection is seen as doing so.
  auto pump = [&](int from, int to, bool& from_done) {
    const ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n > 0) {
      if (!send_all(to, buf, static_cast<std::size_t>(n))) reset = true;
    } else if (n == 0) {
      from_done = true;
      ::shutdown(to, SHUT_WR);
    } else {
      reset = true;
    }
  };
  while (!reset && !(client_done && backend_done) && !stopping_) {
    // A side that has reached its end is no longer polled for input, since end of file counts as
    // readable and poll would return at once on every turn.
    pollfd p[2] = {{client, static_cast<short>(client_done ? 0 : POLLIN), 0},
                   {backend, static_cast<short>(backend_done ? 0 : POLLIN), 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    // Hang-ups and errors also lead to recv, which tells remaining data, an orderly end and a
    // reset apart.
    if (!client_done && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) pump(client, backend, client_done);
    if (!reset && !backend_done && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) pump(backend, client, backend_done);
  }
  if (reset) {
    hard_close(client);
    hard_close(backend);
    return;
  }
  ::close(client);
  ::close(backend);
}

// Runs one session on the calling thread. The handlers run only inside the io_context's run calls
// below, so the local state needs no lock; sessions_, pending_ and the close settings are shared
// with other threads and are touched under mu_.
template <typename Stream, typename Context>
void FakeWsFront::run_session(Stream& ws, Context& ioc, std::size_t record) {
  beast::flat_buffer buffer;
  std::deque<std::string> writes;
  bool writing = false;
  bool ended = false;
  bool closing = false;
  std::chrono::steady_clock::time_point close_deadline{};
  std::uint64_t generation = 0;
  bool close_now = false;
  {
    std::lock_guard lock(mu_);
    close_now = session_close_[record].first;
    generation = session_close_[record].second;
  }

  std::function<void()> read_next = [&] {
    // Each finished read starts the next, so exactly one is outstanding. An error, including the
    // peer's close, ends the session.
    ws.async_read(buffer, [&](error_code ec, std::size_t) {
      if (ec) {
        ended = true;
        return;
      }
      {
        std::lock_guard lock(mu_);
        sessions_[record].frames.push_back(beast::buffers_to_string(buffer.data()));
      }
      cv_.notify_all();
      // Without this the next message would be appended to the one just stored.
      buffer.consume(buffer.size());
      read_next();
    });
  };
  std::function<void()> write_next = [&] {
    if (writing || writes.empty() || closing) return;
    writing = true;
    // A Beast stream allows one write at a time, hence the writing flag. The text must stay at the
    // front of the deque until the handler runs; adding more at the back does not move it.
    ws.async_write(asio::buffer(writes.front()), [&](error_code ec, std::size_t) {
      writing = false;
      writes.pop_front();
      if (ec) {
        ended = true;
        return;
      }
      write_next();
    });
  };
  auto start_close = [&] {
    if (closing) return;
    closing = true;
    // A peer that never answers the close frame would keep the loop going, so the wait for it ends
    // after 2 seconds.
    close_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    ws.async_close(websocket::close_code::normal, [](error_code) {});
  };

  read_next();
  while (!ended && !stopping_) {
    {
      std::lock_guard lock(mu_);
      // A session that is to close takes no frames, so they stay queued for the next one.
      if (!close_now && !closing) {
        while (!pending_.empty()) {
          writes.push_back(std::move(pending_.front()));
          pending_.pop_front();
        }
      }
      if (close_generation_ != generation) close_now = true;
    }
    // A frame being written is finished before the close begins.
    if (close_now && !writing) start_close();
    write_next();
    if (closing && std::chrono::steady_clock::now() > close_deadline) break;
    // A context that has run out of work is stopped, and its run calls return at once until it is
    // restarted.
    if (ioc.stopped()) ioc.restart();
    ioc.run_one_for(kTurn);
  }
  error_code ignored;
  // Closing the socket makes outstanding operations fail. Their handlers refer to locals of this
  // function, so they are run to the end here, for up to a second, before it returns.
  beast::get_lowest_layer(ws).close(ignored);
  ioc.restart();
  ioc.run_for(std::chrono::seconds(1));
  {
    std::lock_guard lock(mu_);
    sessions_[record].open = false;
    sessions_[record].closed = std::chrono::steady_clock::now();
  }
  cv_.notify_all();
}

void FakeWsFront::serve_plain(int fd, std::string head) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  error_code ec;
  // From here the socket owns the descriptor; only when assign fails must it be closed by hand.
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  websocket::stream<tcp::socket> ws(std::move(socket));
  http::request_parser<http::empty_body> parser;
  parser.eager(true);
  // The request has already left the socket, so the parser is fed from head, and accept later
  // answers that parsed request instead of reading one.
  parser.put(asio::buffer(head), ec);
  const Head parsed = parse_head(head);
  const std::size_t record = record_upgrade(parsed.target, parsed.headers);
  int status = 0;
  {
    // Read by index under the lock, since another worker may be adding to sessions_ at the same
    // moment.
    std::lock_guard lock(mu_);
    status = sessions_[record].status;
  }
  if (ec || status != 101) {
    const std::string reply = status_reply(ec ? 400 : status);
    asio::write(ws.next_layer(), asio::buffer(reply), ec);
    beast::get_lowest_layer(ws).close(ec);
    return;
  }
  ws.accept(parser.get(), ec);
  if (ec) {
    std::lock_guard lock(mu_);
    sessions_[record].open = false;
    return;
  }
  run_session(ws, ioc, record);
}

void FakeWsFront::serve_tls(int fd) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), *tls_);
  // The handshake and the upgrade request, bounded and stoppable like the session itself.
  bool done = false;
  ws.next_layer().async_handshake(asio::ssl::stream_base::server, [&](error_code e) {
    ec = e;
    done = true;
  });
  // One limit of 5 seconds covers the handshake, the request and the accept together, not each of
  // them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // False means time ran out or the front is stopping; a finished but failed step returns true and
  // shows in ec, so callers check both.
  auto wait = [&] {
    while (!done && !stopping_ && std::chrono::steady_clock::now() < deadline) {
      if (ioc.stopped()) ioc.restart();
      ioc.run_one_for(kTurn);
    }
    return done;
  };
  // Closing cancels the step still under way, and running the context lets its handler finish
  // while done and ec still exist.
  auto give_up = [&] {
    error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
    ioc.restart();
    ioc.run_for(std::chrono::seconds(1));
  };
  // No request has been read yet, so a failed handshake leaves no session record.
  if (!wait() || ec) {
    give_up();
    return;
  }
  beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  // Must be cleared before each new step, or wait would return at once with the previous step's
  // result.
  done = false;
  http::async_read(ws.next_layer(), buffer, request, [&](error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  if (!wait() || ec) {
    give_up();
    return;
  }
  Headers headers;
  for (const auto& field : request) headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  const std::size_t record = record_upgrade(std::string(request.target()), headers);
  int status = 0;
  {
    std::lock_guard lock(mu_);
    status = sessions_[record].status;
  }
  const std::string path = std::string(request.target()).substr(0, std::string(request.target()).find('?'));
  // Path and upgrade headers are checked after recording, so a request for another path also
  // appears among the sessions.
  if (status != 101 || path != options_.ws_path || !websocket::is_upgrade(request)) {
    {
      std::lock_guard lock(mu_);
      sessions_[record].open = false;
      // A status set by record_upgrade, such as 401, is kept; 404 replaces only a 101.
      if (status == 101) sessions_[record].status = 404;
    }
    const std::string reply = status_reply(status == 101 ? 404 : status);
    asio::write(ws.next_layer(), asio::buffer(reply), ec);
    give_up();
    return;
  }
  done = false;
  // Beast is given the request read above, so it only has to send the 101 reply.
  ws.async_accept(request, [&](error_code e) {
    ec = e;
    done = true;
  });
  if (!wait() || ec) {
    {
      std::lock_guard lock(mu_);
      sessions_[record].open = false;
    }
    give_up();
    return;
  }
  run_session(ws, ioc, record);
}

}  // namespace tally_agent::testing
