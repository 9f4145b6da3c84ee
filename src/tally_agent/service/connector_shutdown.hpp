// The connector's side of the shutdown channel for one service call that holds the
// single-instance lock: the supervisor's request (shutdown.request or the installation's
// named stop event, on the `ShutdownListener` thread) and the process's shutdown flag
// (SIGTERM, SIGINT, the tray's Exit, on the `ShutdownWatch` thread) both run the one stop
// sequence: stop.flag, the command bridge's stop with its grace, the orchestrator's stop, the
// stopped marker connector_stopped.json. The sequence then raises the process's shutdown flag,
// so the service loop ends after this pass and the entry ends the process with 0 once the lock
// is released; a service that has not returned within the exit wait is ended at once with 0.
// Owned by the service call; destroying it releases a waiting exit and joins both threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tally_agent/common/clock.hpp"

namespace tally_agent {

class ConnectorOrchestrator;
namespace supervisor {
class ShutdownCoordinator;
}

// The stop sequence's reason when the process's shutdown flag, not the supervisor's request,
// started it.
inline constexpr std::string_view PROCESS_SHUTDOWN = "PROCESS_SHUTDOWN";
inline constexpr double SHUTDOWN_EXIT_WAIT_S = 15.0;
inline constexpr double FLAG_RECHECK_S = 5.0;

struct ConnectorShutdownOptions {
  std::filesystem::path data_dir;
  std::optional<std::string> device_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> start_nonce;  // default: this process's
  // The orchestrator of the current pass, or none between passes.
  std::function<std::shared_ptr<ConnectorOrchestrator>()> current;
  std::shared_ptr<Sleeper> wake;  // the service loop's pause, ended at once by a stop
  bool listen = true;             // the supervisor's request file and event
  bool watch_flag = true;         // the process's shutdown flag (installs the signal handlers)
  double bridge_grace_s = 25.0;
  double poll_s = 1.0;
  double exit_wait_s = SHUTDOWN_EXIT_WAIT_S;
  // Ends the process when the service has not returned in time. Default: flush and _exit.
  std::function<void(int code)> end_now;
  // Raises the process's shutdown flag. Default: utils::request_shutdown.
  std::function<void()> raise_shutdown;
};

class ConnectorShutdown {
 public:
  explicit ConnectorShutdown(ConnectorShutdownOptions options);
  ~ConnectorShutdown();
  ConnectorShutdown(const ConnectorShutdown&) = delete;
  ConnectorShutdown& operator=(const ConnectorShutdown&) = delete;

  // True once a stop sequence has begun: the service loop builds no further pass.
  bool fired() const { return fired_.load(); }
  bool listening() const;
  // The details record of the sequence that ran, or nothing.
  std::optional<nlohmann::ordered_json> result() const;
  // Runs the sequence now (the shutdown flag's road); at most once per object.
  void run_sequence(const std::string& reason);

 private:
  void exit_after_sequence(int code);
  void watch_flag();

  ConnectorShutdownOptions options_;
  std::shared_ptr<supervisor::ShutdownCoordinator> coordinator_;
  bool listening_ = false;
  std::atomic<bool> fired_{false};
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;  // the service call is returning: a waiting exit may return too
  std::thread flag_thread_;
};

}  // namespace tally_agent
