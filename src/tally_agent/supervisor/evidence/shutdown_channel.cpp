/*
 * Carries a stop request from one process to another and leaves proof of how the stop went. The
 * asking side writes a request file and sets a named event; a ShutdownListener waits on both, and
 * a ShutdownCoordinator turns the first request into one stop sequence that ends with a marker
 * file and the process exit. The asker can then check that marker against the pid it stopped and
 * the time it asked. To end a wait, the coordinator sets ending_ first and raises the interrupt
 * second, so the watch loop finds the flag set when it wakes.
 */
#include "tally_agent/supervisor/evidence/shutdown_channel.hpp"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <typeinfo>

#include "platform/process.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/digest.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/thread_name.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/foundation/data_dir.hpp"

namespace tally_agent::supervisor {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

const log::Logger& logger() { return log::get_logger("VedivUvaveviza.shutdown"); }

constexpr double kQuarter = 0.25;

// The name of the thrown type as the details record it ("runtime_error"), or "Exception".
std::string type_name(const std::exception& e) {
  int status = 0;
  char* raw = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && raw ? raw : typeid(e).name();
  std::free(raw);
  // Keeps what follows the last "::": in "std::runtime_error" the colon is at 3, and substr(5)
  // gives "runtime_error".
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

// Turns a throw into a value: nothing means success, so a filled answer is the failure branch. One
// failing step thus cannot keep run_sequence from the steps after it.
template <typename F>
std::optional<std::string> guarded(F&& step) {
  try {
    step();
    return std::nullopt;
  } catch (const std::exception& e) {
    return type_name(e);
  } catch (...) {
    return std::string("Exception");
  }
}

bool flag_or(const ordered_json& record, const char* key, bool fallback) {
  const auto it = record.find(key);
  return it != record.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace

// Both sides must pass the same ids to meet on one event. The "|" keeps ("ab", "c") apart from
// ("a", "bc").
std::string event_name(const std::optional<std::string>& device_id, const std::optional<std::string>& agent_id) {
  return "Local\\VedivUvavevizaShutdown-" +
         sha256_hex(device_id.value_or("") + "|" + agent_id.value_or("")).substr(0, 16);
}

ShutdownListener::ShutdownListener(fs::path data_dir, const std::optional<std::string>& device_id,
                                   const std::optional<std::string>& agent_id,
                                   std::shared_ptr<MonotonicClock> monotonic)
    : request_file_(data_dir / std::string(SHUTDOWN_REQUEST_FILE)), monotonic_(std::move(monotonic)) {
  int error = 0;
  if (!event_.create(event_name(device_id, agent_id), &error)) {
    logger().warning("SHUTDOWN_EVENT_UNAVAILABLE - falling back to the request file");
  }
  // Watched before the old request is deleted, so a request written from now on is never
  // missed between the two.
  if (!watch_.open(data_dir, std::string(SHUTDOWN_REQUEST_FILE), &error)) {
    logger().debug("shutdown request file not watched (errno %d): looking every quarter second", error);
  }
  std::error_code ec;
  fs::remove(request_file_, ec);
  // The deletion may itself have raised a watch event; draining it keeps the first wait from
  // waking for nothing. A request that arrives just before this drain is still found, because
  // requested() looks for the file before it waits.
  watch_.take_events();
}

bool ShutdownListener::requested(double timeout_s) {
  // A negative timeout counts as 0, which means one look at the request file and then false.
  const double deadline = monotonic_->now() + std::max(0.0, timeout_s);
  for (;;) {
    std::error_code ec;
    if (fs::exists(request_file_, ec)) return true;
    const double left = deadline - monotonic_->now();
    if (left <= 0) return false;
    // With the directory watched the file's arrival wakes the wait; the look above still runs
    // now and then in case an event was lost.
    const double slice = std::min(watch_.held() ? REQUEST_RECHECK_S : kQuarter, left);
    // The answers come in the order of the descriptors: event, directory watch, interrupt.
    // Rounding up matters near the deadline: 0.0004 s left becomes 1 ms, where rounding down would
    // give 0 and spin through the loop.
    const auto ready = platform::wait_readable({event_.fd(), watch_.fd(), interrupt_.fd()},
                                               static_cast<int>(std::ceil(slice * 1000)));
    // Tested ahead of the interrupt, so an event set at the same moment as an interrupt still
    // counts as a request.
    if (ready[0] && event_.wait(0)) return true;
    if (ready[1]) watch_.take_events();
    if (ready[2]) return false;
  }
}

// The two signals are independent: a failed file write is logged and the event is still set. The
// answer is the event's alone, so after false a request file may still lie there for a listener to
// find.
bool request_shutdown(const fs::path& data_dir, const std::optional<std::string>& device_id,
                      const std::optional<std::string>& agent_id, double now) {
  std::string error;
  if (!atomic_write_text(data_dir / std::string(SHUTDOWN_REQUEST_FILE), time_format::utc_isoformat(now), {},
                         &error)) {
    logger().debug("shutdown request file not written: %s", error);
  }
  return platform::set_named_event(event_name(device_id, agent_id));
}

// The details are stored as they stand at the call; what run_sequence adds afterwards, such as
// marker_written, is not in the file.
std::optional<fs::path> write_stopped_marker(const fs::path& data_dir, int pid,
                                             const std::optional<std::string>& start_nonce,
                                             const std::string& reason, const ordered_json& details, double now) {
  ordered_json marker = ordered_json::object();
  marker["status"] = std::string(STOPPED_GRACEFULLY);
  marker["pid"] = pid;
  marker["start_nonce"] = start_nonce ? ordered_json(*start_nonce) : ordered_json(nullptr);
  marker["reason"] = reason;
  marker["stopped_at_utc"] = time_format::utc_isoformat(now);
  marker["stopped_at_epoch"] = now;
  marker["details"] = details;
  const fs::path path = data_dir / std::string(CONNECTOR_STOPPED_FILE);
  AtomicWriteOptions options;
  options.fsync = true;
  if (!atomic_write_text(path, json_text::spaced(marker, true), options)) return std::nullopt;
  return path;
}

std::optional<ordered_json> read_stopped_marker(const fs::path& data_dir) {
  auto marker = read_ordered_json_file(data_dir / std::string(CONNECTOR_STOPPED_FILE));
  if (!marker || !marker->is_object()) return std::nullopt;
  return marker;
}

// Status, pid and time must all agree. The pid ties the marker to the stopped process, and the
// time rules out one left by an earlier stop under the same pid.
bool marker_proves_graceful_stop(const std::optional<ordered_json>& marker, int stopped_pid, double request_time) {
  if (!marker || !marker->is_object()) return false;
  const auto status = marker->find("status");
  if (status == marker->end() || *status != STOPPED_GRACEFULLY) return false;
  const auto pid = marker->find("pid");
  if (pid == marker->end() || !pid->is_number_integer() || pid->get<long long>() != stopped_pid) return false;
  const auto at = marker->find("stopped_at_epoch");
  double stopped_at = 0;
  if (at != marker->end()) {
    if (!at->is_number()) return false;
    stopped_at = at->get<double>();
  }
  // For a request at 1000.0 with a slack of 1.0, a stop at 999.2 passes and one at 998.9 does not.
  return std::isfinite(stopped_at) && stopped_at >= request_time - PROOF_SLACK_S;
}

ShutdownCoordinator::ShutdownCoordinator(std::shared_ptr<ShutdownListener> listener, fs::path data_dir,
                                         ShutdownCoordinatorOptions options)
    : listener_(std::move(listener)), data_dir_(std::move(data_dir)), options_(std::move(options)) {
  if (!options_.exit_process) options_.exit_process = [](int code) { ::_exit(code); };
  if (!options_.pid) options_.pid = platform::current_pid();
  if (!options_.wall) options_.wall = system_wall_clock();
}

// The order matters: the flag, the interrupt that ends a wait in progress, then the join, since
// the thread works through a raw `this`. Closing last means no wait on that thread still uses the
// descriptors.
ShutdownCoordinator::~ShutdownCoordinator() {
  ending_ = true;
  if (listener_) listener_->interrupt();
  if (thread_.joinable()) thread_.join();
  if (listener_) listener_->close();
}

ordered_json ShutdownCoordinator::run_sequence(const std::string& reason) {
  ordered_json details = ordered_json::object();
  // The first caller runs the sequence; a later one gets its details, or an empty object while it
  // is still under way.
  if (ran_.exchange(true)) return result().value_or(details);
  std::string error;
  details["stop_flag"] = atomic_write_text(options_.stop_flag, "shutdown requested", {}, &error);
  std::optional<ShutdownTargets> targets;
  if (options_.targets) {
    // A throwing provider is treated like one with nothing to stop: both stops are skipped and the
    // marker is still written.
    if (guarded([&] { targets = options_.targets(); })) targets.reset();
  }
  if (targets && targets->bridge_stop) {
    std::optional<ordered_json> stopped;
    if (const auto failure = guarded([&] { stopped = targets->bridge_stop(options_.grace_s); })) {
      details["bridge_error"] = *failure;
      logger().error("SHUTDOWN_BRIDGE_STOP_FAILED");
    } else {
      // An answer that is missing or not an object reads as stopped, but with the outbox not
      // flushed and the mutex not released.
      const ordered_json record = stopped && stopped->is_object() ? *stopped : ordered_json::object();
      details["bridge_stopped"] = flag_or(record, "success", true);
      details["outbox_flushed"] = flag_or(record, "outbox_flushed", false);
      details["mutex_released"] = flag_or(record, "mutex_released", false);
    }
  }
  if (targets && targets->connector_stop) {
    if (const auto failure = guarded([&] { targets->connector_stop(); })) {
      details["connector_error"] = *failure;
      logger().error("SHUTDOWN_CONNECTOR_STOP_FAILED");
    } else {
      details["connector_stopped"] = true;
    }
  }
  if (write_stopped_marker(data_dir_, *options_.pid, options_.start_nonce, reason, details,
                           options_.wall->now())) {
    details["marker_written"] = true;
  } else {
    details["marker_error"] = "OSError";
    logger().error("SHUTDOWN_MARKER_WRITE_FAILED");
  }
  logger().info("CONNECTOR_STOPPED_GRACEFULLY | %s", details);
  {
    // Stored before the exit call, so result() already has the details when exit_process is one
    // that returns.
    std::lock_guard<std::mutex> lock(mu_);
    result_ = details;
  }
  // The watcher thread may be inside the listener's wait: it releases the name itself once it
  // sees the end, so the socket is never closed under a poll on another thread.
  ending_ = true;
  if (listener_) listener_->interrupt();
  options_.exit_process(0);
  return details;
}

// requested() answers false on a timeout as well as on an interrupt, so ending_ decides whether to
// wait again.
void ShutdownCoordinator::watch_forever(double poll_s) {
  while (!ending_) {
    if (listener_ && listener_->requested(poll_s)) {
      run_sequence();
      break;
    }
  }
  if (listener_) listener_->close();
}

// Call it once per object: assigning over a std::thread that is still joinable terminates the
// process.
void ShutdownCoordinator::start_thread(double poll_s) {
  thread_ = start_named_thread("ShutdownListener", [this, poll_s] { watch_forever(poll_s); });
}

std::optional<ordered_json> ShutdownCoordinator::result() const {
  std::lock_guard<std::mutex> lock(mu_);
  return result_;
}

std::shared_ptr<ShutdownCoordinator> start_listener_thread(const fs::path& data_dir,
                                                           const std::optional<std::string>& device_id,
                                                           const std::optional<std::string>& agent_id,
                                                           ShutdownCoordinatorOptions options) {
  try {
    auto listener = std::make_shared<ShutdownListener>(data_dir, device_id, agent_id);
    // Read before the thread starts, because from then on that thread uses the listener and may
    // close it.
    const bool has_event = listener->has_event();
    auto coordinator = std::make_shared<ShutdownCoordinator>(listener, data_dir, std::move(options));
    coordinator->start_thread();
    logger().info("SHUTDOWN_LISTENER_READY | event=%s", has_event);
    return coordinator;
  } catch (...) {
    logger().warning("SHUTDOWN_LISTENER_UNAVAILABLE - the supervisor will force-stop instead");
    return nullptr;
  }
}

}  // namespace tally_agent::supervisor
