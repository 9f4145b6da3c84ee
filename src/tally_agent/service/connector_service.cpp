#include "tally_agent/service/connector_service.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/exception_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/thread_name.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/foundation/provision.hpp"
#include "tally_agent/foundation/role_health.hpp"
#include "tally_agent/foundation/security.hpp"
#include "tally_agent/foundation/single_instance.hpp"
#include "tally_agent/foundation/utils.hpp"

namespace tally_agent {

namespace fs = std::filesystem;

namespace {

const log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

bool file_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

void remove_stale_block(const fs::path& data_dir) {
  try {
    const fs::path block = data_dir / std::string(CLOUD_BLOCKED_FILE);
    if (!file_exists(block)) return;
    std::string error;
    const auto content = read_json_object_file(block, &error);
    if (!content) return;  // unreadable content stays for whoever wrote it
    std::string reason = "unknown";
    if (const auto it = content->find("reason"); it != content->end() && it->is_string()) {
      reason = it->get<std::string>();
    }
    logger().info("STARTUP: Removing stale block file (reason=%s)", reason);
    std::error_code ignored;
    fs::remove(block, ignored);
  } catch (...) {
  }
}

// Runs the graceful stop when SIGINT or SIGTERM arrives, until the service call ends.
class ShutdownWatch {
 public:
  ShutdownWatch(ConnectorHolder& holder, fs::path data_dir, std::shared_ptr<Sleeper> wake)
      : holder_(holder), data_dir_(std::move(data_dir)), wake_(std::move(wake)) {
    utils::install_shutdown_signal_handlers();
    thread_ = start_named_thread("ShutdownWatch", [this] { watch(); });
  }
  ~ShutdownWatch() {
    done_.store(true);
    thread_.join();
  }
  bool fired() const { return fired_.load(); }
  ShutdownWatch(const ShutdownWatch&) = delete;
  ShutdownWatch& operator=(const ShutdownWatch&) = delete;

