#include "tally_agent/service/connector_shutdown.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "tally_agent/common/log.hpp"
#include "tally_agent/common/thread_name.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/foundation/utils.hpp"
#include "tally_agent/service/connector_orchestrator.hpp"
#include "tally_agent/supervisor/evidence/connector_freshness.hpp"
#include "tally_agent/supervisor/evidence/shutdown_channel.hpp"

namespace tally_agent {

namespace {

using nlohmann::ordered_json;

const log::Logger& logger() { return log::get_logger("VedivUvaveviza.shutdown"); }

}  // namespace

ConnectorShutdown::ConnectorShutdown(ConnectorShutdownOptions options) : options_(std::move(options)) {
  if (!options_.start_nonce) options_.start_nonce = supervisor::start_nonce();
  if (!options_.raise_shutdown) options_.raise_shutdown = [] { utils::request_shutdown(); };
  if (!options_.end_now) {
    options_.end_now = [](int code) {
      std::fflush(nullptr);
      ::_exit(code);
    };
  }

  supervisor::ShutdownCoordinatorOptions sequence;
  sequence.stop_flag = options_.data_dir / std::string(STOP_FLAG);
  sequence.start_nonce = options_.start_nonce;
  sequence.grace_s = options_.bridge_grace_s;
  sequence.exit_process = [this](int code) { exit_after_sequence(code); };
  sequence.targets = [this]() -> std::optional<supervisor::ShutdownTargets> {
    fired_.store(true);  // before anything is stopped: no further pass is built
    const auto current = options_.current ? options_.current() : nullptr;
    if (!current) return std::nullopt;
    supervisor::ShutdownTargets targets;
    if (current->platform_bridge()) {
      targets.bridge_stop = [current](double grace_s) -> std::optional<ordered_json> {
        const BridgeStopResult stopped = current->platform_bridge()->stop(grace_s);
        return ordered_json{{"success", stopped.success},
                            {"outbox_flushed", stopped.outbox_flushed},
                            {"mutex_released", stopped.mutex_released}};
      };
    }
    targets.connector_stop = [current] { current->stop(); };
    return targets;
  };

  if (options_.listen) {
    coordinator_ = supervisor::start_listener_thread(options_.data_dir, options_.device_id, options_.agent_id,
                                                     sequence);
    listening_ = coordinator_ != nullptr;
  }
  // Without a listener the shutdown flag still runs the same sequence and writes the marker.
  if (!coordinator_) coordinator_ = std::make_shared<supervisor::ShutdownCoordinator>(nullptr, options_.data_dir, sequence);

  if (options_.watch_flag) {
    utils::install_shutdown_signal_handlers();
    flag_thread_ = start_named_thread("ShutdownWatch", [this] { watch_flag(); });
  }
}

ConnectorShutdown::~ConnectorShutdown() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
  done_.store(true);
  utils::shutdown_flag().notify();  // the watch waits on the flag and on done_ together
  if (flag_thread_.joinable()) flag_thread_.join();
  coordinator_.reset();  // joins the listener thread
}

bool ConnectorShutdown::listening() const { return listening_; }

std::optional<ordered_json> ConnectorShutdown::result() const { return coordinator_->result(); }

void ConnectorShutdown::run_sequence(const std::string& reason) {
  fired_.store(true);
  coordinator_->run_sequence(reason);
}

void ConnectorShutdown::watch_flag() {
  while (!done_.load()) {
    // Woken by the flag's raise and by this object's end; the slow re-check only covers a
    // raise from a signal handler whose wake-up went missing.
    if (!utils::shutdown_flag().wait_for(FLAG_RECHECK_S, [this] { return done_.load(); })) continue;
    // A request that already ran the sequence raised this flag itself: nothing more to do.
    run_sequence(std::string(PROCESS_SHUTDOWN));
    return;
  }
}

// The marker is written. Ending the process at once would leave the lock file and the log
// lines of the pass's own end behind, so the whole process is asked to shut down: the pass
// returns (its parts are stopped already), the service loop ends on stop.flag and the entry
// ends the process with 0. Only a service that does not return in time is ended here.
void ConnectorShutdown::exit_after_sequence(int code) {
  options_.raise_shutdown();
  if (options_.wake) options_.wake->wake();
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(options_.exit_wait_s);
  std::unique_lock lock(mu_);
  while (!released_ && std::chrono::steady_clock::now() < until) {
    cv_.wait_for(lock, std::chrono::milliseconds(100));
    // A pass built while the sequence ran ends at once too.
    lock.unlock();
    if (const auto current = options_.current ? options_.current() : nullptr; current && !current->stop_requested()) {
      current->request_stop();
    }
    lock.lock();
  }
  if (released_) return;
  lock.unlock();
  logger().warning("SHUTDOWN_EXIT_NOW | the service did not return within %.0fs", options_.exit_wait_s);
  options_.end_now(code);
}

}  // namespace tally_agent
