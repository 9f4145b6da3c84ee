/*
 * Runs the connector as a service: settles settings and identity, takes the single-instance lock,
 * then runs one orchestrator pass after another until a stop or a support restart. Identity import
 * comes first because the ids read afterwards are handed to the shutdown watch. The watch and the
 * loop share a holder for the current orchestrator, so a stop signal can reach whichever pass is
 * running. After a pass returns or throws without a stop or restart request, a pacer picks the
 * pause before the next one, longer once passes keep ending quickly. The outcome of the loop
 * becomes the exit code.
 */
#include "tally_agent/service/connector_service.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/exception_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/foundation/provision.hpp"
#include "tally_agent/foundation/role_health.hpp"
#include "tally_agent/foundation/security.hpp"
#include "tally_agent/foundation/single_instance.hpp"
#include "tally_agent/foundation/utils.hpp"
#include "tally_agent/service/connector_shutdown.hpp"
#include "tally_agent/supervisor/evidence/stop_reason.hpp"
#include "tally_agent/supervisor/standby_watch.hpp"

namespace tally_agent {

namespace fs = std::filesystem;

namespace {

const log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

// The error_code overload keeps a failed lookup from throwing; the failure reads as "not there".
bool file_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// Clears a block file left in the data directory before a pass begins. The file is parsed first so
// its reason can be logged, with "unknown" standing in when the field is absent or not a string.
// Any exception is swallowed, since housekeeping must not cost the caller its pass.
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

}  // namespace

void ConnectorHolder::set(std::shared_ptr<ConnectorOrchestrator> orchestrator) {
  std::lock_guard lock(mu_);
  current_ = std::move(orchestrator);
}

// Returns a shared owner, so the caller can keep using the orchestrator even if the next pass
// replaces it meanwhile. Null until the first set.
std::shared_ptr<ConnectorOrchestrator> ConnectorHolder::get() const {
  std::lock_guard lock(mu_);
  return current_;
}

// Called once after each pass ends, with a monotonic time. The gap is measured from one return to
// the next, so it includes the pause slept in between. One slow return resets the count. From
// MAX_RAPID_RESTARTS on, the pause grows linearly up to a cap: a unit of 10 and a count of 6 give
// 60, unless backoff_max_s is lower.
double RestartPacer::next_pause(double now) {
  // The first call has no earlier return to compare with, so it counts as not quick.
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

void start_process_stop_reasons(const fs::path& data_dir) {
  static std::mutex mu;
  static bool started = false;
  static std::unique_ptr<supervisor::StandbyWatch> watch;  // looks until the process ends
  std::lock_guard lock(mu);
  if (started) return;  // the tray road serves again after a failed pass: one run per process
  // Set before the start call, so a start that throws is not tried again in this process.
  started = true;
  watch = supervisor::start_stop_reasons(supervisor::process_stop_reasons(), data_dir,
                                         ConnectorOrchestrator::agent_version());
}

ServiceLoopOptions service_options_from_environment() {
  ServiceLoopOptions options;
  options.on_lock_held = start_process_stop_reasons;
  options.pause_s = env::number("WEXEL_RESTART_PAUSE_S", options.pause_s);
  options.orchestrator.registration_retry_s =
      env::number("WEXEL_REGISTRATION_RETRY_S", options.orchestrator.registration_retry_s);
  options.orchestrator.watchdog_interval_s =
      env::number("WEXEL_WATCHDOG_INTERVAL_S", options.orchestrator.watchdog_interval_s);
  // Read as a wide integer so the range check happens before narrowing to int. Values outside 0 to
  // 65535 leave the default in place; 0 is accepted and asks for any free port.
  const long long port = env::integer("WEXEL_PROXY_PORT", options.orchestrator.proxy_port);
  if (port >= 0 && port <= 65535) options.orchestrator.proxy_port = static_cast<int>(port);
  return options;
}

namespace {

// An id stays empty when reading it failed; the shutdown watch is still built with what is there.
struct ServiceIds {
  std::optional<std::string> device_id;
  std::optional<std::string> agent_id;
};

// The lock, the shutdown watch and the pass loop; nothing when the lock is held elsewhere,
// else whether a support restart ended the loop. The lock is released and the watch joined
// before this returns.
std::optional<bool> serve_passes(ServiceLoopOptions& options, const std::shared_ptr<Config>& config,
                                 const fs::path& data_dir, const ServiceIds& ids) {
  // Declared first so it is destroyed last: the watch and the holder are gone before another
  // process can take the lock.
  SingleInstanceLock lock(data_dir / std::string(LOCK_FILE));
  if (!lock.acquire()) {
    logger().warning("SERVICE: Connector is already running — skipping duplicate start.");
    return std::nullopt;
  }
  // Only the holder of the lock writes the role's health file.
  (options.orchestrator.health ? *options.orchestrator.health : role_health::process_role_health()).take_over();

  // A failing hook is logged and the service carries on without it.
  if (options.on_lock_held) {
    try {
      options.on_lock_held(data_dir);
    } catch (...) {
      logger().warning("SERVICE: start hook failed: %s", current_error());
    }
  }

  // Must be declared before the watch, whose callback refers to it; reverse destruction then ends
  // the watch first.
  ConnectorHolder holder;
  std::unique_ptr<ConnectorShutdown> watch;
  if (options.watch_shutdown_signal) {
    try {
      ConnectorShutdownOptions shutdown;
      shutdown.data_dir = data_dir;
      shutdown.device_id = ids.device_id;
      shutdown.agent_id = ids.agent_id;
      shutdown.current = [&holder] { return holder.get(); };
      shutdown.wake = options.clocks.sleeper;
      watch = std::make_unique<ConnectorShutdown>(std::move(shutdown));
    } catch (...) {
      logger().warning("SHUTDOWN_LISTENER_NOT_STARTED - supervisor will force-stop instead");
    }
  }

  const auto run_pass = options.run_pass ? options.run_pass
                                         : [&options](const std::shared_ptr<Config>& settings, ConnectorHolder& slot) {
                                             auto orchestrator =
                                                 std::make_shared<ConnectorOrchestrator>(settings, options.orchestrator);
                                             // Published before run, which blocks for the whole
                                             // pass; otherwise the watch could not find the
                                             // orchestrator to stop.
                                             slot.set(orchestrator);
                                             orchestrator->run();
                                           };
  // Without a watch, whether switched off or failed to start, this is false and only the stop flag
  // file or a restart request ends the loop.
  const auto signalled = [&watch] { return watch && watch->fired(); };
  const fs::path stop_flag = data_dir / std::string(STOP_FLAG);
  RestartPacer pacer(options);
  for (;;) {
    // A stop that ran between passes (or before the first) ends the loop before another.
    if (signalled()) break;
    try {
      // A flag left from earlier is removed before the pass, so one found after run returns was
      // written during this pass.
      if (file_exists(stop_flag)) {
        std::error_code ignored;
        fs::remove(stop_flag, ignored);
      }
      remove_stale_block(data_dir);
      run_pass(config, holder);
      // Tested before the stop flag, so a restart request wins when both are present. The holder
      // may be empty when a supplied run_pass never sets it.
      if (const auto current = holder.get(); current && current->restart_requested()) return true;
      if (file_exists(stop_flag) || signalled()) {
        logger().info("STOP_FLAG detected. Exiting gracefully.");
        break;
      }
      logger().warning("CONNECTOR_EXITED: run() returned without STOP_FLAG. Restarting in 10s...");
    } catch (...) {
      // A throwing pass, including a failed orchestrator construction, falls through to the same
      // pacing as one that returned.
      logger().critical("CONNECTOR_CRASH: Unhandled exception: %s. Restarting in 10s...", current_error());
    }
    const double pause = pacer.next_pause(options.clocks.monotonic->now());
    if (pacer.quick_returns() >= MAX_RAPID_RESTARTS) {
      logger().critical("RAPID_RESTART_DETECTED: %d crashes in <30s each. Backing off %ds.", pacer.quick_returns(),
                        static_cast<int>(pause));
    }
    options.clocks.sleeper->sleep_for(pause);
    // A stop may arrive during the pause; checking here avoids announcing a restart that will not
    // happen.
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
  // The caller's directory wins, then the configured one, then the application's own, and last the
  // current directory.
  if (data_dir.empty()) data_dir = !config->data_dir.empty() ? config->data_dir : app_data_dir().value_or(".");
  if (options.orchestrator.data_dir.empty()) options.orchestrator.data_dir = data_dir;

  ServiceIds ids;
  {
    SecurityOptions security_options;
    security_options.data_dir = data_dir;
    Security bootstrap(security_options);
    // A failed import is logged and the service starts with whatever identity is already stored.
    try {
      const provision::ImportOutcome imported = provision::import_provision_if_present(*config, bootstrap);
      if (imported.imported) logger().info("CONNECTOR_PROVISION_READY: Gmail-scoped identity imported.");
      provision::sanitize_consumed_provision(data_dir);
    } catch (...) {
      logger().warning("PROVISION_IMPORT_FAILED: %s", current_error());
    }
    // The ids the supervisor derives the stop event's name from, after the import.
    try {
      // Read in this order, a failure on the agent id still keeps the device id.
      ids.device_id = bootstrap.device_id();
      ids.agent_id = bootstrap.agent_id();
    } catch (...) {
    }
  }

  const std::optional<bool> restart = serve_passes(options, config, data_dir, ids);
  // Nothing returned means another instance holds the lock, reported as exit code 1.
  if (!restart) return 1;
  if (*restart) {
    logger().warning("SUPPORT_RESTART | exiting for auto-start relaunch");
    if (options.end_process) {
      options.end_process(0);
    } else {
      // _Exit runs no destructors or exit handlers and need not flush C streams, so they are
      // flushed by hand first. The lock was already released when serve_passes returned.
      std::fflush(nullptr);
      std::_Exit(0);
    }
  }
  return 0;
}

}  // namespace tally_agent
