// The loopback proxy on an ephemeral port in front of the fake Tally, with the connector's own
// client on the same runtime, and plain HTTP clients as the other programs. One per test.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <httplib.h>

#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/tally/proxy/tally_proxy_handler.hpp"
#include "tally_agent/tally/proxy/tally_proxy_server.hpp"
#include "tally_agent/tally/tally_client_fixture.hpp"

namespace tally_agent::testing {

struct ProxySetup {
  std::optional<std::string> scheduler{};  // WEXEL_TALLY_SCHEDULER
  ForeignPacerSettings pacer = ForeignPacerSettings::off();
  double gate_wait_s = 30.0;
  int forward_timeout_s = 120;
  double ready_timeout_s = 3.0;
  bool start = true;
};

struct ProxyHarness {
  explicit ProxyHarness(ProxySetup setup = {}) : h(setup.scheduler) {
    ProxyHandlerOptions options;
    options.pacer = setup.pacer;
    options.gate_wait_s = setup.gate_wait_s;
    options.forward_timeout_s = setup.forward_timeout_s;
    options.ready_timeout_s = setup.ready_timeout_s;
    options.clocks.emplace(h.runtime->clocks());
    options.clocks->sleeper = std::make_shared<InterruptibleSleeper>();  // the pacer's pauses are real
    handler = std::make_unique<TallyProxyHandler>(*h.runtime, options);
    if (setup.start) {
      auto started = start_proxy_server(*handler, ProxyServerOptions{.port = 0});
      proxy = std::move(started.server);
    }
  }

  int port() const { return proxy->port(); }

  std::unique_ptr<httplib::Client> foreign() const {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port());
    client->set_read_timeout(60, 0);
    return client;
  }

  httplib::Result post(const std::string& body, const httplib::Headers& headers = {}) const {
    return foreign()->Post("/", headers, body, "text/xml");
  }

  // The connector's client, shared without ownership (the harness outlives every request).
  std::shared_ptr<TallyClient> shared_client() const {
    return std::shared_ptr<TallyClient>(h.client.get(), [](TallyClient*) {});
  }

  env::ScopedEnv period_guard_env{"WEXEL_PERIOD_GUARD", std::nullopt};
  ClientHarness h;
  std::unique_ptr<TallyProxyHandler> handler;
  std::unique_ptr<TallyProxyServer> proxy;
};

// A read of another program: an export report named `id`, optionally for a company.
inline std::string foreign_read(const std::string& id, const std::optional<std::string>& company = std::nullopt,
                                const std::string& extra_statics = "") {
  const std::string statics =
      (company ? "<SVCURRENTCOMPANY>" + *company + "</SVCURRENTCOMPANY>" : std::string()) + extra_statics;
  return "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Data</TYPE><ID>" + id +
         "</ID></HEADER><BODY><DESC><STATICVARIABLES>" + statics + "</STATICVARIABLES></DESC></BODY></ENVELOPE>";
}

}  // namespace tally_agent::testing
