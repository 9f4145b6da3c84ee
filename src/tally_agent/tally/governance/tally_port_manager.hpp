// Where Tally's XML server listens, for the whole process: the current port (remembered in
// tally_port.json across restarts), the connector's own ports that can never be Tally's, a
// reachability test and the port scan. One manager per process, owned by the Tally runtime;
// every call is thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/foundation/data_dir.hpp"

namespace tally_agent {

class GlobalTallyBreaker;

// PROXY_PORT (the loopback proxy's port) comes from data_dir.hpp.
inline constexpr int DEFAULT_TALLY_PORT = 9000;

// Local ports on which the connector itself answers; PROXY_PORT is always one of them.
class OwnPorts {
 public:
  OwnPorts();
  void add(int port);
  void remove(int port);  // PROXY_PORT is never removed
  bool contains(long long port) const;
  // A text that is not a whole number is never contained.
  bool contains(std::string_view port) const;
  std::set<int> all_ports() const;

 private:
  mutable std::mutex mu_;
  std::set<int> ports_;
};

// The valid remembered port of a tally_port.json: a whole number 1..65535 that is not
// PROXY_PORT; nothing for a missing, unreadable or invalid file.
std::optional<int> remembered_port(const std::filesystem::path& file);

// The starting port: TALLY_XML_PORT when set and not empty (a value that is not a whole
// number, or that names one of the own ports, is refused with a log line), else the remembered
// port, else 9000.
int initial_tally_port(const std::filesystem::path& file, const OwnPorts& own_ports);

// The host trimmed, or "localhost" when it is absent or blank.
std::string tally_host_or_localhost(const std::optional<std::string>& host);

class TallyPortManager {
 public:
  // `host` defaults to TALLY_HOST; an absent or blank host is "localhost".
  TallyPortManager(std::filesystem::path data_dir, std::shared_ptr<WallClock> wall,
                   std::shared_ptr<OwnPorts> own_ports = std::make_shared<OwnPorts>(),
                   std::optional<std::string> host = std::nullopt);

  const std::string& host() const { return host_; }
  int get_port() const;
  std::string get_url() const;  // "http://" + host + ":" + port
  // Refuses (answers false, nothing changed or saved) one of the connector's own ports.
  bool set_port(int port, bool mark_good = false);
  void mark_good();
  double last_good() const;  // 0 when never
  OwnPorts& own_ports() { return *own_ports_; }
  const std::filesystem::path& file() const { return file_; }

  static constexpr const char* kFileName = "tally_port.json";

 private:
  void save(int port, double now);

  std::filesystem::path file_;
  std::shared_ptr<WallClock> wall_;
  std::shared_ptr<OwnPorts> own_ports_;
  std::string host_;

  mutable std::mutex mu_;
  int port_;
  double last_good_ = 0;
};

// Where Tally is looked for first by a client built on settings: the manager starts from
// TALLY_XML_PORT or the port it found Tally on before; without either, the settings' port (a
// positive one) becomes the current port. Never throws.
void adopt_settings_port(TallyPortManager& manager, int settings_port);

// Whether a TCP connection to host:port opens within the time-out (closed at once, nothing
// sent). An empty host means localhost.
bool tally_port_open(const std::string& host, int port, double timeout_s = 15.0);

// Ports tried by the scan, in order: 8765, then 9000..9020.
std::vector<int> default_scan_candidates();

struct PortScanOptions {
  std::vector<int> candidates = default_scan_candidates();
  double timeout_s = 2.0;
};

// The probe envelope of the scan (a one-line CompanyList collection export).
std::string port_probe_envelope();

// Scans the candidates (skipping PROXY_PORT and every own port) for a Tally answer: status
// 200 whose text, upper-cased, holds "<ENVELOPE". A hit becomes the current port (marked good,
// saved). Skipped while the crash breaker holds. Talks to each port directly, outside the lane.
std::optional<int> auto_detect_tally_port(TallyPortManager& manager, const GlobalTallyBreaker& breaker,
                                          const std::string& client_host, PortScanOptions options = {});

}  // namespace tally_agent
