// The one request handler of the loopback listeners (the proxy and, while it holds Tally's
// port, the gatekeeper): it answers a few diagnostic requests itself and forwards other
// programs' XML to Tally under the connector's protections (write refusal, crash breaker,
// pressure meter, open-company check, pacer, the one Tally queue, period guard). One handler
// per Tally runtime, shared by both listeners; `process()` is the process's. Every call is
// thread-safe; `handle` runs on many connection threads at once.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/tally/governance/tally_io_scheduler.hpp"
#include "tally_agent/tally/governance/tally_runtime.hpp"
#include "tally_agent/tally/proxy/exclusive_server.hpp"
#include "tally_agent/tally/proxy/foreign_pacer.hpp"
#include "tally_agent/tally/tally_wire.hpp"

namespace tally_agent {

class TallyClient;

using CompanyListSource = std::function<std::vector<nlohmann::json>()>;
using ActiveCompanySource = std::function<std::optional<std::string>()>;

// What the orchestrator hands the handler once per run; a member left empty keeps the value
// set before. The client is shared so that a request still in flight when the run ends keeps
// it alive; a null client switches the period guard off again.
struct ForeignContextUpdate {
  std::optional<std::shared_ptr<TallyClient>> client{};
  std::optional<CompanyListSource> loaded_companies{};
  std::optional<ActiveCompanySource> active_company{};
  // The cloud's URL: pages of its origin may read the answers in a browser.
  std::optional<std::string> cloud_url{};
};

struct ProxyHandlerOptions {
  std::optional<Clocks> clocks{};  // default: the runtime's
  // The cloud's URL until the context names one; default: WEXEL_CLOUD_URL, which the process
  // entry exports, so the cloud's pages are known before the first run configures the handler.
  std::optional<std::string> cloud_url{};
  ForeignPacerSettings pacer{};
  double gate_wait_s = 30.0;     // wait for the Tally queue
  int forward_timeout_s = 120;   // FORWARD_TIMEOUT_S
  double ready_timeout_s = 3.0;  // /ready: the queue wait and the probe's time-out
  double fresh_s = 30.0;         // FRESH_S: a Tally answer this young proves Tally alive
  TallyWireOptions wire{};
};

class TallyProxyHandler {
 public:
  static constexpr int FORWARD_TIMEOUT_S = 120;
  static constexpr double FRESH_S = 30.0;

  // Holds the wire queue for one foreign request: the scheduler lease (when the scheduler is
  // on) and the one-slot semaphore. `release` gives back the semaphore, then the lease.
  class Gate {
   public:
    Gate(Gate&&) noexcept = default;
    Gate& operator=(Gate&&) noexcept = default;
    ~Gate() { release(); }
    void release();

   private:
    friend class TallyProxyHandler;
    Gate() = default;
    std::optional<TallyIoScheduler::Grant> lease_;
    std::optional<TallyIoSemaphore::Slot> slot_;
  };

  // The token the period guard gave for one dated report, with the client that reads periods.
  struct PeriodHandle {
    std::string token;
    std::shared_ptr<TallyClient> client;
  };

  struct Counts {
    long long forwarded = 0;
    // write, crash_cooldown, tally_busy, company_not_open, queue_full, stopping
    std::map<std::string, long long> refused;
    nlohmann::ordered_json to_json() const;
  };

  explicit TallyProxyHandler(TallyRuntime& runtime, ProxyHandlerOptions options = {});
  TallyProxyHandler(const TallyProxyHandler&) = delete;
  TallyProxyHandler& operator=(const TallyProxyHandler&) = delete;

  // The process's handler, on the process's Tally runtime.
  static TallyProxyHandler& process();

  // One request of another program; never throws.
  HttpResponseOut handle(const HttpRequestIn& request);

  void configure(ForeignContextUpdate update);
  // The counters, copied (they only rise).
  Counts snapshot() const;

  // The Tally queue within `wait_s` (default 30 s), or nothing (also once `abandoned`
  // answers true). Other programs wait there behind every request of the connector itself.
  std::optional<Gate> proxy_gate(std::optional<double> wait_s = std::nullopt,
                                 const std::function<bool()>& abandoned = {});
  // The period-guard hooks around one request (nothing: unguarded).
  std::optional<PeriodHandle> period_before(std::string_view xml);
  void period_after(const std::optional<PeriodHandle>& handle);

  // Forgets the outgoing client (a later request makes a new one).
  void close_session();
  // Ends the exchange on Tally's wire of a request that came in on the closed listener
  // `closing`, unless it is a write, so the listener's stop need not wait for Tally's answer.
  // Answers whether one was ended.
  bool abandon(const ListenerClosing& closing);

  TallyRuntime& runtime() { return runtime_; }
  ForeignPacer& pacer() { return pacer_; }
  const ProxyHandlerOptions& options() const { return options_; }

 private:
  struct Context {
    std::shared_ptr<TallyClient> client;
    CompanyListSource loaded_companies;
    ActiveCompanySource active_company;
    std::optional<std::string> cloud_origin;
  };

  Context context() const;
  std::shared_ptr<TallyWire> session();
  std::vector<nlohmann::json> companies(const Context& ctx) const;

  HttpResponseOut route(const HttpRequestIn& request, const HttpHeaders& cors);
  HttpResponseOut health(const HttpHeaders& cors);
  HttpResponseOut ready(const HttpRequestIn& request, const HttpHeaders& cors);
  HttpResponseOut banner();
  HttpResponseOut forward(const HttpRequestIn& request, const HttpHeaders& cors);
  HttpResponseOut send(const HttpRequestIn& request, const HttpHeaders& cors, const std::string& name,
                       const std::string& url, double arrival, bool write);
  HttpResponseOut stopping(const HttpRequestIn& request, const HttpHeaders& cors, const std::string& name);
  HttpResponseOut forwarding_failed(const std::string& failure);
  HttpResponseOut refuse(const HttpRequestIn& request, const HttpHeaders& cors, int status, const std::string& reason,
                         const std::string& counter, long long retry_after, const std::string& name);
  void count_refusal(const std::string& reason);

  TallyRuntime& runtime_;
  ProxyHandlerOptions options_;
  Clocks clocks_;
  ForeignPacer pacer_;

  mutable std::mutex context_mu_;
  Context context_;

  mutable std::mutex counts_mu_;
  Counts counts_;

  std::mutex session_mu_;
  std::shared_ptr<TallyWire> session_;

  // The one foreign exchange on Tally's wire (the queue lets one at a time), for abandon.
  struct Inflight {
    const ListenerClosing* closing = nullptr;
    std::shared_ptr<TallyWire> wire;
    bool write = false;
  };
  std::mutex inflight_mu_;
  std::optional<Inflight> inflight_;
  std::atomic<long long> exchange_seq_{0};
};

}  // namespace tally_agent
