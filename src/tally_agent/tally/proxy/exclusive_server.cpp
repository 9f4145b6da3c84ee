/*
 * Accepts connections on one serving thread and hands each to a thread of its own, which reads one
 * request, calls the handler and writes the answer. Each connection has its own io_context, driven
 * by its thread one operation at a time, so a slow client holds up only its own thread, and
 * another thread can end its waits by stopping that context. Finished connections stay in a
 * mutex-guarded list until a later accept or idle check joins their threads. The owner calls bind,
 * then start, then shutdown or close; destruction cuts the remaining network waits and joins the
 * threads.
 */
#include "tally_agent/tally/proxy/exclusive_server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tally_agent/common/log.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/thread_name.hpp"

namespace tally_agent {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

log::Logger& logger() { return log::get_logger("VedivUvaveviza.TallyProxy"); }

// Copies nothing: the result is valid only as long as the Beast message behind it.
std::string_view view(beast::string_view text) { return std::string_view(text.data(), text.size()); }

// A failure to parse what the client sent (as opposed to a closed or timed-out connection).
bool is_parse_error(const error_code& ec) {
  // Beast's HTTP errors share one category. end_of_stream and partial_message belong to it too but
  // mean that the client closed, so no 400 is owed for them.
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

// "[Errno 98] Address already in use", the form the gatekeeper's reminders show.
std::string errno_text(const error_code& ec) {
  return "[Errno " + std::to_string(ec.value()) + "] " + ec.message();
}

std::string standard_reason(int status) {
  // Beast answers a code it does not know with a text in angle brackets, which must not reach the
  // status line; 299, for example, becomes "Unknown".
  const std::string_view phrase = view(http::obsolete_reason(static_cast<http::status>(status)));
  if (phrase.empty() || phrase.front() == '<') return "Unknown";
  return std::string(phrase);
}

}  // namespace

std::optional<std::string> HttpRequestIn::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Compares exactly, so "Cookie" finds nothing where "cookie" does. A repeated header gives one
// entry per occurrence, a missing one an empty vector.
std::vector<std::string> HttpRequestIn::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (key == name) values.push_back(value);
  }
  return values;
}

