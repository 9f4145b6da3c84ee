/*
 * Decides which port the process uses for Tally and remembers a port that proved good. At
 * construction the port comes from the environment, then the remembered file, then the default;
 * later changes go through set_port, which turns away the connector's own ports. The current port
 * and the last good time share one mutex, while OwnPorts guards its set with another. Logging and
 * the file write happen after the manager's mutex is released.
 */
#include "tally_agent/tally/governance/tally_port_manager.hpp"

#include <cstdint>
#include <cmath>

#include <nlohmann/json.hpp>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/numbers.hpp"
#include "tally_agent/common/xml_text.hpp"

namespace tally_agent {
namespace {

log::Logger& logger() { return log::get_logger("TallyClient"); }

void log_refused(long long port) {
  logger().error("TallyPortManager: refusing port %s \u2014 that is the connector's own port", port);
}

bool is_own(const OwnPorts& own, long long port) { return port == PROXY_PORT || own.contains(port); }

}  // namespace

OwnPorts::OwnPorts() : ports_{PROXY_PORT} {}

void OwnPorts::add(int port) {
  std::lock_guard<std::mutex> lock(mu_);
  ports_.insert(port);
}

// PROXY_PORT stays in the set for the object's whole life, so contains() and all_ports() can rely
// on it.
void OwnPorts::remove(int port) {
  if (port == PROXY_PORT) return;
  std::lock_guard<std::mutex> lock(mu_);
  ports_.erase(port);
}

bool OwnPorts::contains(long long port) const {
  std::lock_guard<std::mutex> lock(mu_);
  // The range test must come before the cast: 4294976296 narrowed to 32 bits would be 9000 and
  // could match a port it does not name.
  return port >= INT32_MIN && port <= INT32_MAX && ports_.count(static_cast<int>(port)) > 0;
}

bool OwnPorts::contains(std::string_view port) const {
  const auto value = parse_whole_number(port);
  return value && contains(*value);
}

std::set<int> OwnPorts::all_ports() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ports_;
}

std::optional<int> remembered_port(const std::filesystem::path& file) {
  const auto doc = read_json_object_file(file);
  if (!doc) return std::nullopt;
  const auto it = doc->find("port");
  if (it == doc->end()) return std::nullopt;
  std::optional<long long> port;
  // Unsigned JSON numbers also land here; one too large for long long turns negative and fails the
  // range test below.
  if (it->is_number_integer()) {
    port = it->get<long long>();
  } else if (it->is_number_float()) {
    port = whole_part(it->get<double>());
  } else if (it->is_string()) {
    port = parse_whole_number(it->get<std::string>());
  }
  if (!port || *port < 1 || *port > 65535 || *port == PROXY_PORT) return std::nullopt;
  return static_cast<int>(*port);
}

// A refused environment value does not end the search; it falls through to the remembered port and
// then the default.
int initial_tally_port(const std::filesystem::path& file, const OwnPorts& own_ports) {
  const env::WholeNumber configured = env::whole_number("TALLY_XML_PORT");
  if (configured.raw && !configured.raw->empty()) {
    const auto value = configured.value;
    if (!value || *value < INT32_MIN || *value > INT32_MAX) {
      logger().warning("TallyPortManager: TALLY_XML_PORT %r is not a whole number; ignored", *configured.raw);
    } else if (is_own(own_ports, *value)) {
      // Pointing the client at our own proxy or gatekeeper would make it talk to itself.
      log_refused(*value);
    } else {
      return static_cast<int>(*value);
    }
  }
  if (const auto remembered = remembered_port(file)) {
    // remembered_port() rules out only PROXY_PORT, so the other own ports are checked here.
    if (!own_ports.contains(*remembered)) return *remembered;
  }
  return DEFAULT_TALLY_PORT;
}

void adopt_settings_port(TallyPortManager& manager, int settings_port) {
  try {
    if (env::get("TALLY_XML_PORT")) return;
    if (remembered_port(manager.file())) return;
    // set_port is called without mark_good, so the settings' port is used but not written to the
    // file. It therefore does not become a remembered port that would override changed settings at
    // the next start.
    if (settings_port > 0 && settings_port != manager.get_port()) manager.set_port(settings_port);
  } catch (...) {
    // The manager keeps its own starting port.
  }
}

std::string tally_host_or_localhost(const std::optional<std::string>& host) {
  // A host of blanks names no machine: "http://:9000" would fail every call.
  std::string trimmed = host ? trim_text(*host) : std::string();
  return trimmed.empty() ? std::string("localhost") : trimmed;
}

// file_ and own_ports_ must stay declared before port_, because choosing the starting port reads
// both. A host passed in takes the place of TALLY_HOST even when it is blank, and then means
// localhost.
TallyPortManager::TallyPortManager(std::filesystem::path data_dir, std::shared_ptr<WallClock> wall,
                                   std::shared_ptr<OwnPorts> own_ports, std::optional<std::string> host)
    : file_(data_dir / kFileName), wall_(std::move(wall)),
      own_ports_(own_ports ? std::move(own_ports) : std::make_shared<OwnPorts>()),
      host_(tally_host_or_localhost(host ? host : env::get("TALLY_HOST"))),
      port_(initial_tally_port(file_, *own_ports_)) {}

int TallyPortManager::get_port() const {
  std::lock_guard<std::mutex> lock(mu_);
  return port_;
}

// host_ is not changed after construction, so only the port needs the lock.
std::string TallyPortManager::get_url() const { return "http://" + host_ + ":" + std::to_string(get_port()); }

bool TallyPortManager::set_port(int port, bool mark_good) {
  if (is_own(*own_ports_, port)) {
    log_refused(port);
    return false;
  }
  int old = 0;
  // The lock covers just the switch, so get_port() callers do not wait for the log or the disk.
  // The time is taken once, which makes last_good_ and the saved time equal.
  double now = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old = port_;
    port_ = port;
    if (mark_good) {
      now = wall_->now();
      last_good_ = now;
    }
  }
  if (old != port) logger().info("TallyPortManager: port changed %s -> %s", old, port);
  // Marking an unchanged port good still rewrites the file with a new time, though no change is
  // logged.
  if (mark_good) save(port, now);
  return true;
}

// Refreshes the time in memory only; the file is written through set_port.
void TallyPortManager::mark_good() {
  std::lock_guard<std::mutex> lock(mu_);
  last_good_ = wall_->now();
}

double TallyPortManager::last_good() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_good_;
}

// Runs without mu_ and takes its values as arguments. A failed write is only logged, and the port
// in memory stays in use.
void TallyPortManager::save(int port, double now) {
  nlohmann::ordered_json doc;
  doc["port"] = port;
  doc["saved_at"] = now;
  std::string error;
  if (!atomic_write_text(file_, json_text::indented(doc), {}, &error)) {
    logger().warning("TallyPortManager: could not remember port %s: %s", port, error);
  }
}

}  // namespace tally_agent
