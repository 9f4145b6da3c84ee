/*
 * Runs a small state machine that takes Tally's usual port on loopback while Tally answers on
 * another one, and gives it back when Tally goes away, moves onto that port, or the switch is
 * turned off. Each tick checks these conditions under one mutex and either keeps, releases or
 * binds the listeners, which pass their requests to the proxy's handler. A non-empty servers_ is
 * what "holding the port" means; released listeners move to retired_ until they are idle. The
 * handler must outlive the gatekeeper, which keeps a reference to it.
 */
#include "tally_agent/tally/proxy/tally_gatekeeper.hpp"

#include <cmath>
#include <utility>

#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/tally/governance/tally_port_manager.hpp"

namespace tally_agent {
namespace {

log::Logger& logger() { return log::get_logger("VedivUvaveviza.TallyGatekeeper"); }

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : separator) + item;
  return out;
}

}  // namespace

int guard_port_from_env() {
  const env::WholeNumber setting = env::whole_number("WEXEL_TALLY_GUARD_PORT");
  if (setting.blank()) return DEFAULT_TALLY_PORT;
  const auto port = setting.value;
  // The proxy's own port is refused as well, because the gatekeeper would compete with the proxy's
  // listener for it.
  if (!port || *port < 1 || *port > 65535 || *port == PROXY_PORT) {
    logger().warning("WEXEL_TALLY_GUARD_PORT is not a port the gatekeeper can hold: %r; using %s",
                     trim_text(*setting.raw), DEFAULT_TALLY_PORT);
    return DEFAULT_TALLY_PORT;
  }
  return static_cast<int>(*port);
}

int guard_port() {
  // Initialised on the first call, so a bad setting is warned about once and a later change to the
  // variable has no effect in this process.
  static const int port = guard_port_from_env();
  return port;
}

bool gatekeeper_enabled() { return env::default_on("WEXEL_TALLY_GATEKEEPER"); }

nlohmann::ordered_json GatekeeperStatus::to_json() const {
  nlohmann::ordered_json out{{"state", state}, {"guard_port", guard_port}};
  if (tally_port) out["tally_port"] = *tally_port;
  const auto count_json = counts.to_json();
  out["forwarded"] = count_json["forwarded"];
  out["refused"] = count_json["refused"];
  return out;
}

// The initialisers read options_, not the parameter it was moved from, so options_ must stay
// declared before port_ and clock_.
TallyGatekeeper::TallyGatekeeper(TallyProxyHandler& handler, GatekeeperOptions options)
    : handler_(handler),
      options_(std::move(options)),
      port_(options_.port ? *options_.port : guard_port()),
      clock_(options_.clock ? options_.clock : handler.runtime().clocks().wall) {
  TallyRuntime* runtime = &handler.runtime();
  // The defaults ask the port manager again at every call, so a Tally that moves to another port
  // is noticed at the next tick.
  if (!options_.tally_port) options_.tally_port = [runtime] { return runtime->port_manager.get_port(); };
  if (!options_.last_good) options_.last_good = [runtime] { return runtime->port_manager.last_good(); };
  if (!options_.tcp_probe) {
    options_.tcp_probe = [](const std::string& host, int port, double timeout_s) {
      return tally_port_open(host, port, timeout_s);
    };
  }
}

TallyGatekeeper::~TallyGatekeeper() {
  stop();
  std::vector<std::unique_ptr<ExclusiveServer>> retired;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The listeners are moved out and destroyed after the lock is released, because destroying
    // them can wait for running requests and would block every other call that needs mu_.
    retired.swap(retired_);
  }
  retired.clear();
}

TallyGatekeeper& TallyGatekeeper::process() {
  static TallyGatekeeper gatekeeper(TallyProxyHandler::process());
  return gatekeeper;
}