// "café" has the bytes C3 A9 at its end: C3 adds the "?" and A9 is skipped, giving "caf?". CR and
// LF become one "?" each, and so does a stray continuation byte.
std::string header_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      continue;
    }
    out += '?';
    // One "?" for a whole UTF-8 sequence.
    if (c >= 0xC0) {
      while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

HttpResponseOut error_response(int status, std::string_view message) {
  HttpResponseOut out;
  out.status = status;
  // Kept as given; answer() passes it through header_safe when it writes the status line.
  out.reason = std::string(message);
  out.headers = {{"Connection", "close"}, {"Content-Type", "text/html;charset=utf-8"}};
  const std::string shown = html_escape(header_safe(message));
  out.body = "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
             "<title>Error response</title>\n</head>\n<body>\n<h1>Error response</h1>\n"
             "<p>Error code: " + std::to_string(status) + "</p>\n<p>Message: " + shown +
             ".</p>\n</body>\n</html>\n";
  return out;
}

// ---- Server state ----------------------------------------------------------------------

struct ExclusiveServer::State {
  // The thread alone runs `ioc`; others only stop it. `ioc` stands before `socket` so that it is
  // destroyed after the socket that uses it. `closing` asks the thread to end, `done` reports that
  // it has nothing left to do.
  struct Connection {
    asio::io_context ioc;
    tcp::socket socket{ioc};
    std::atomic<bool> closing{false};
    std::atomic<bool> done{false};
    std::thread thread;
  };

  State(HttpHandler h, ExclusiveServerOptions o) : handler(std::move(h)), options(std::move(o)) {}

  void accept_next();
  void launch(const std::shared_ptr<Connection>& conn);
  void serve(Connection& conn);
  void answer(Connection& conn, beast::tcp_stream& stream, const HttpRequestIn& request,
              const HttpResponseOut& response);
  // The caller must hold conns_mu.
  void reap_locked();

  HttpHandler handler;
  ExclusiveServerOptions options;
  std::string host;
  int port = 0;
  std::string thread_name = "http-server";

  asio::io_context ioc;  // the acceptor's
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry_timer{ioc};
  std::thread serving;
  std::atomic<bool> stopping{false};
  // A plain bool because only the owner's thread uses it, while `stopping` is also read on the
  // serving thread.
  bool shut_down = false;
  // Shared with each request, so a pointer that a handler keeps stays valid after the server is
  // gone.
  std::shared_ptr<ListenerClosing> closing = std::make_shared<ListenerClosing>();

  // Guards `conns` and the start and join of the threads in it. The list may hold connections that
  // are finished but not yet reaped.
  std::mutex conns_mu;
  std::list<std::shared_ptr<Connection>> conns;
};

namespace {

// Runs one asynchronous operation of a connection on the connection's own context; answers its
// error, or nothing when the server is closing the connection.
template <typename Start>
std::optional<error_code> run_op(asio::io_context& ioc, const std::atomic<bool>& closing, Start&& start) {
  // A context that ran out of work stays stopped until restarted. The restart must come before the
  // check of `closing`: the destructor sets the flag and then stops the context, so a stop wiped
  // out by this restart is still noticed through the flag. In the opposite order a stop between
  // the two would be lost and the operation would wait for its full timeout.
  ioc.restart();
  if (closing.load()) return std::nullopt;
  bool finished = false;
  error_code result;
  start([&](error_code ec, std::size_t) {
    result = ec;
    finished = true;
  });
  ioc.run();
  // The context was stopped under a pending operation. Its handler refers to locals of this call,
  // but it cannot run later, because `closing` stays set and further calls return before run().
  if (!finished) return std::nullopt;
  return result;
}

}  // namespace

void ExclusiveServer::State::accept_next() {
  // The socket is built on the connection's own context, not the acceptor's, so its later reads
  // and writes run on the connection's thread. The handler's copy of `conn` keeps it alive while
  // the accept is pending.
  auto conn = std::make_shared<Connection>();
  acceptor.async_accept(conn->socket, [this, conn](const error_code& ec) {
    // Returning without a new accept leaves the context without work, which is what lets the
    // serving loop end.
    if (stopping.load() || !acceptor.is_open() || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or a connection that died in the backlog: try again shortly.
      logger().debug("%saccept failed: %s", options.access_log_prefix, ec.message());
      // The pause keeps a lasting error from spinning the loop, and the pending timer keeps run()
      // from returning meanwhile.
      retry_timer.expires_after(std::chrono::milliseconds(100));
      retry_timer.async_wait([this](const error_code& wait_ec) {
        if (!wait_ec) accept_next();
      });
      return;
    }
    launch(conn);
    accept_next();
  });
}

void ExclusiveServer::State::reap_locked() {
  for (auto it = conns.begin(); it != conns.end();) {
    if ((*it)->done.load()) {
      // `done` is the last thing the thread's function sets, so this join hardly waits.
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

void ExclusiveServer::State::launch(const std::shared_ptr<Connection>& conn) {
  std::lock_guard<std::mutex> lock(conns_mu);
  // Reaping first keeps finished connections from counting towards the limit. With a limit of 64,
  // the 65th connection at one time is refused.
  reap_locked();
  if (conns.size() >= options.max_connections) {
    logger().warning("%stoo many connections (%s); one refused", options.access_log_prefix,
                     static_cast<long long>(conns.size()));
    const std::string refusal = "HTTP/1.1 503 Too many connections\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    error_code ec;
    // This runs on the serving thread with the lock held, so a client that does not read must not
    // be able to block the write. Errors are ignored, as the connection is dropped either way.
    conn->socket.non_blocking(true, ec);
    asio::write(conn->socket, asio::buffer(refusal), ec);
    conn->socket.shutdown(tcp::socket::shutdown_both, ec);
    conn->socket.close(ec);
    return;
  }
  conns.push_back(conn);
  // Started with the lock still held: a thread that finishes at once cannot be reaped before
  // `conn->thread` has been assigned.
  conn->thread = start_named_thread(thread_name + "-conn", [this, conn] {
    try {
      serve(*conn);
    } catch (const std::exception& error) {
      logger().error("%sconnection failed: %s", options.access_log_prefix, error.what());
    } catch (...) {
      logger().error("%sconnection failed", options.access_log_prefix);
    }
    // Outside the try, so a connection that failed is reaped too.
    conn->done.store(true);
  });
}

void ExclusiveServer::State::answer(Connection& conn, beast::tcp_stream& stream, const HttpRequestIn& request,
                                    const HttpResponseOut& response) {
  http::response<http::string_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(response.status));
  res.reason(header_safe(response.reason.empty() ? standard_reason(response.status) : response.reason));
  // insert keeps repeated names, such as two Set-Cookie headers. The calls to set and
  // content_length below replace instead, so the handler cannot override the connection header or
  // the length.
  for (const auto& [name, value] : response.headers) res.insert(header_safe(name), header_safe(value));
  res.set(http::field::connection, "close");
  res.body() = response.body;
  res.content_length(response.body.size());
  // A fresh deadline, so the time spent reading and in the handler does not count against the
  // write.
  stream.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(options.write_timeout_s)));
  run_op(conn.ioc, conn.closing, [&](auto done) { http::async_write(stream, res, done); });
  if (!options.access_log_prefix.empty() && logger().enabled_for(log::Level::Debug)) {
    logger().debug("%s%s - - \"%s %s HTTP/1.1\" %s %s", options.access_log_prefix, request.client_host,
                   header_safe(request.method), header_safe(request.target), response.status,
                   static_cast<long long>(response.body.size()));
  }
}

// Reads the header, then the body, then calls the handler. An oversized or malformed request is
// answered and never reaches the handler; a client that left or timed out is dropped without an
// answer.
void ExclusiveServer::State::serve(Connection& conn) {
  beast::tcp_stream stream(std::move(conn.socket));
  HttpRequestIn request;
  request.listening_port = port;
  request.closing = closing;
  {
    error_code ec;
    const auto peer = stream.socket().remote_endpoint(ec);
    if (!ec) {
      request.client_host = peer.address().to_string();
      request.client_port = peer.port();
    }
  }
  const auto drop = [&] {
    error_code ec;
    stream.socket().close(ec);
  };
  // After an answer the client is left to close first (it has the whole answer and was told
  // the connection closes), so the port's TIME_WAIT falls on the client's side and a released
  // port can be bound again at once, by Tally or by the gatekeeper.
  const auto finish = [&] {
    // Set once, outside the loop: a client that keeps sending cannot stretch the two seconds. What
    // arrives is thrown away.
    stream.expires_after(std::chrono::seconds(2));
    char scratch[4096];
    while (true) {
      auto read = run_op(conn.ioc, conn.closing,
                         [&](auto done) { stream.async_read_some(asio::buffer(scratch), done); });
      // Ends when the server is closing, the client has closed, or the deadline has passed.
      if (!read || *read) break;
    }
    drop();
  };
  // One deadline covers header, interim answer and body: with 30 seconds, a header that takes 20
  // leaves 10 for the rest.
  stream.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(options.read_timeout_s)));
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
  parser.body_limit(options.max_body_bytes);

  const auto too_large = [&] {
    answer(conn, stream, request, error_response(413, "Request body too large; nothing was sent to Tally"));
    finish();
  };
  const auto bad_request = [&] {
    answer(conn, stream, request, error_response(400, "Bad request"));
    finish();
  };

  auto header_ec = run_op(conn.ioc, conn.closing, [&](auto done) { http::async_read_header(stream, buffer, parser, done); });
  if (!header_ec) return drop();
  if (*header_ec == http::error::body_limit) return too_large();  // announced by Content-Length
  if (*header_ec) return is_parse_error(*header_ec) ? bad_request() : drop();
  request.method = std::string(view(parser.get().method_string()));
  request.target = std::string(view(parser.get().target()));
  // Checked before the 100-continue answer, so a client that asks first is refused instead of
  // being told to send. A chunked body announces no length and is caught while it is read.
  if (const auto length = parser.content_length(); length && *length > options.max_body_bytes) return too_large();
  // Such a client holds its body back until it gets this interim answer; without it, both sides
  // would wait.
  if (const auto expect = parser.get().find(http::field::expect);
      expect != parser.get().end() && ascii_lower(view(expect->value())) == "100-continue") {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto sent = run_op(conn.ioc, conn.closing, [&](auto done) { asio::async_write(stream, asio::buffer(kContinue), done); });
    if (!sent || *sent) return drop();
  }
  // Goes on with the same buffer and parser, because body bytes may have arrived together with the
  // header.
  auto body_ec = run_op(conn.ioc, conn.closing, [&](auto done) { http::async_read(stream, buffer, parser, done); });
  if (!body_ec) return drop();
  if (*body_ec == http::error::body_limit) return too_large();
  if (*body_ec) return is_parse_error(*body_ec) ? bad_request() : drop();

  auto message = parser.release();
  for (const auto& field : message) {
    request.headers.emplace_back(ascii_lower(view(field.name_string())), std::string(view(field.value())));
  }
  request.body = std::move(message.body());

  HttpResponseOut response;
  try {
    // Runs on this connection's thread. An exception becomes a 500 whose text gives no detail; the
    // detail of a standard exception goes to the log.
    response = handler(request);
  } catch (const std::exception& error) {
    logger().error("%shandler failed: %s", options.access_log_prefix, error.what());
    response = error_response(500, "Internal server error");
  } catch (...) {
    response = error_response(500, "Internal server error");
  }
  answer(conn, stream, request, response);
  finish();
}