 private:
  void watch() {
    while (!done_.load()) {
      if (!utils::shutdown_flag().wait_for(0.5)) continue;
      fired_.store(true);
      graceful_shutdown(holder_, data_dir_);
      if (wake_) wake_->wake();
      // Passes built after the signal end at once too.
      while (!done_.load()) {
        if (const auto current = holder_.get(); current && !current->stop_requested()) current->request_stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }

  ConnectorHolder& holder_;
  fs::path data_dir_;
  std::shared_ptr<Sleeper> wake_;  // the service loop's pause ends at once
  std::atomic<bool> done_{false};
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

}  // namespace

void ConnectorHolder::set(std::shared_ptr<ConnectorOrchestrator> orchestrator) {
  std::lock_guard lock(mu_);
  current_ = std::move(orchestrator);
}

std::shared_ptr<ConnectorOrchestrator> ConnectorHolder::get() const {
  std::lock_guard lock(mu_);
  return current_;
}

double RestartPacer::next_pause(double now) {
  if (previous_set_ && now - previous_return_ < options_.quick_return_s) {
    ++quick_returns_;
  } else {
    quick_returns_ = 0;
  }
  previous_return_ = now;
  previous_set_ = true;
  if (quick_returns_ >= MAX_RAPID_RESTARTS) {
    return std::min(options_.backoff_unit_s * quick_returns_, options_.backoff_max_s);
  }
  return options_.pause_s;
}

void graceful_shutdown(ConnectorHolder& holder, const fs::path& data_dir) {
  try {
    logger().info("SHUTDOWN_REQUESTED: stopping the connector gracefully");
    std::string error;
    if (!atomic_write_text(data_dir / std::string(STOP_FLAG), "shutdown requested", {}, &error)) {
      logger().warning("STOP_FLAG_WRITE_FAILED: %s", error);
    }
    const auto current = holder.get();
    if (!current) return;
    if (const auto& bridge = current->platform_bridge()) {
      const BridgeStopResult stopped = bridge->stop(25);
      (void)stopped;
    }
    current->request_stop();
  } catch (...) {
    logger().error("SHUTDOWN_ERROR: %s", current_error());
  }
}

ServiceLoopOptions service_options_from_environment() {
  ServiceLoopOptions options;
  options.pause_s = env::number("WEXEL_RESTART_PAUSE_S", options.pause_s);
  options.orchestrator.registration_retry_s =
      env::number("WEXEL_REGISTRATION_RETRY_S", options.orchestrator.registration_retry_s);
  options.orchestrator.watchdog_interval_s =
      env::number("WEXEL_WATCHDOG_INTERVAL_S", options.orchestrator.watchdog_interval_s);
  const long long port = env::integer("WEXEL_PROXY_PORT", options.orchestrator.proxy_port);
  if (port >= 0 && port <= 65535) options.orchestrator.proxy_port = static_cast<int>(port);
  return options;
}

namespace {

// The lock, the shutdown watch and the pass loop; nothing when the lock is held elsewhere,
// else whether a support restart ended the loop. The lock is released and the watch joined
// before this returns.
std::optional<bool> serve_passes(ServiceLoopOptions& options, const std::shared_ptr<Config>& config,
                                 const fs::path& data_dir) {
  SingleInstanceLock lock(data_dir / std::string(LOCK_FILE));
  if (!lock.acquire()) {
    logger().warning("SERVICE: Connector is already running — skipping duplicate start.");
    return std::nullopt;
  }
  // Only the holder of the lock writes the role's health file.
  (options.orchestrator.health ? *options.orchestrator.health : role_health::process_role_health()).take_over();

  ConnectorHolder holder;
  std::unique_ptr<ShutdownWatch> watch;
  if (options.watch_shutdown_signal) {
    try {
      watch = std::make_unique<ShutdownWatch>(holder, data_dir, options.clocks.sleeper);
    } catch (...) {
      logger().warning("SHUTDOWN_LISTENER_NOT_STARTED - supervisor will force-stop instead: %s", current_error());
    }
  }

  const auto run_pass = options.run_pass ? options.run_pass
                                         : [&options](const std::shared_ptr<Config>& settings, ConnectorHolder& slot) {
                                             auto orchestrator =
                                                 std::make_shared<ConnectorOrchestrator>(settings, options.orchestrator);
                                             slot.set(orchestrator);
                                             orchestrator->run();
                                           };
  const auto signalled = [&watch] { return watch && watch->fired(); };
  const fs::path stop_flag = data_dir / std::string(STOP_FLAG);
  RestartPacer pacer(options);
  for (;;) {
    try {
      if (file_exists(stop_flag)) {
        std::error_code ignored;
        fs::remove(stop_flag, ignored);
      }
      remove_stale_block(data_dir);
      run_pass(config, holder);
      if (const auto current = holder.get(); current && current->restart_requested()) return true;
      if (file_exists(stop_flag) || signalled()) {
        logger().info("STOP_FLAG detected. Exiting gracefully.");
        break;
      }
      logger().warning("CONNECTOR_EXITED: run() returned without STOP_FLAG. Restarting in 10s...");
    } catch (...) {
      logger().critical("CONNECTOR_CRASH: Unhandled exception: %s. Restarting in 10s...", current_error());
    }
    const double pause = pacer.next_pause(options.clocks.monotonic->now());
    if (pacer.quick_returns() >= MAX_RAPID_RESTARTS) {
      logger().critical("RAPID_RESTART_DETECTED: %d crashes in <30s each. Backing off %ds.", pacer.quick_returns(),
                        static_cast<int>(pause));
    }
    options.clocks.sleeper->sleep_for(pause);
    if (signalled()) break;
    logger().info("AUTO_RESTART: Restarting connector (attempt #%d)...", pacer.quick_returns() + 1);
  }
  return false;
}

}  // namespace

int run_connector_service(ServiceLoopOptions options) {
  Config loaded = options.load_config ? options.load_config() : Config::load();
  auto config = std::make_shared<Config>(std::move(loaded));
  fs::path data_dir = options.data_dir;
  if (data_dir.empty()) data_dir = !config->data_dir.empty() ? config->data_dir : app_data_dir().value_or(".");
  if (options.orchestrator.data_dir.empty()) options.orchestrator.data_dir = data_dir;

  {
    SecurityOptions security_options;
    security_options.data_dir = data_dir;
    Security bootstrap(security_options);
    try {
      const provision::ImportOutcome imported = provision::import_provision_if_present(*config, bootstrap);
      if (imported.imported) logger().info("CONNECTOR_PROVISION_READY: Gmail-scoped identity imported.");
      provision::sanitize_consumed_provision(data_dir);
    } catch (...) {
      logger().warning("PROVISION_IMPORT_FAILED: %s", current_error());
    }
  }

  const std::optional<bool> restart = serve_passes(options, config, data_dir);
  if (!restart) return 1;
  if (*restart) {
    logger().warning("SUPPORT_RESTART | exiting for auto-start relaunch");
    if (options.end_process) {
      options.end_process(0);
    } else {
      std::fflush(nullptr);
      std::_Exit(0);
    }
  }
  return 0;
}

}  // namespace tally_agent
