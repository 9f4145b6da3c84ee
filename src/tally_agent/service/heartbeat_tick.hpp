// The connector's scheduler on the heartbeat thread: every sync interval (or at once after a
// company switch) one tick copies the Tally status, starts the syncs and refreshes that are
// due, sends the connector heartbeat and records the outcome in the role health file; a long
// run of failed heartbeats forces a new registration. It never talks to Tally itself. One per
// run (the orchestrator's); tick and the loop run on the heartbeat thread only, the read-outs
// may be called from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/common/stop_event.hpp"
#include "tally_agent/service/tally_status_record.hpp"

namespace tally_agent {

struct Config;
class BootTrace;
class CloudClient;
class CompanyProfileCache;
class ConnectorHeartbeat;
class DashboardSummaryCache;
class Security;
class TallyPressure;
class TallyStatusCollector;
class WakeEvent;
inline constexpr double MIN_MASTER_INTERVAL_S = 300;

namespace role_health {
class RoleHealth;
}

inline constexpr double VOUCHER_SYNC_INTERVAL_S = 600;
inline constexpr double PROFILE_SYNC_INTERVAL_S = 1800;
inline constexpr double DASHBOARD_REFRESH_INTERVAL_S = 600;
inline constexpr double PROFILE_CACHE_REFRESH_INTERVAL_S = 1800;
inline constexpr double TICK_REGISTER_RETRY_S = 10;
inline constexpr int RE_REGISTER_EVERY_FAILURES = 10;

// The run's objects the tick reads and drives; all outlive it.
struct HeartbeatTickParts {
  const Config& config;
  CloudClient& cloud;
  Security& security;
  TallyStatusCollector& collector;
  TallyPressure& pressure;
  ConnectorHeartbeat& heartbeat;
  DashboardSummaryCache& summary;
  CompanyProfileCache& profile;
  BootTrace& trace;
  role_health::RoleHealth& health;
};

// One sync of subsystem 4 as the tick sees it: its trigger and the epoch seconds of its last
// success (0 before the first).
struct TickSync {
  std::function<void(bool force)> trigger;
  std::function<double()> last_sync_time;
};

struct TickSyncs {
  TickSync profile;
  TickSync master;
  TickSync vouchers;
};

struct HeartbeatTickOptions {
  Clocks clocks{};
  std::string version;  // the running version, for the role health record
  double register_retry_s = TICK_REGISTER_RETRY_S;
};

class HeartbeatTick {
 public:
  HeartbeatTick(HeartbeatTickParts parts, TickSyncs syncs, HeartbeatTickOptions options);
  HeartbeatTick(const HeartbeatTick&) = delete;
  HeartbeatTick& operator=(const HeartbeatTick&) = delete;

  // One iteration. Never throws.
  void tick();
  // Ticks until `stop` is set; between ticks waits on `force` for the sync interval and clears
  // it. Whoever sets `stop` sets `force` too, so the wait ends at once. Never throws.
  void run_heartbeat_loop(const StopEvent& stop, WakeEvent& force);

  // The tick interval: the settings' sync_interval, or 30 s for a value below 1 (which would
  // otherwise spin the heartbeat against the cloud).
  double tick_interval_s() const;

  std::optional<std::string> last_active_company() const;
  TallyStatusRecord last_status() const;
  int iteration() const;
  int consecutive_failures() const;
  double last_successful_hb_time() const;

 private:
  void tick_body();
  void schedule(const std::string& active, const TallyStatusRecord& status);
  void report_result(bool health_ok, bool accepted, const std::string& reason,
                     const nlohmann::ordered_json& answer);
  bool due(const TickSync& sync, double interval_s) const;
  double master_interval_s() const;

  HeartbeatTickParts parts_;
  TickSyncs syncs_;
  HeartbeatTickOptions options_;

  mutable std::mutex mu_;  // guards what other threads read
  int hb_iteration_ = 0;
  int hb_consecutive_failures_ = 0;
  double last_successful_hb_time_ = 0;
  std::optional<std::string> last_active_company_;
  TallyStatusRecord last_status_;

  // Heartbeat thread only.
  bool deferred_context_sync_ = false;
  bool pressure_skip_logged_ = false;
  bool first_tick_traced_ = false;
  bool no_company_traced_ = false;
  bool voucher_trigger_traced_ = false;
  mutable bool interval_warned_ = false;
};

}  // namespace tally_agent