bool TallyGatekeeper::tally_alive(int tally_port) const {
  // A good answer in the last 30 s counts as alive and saves the connection attempt; only after
  // that is the port probed, for at most 2 s.
  if (clock_->now() - options_.last_good() < FRESH_S) return true;
  return options_.tcp_probe(handler_.runtime().port_manager.host(), tally_port, 2.0);
}

// Holds mu_ for the whole step, probes included, so stop, state and holding on other threads can
// wait for a slow probe.
std::string TallyGatekeeper::tick() {
  std::lock_guard<std::mutex> lock(mu_);
  reap_retired_locked();
  if (!gatekeeper_enabled()) {
    // release_locked leaves the state at RELEASED, so the final state must be set after it, here
    // and in the other branches that want another one.
    release_locked("switched off (WEXEL_TALLY_GATEKEEPER=0)");
    state_ = OFF;
    return state_;
  }
  const int tally_port = options_.tally_port();
  if (!servers_.empty()) {
    if (tally_port == port_) {
      release_locked("Tally reported on the gatekeeper's own port");
      // Stays RELEASED for this step; if Tally is still reported there, the next tick changes to
      // WAITING_TALLY_ON_GUARD_PORT.
      return state_;
    }
    if (tally_alive(tally_port)) {
      away_since_.reset();
      return state_;
    }
    const double now = clock_->now();
    // The time away starts at the first failed check, and one good check clears it. With ticks
    // about 5 s apart, failures at 0, 5 and 10 s release the port at the third; until then the
    // state stays ON.
    if (!away_since_) away_since_ = now;
    const double away = now - *away_since_;
    if (away >= AWAY_RELEASE_S) {
      release_locked("Tally not reachable on port " + std::to_string(tally_port) + " for " +
                     std::to_string(static_cast<long long>(away)) + " s");
      state_ = NO_TALLY;
    }
    return state_;
  }
  if (tally_port == port_) {
    state_ = WAITING_TALLY_ON_GUARD_PORT;
    remind_locked("waiting",
                  "GATEKEEPER_WAITING Tally itself listens on port %s, so other programs on this PC can reach it "
                  "directly, without the connector's protections. Fix: in Tally press F1 > Settings > Connectivity "
                  "and set the port to 9009; the connector then guards %s.",
                  port_, port_);
    return state_;
  }
  if (!tally_alive(tally_port)) {
    state_ = NO_TALLY;
    return state_;
  }
  bind_locked(tally_port);
  return state_;
}

void TallyGatekeeper::bind_locked(int tally_port) {
  std::vector<std::string> hosts{options_.ipv4_host};
  if (!options_.ipv6_host.empty()) hosts.push_back(options_.ipv6_host);
  std::vector<std::string> answering;
  for (const auto& host : hosts) {
    // Both addresses are asked before any bind, and one answer is enough to leave the port alone,
    // even if the other address is free.
    if (options_.tcp_probe(host, port_, 1.0)) answering.push_back(host);
  }
  if (!answering.empty()) {
    state_ = PORT_BUSY;
    remind_locked("busy",
                  "GATEKEEPER_PORT_BUSY another program already listens on port %s (%s) - Tally is on %s; the "
                  "connector does not take that port",
                  port_, joined(answering, ", "), tally_port);
    return;
  }
  TallyProxyHandler* handler = &handler_;
  // Captures the handler's address, so requests still running in retired listeners need the
  // handler too.
  const HttpHandler serve = [handler](const HttpRequestIn& request) { return handler->handle(request); };
  auto v4 = ExclusiveServer::bind(options_.ipv4_host, port_, serve, options_.server);
  // The IPv4 listener is required; the IPv6 one below is optional, and failing to get it only
  // leaves a log line.
  if (!v4.server) {
    state_ = PORT_BUSY;
    remind_locked("busy",
                  "GATEKEEPER_PORT_BUSY port %s is taken by another program (%s) - Tally is on %s; programs that use "
                  "%s are not reaching Tally",
                  port_, v4.error, tally_port, port_);
    return;
  }
  servers_.push_back(std::move(v4.server));
  if (!options_.ipv6_host.empty()) {
    auto v6 = ExclusiveServer::bind(options_.ipv6_host, port_, serve, options_.server);
    if (v6.server) {
      servers_.push_back(std::move(v6.server));
    } else {
      logger().info("GATEKEEPER ipv6 loopback not held (%s) - ipv4 only", v6.error);
    }
  }
  // Own before the first request is answered: a port scan that reached the listener could
  // otherwise take the gatekeeper for Tally.
  handler_.runtime().port_manager.own_ports().add(port_);
  for (auto& server : servers_) server->start("tally-gatekeeper-" + std::to_string(port_));
  away_since_.reset();
  state_ = ON;
  // Forgets the earlier reminders, so if the port is lost and the trouble returns, it is logged at
  // once instead of being held back for up to 1800 s.
  said_.erase("waiting");
  said_.erase("busy");
  logger().info("GATEKEEPER_ON port %s (loopback) now goes through the connector's protections; Tally is on port %s",
                port_, tally_port);
}

