// The gatekeeper on Tally's usual port: while Tally itself listens on another port, the
// connector holds that port on loopback and answers it with the proxy's request handler, so
// no program on the PC reaches Tally around the connector's protections. It never shares a
// port (exclusive bind after checking nobody answers there) and gives the port back once Tally
// has been unreachable for 10 s. One per process (`process()`); `tick` runs on the
// tally_gatekeeper thread, `stop`, `holding` and `status` may come from any thread.
#pragma once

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
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/stop_event.hpp"
#include "tally_agent/tally/proxy/exclusive_server.hpp"
#include "tally_agent/tally/proxy/tally_proxy_handler.hpp"

namespace tally_agent {

// WEXEL_TALLY_GUARD_PORT as a port number; 9000 when unset or empty, and (with a warning) when
// it is not a whole number from 1 to 65535 or names the proxy's port.
int guard_port_from_env();
// The same, read once per process.
int guard_port();
// WEXEL_TALLY_GATEKEEPER: on unless "0", "false", "no" or "off" (trimmed, any case).
bool gatekeeper_enabled();

// Whether something accepts a TCP connection on host:port within the time-out.
using TcpProbe = std::function<bool(const std::string& host, int port, double timeout_s)>;

struct GatekeeperOptions {
  std::optional<int> port{};                   // default: guard_port()
  std::shared_ptr<WallClock> clock{};          // default: the runtime's wall clock
  std::function<int()> tally_port{};           // default: the port manager's current port
  std::function<double()> last_good{};         // default: the port manager's last good answer
  TcpProbe tcp_probe{};                        // default: a real TCP connect
  std::string ipv4_host = "127.0.0.1";
  std::string ipv6_host = "::1";               // empty: IPv4 only
  ExclusiveServerOptions server{};
};

struct GatekeeperStatus {
  std::string state;
  int guard_port = 0;
  std::optional<int> tally_port;
  TallyProxyHandler::Counts counts;
  // state, guard_port, tally_port (left out when unknown), forwarded, refused.
  nlohmann::ordered_json to_json() const;
};

class TallyGatekeeper {
 public:
  static constexpr double TICK_S = 5.0;
  static constexpr double FRESH_S = 30.0;
  static constexpr double AWAY_RELEASE_S = 10.0;
  static constexpr double REMIND_S = 1800.0;

  static constexpr const char* OFF = "OFF";
  static constexpr const char* WAITING_TALLY_ON_GUARD_PORT = "WAITING_TALLY_ON_GUARD_PORT";
  static constexpr const char* NO_TALLY = "NO_TALLY";
  static constexpr const char* PORT_BUSY = "PORT_BUSY";
  static constexpr const char* ON = "ON";
  static constexpr const char* RELEASED = "RELEASED";

  explicit TallyGatekeeper(TallyProxyHandler& handler, GatekeeperOptions options = {});
  // Releases the port, then waits for requests its listeners are still answering.
  ~TallyGatekeeper();
  TallyGatekeeper(const TallyGatekeeper&) = delete;
  TallyGatekeeper& operator=(const TallyGatekeeper&) = delete;

  // The process's gatekeeper, on the process's request handler.
  static TallyGatekeeper& process();

  // One step of the state machine; answers the state. Throws only what the injected port
  // sources throw.
  std::string tick();
  // Ticks every TICK_S until `stop_event` is set, then stops. Never throws.
  void run_forever(const StopEvent& stop_event);
  // Releases the listeners (if held) and sets OFF.
  void stop();
  bool holding() const;
  std::string state() const;
  GatekeeperStatus status() const;
  int port() const { return port_; }
  // The addresses of the listeners held (empty when none).
  std::vector<std::string> held_hosts() const;

 private:
  bool tally_alive(int tally_port) const;
  void bind_locked(int tally_port);
  // `closing`: the requests still waiting are answered at once, unsent (the connector stops);
  // else they are still served (Tally only moved).
  void release_locked(const std::string& reason, bool closing = false);
  void reap_retired_locked();

  template <typename... Args>
  void remind_locked(const std::string& key, std::string_view fmt, const Args&... args) {
    const double now = clock_->now();
    const auto said = said_.find(key);
    if (said != said_.end() && now - said->second < REMIND_S) return;
    said_[key] = now;
    log::get_logger("VedivUvaveviza.TallyGatekeeper").warning(fmt, args...);
  }

  TallyProxyHandler& handler_;
  GatekeeperOptions options_;
  int port_;
  std::shared_ptr<WallClock> clock_;

  mutable std::mutex mu_;
  std::string state_ = OFF;
  std::vector<std::unique_ptr<ExclusiveServer>> servers_;
  std::vector<std::unique_ptr<ExclusiveServer>> retired_;  // released, still answering
  std::optional<double> away_since_;
  std::map<std::string, double> said_;
};

}  // namespace tally_agent
