// The connector's service entry: loads the settings once, imports a provision file, takes the
// single-instance lock, listens for the supervisor's shutdown request and the process's shutdown
// signal (connector_shutdown.hpp), then runs one orchestrator pass after
// another (a fresh orchestrator each time, after a pause that grows after five quick returns)
// until stop.flag is found after a pass. It answers a code; it ends the process itself only
// after a support restart, or when a stop sequence's pass does not return in time. Runs on
// its caller's thread; the holder is read from the shutdown watch's thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/service/connector_orchestrator.hpp"

namespace tally_agent {

struct Config;

inline constexpr int MAX_RAPID_RESTARTS = 5;

// The orchestrator of the pass that runs now (or, between passes, the one that ran last).
class ConnectorHolder {
 public:
  void set(std::shared_ptr<ConnectorOrchestrator> orchestrator);
  std::shared_ptr<ConnectorOrchestrator> get() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<ConnectorOrchestrator> current_;
};

struct ServiceLoopOptions {
  std::filesystem::path data_dir;  // empty: the process data directory
  Clocks clocks{};                 // the pauses: monotonic clock and sleeper
  double pause_s = 10;
  double quick_return_s = 30;
  double backoff_unit_s = 60;
  double backoff_max_s = 300;
  // Listen for the supervisor's shutdown request and watch the process's shutdown flag
  // (SIGINT, SIGTERM, the tray's Exit); either runs the stop sequence with its marker.
  bool watch_shutdown_signal = true;
  // Once the single-instance lock is held, before the first pass (the run marker of the stop
  // reasons). A failure is logged and the service goes on.
  std::function<void(const std::filesystem::path& data_dir)> on_lock_held;
  // The orchestrators' options (data directory filled in from above when empty).
  OrchestratorOptions orchestrator{};
  // One pass; default: build an orchestrator, hold it and run it. Tests replace it.
  std::function<void(const std::shared_ptr<Config>&, ConnectorHolder&)> run_pass;
  // Where the settings come from; default Config::load().
  std::function<Config()> load_config;
  // Ends the process after a support restart (RESTART_CONNECTOR), once its result is
  // reported, the pass has stopped gracefully and the lock is released; the supervisor or
  // autostart starts the connector again. Default: flush the logs and end with that code
  // without static destructors (sync workers of the pass may still be winding down).
  // A hook that returns makes run_connector_service answer that code.
  std::function<void(int code)> end_process;
};

// The pause after a pass returned: 10 s, or after the fifth quick return in a row 60 s times
// the count, at most 300 s. Keeps the count and the time of the previous return.
class RestartPacer {
 public:
  explicit RestartPacer(const ServiceLoopOptions& options) : options_(options) {}
  // Counts the return at `now` (monotonic seconds); answers the pause in seconds.
  double next_pause(double now);
  int quick_returns() const { return quick_returns_; }

 private:
  const ServiceLoopOptions& options_;
  int quick_returns_ = 0;
  bool previous_set_ = false;  // the first return is never quick
  double previous_return_ = 0;
};

// The production options, with the tuning variables a test or a demo sets to run the
// connector on short timings and free ports: WEXEL_REGISTRATION_RETRY_S, WEXEL_RESTART_PAUSE_S,
// WEXEL_WATCHDOG_INTERVAL_S (seconds) and WEXEL_PROXY_PORT (0: any free port).
ServiceLoopOptions service_options_from_environment();

// The stop reasons' start hook of this process, once: the run marker and the standby watch
// (the watch looks until the process ends).
void start_process_stop_reasons(const std::filesystem::path& data_dir);

// 0 after a pass that ended with stop.flag present; 1 when another process holds the
// single-instance lock. Failures inside a pass never leave the call. After a pass that a
// support restart ended, the process ends with 0 (end_process).
int run_connector_service(ServiceLoopOptions options = {});

}  // namespace tally_agent