void TallyGatekeeper::release_locked(const std::string& reason, bool closing) {
  // With nothing held this changes neither the state nor the log, so stop can be called again
  // without a second message.
  if (servers_.empty()) return;
  for (auto& server : servers_) {
    try {
      if (closing) {
        server->close();
      } else {
        server->shutdown();
      }
    } catch (const std::exception& error) {
      logger().warning("GATEKEEPER release of a listener failed: %s", error.what());
    }
    // Moved to retired_ even when closing it threw, so one failing listener neither keeps the
    // others open nor leaves the port counted as held.
    retired_.push_back(std::move(server));
  }
  servers_.clear();
  handler_.runtime().port_manager.own_ports().remove(port_);
  away_since_.reset();
  state_ = RELEASED;
  logger().warning("GATEKEEPER_RELEASED port %s: %s", port_, reason);
}

void TallyGatekeeper::reap_retired_locked() {
  for (auto it = retired_.begin(); it != retired_.end();) {
    // erase gives the iterator after the removed element, so it must not be advanced again in that
    // case.
    it = (*it)->idle() ? retired_.erase(it) : it + 1;
  }
}

// A failed tick is logged and tried again at the next interval, so one error does not end the
// thread. The port is given back on the way out.
void TallyGatekeeper::run_forever(const StopEvent& stop_event) {
  while (!stop_event.is_set()) {
    try {
      tick();
    } catch (const std::exception& error) {
      logger().warning("GATEKEEPER tick failed: %s", error.what());
    } catch (...) {
      logger().warning("GATEKEEPER tick failed: %s", "unknown error");
    }
    if (stop_event.wait(TICK_S)) break;
  }
  stop();
}

void TallyGatekeeper::stop() {
  try {
    std::lock_guard<std::mutex> lock(mu_);
    // Releases with closing set, and the state becomes OFF even when no listener was held.
    release_locked("connector stopping", true);
    state_ = OFF;
  } catch (const std::exception& error) {
    logger().warning("GATEKEEPER stop failed: %s", error.what());
  }
}

bool TallyGatekeeper::holding() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !servers_.empty();
}

std::string TallyGatekeeper::state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

std::vector<std::string> TallyGatekeeper::held_hosts() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> hosts;
  for (const auto& server : servers_) hosts.push_back(server->host());
  return hosts;
}

GatekeeperStatus TallyGatekeeper::status() const {
  GatekeeperStatus status;
  {
    std::lock_guard<std::mutex> lock(mu_);
    status.state = state_;
    status.guard_port = port_;
  }
  try {
    // Asked outside the lock, as is the handler's snapshot below, so neither holds up a tick; the
    // port and counts may therefore be slightly newer than the state.
    status.tally_port = options_.tally_port();
  } catch (const std::exception&) {
    // Left out of the status when it cannot be read.
  }
  status.counts = handler_.snapshot();
  return status;
}

}  // namespace tally_agent
