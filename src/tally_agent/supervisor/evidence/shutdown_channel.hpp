// The shutdown channel between the supervisor and the connector of one installation: the
// request (shutdown.request plus the installation's named stop event), the connector's
// listener and its stop sequence (stop.flag, the bridge's stop, the orchestrator's stop, the
// stopped marker, exit 0), and the proof that a stop of one pid after one request was clean.
// The listener and coordinator belong to the connector (one per process, on the
// `ShutdownListener` thread); the free functions are thread-safe; nothing here throws.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/dir_watch.hpp"
#include "platform/named_event.hpp"
#include "tally_agent/common/clock.hpp"

namespace tally_agent::supervisor {

inline constexpr double BRIDGE_STOP_GRACE_S = 25.0;
inline constexpr double PROOF_SLACK_S = 1.0;
inline constexpr std::string_view STOPPED_GRACEFULLY = "STOPPED_GRACEFULLY";
inline constexpr std::string_view SUPERVISOR_REQUEST = "SUPERVISOR_REQUEST";
// How often a listener that watches the data directory looks at the request file anyway, in
// case an event was lost; without a watch it looks every quarter second.
inline constexpr double REQUEST_RECHECK_S = 5.0;

// "Local\VedivUvavevizaShutdown-" and 16 hex digits of SHA-256("<device>|<agent>").
std::string event_name(const std::optional<std::string>& device_id, const std::optional<std::string>& agent_id);

class ShutdownListener {
 public:
  // Takes the event and deletes a request left by an earlier run.
  ShutdownListener(std::filesystem::path data_dir, const std::optional<std::string>& device_id,
                   const std::optional<std::string>& agent_id,
                   std::shared_ptr<MonotonicClock> monotonic = system_monotonic_clock());
  bool has_event() const { return event_.held(); }
  bool watches_directory() const { return watch_.held(); }
  // Waits up to `timeout_s` for a request: woken at once by the event or by the request file's
  // arrival in the data directory, and by `interrupt`; true when a request arrived.
  bool requested(double timeout_s = 0);
  // Ends the current wait and every later one at once, answering false (thread-safe): the
  // owner is ending.
  void interrupt() { interrupt_.raise(); }
  void close() {
    event_.close();
    watch_.close();
  }

 private:
  std::filesystem::path request_file_;
  std::shared_ptr<MonotonicClock> monotonic_;
  platform::NamedEventListener event_;
  platform::DirWatch watch_;
  platform::WaitInterrupt interrupt_;
};

// Writes the request file, then sets the event; true only when a listener was reached.
bool request_shutdown(const std::filesystem::path& data_dir, const std::optional<std::string>& device_id,
                      const std::optional<std::string>& agent_id, double now);

// The marker written atomically; its path, or nothing when the write failed.
std::optional<std::filesystem::path> write_stopped_marker(const std::filesystem::path& data_dir, int pid,
                                                          const std::optional<std::string>& start_nonce,
                                                          const std::string& reason,
                                                          const nlohmann::ordered_json& details, double now);
std::optional<nlohmann::ordered_json> read_stopped_marker(const std::filesystem::path& data_dir);
// True only for a STOPPED_GRACEFULLY marker of that pid written no earlier than 1 s before
// the request.
bool marker_proves_graceful_stop(const std::optional<nlohmann::ordered_json>& marker, int stopped_pid,
                                 double request_time);

// What the stop sequence stops, as the service hands it over for the current run.
struct ShutdownTargets {
  // The command bridge's stop with the grace: a record with `success`, `outbox_flushed`,
  // `mutex_released`, or nothing. May throw.
  std::function<std::optional<nlohmann::ordered_json>(double grace_s)> bridge_stop;
  // The orchestrator's stop. May throw.
  std::function<void()> connector_stop;
};

struct ShutdownCoordinatorOptions {
  std::function<std::optional<ShutdownTargets>()> targets;  // nothing before the first run
  std::filesystem::path stop_flag;
  std::optional<std::string> start_nonce;
  double grace_s = BRIDGE_STOP_GRACE_S;
  std::function<void(int)> exit_process;  // default: _exit at once
  std::optional<int> pid;                 // default: own
  std::shared_ptr<WallClock> wall = system_wall_clock();
};

class ShutdownCoordinator {
 public:
  ShutdownCoordinator(std::shared_ptr<ShutdownListener> listener, std::filesystem::path data_dir,
                      ShutdownCoordinatorOptions options);
  ~ShutdownCoordinator();  // ends and joins the watch thread
  ShutdownCoordinator(const ShutdownCoordinator&) = delete;
  ShutdownCoordinator& operator=(const ShutdownCoordinator&) = delete;

  // The stop sequence; with the default exit it does not return. Runs at most once.
  nlohmann::ordered_json run_sequence(const std::string& reason = std::string(SUPERVISOR_REQUEST));
  // Waits for a request (or the end of this object) and runs the sequence once.
  void watch_forever(double poll_s = REQUEST_RECHECK_S);
  void start_thread(double poll_s = REQUEST_RECHECK_S);
  std::optional<nlohmann::ordered_json> result() const;

 private:
  std::shared_ptr<ShutdownListener> listener_;
  std::filesystem::path data_dir_;
  ShutdownCoordinatorOptions options_;
  std::atomic<bool> ending_{false};
  std::atomic<bool> ran_{false};
  mutable std::mutex mu_;
  std::optional<nlohmann::ordered_json> result_;
  std::thread thread_;
};

// Builds listener and coordinator and starts the watch; logs SHUTDOWN_LISTENER_READY, or
// SHUTDOWN_LISTENER_UNAVAILABLE and answers nothing on any failure.
std::shared_ptr<ShutdownCoordinator> start_listener_thread(const std::filesystem::path& data_dir,
                                                           const std::optional<std::string>& device_id,
                                                           const std::optional<std::string>& agent_id,
                                                           ShutdownCoordinatorOptions options);

}  // namespace tally_agent::supervisor
