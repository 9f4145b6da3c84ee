// Forwarding of one POSTed request of another program: the refusals before Tally, the pacer
// turn, the period guard around it, the Tally queue and the one exchange, and what each
// protection is told of the outcome.
#include <cmath>
#include <string>

#include "tally_agent/common/log.hpp"
#include "tally_agent/common/utf8.hpp"
#include "tally_agent/tally/company/write_company_guard.hpp"
#include "tally_agent/tally/proxy/foreign_policy.hpp"
#include "tally_agent/tally/proxy/tally_proxy_handler.hpp"

namespace tally_agent {
namespace {

log::Logger& logger() { return log::get_logger("VedivUvaveviza.TallyGatekeeper"); }
log::Logger& proxy_logger() { return log::get_logger("VedivUvaveviza.TallyProxy"); }

// The body as text for the checks: UTF-8, with a replacement character for each byte that is
// not (the bytes forwarded stay as received).
std::string text_for_checks(const std::string& body) {
  bool ascii = true;
  for (char c : body) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return body;
  std::string text;
  text.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) append_utf8(text, next_code_point(body, i));
  return text;
}

// The checked-write header's name as the server hands names over (lower case).
std::string checked_write_header_key() {
  std::string key(CHECKED_WRITE_HEADER);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

long long whole_ms(double seconds) { return static_cast<long long>(std::llround(seconds * 1000.0)); }

}  // namespace

HttpResponseOut TallyProxyHandler::refuse(const HttpRequestIn& request, const HttpHeaders& cors, int status,
                                          const std::string& reason, const std::string& counter,
                                          long long retry_after, const std::string& name) {
  count_refusal(counter);
  const std::string shown = ascii_text(reason);
  logger().warning("PROXY_REFUSED why=%s request=%s port=%s client=%s:%s - %s", counter, name, request.listening_port,
                   request.client_host, request.client_port, shown);
  HttpResponseOut out;
  out.status = status;
  out.reason = shown;
  out.headers = cors;
  if (retry_after != 0) out.headers.emplace_back("Retry-After", std::to_string(retry_after));
  out.headers.emplace_back("Content-Type", "text/plain");
  out.body = shown;
  return out;
}

HttpResponseOut TallyProxyHandler::stopping(const HttpRequestIn& request, const HttpHeaders& cors,
                                            const std::string& name) {
  return refuse(request, cors, 503, "Connector is stopping - nothing was sent, try again shortly", "stopping", 30,
                name);
}

HttpResponseOut TallyProxyHandler::forwarding_failed(const std::string& failure) {
  if (GlobalTallyBreaker::is_crash(failure)) {
    runtime_.global_breaker.record_crash(failure);
    logger().critical("PROXY_BREAKER_TRIP \u2014 crash signature (%s); halting ALL Tally I/O for cooldown",
                      failure.substr(0, 80));
  }
  proxy_logger().error("Tally Proxy forwarding failed: %s", failure);
  return error_response(500, "Proxy forwarding failed");
}

HttpResponseOut TallyProxyHandler::forward(const HttpRequestIn& request, const HttpHeaders& cors) {
  const double arrival = clocks_.monotonic->now();
  try {
    const std::string text = text_for_checks(request.body);
    const std::string name = request_name(text);
    const std::string url = runtime_.port_manager.get_url();

    const bool write = is_write(text);
    if (write) {
      const auto token = request.header(checked_write_header_key());
      if (!token || !is_process_write_token(*token)) {
        logger().warning("PROXY_WRITE_REFUSED client=%s \u2014 writes must go through WEXEL's checked posting path",
                         request.client_host);
        count_refusal("write");
        return error_response(403, "Writes are not accepted through the local proxy; nothing was sent to Tally");
      }
    }
    if (target_is_self(url, request.listening_port, runtime_.port_manager.own_ports())) {
      logger().error("PROXY_SELF_LOOP_BLOCKED target=%s", url);
      return error_response(508, "Proxy self-loop blocked");
    }
    const auto breaker_refusal = [&] {
      logger().warning("PROXY_BLOCKED_BREAKER_OPEN target=%s", url);
      return refuse(request, cors, 503, "Tally recovering (crash cooldown) - nothing was sent", "crash_cooldown", 60,
                    name);
    };
    // A request still waiting when its listener closes is answered at once, unsent.
    const auto closed = [&request] { return request.listener_closed(); };
    if (closed()) return stopping(request, cors, name);
    if (!runtime_.global_breaker.allow()) return breaker_refusal();

    const Context ctx = context();
    const auto refused_now = [&]() -> std::optional<HttpResponseOut> {
      const auto decision = refusal(text, runtime_.pressure, companies(ctx));
      if (!decision) return std::nullopt;
      return refuse(request, cors, decision->status, decision->reason,
                    decision->status == 409 ? "company_not_open" : "tally_busy", decision->retry_after, name);
    };
    if (auto refused = refused_now()) return *refused;

    auto turn = pacer_.turn(std::nullopt, closed);
    if (!turn) {
      if (closed()) return stopping(request, cors, name);
      return refuse(request, cors, 503, "Other programs' requests are queued - nothing was sent, try again", "queue_full",
                    30, name);
    }
    // The wait for the turn may have changed what Tally can take.
    if (auto refused = refused_now()) return *refused;
    const auto period = period_before(text);
    const double busy_start = clocks_.monotonic->now();
    HttpResponseOut response;
    try {
      response = send(request, cors, name, url, arrival, write);
    } catch (...) {
      turn->done(clocks_.monotonic->now() - busy_start);
      period_after(period);
      throw;
    }
    turn->done(clocks_.monotonic->now() - busy_start);
    period_after(period);
    return response;
  } catch (const std::exception& error) {
    return forwarding_failed(error.what());
  }
}

HttpResponseOut TallyProxyHandler::send(const HttpRequestIn& request, const HttpHeaders& cors, const std::string& name,
                                        const std::string& url, double arrival, bool write) {
  auto gate = proxy_gate(std::nullopt, [&request] { return request.listener_closed(); });
  if (!gate) {
    if (request.listener_closed()) return stopping(request, cors, name);
    logger().warning("PROXY_BLOCKED_GATE_BUSY target=%s", url);
    return error_response(503, "Tally busy - try again shortly");
  }
  // A crash seen by another request while this one waited for its turn and the queue still
  // holds every exchange of the process, this one too.
  if (!runtime_.global_breaker.allow()) {
    gate->release();
    logger().warning("PROXY_BLOCKED_BREAKER_OPEN target=%s", url);
    return refuse(request, cors, 503, "Tally recovering (crash cooldown) - nothing was sent", "crash_cooldown", 60, name);
  }
  const std::shared_ptr<TallyWire> wire = session();
  {
    // Under the lock abandon takes: a listener that closed from here on finds this exchange.
    std::lock_guard<std::mutex> lock(inflight_mu_);
    if (request.listener_closed()) {
      gate->release();
      return stopping(request, cors, name);
    }
    inflight_ = Inflight{request.closing.get(), wire, write};
  }
  const auto done_on_wire = [&] {
    std::lock_guard<std::mutex> lock(inflight_mu_);
    inflight_.reset();
  };
  const double wire_start = clocks_.monotonic->now();
  RawWireResponse answer;
  try {
    const std::string req_id = "proxy-" + std::to_string(++exchange_seq_);
    answer = wire->exchange_raw(request.body, options_.forward_timeout_s, req_id, "PROXY", RawExchange{.url = url});
  } catch (const TallyWireTimeout& error) {
    done_on_wire();
    gate->release();
    runtime_.pressure.note_request_unsettled("PROXY", "timeout");
    return forwarding_failed(error.what());
  } catch (const std::exception& error) {
    done_on_wire();
    gate->release();
    if (request.listener_closed()) {
      // Ended by the listener's stop: Tally may still be working on it.
      runtime_.pressure.note_request_unsettled("PROXY", "abandoned at stop");
      proxy_logger().warning("PROXY_ABANDONED_AT_STOP request=%s port=%s client=%s:%s", name, request.listening_port,
                             request.client_host, request.client_port);
      return error_response(503, "Connector stopped before Tally answered; the request may have reached Tally");
    }
    return forwarding_failed(error.what());
  }
  done_on_wire();
  gate->release();
  const double now = clocks_.monotonic->now();
  const long long wire_ms = whole_ms(now - wire_start);
  runtime_.pressure.note("PROXY:" + name, static_cast<double>(wire_ms), answer.status_code == 200,
                         static_cast<long long>(answer.body.size()), static_cast<double>(wire_ms));
  runtime_.global_breaker.record_ok();
  {
    std::lock_guard<std::mutex> lock(counts_mu_);
    ++counts_.forwarded;
  }
  logger().info("PROXY_FORWARD ms=%s wire_ms=%d request=%s port=%s bytes=%s target=%s status=%s",
                whole_ms(now - arrival), wire_ms, name, request.listening_port,
                static_cast<long long>(answer.body.size()), url, answer.status_code);
  HttpResponseOut out;
  out.status = answer.status_code;
  out.headers = cors;
  out.headers.emplace_back("Content-Type", "application/xml");
  out.body = std::move(answer.body);
  return out;
}

}  // namespace tally_agent
