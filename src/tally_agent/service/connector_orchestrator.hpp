// The orchestrator of one service pass: builds every long-lived part of the connector once
// (identity, store, Tally client, cloud client, the syncs, the command bridge, the status
// collector, the heartbeat and its tick), then `run` probes the cloud, registers, starts the
// loopback proxy and the run's threads, watches them and returns after `stop`. Every thread a
// run starts is joined before that run returns; the parts are held by shared ownership, so a
// worker that outlives the run (a sync, a refresh, an abandoned command) never touches a
// part that is gone. One per pass, owned by the service loop; stop() and the read-outs are
// thread-safe, run() is called once from the service loop's thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tally_agent/bridge/platform_bridge.hpp"
#include "tally_agent/common/clock.hpp"
#include "tally_agent/common/stop_event.hpp"
#include "tally_agent/service/run_thread.hpp"
#include "tally_agent/tally/governance/tally_port_manager.hpp"

namespace tally_agent {

struct Config;
class BootTrace;
class CompanyProfileCache;
class CompanyProfileSync;
class ConnectorCloudClient;
class ConnectorHeartbeat;
class DashboardSummaryCache;
class Database;
class HeartbeatTick;
class JobConsumer;
class LoopbackAccess;
class MasterSync;
class RuntimeProtocol;
class Security;
class StartupState;
class SyncJobConsumer;
class TallyClient;
class TallyRuntime;
class TallyStatusCollector;
class VoucherSync;
class WakeEvent;
class ConnectorOrchestrator;
namespace role_health {
class RoleHealth;
}
namespace supervisor {
class StopReasons;
}

// The pass's timings and the process-wide parts it uses; defaults are production's.
struct OrchestratorOptions {
  std::filesystem::path data_dir;           // empty: the process data directory
  TallyRuntime* runtime = nullptr;          // null: the process's Tally runtime
  role_health::RoleHealth* health = nullptr;  // null: the process's role health record
  supervisor::StopReasons* stop_reasons = nullptr;  // null: the process's stop reasons
  Clocks clocks{};
  double registration_retry_s = 10;
  double watchdog_interval_s = 10;
  double watchdog_error_pause_s = 5;
  double period_guard_interval_s = 10;
  double join_wait_s = 5;
  double main_loop_wait_s = 1;
  bool start_proxy = true;
  int proxy_port = 9001;                    // 0: any free port
  bool start_gatekeeper = true;             // also needs WEXEL_TALLY_GATEKEEPER on
  bool start_job_lanes = true;              // the cloud job lane and the sync-job lane
  PortScanOptions port_scan{};              // where the status collector looks for Tally
  // The support commands lent to the command bridge (resync, restart, log collection), by key.
  std::function<SupportHandlers(ConnectorOrchestrator&)> support_handlers;
};

class ConnectorOrchestrator {
 public:
  static constexpr double MIN_MASTER_INTERVAL_S = 300;
  static constexpr double STATUS_CACHE_S = 60.0;
  static constexpr double THREAD_DUMP_INTERVAL_S = 45.0;

  // Builds every part in its fixed order; starts no thread. Throws what a part's constructor
  // throws (the store that cannot be opened, for one); the service loop logs it and rebuilds.
  explicit ConnectorOrchestrator(std::shared_ptr<Config> config, OrchestratorOptions options = {});
  ~ConnectorOrchestrator();
  ConnectorOrchestrator(const ConnectorOrchestrator&) = delete;
  ConnectorOrchestrator& operator=(const ConnectorOrchestrator&) = delete;

  // One pass: returns after stop has run, or at once when the cloud answers 404. Never throws.
  void run();
  // Ends the pass; callable from any thread, any number of times. Never throws.
  void stop();
  // Asks the running pass to end: sets the stop event, which run's main loop watches.
  void request_stop();
  // Asks the running pass to end for a restart of the process: run stops the command bridge
  // gracefully (Tally work paused, the lane idle, the outbox flushed), then runs stop; the
  // service loop reads restart_requested after run returned and ends the process with 0.
  void request_restart();
  bool restart_requested() const;

  const std::shared_ptr<PlatformBridge>& platform_bridge() const;
  bool is_initial_data_sync_done() const;
  bool is_startup_grace_active() const;
  void mark_initial_sync_complete();
  int tally_port_now() const;
  bool stop_requested() const;

  // The parts, for the support commands and for tests.
  const std::shared_ptr<Config>& config() const;
  const std::shared_ptr<Security>& security() const;
  const std::shared_ptr<Database>& db() const;
  const std::shared_ptr<TallyClient>& tally() const;
  const std::shared_ptr<MasterSync>& master_sync() const;
  const std::shared_ptr<VoucherSync>& voucher_sync() const;
  const std::shared_ptr<CompanyProfileSync>& profile_sync() const;
  const std::shared_ptr<JobConsumer>& job_consumer() const;
  const std::shared_ptr<SyncJobConsumer>& sync_job_consumer() const;
  ConnectorHeartbeat& heartbeat() const;
  HeartbeatTick& heartbeat_tick() const;
  TallyStatusCollector& status_collector() const;
  BootTrace& boot_trace() const;

  // The running version: the build's, else the VERSION file beside the executable, else "".
  static std::string agent_version();

 private:
  struct Parts;
  static int port_now(const Parts& parts);

  void run_threads();
  void main_loop();
  void run_watchdog();
  void run_period_guard();
  bool verify_backend_health();
  void register_until_done();
  void start_gatekeeper();
  void start_job_consumer();
  void join_all();
  // The support hooks' restart: held until the bridge has reported the command's result.
  static void after_report(Parts& parts, const std::string& command_type, bool delivered);

  std::shared_ptr<Parts> parts_;
  RunThread master_bootstrap_thread_;
  RunThread heartbeat_thread_;
  RunThread status_thread_;
  RunThread period_guard_thread_;
  RunThread gatekeeper_thread_;
  RunThread watchdog_thread_;
  std::unique_ptr<LoopbackAccess> loopback_;
  std::mutex stop_mu_;  // one stop at a time
};

// The orchestrator under the name the rest of the connector's logs and tools know it by.
using VedivUvaveviza = ConnectorOrchestrator;

}  // namespace tally_agent
