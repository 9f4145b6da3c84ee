/*
 * Runs Boost.Beast's asynchronous operations as blocking calls: each one is started on a private
 * io_context, its handler stores an error code in an optional, and run_until turns the context
 * until that optional is filled or a deadline passes. A connect goes through name lookup, TCP, TLS
 * for wss and the upgrade; sending and receiving need one that succeeded. An operation that fails
 * ends in drop(), which aborts what is pending and clears the state for the next connect. A
 * receive that times out leaves its read pending for a later call.
 */
#include "tally_agent/cloud/websocket_client.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tally_agent/cloud/url_text.hpp"

namespace tally_agent {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;
using steady = std::chrono::steady_clock;

using PlainStream = websocket::stream<beast::tcp_stream>;
using SecureStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// On the steady clock, so a change of the wall clock moves no deadline. Zero or a negative number
// gives a deadline already reached: run_until then checks its condition once and gives up without
// running a handler.
steady::time_point deadline_after(double seconds) {
  return steady::now() + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
}

// Masking happens here, so callers may put a raw URL or a library's text into the reason.
WsResult failed(std::string why) { return WsResult{WsOutcome::Failed, {}, mask_url_token(why)}; }

}  // namespace

struct WebSocketClient::Impl {
  explicit Impl(WebSocketOptions o) : options(std::move(o)) {}

  WebSocketOptions options;
  // Declared before the streams because members are destroyed in reverse order: the sockets refer
  // to this context and must go first.
  asio::io_context ioc;
  // Null until the first wss connect asks for it; drop() leaves it in place for later connects.
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<PlainStream> plain;
  std::unique_ptr<SecureStream> secure;
  // A member, not a local of receive(), since a read may stay pending after the call that started
  // it has returned.
  beast::flat_buffer buffer;
  // True from the start of a read until its handler has run.
  bool reading = false;
  // The finished read's code until a receive() takes it. It can be filled between receives,
  // because send_text() turns the same context and may run the read's handler.
  std::optional<error_code> read_result;
  // Set only when the upgrade has succeeded; a stream may exist earlier, while connect() is still
  // at work.
  bool open = false;

  // The two stream types share no base class, so callers pass a generic lambda that is compiled
  // for both. One stream must exist, since without either the plain pointer is dereferenced while
  // null.
  template <typename F>
  auto with_stream(F&& f) {
    if (secure) return f(*secure);
    return f(*plain);
  }

  // Null while no stream exists, as after a failed name lookup.
  tcp::socket* socket() {
    if (secure) return &beast::get_lowest_layer(*secure).socket();
    if (plain) return &beast::get_lowest_layer(*plain).socket();
    return nullptr;
  }

  // Runs handlers until `done` or the deadline; answers whether `done` came true.
  bool run_until(const std::function<bool()>& done, steady::time_point deadline) {
    while (!done()) {
      if (steady::now() >= deadline) return false;
      // A context that ran out of work counts as stopped and would return at once from every run
      // until restarted.
      if (ioc.stopped()) ioc.restart();
      // One handler at a time, so `done` is looked at after each. A count of 0 on a stopped
      // context means no work is left that could make `done` true, so waiting on would only spin;
      // 0 on a running one means the deadline came.
      if (ioc.run_one_until(deadline) == 0 && ioc.stopped() && !done()) return false;
    }
    return true;
  }

  // The socket goes and every pending operation finishes (aborted) before the streams do.
  void drop() {
    if (auto* s = socket()) {
      error_code ignored;
      s->shutdown(tcp::socket::shutdown_both, ignored);
      s->close(ignored);
    }
    // Closing the socket only queues the aborted handlers; they must run while the streams they
    // refer to still exist. The run returns as soon as no work is left, so the two seconds are an
    // upper bound.
    ioc.restart();
    ioc.run_for(std::chrono::seconds(2));
    ioc.stop();
    plain.reset();
    secure.reset();
    ioc.restart();
    // Bytes and results left from this connection must not be taken for the next one's.
    buffer.clear();
    reading = false;
    read_result.reset();
    open = false;
  }

  ssl::context& tls_context() {
    if (!tls) {
      tls = std::make_unique<ssl::context>(ssl::context::tls_client);
      tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      tls->set_default_verify_paths();
      if (!options.ca_file.empty()) tls->load_verify_file(options.ca_file);
      tls->set_verify_mode(ssl::verify_peer);
    }
    return *tls;
  }

  WsResult connect(const std::string& url, const HttpHeaderList& headers);
};