// ---- ExclusiveServer -------------------------------------------------------------------

ExclusiveServer::ExclusiveServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

ExclusiveServer::BindResult ExclusiveServer::bind(const std::string& host, int port, HttpHandler handler,
                                                  ExclusiveServerOptions options) {
  BindResult result;
  auto state = std::make_unique<State>(std::move(handler), std::move(options));
  error_code ec;
  // Takes numeric addresses only; a name such as "localhost" is refused, not looked up.
  const auto address = asio::ip::make_address(host, ec);
  if (ec) {
    result.error = "not an IP address: " + host;
    return result;
  }
  // Must come before the cast below, where 65536 would wrap to 0 and bind any free port.
  if (port < 0 || port > 65535) {
    result.error = "port out of range: " + std::to_string(port);
    return result;
  }
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  // Opened, bound and listening by hand: the acceptor's endpoint constructor would ask for
  // address reuse, which lets a second socket share a port with one that is not listening.
  state->acceptor.open(endpoint.protocol(), ec);
  // Keeps an IPv6 socket from taking IPv4 traffic as well. Each step runs only if the ones before
  // succeeded, so `ec` holds the first failure.
  if (!ec && address.is_v6()) state->acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    result.error = errno_text(ec);
    error_code ignored;
    state->acceptor.close(ignored);
    return result;
  }
  state->host = host;
  // Read back from the socket, since port 0 lets the system choose.
  state->port = state->acceptor.local_endpoint(ec).port();
  result.server.reset(new ExclusiveServer(std::move(state)));
  return result;
}

