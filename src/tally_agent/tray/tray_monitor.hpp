// The `monitor` thread: every 8 s it sets the tray's ConnectorState from the connector's
// health snapshot while that is at most 90 s old, and otherwise from the cloud (`/health`,
// then this PC's own entry in `/api/admin/nodes`, asked only with a configured firm token).
// The monitor owns its thread; start/stop are thread-safe and stop wakes the wait at once.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "tally_agent/cloud/http_client.hpp"
#include "tally_agent/common/clock.hpp"
#include "tally_agent/tray/state/connector_state.hpp"
#include "tally_agent/tray/tray_settings.hpp"

namespace tally_agent::tray {

struct MonitorOptions {
  TrayPlace place;
  std::string version;                      // for the User-Agent
  std::shared_ptr<HttpClient> http;         // default: a client without retries
  std::shared_ptr<WallClock> wall = system_wall_clock();
  std::shared_ptr<Sleeper> sleeper;         // default: an interruptible sleeper
  double period_s = 8.0;
  double snapshot_max_age_s = 90.0;
};

class TrayMonitor {
 public:
  TrayMonitor(ConnectorState& state, MonitorOptions options);
  ~TrayMonitor();
  TrayMonitor(const TrayMonitor&) = delete;
  TrayMonitor& operator=(const TrayMonitor&) = delete;

  // One pass (steps 1 to 5); never throws.
  void check_once();
  bool start(std::string* error = nullptr);
  void stop();

 private:
  void check_cloud(const ordered_json& settings);
  HttpResponse get(const std::string& url, const HttpHeaderList& headers);

  ConnectorState& state_;
  MonitorOptions options_;
  std::atomic<bool> stopping_{false};
  std::shared_ptr<std::atomic<bool>> abort_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex thread_mu_;
  std::thread thread_;
};

// The firm token the tray may send: the settings' `firm_token`, else WEXEL_FIRM_TOKEN; empty
// when none is configured (then nothing is asked that needs one).
std::string configured_firm_token(const ordered_json& settings);

// This PC's entry of a node list: the first node whose `device_id` or `agent_id` equals this
// PC's (non-empty) ids; nothing when none does.
std::optional<ordered_json> own_node(const ordered_json& nodes, const std::string& device_id,
                                     const std::string& agent_id);

}  // namespace tally_agent::tray