WsResult WebSocketClient::Impl::connect(const std::string& url, const HttpHeaderList& headers) {
  const auto parts = split_url(url);
  if (!parts || (parts->scheme != "ws" && parts->scheme != "wss")) return failed("not a websocket URL: " + url);
  // The lane's socket carries the agent token: "ws" in the clear only to this machine.
  if (!secure_or_loopback_url(url)) {
    return failed("refused: credentials are never sent over plain ws to " + parts->host);
  }
  const bool is_secure = parts->scheme == "wss";
  const std::string port = parts->port.empty() ? (is_secure ? "443" : "80") : parts->port;
  std::string host = parts->host;
  // The resolver and the certificate check want an IPv6 address bare: "[::1]" has 5 characters,
  // and the 3 from index 1 are "::1". The Host header below keeps the brackets, as in
  // "[::1]:8080".
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const std::string host_header = parts->port.empty() ? parts->host : parts->host + ":" + parts->port;
  // One deadline for all the steps: with 10 seconds, a lookup that takes 4 leaves 6 for the rest.
  const auto deadline = deadline_after(options.connect_timeout_s);

  // Outside the try block: a pending handler may still write them while drop() runs.
  std::optional<error_code> step;
  tcp::resolver::results_type endpoints;
  websocket::response_type answer;
  tcp::resolver resolver(ioc);
  try {
    resolver.async_resolve(host, port, [&](error_code ec, tcp::resolver::results_type found) {
      step = ec;
      endpoints = std::move(found);
    });
    if (!run_until([&] { return step.has_value(); }, deadline)) {
      // No stream exists yet, so drop() finds no socket to close and the lookup has to be
      // cancelled by itself.
      resolver.cancel();
      drop();
      return failed("websocket connect timed out looking up " + host);
    }
    if (*step) {
      drop();
      return failed("websocket name lookup failed for " + host + ": " + step->message());
    }

    if (is_secure) {
      secure = std::make_unique<SecureStream>(ioc, tls_context());
      auto& tls_stream = secure->next_layer();
      // The server's name for its certificate choice, and the name its certificate must carry.
      if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), host.c_str())) {
        drop();
        return failed("websocket TLS set-up failed for " + host);
      }
      tls_stream.set_verify_mode(ssl::verify_peer);
      tls_stream.set_verify_callback(ssl::host_name_verification(host));
    } else {
      plain = std::make_unique<PlainStream>(ioc);
    }

    // Emptied before each operation, or the code left by the previous one would end the wait at
    // once.
    step.reset();
    with_stream([&](auto& ws) {
      // The endpoints are tried in turn until one accepts, so a name with several addresses fails
      // only when all of them do.
      beast::get_lowest_layer(ws).async_connect(endpoints, [&](error_code ec, const tcp::endpoint&) { step = ec; });
    });
    if (!run_until([&] { return step.has_value(); }, deadline)) {
      drop();
      return failed("websocket connect timed out to " + host_header);
    }
    if (*step) {
      drop();
      return failed("websocket connect failed to " + host_header + ": " + step->message());
    }
    error_code ignored;
    // Small frames go out without waiting to be gathered into larger packets. A failure costs only
    // delay, so it is ignored.
    socket()->set_option(tcp::no_delay(true), ignored);

    if (is_secure) {
      step.reset();
      // The certificate is checked in this step, before the upgrade request with its headers is
      // sent.
      secure->next_layer().async_handshake(ssl::stream_base::client, [&](error_code ec) { step = ec; });
      if (!run_until([&] { return step.has_value(); }, deadline)) {
        drop();
        return failed("websocket TLS handshake timed out with " + host_header);
      }
      if (*step) {
        drop();
        return failed("websocket TLS handshake failed with " + host_header + ": " + step->message());
      }
    }

    step.reset();
    with_stream([&](auto& ws) {
      beast::get_lowest_layer(ws).expires_never();
      // No timers of the stream's own: every wait here has its deadline in run_until, and a
      // stream timer left armed would hold the socket's last handlers back.
      websocket::stream_base::timeout timing{};
      timing.handshake_timeout = websocket::stream_base::none();
      timing.idle_timeout = websocket::stream_base::none();
      timing.keep_alive_pings = false;
      ws.set_option(timing);
      // The decorator runs while the upgrade request is built. `set` replaces, so of two headers
      // with the same name the later one counts, and a header given here can override one that
      // Beast filled in.
      ws.set_option(websocket::stream_base::decorator([&headers](websocket::request_type& request) {
        for (const auto& [name, value] : headers) request.set(clean_header_text(name), clean_header_text(value));
      }));
      // A longer message makes the read fail, which receive() answers with Failed and a dropped
      // connection.
      ws.read_message_max(options.max_message_bytes);
      ws.text(true);
      ws.async_handshake(answer, host_header, parts->target, [&](error_code ec) { step = ec; });
    });
    if (!run_until([&] { return step.has_value(); }, deadline)) {
      drop();
      return failed("websocket upgrade timed out with " + host_header);
    }
    if (*step) {
      std::string why = "websocket upgrade failed with " + host_header + ": " + step->message();
      if (answer.result_int() != 0 && answer.result_int() != 101) {
        why = "websocket upgrade declined by " + host_header + ": HTTP " + std::to_string(answer.result_int());
      }
      drop();
      return failed(why);
    }
  } catch (const std::exception& error) {
    // Calls above that throw instead of giving a code end here, so a half-built stream is torn
    // down before the caller hears of it.
    drop();
    return failed(std::string("websocket connect failed: ") + error.what());
  }
  open = true;
  return WsResult{WsOutcome::Ok, {}, {}};
}

