// The run's doors for other programs on this PC: the loopback proxy that forwards their Tally
// requests under the connector's protections, and the gatekeeper that holds Tally's usual
// port while Tally listens elsewhere. Kept apart from the orchestrator so that its users need
// none of the proxy's server types. One per run; start and stop from the run's thread, the
// gatekeeper's loop on its own thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/common/stop_event.hpp"
#include "tally_agent/tally/tally_companies.hpp"

namespace tally_agent {

class TallyClient;
class TallyProxyServer;

class LoopbackAccess {
 public:
  LoopbackAccess();
  ~LoopbackAccess();
  LoopbackAccess(const LoopbackAccess&) = delete;
  LoopbackAccess& operator=(const LoopbackAccess&) = delete;

  // Binds the proxy (port 0: any free port); false with `error` when it could not.
  bool start_proxy(int port, std::string& error);
  bool has_proxy() const { return server_ != nullptr; }
  // Stops the proxy and drops it; nothing to do without one.
  void stop_proxy();

  // Hands the foreign-request context the run's Tally client, its company list and the
  // active company of the protocol fields.
  static void configure(std::shared_ptr<TallyClient> client,
                        std::function<std::vector<CompanyListEntry>()> companies);
  // WEXEL_TALLY_GATEKEEPER's verdict.
  static bool gatekeeper_enabled();
  // The gatekeeper's loop until `stop` is set.
  static void run_gatekeeper(const StopEvent& stop);
  static void stop_gatekeeper();
  static nlohmann::ordered_json gatekeeper_status();

 private:
  std::unique_ptr<TallyProxyServer> server_;
};

}  // namespace tally_agent
