#include "tally_agent/tally/proxy/tally_proxy_handler.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/tally/company/write_company_guard.hpp"
#include "tally_agent/tally/governance/period_guard.hpp"
#include "tally_agent/tally/proxy/foreign_policy.hpp"
#include "tally_agent/tally/tally_client.hpp"
#include "tally_agent/tally/tally_periods.hpp"

namespace tally_agent {
namespace {

log::Logger& logger() { return log::get_logger("VedivUvaveviza.TallyGatekeeper"); }
log::Logger& proxy_logger() { return log::get_logger("VedivUvaveviza.TallyProxy"); }

HttpResponseOut json_answer(int status, const nlohmann::ordered_json& body, const HttpHeaders& cors) {
  HttpResponseOut out;
  out.status = status;
  out.headers = cors;
  out.headers.emplace_back("Content-Type", "application/json");
  out.body = json_text::spaced(body);
  return out;
}

}  // namespace

// ---- Gate ----

void TallyProxyHandler::Gate::release() {
  slot_.reset();
  lease_.reset();
}

nlohmann::ordered_json TallyProxyHandler::Counts::to_json() const {
  nlohmann::ordered_json refused_json = nlohmann::ordered_json::object();
  for (const auto& [reason, count] : refused) refused_json[reason] = count;
  return nlohmann::ordered_json{{"forwarded", forwarded}, {"refused", refused_json}};
}

// ---- Construction, context, counters ----

TallyProxyHandler::TallyProxyHandler(TallyRuntime& runtime, ProxyHandlerOptions options)
    : runtime_(runtime),
      options_(std::move(options)),
      clocks_(options_.clocks ? *options_.clocks : runtime.clocks()),
      pacer_(clocks_.monotonic, clocks_.sleeper, options_.pacer) {
  const std::optional<std::string> cloud_url = options_.cloud_url ? options_.cloud_url : env::get("WEXEL_CLOUD_URL");
  if (cloud_url) context_.cloud_origin = origin_of(*cloud_url);
}

TallyProxyHandler& TallyProxyHandler::process() {
  static TallyProxyHandler handler(TallyRuntime::process());
  return handler;
}

void TallyProxyHandler::configure(ForeignContextUpdate update) {
  std::lock_guard<std::mutex> lock(context_mu_);
  if (update.client) context_.client = std::move(*update.client);
  if (update.loaded_companies) context_.loaded_companies = std::move(*update.loaded_companies);
  if (update.active_company) context_.active_company = std::move(*update.active_company);
  if (update.cloud_url) context_.cloud_origin = origin_of(*update.cloud_url);
}

TallyProxyHandler::Context TallyProxyHandler::context() const {
  std::lock_guard<std::mutex> lock(context_mu_);
  return context_;
}

std::vector<nlohmann::json> TallyProxyHandler::companies(const Context& ctx) const {
  if (!ctx.loaded_companies) return {};
  try {
    return ctx.loaded_companies();
  } catch (const std::exception& error) {
    logger().debug("GATEKEEPER company list unavailable: %s", error.what());
    return {};
  }
}

TallyProxyHandler::Counts TallyProxyHandler::snapshot() const {
  std::lock_guard<std::mutex> lock(counts_mu_);
  return counts_;
}

void TallyProxyHandler::count_refusal(const std::string& reason) {
  std::lock_guard<std::mutex> lock(counts_mu_);
  ++counts_.refused[reason];
}

// ---- Outgoing client ----

std::shared_ptr<TallyWire> TallyProxyHandler::session() {
  std::lock_guard<std::mutex> lock(session_mu_);
  if (!session_) {
    TallyRuntime* runtime = &runtime_;
    // No checked-write token provider: nothing this client sends is a checked write.
    session_ = std::make_shared<TallyWire>([runtime] { return runtime->port_manager.get_url(); },
                                           TallyWire::CheckedWriteToken{}, options_.wire);
  }
  return session_;
}

void TallyProxyHandler::close_session() {
  std::lock_guard<std::mutex> lock(session_mu_);
  session_.reset();
  proxy_logger().info("Tally Proxy session closed");
}

bool TallyProxyHandler::abandon(const ListenerClosing& closing) {
  std::lock_guard<std::mutex> lock(inflight_mu_);
  if (!inflight_ || inflight_->closing != &closing || inflight_->write) return false;
  return inflight_->wire->abort_inflight_requests("the listener is closing") > 0;
}

// ---- The Tally queue ----

std::optional<TallyProxyHandler::Gate> TallyProxyHandler::proxy_gate(std::optional<double> wait_s,
                                                                     const std::function<bool()>& abandoned) {
  const double wait = wait_s.value_or(options_.gate_wait_s);
  const double deadline = clocks_.monotonic->now() + wait;
  Gate gate;
  if (runtime_.scheduler_enabled) {
    auto grant = runtime_.scheduler.acquire(TallyIoRequest{.priority = priority_value(TallyIoPriority::FOREIGN_REQUEST),
                                                           .operation = "PROXY",
                                                           .request_id = std::string("proxy"),
                                                           .wait_timeout = wait,
                                                           .abandoned = abandoned});
    if (!grant) return std::nullopt;
    gate.lease_.emplace(std::move(grant));
  }
  auto slot = runtime_.global_io.acquire(std::max(0.0, deadline - clocks_.monotonic->now()), abandoned);
  if (!slot) return std::nullopt;  // the lease goes back with the gate
  gate.slot_.emplace(std::move(*slot));
  return gate;
}

// ---- Period guard hooks ----

std::optional<TallyProxyHandler::PeriodHandle> TallyProxyHandler::period_before(std::string_view xml) {
  const Context ctx = context();
  if (!ctx.client) return std::nullopt;
  try {
    if (!dated_report(xml)) return std::nullopt;
    const std::vector<std::string> named = target_companies(xml);
    std::optional<std::string> company;
    if (!named.empty()) {
      company = named.front();
    } else if (ctx.active_company) {
      company = ctx.active_company();
    }
    if (!company || company->empty()) return std::nullopt;
    TallyClient& client = *ctx.client;
    TallyPeriods periods(client);
    const auto token = client.runtime().period_guard.before(
        *company, xml, [&periods](const std::string& c) { return periods.read_person_period(c); },
        [&periods](const std::string& c) { return periods.read_current_period(c); });
    if (!token) return std::nullopt;
    return PeriodHandle{*token, ctx.client};
  } catch (const std::exception& error) {
    logger().warning("GATEKEEPER period guard skipped: %s", error.what());
    return std::nullopt;
  }
}

void TallyProxyHandler::period_after(const std::optional<PeriodHandle>& handle) {
  if (!handle) return;
  try {
    handle->client->runtime().period_guard.after(handle->token);
  } catch (const std::exception& error) {
    logger().warning("GATEKEEPER period guard after-read failed: %s", error.what());
  }
}

// ---- Routing ----

HttpResponseOut TallyProxyHandler::handle(const HttpRequestIn& request) {
  try {
    // A page on some web site that resolves its own name to 127.0.0.1 (DNS rebinding) sends
    // that name as Host; only loopback names reach Tally.
    for (const auto& host : request.header_values("host")) {
      if (!loopback_host(host)) {
        logger().warning("PROXY_HOST_REFUSED host=%r client=%s:%s", header_safe(host), request.client_host,
                         request.client_port);
        return error_response(403, "Host not allowed; only loopback names reach Tally through the connector");
      }
    }
    // Browsers name the page's origin; only the cloud's pages and loopback pages may use the
    // listeners, so no other web page can read the books through 127.0.0.1. Programs send no
    // Origin and are not affected.
    HttpHeaders cors;
    const auto origins = request.header_values("origin");
    if (!origins.empty()) {
      const auto cloud_origin = context().cloud_origin;
      for (const auto& origin : origins) {
        if (!allowed_origin(origin, cloud_origin)) {
          logger().warning("PROXY_ORIGIN_REFUSED origin=%r client=%s:%s", header_safe(origin), request.client_host,
                           request.client_port);
          return error_response(403, "Cross-origin request refused; nothing was sent to Tally");
        }
      }
      cors = {{"Access-Control-Allow-Origin", header_safe(origins.front())},
              {"Access-Control-Allow-Methods", "POST, GET, OPTIONS"},
              {"Access-Control-Allow-Headers", "Content-Type, Authorization"},
              {"Vary", "Origin"}};
    }
    return route(request, cors);
  } catch (const std::exception& error) {
    proxy_logger().error("Tally Proxy request failed: %s", error.what());
    return error_response(500, "Proxy forwarding failed");
  }
}

HttpResponseOut TallyProxyHandler::route(const HttpRequestIn& request, const HttpHeaders& cors) {
  if (request.method == "POST") return forward(request, cors);
  if (request.method == "OPTIONS") {
    HttpResponseOut out;
    out.headers = cors;
    return out;
  }
  if (request.method == "GET") {
    if (request.target == "/health") return health(cors);
    if (request.target == "/ready") return ready(request, cors);
    if (request.target == "/" || request.target.empty()) return banner();
    return error_response(404, "Not Found");
  }
  return error_response(501, "Unsupported method ('" + header_safe(request.method) + "')");
}

HttpResponseOut TallyProxyHandler::health(const HttpHeaders& cors) {
  return json_answer(200,
                     nlohmann::ordered_json{{"status", "ok"},
                                            {"mode", "process_health"},
                                            {"target", runtime_.port_manager.get_url()}},
                     cors);
}

HttpResponseOut TallyProxyHandler::banner() {
  const double last_good = runtime_.port_manager.last_good();
  if (last_good > 0 && clocks_.wall->now() - last_good < options_.fresh_s) {
    HttpResponseOut out;
    out.headers = {{"Content-Type", "text/xml"}};
    out.body = "<RESPONSE>TallyPrime Server is Running</RESPONSE>";
    return out;
  }
  return error_response(503, "Tally is not answering");
}

HttpResponseOut TallyProxyHandler::ready(const HttpRequestIn& request, const HttpHeaders& cors) {
  const auto not_ready = [&](const std::string& error) {
    return json_answer(503,
                       nlohmann::ordered_json{{"status", "not_ready"}, {"target_reachable", false}, {"error", error}},
                       cors);
  };
  // The probe is a request on Tally's wire like any other: it waits for the queue (briefly)
  // and never goes out while the crash breaker holds Tally.
  if (!runtime_.global_breaker.allow()) return not_ready("Tally recovering (crash cooldown)");
  auto gate = proxy_gate(options_.ready_timeout_s, [&request] { return request.listener_closed(); });
  if (!gate) return not_ready("Tally busy");
  const std::string url = runtime_.port_manager.get_url();
  try {
    const std::string req_id = "proxy-ready-" + std::to_string(++exchange_seq_);
    const int timeout_s = std::max(1, static_cast<int>(std::ceil(options_.ready_timeout_s)));
    const RawWireResponse answer = session()->exchange_raw("", timeout_s, req_id, "PROXY_READY",
                                                           RawExchange{.get = true, .url = url});
    gate->release();
    return json_answer(200,
                       nlohmann::ordered_json{{"status", "ready"},
                                              {"target_reachable", true},
                                              {"target_status", answer.status_code}},
                       cors);
  } catch (const std::exception& error) {
    gate->release();
    proxy_logger().warning("Tally Proxy /ready probe failed: %s", error.what());
    return not_ready("Target unreachable");
  }
}

}  // namespace tally_agent
