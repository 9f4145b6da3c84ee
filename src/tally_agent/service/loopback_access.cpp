/*
 * Connects one run to the process-wide proxy handler and gatekeeper. The object itself owns just
 * the proxy server: start_proxy stores it in server_, and stop_proxy or the destructor ends it.
 * The static calls go to the objects behind process(), so what configure installs there is not
 * undone when a LoopbackAccess is destroyed.
 */
#include "tally_agent/service/loopback_access.hpp"

#include "tally_agent/foundation/runtime_protocol.hpp"
#include "tally_agent/tally/proxy/tally_gatekeeper.hpp"
#include "tally_agent/tally/proxy/tally_proxy_handler.hpp"
#include "tally_agent/tally/proxy/tally_proxy_server.hpp"

namespace tally_agent {

LoopbackAccess::LoopbackAccess() = default;

LoopbackAccess::~LoopbackAccess() { stop_proxy(); }

bool LoopbackAccess::start_proxy(int port, std::string& error) {
  ProxyServerOptions options;
  options.port = port;
  ProxyStartResult started = start_proxy_server(TallyProxyHandler::process(), options);
  // A null server is the failure signal. server_ is assigned only on success, so a failed start
  // leaves a proxy already held as it was.
  if (!started.server) {
    error = started.error;
    return false;
  }
  server_ = std::move(started.server);
  return true;
}

void LoopbackAccess::stop_proxy() {
  if (!server_) return;
  // The server is stopped while server_ still owns it and dropped afterwards. A second call finds
  // null and returns, so the destructor may follow an explicit stop.
  stop_proxy_server(server_.get());
  server_.reset();
}

void LoopbackAccess::configure(std::shared_ptr<TallyClient> client,
                               std::function<std::vector<CompanyListEntry>()> companies) {
  ForeignContextUpdate update;
  update.client = std::move(client);
  update.loaded_companies = CompanyListSource([companies = std::move(companies)] {
    std::vector<nlohmann::json> rows;
    for (const auto& company : companies()) rows.push_back(nlohmann::json{{"name", company.name}, {"guid", company.guid}});
    return rows;
  });
  update.active_company = ActiveCompanySource([] { return process_runtime_protocol().active_company(); });
  TallyProxyHandler::process().configure(std::move(update));
}

bool LoopbackAccess::gatekeeper_enabled() { return tally_agent::gatekeeper_enabled(); }

void LoopbackAccess::run_gatekeeper(const StopEvent& stop) { TallyGatekeeper::process().run_forever(stop); }

void LoopbackAccess::stop_gatekeeper() { TallyGatekeeper::process().stop(); }

nlohmann::ordered_json LoopbackAccess::gatekeeper_status() { return TallyGatekeeper::process().status().to_json(); }

}  // namespace tally_agent
