// The loopback proxy on 127.0.0.1:9001: other programs on the PC reach Tally through it, under
// the connector's protections (the request handler). Started by the orchestrator after
// registration and stopped when its run ends; start and stop from one thread.
#pragma once

#include <memory>
#include <string>

#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/tally/proxy/exclusive_server.hpp"
#include "tally_agent/tally/proxy/tally_proxy_handler.hpp"

namespace tally_agent {

struct ProxyServerOptions {
  int port = PROXY_PORT;  // 0: any free port (tests)
  std::string host = "127.0.0.1";
  ExclusiveServerOptions server{};
  // At stop, how long a request already on Tally's wire may take to bring its answer before
  // its exchange is ended (requests still waiting are answered at once, unsent).
  double stop_grace_s = 2.0;
};

class TallyProxyServer {
 public:
  // Use start_proxy_server.
  TallyProxyServer(TallyProxyHandler& handler, std::unique_ptr<ExclusiveServer> server, double stop_grace_s);
  // Stops (when not stopped yet), then waits for requests still being answered.
  ~TallyProxyServer();
  TallyProxyServer(const TallyProxyServer&) = delete;
  TallyProxyServer& operator=(const TallyProxyServer&) = delete;

  int port() const { return port_; }
  // Stops accepting and closes the listening socket; every request still waiting is answered
  // 503 at once with nothing sent, one already on Tally's wire gets the stop grace and is then
  // ended (a checked write is left to finish); then closes the outgoing client. Idempotent;
  // never throws.
  void stop();

 private:
  TallyProxyHandler& handler_;
  std::unique_ptr<ExclusiveServer> server_;
  int port_;
  double stop_grace_s_;
  bool stopped_ = false;
};

struct ProxyStartResult {
  std::unique_ptr<TallyProxyServer> server;  // nothing when the bind failed
  std::string error;
};

// Binds the proxy exclusively, serves it on a thread named proxy-server and registers its port
// among the connector's own ports. A failure is logged and answered, never thrown.
ProxyStartResult start_proxy_server(TallyProxyHandler& handler = TallyProxyHandler::process(),
                                    ProxyServerOptions options = {});
// Nothing to do without a server.
void stop_proxy_server(TallyProxyServer* server);

}  // namespace tally_agent
