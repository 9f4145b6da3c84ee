#include "tally_agent/tally/proxy/tally_proxy_server.hpp"

#include <utility>

#include "tally_agent/common/log.hpp"

namespace tally_agent {
namespace {

log::Logger& logger() { return log::get_logger("VedivUvaveviza.TallyProxy"); }

constexpr int kAbandonAttempts = 40;
constexpr double kAbandonStepS = 0.05;

}  // namespace

TallyProxyServer::TallyProxyServer(TallyProxyHandler& handler, std::unique_ptr<ExclusiveServer> server,
                                   double stop_grace_s)
    : handler_(handler), server_(std::move(server)), port_(server_->port()), stop_grace_s_(stop_grace_s) {}

TallyProxyServer::~TallyProxyServer() { stop(); }

void TallyProxyServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  try {
    logger().info("Stopping Tally Proxy...");
    server_->close();
    if (!server_->wait_idle(stop_grace_s_)) {
      // The exchange on the wire is ended; until the wire has registered it, ending finds
      // nothing, so it is asked again for a short while.
      for (int attempt = 0; attempt < kAbandonAttempts; ++attempt) {
        handler_.abandon(server_->closing());
        if (server_->wait_idle(kAbandonStepS)) break;
      }
    }
    handler_.runtime().port_manager.own_ports().remove(port_);
    handler_.close_session();
    logger().info("Tally Proxy stopped clean.");
  } catch (const std::exception& error) {
    logger().warning("Failed to stop Tally Proxy cleanly: %s", error.what());
  }
}

ProxyStartResult start_proxy_server(TallyProxyHandler& handler, ProxyServerOptions options) {
  ProxyStartResult result;
  try {
    auto bound = ExclusiveServer::bind(
        options.host, options.port, [&handler](const HttpRequestIn& request) { return handler.handle(request); },
        options.server);
    if (!bound.server) {
      result.error = bound.error;
      logger().error("Failed to start Tally Proxy on port %s: %s", options.port, result.error);
      return result;
    }
    // Tally is never taken to listen where the connector itself answers.
    handler.runtime().port_manager.own_ports().add(bound.server->port());
    bound.server->start("proxy-server");
    result.server = std::make_unique<TallyProxyServer>(handler, std::move(bound.server), options.stop_grace_s);
    logger().info("Tally Threaded Proxy started on port %s (forwarding to %s)", result.server->port(),
                  handler.runtime().port_manager.get_url());
  } catch (const std::exception& error) {
    result.server.reset();
    result.error = error.what();
    logger().error("Failed to start Tally Proxy on port %s: %s", options.port, result.error);
  }
  return result;
}

void stop_proxy_server(TallyProxyServer* server) {
  if (server) server->stop();
}

}  // namespace tally_agent