WebSocketClient::WebSocketClient(WebSocketOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Defined here, where Impl is complete, as the unique_ptr needs for deleting it.
WebSocketClient::~WebSocketClient() { close(); }

WsResult WebSocketClient::connect(const std::string& url, const HttpHeaderList& headers) {
  // Impl::connect expects no stream to be left: with_stream prefers the secure one, so an old wss
  // stream would be used in place of a new ws one.
  close();
  return impl_->connect(url, headers);
}

WsResult WebSocketClient::send_text(std::string_view text, double timeout_s) {
  Impl& x = *impl_;
  if (!x.open) return failed("websocket is not connected");
  try {
    std::optional<error_code> sent;
    // The write refers to these bytes until its handler runs, so they are copied into a local that
    // outlives both the wait and the drop() after a time-out.
    const std::string frame(text);
    x.with_stream([&](auto& ws) {
      ws.text(true);
      ws.async_write(asio::buffer(frame), [&](error_code ec, std::size_t) { sent = ec; });
    });
    if (!x.run_until([&] { return sent.has_value(); }, deadline_after(timeout_s))) {
      // A write cut short may have put part of a frame on the wire, after which nothing more can
      // be sent on this connection.
      x.drop();
      return failed("websocket send timed out");
    }
    if (*sent) {
      const std::string why = "websocket send failed: " + sent->message();
      x.drop();
      return failed(why);
    }
  } catch (const std::exception& error) {
    x.drop();
    return failed(std::string("websocket send failed: ") + error.what());
  }
  return WsResult{WsOutcome::Ok, {}, {}};
}

WsResult WebSocketClient::receive(double timeout_s) {
  Impl& x = *impl_;
  if (!x.open) return failed("websocket is not connected");
  try {
    // Beast allows one read at a time, so a new one starts only when none is pending and no result
    // waits. If receive() times out and the frame arrives during a later send_text(), the next
    // receive() hands it over without reading again.
    if (!x.reading && !x.read_result) {
      x.reading = true;
      x.with_stream([&](auto& ws) {
        // Captures only the Impl, never a local, because the handler may run in a later call.
        ws.async_read(x.buffer, [&x](error_code ec, std::size_t) {
          x.reading = false;
          x.read_result = ec;
        });
      });
    }
    if (!x.run_until([&] { return x.read_result.has_value(); }, deadline_after(timeout_s))) {
      return WsResult{WsOutcome::Timeout, {}, {}};
    }
    const error_code ec = *x.read_result;
    // Taken out, so that the next receive() starts a new read.
    x.read_result.reset();
    if (ec == websocket::error::closed) {
      std::string why = "websocket closed by the server";
      // The reason lives in the stream and must be read before drop() destroys it. Code 1000
      // without text gives "(code 1000)", with the text "bye" "(code 1000 bye)".
      x.with_stream([&](auto& ws) {
        const auto& reason = ws.reason();
        why += " (code " + std::to_string(reason.code) + (reason.reason.empty() ? "" : " " + std::string(reason.reason.data(), reason.reason.size())) +
               ")";
      });
      x.drop();
      return WsResult{WsOutcome::Closed, {}, mask_url_token(why)};
    }
    if (ec) {
      const std::string why = ec.message();
      x.drop();
      return failed(why);
    }
    WsResult result{WsOutcome::Ok, beast::buffers_to_string(x.buffer.data()), {}};
    // A read appends to the buffer, so without this the next frame would come back with this one
    // in front of it.
    x.buffer.consume(x.buffer.size());
    return result;
  } catch (const std::exception& error) {
    x.drop();
    return failed(error.what());
  }
}

void WebSocketClient::close() {
  Impl& x = *impl_;
  // Without a stream there is nothing to tear down, so repeated calls and the first connect() skip
  // drop().
  if (!x.plain && !x.secure) return;
  if (x.open) {
    try {
      std::optional<error_code> closed;
      x.with_stream([&](auto& ws) {
        ws.async_close(websocket::close_code::normal, [&](error_code ec) { closed = ec; });
      });
      x.run_until([&] { return closed.has_value(); }, deadline_after(x.options.close_timeout_s));
    } catch (const std::exception&) {
      // The socket goes below either way.
    }
  }
  x.drop();
}

bool WebSocketClient::is_open() const { return impl_->open; }

}  // namespace tally_agent