// Shutdown comes first, so no connection can be added after the list is taken. All connections are
// told to stop before the first join, so they wind down side by side. One inside the handler is
// waited for until the handler returns; `closing()` is not raised here, so call close() first to
// hurry it. The threads use the state, which therefore has to outlive them.
ExclusiveServer::~ExclusiveServer() {
  shutdown();
  std::list<std::shared_ptr<State::Connection>> conns;
  {
    std::lock_guard<std::mutex> lock(state_->conns_mu);
    conns.swap(state_->conns);
  }
  for (auto& conn : conns) {
    conn->closing.store(true);
    conn->ioc.stop();
  }
  for (auto& conn : conns) {
    if (conn->thread.joinable()) conn->thread.join();
  }
}

int ExclusiveServer::port() const { return state_->port; }
const std::string& ExclusiveServer::host() const { return state_->host; }

void ExclusiveServer::start(const std::string& thread_name) {
  if (state_->serving.joinable() || state_->shut_down) return;
  state_->thread_name = thread_name;
  // Queued before the thread starts: run() returns at once when there is no work. The thread name
  // is set earlier still, because launch() reads it on the serving thread.
  state_->accept_next();
  state_->serving = start_named_thread(thread_name, [state = state_.get()] {
    try {
      state->ioc.run();
    } catch (const std::exception& error) {
      logger().error("%sserving loop failed: %s", state->options.access_log_prefix, error.what());
    }
  });
}

void ExclusiveServer::shutdown() {
  if (state_->shut_down) return;
  state_->shut_down = true;
  state_->stopping.store(true);
  if (state_->serving.joinable()) {
    // Posted because the acceptor and the timer are not thread-safe and belong to the serving
    // thread while it runs. Closing one and cancelling the other takes away the loop's last work,
    // so the join below returns.
    asio::post(state_->ioc, [state = state_.get()] {
      error_code ec;
      state->acceptor.close(ec);
      state->retry_timer.cancel();
    });
    state_->serving.join();
  }
  error_code ec;
  // Closes the socket of a server that was never started, or whose loop ended by an exception;
  // otherwise it is closed already.
  state_->acceptor.close(ec);
}

void ExclusiveServer::close() {
  // Accepting stops before the flag goes up, so no new connection is launched under a raised flag.
  shutdown();
  state_->closing->set();
}

const ListenerClosing& ExclusiveServer::closing() const { return *state_->closing; }

bool ExclusiveServer::idle() {
  std::lock_guard<std::mutex> lock(state_->conns_mu);
  // Reaps first, because finished connections otherwise stay listed until the next accept.
  state_->reap_locked();
  return state_->conns.empty();
}

bool ExclusiveServer::wait_idle(double seconds) {
  // Zero or a negative time still makes one check; after that it polls every 5 ms.
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(0.0, seconds));
  while (!idle()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tally_agent
