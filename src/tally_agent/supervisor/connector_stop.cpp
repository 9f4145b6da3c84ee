/*
 * Stops a process by asking, waiting and finally killing. stop_connector sends the shutdown
 * request, uses the polite signal only when no listener was reached, and polls until the process
 * is gone; only then does it read the stopped marker, and the outcome's code records how the
 * process ended. stop_plainly climbs the same ladder without request or marker. Both share
 * send_stop and ended_within, and real_process_control fills in any operation the caller left
 * empty.
 */
#include "tally_agent/supervisor/connector_stop.hpp"

#include <signal.h>

#include <cerrno>
#include <cstring>

#include "platform/process.hpp"
#include "tally_agent/supervisor/evidence/shutdown_channel.hpp"
#include "tally_agent/common/log.hpp"

namespace tally_agent::supervisor {

ProcessControl real_process_control() {
  ProcessControl c;
  c.alive = [](int pid) { return platform::process_exists(pid); };
  // For kill(), pid 0 or a negative pid addresses a whole group of processes, so the guard keeps
  // such a value from signalling more than one.
  c.polite_stop = [](int pid) { return pid > 0 && ::kill(pid, SIGTERM) == 0; };
  c.force_stop = [](int pid) { return pid > 0 && ::kill(pid, SIGKILL) == 0; };
  return c;
}

namespace {

const log::Logger& executor_logger() { return log::get_logger("VedivUvavevizaSupervisor.executor"); }

// One terminate signal; a refusal is logged and never raised.
void send_stop(int pid, bool forced, const std::function<bool(int)>& stop) {
  // Cleared first because a stop function can return false without any system call, as the
  // defaults do for pid 0; the log then says "refused" instead of naming an old error.
  errno = 0;
  if (stop(pid)) return;
  const int error = errno;
  executor_logger().warning("EXECUTOR: kill pid=%s force=%s failed: %s", pid, forced,
                            std::string(error != 0 ? std::strerror(error) : "refused"));
}

bool ended_within(int pid, double wait_s, double step_s, const std::function<bool(int)>& alive, const Clocks& clocks) {
  // The monotonic clock keeps a wall-clock change from stretching or cutting the wait. The first
  // check comes before any sleep, so a zero wait still looks once. Steps are slept in full: a wait
  // of 2.5 s in 1 s steps ends after the third sleep, at about 3 s.
  const double until = clocks.monotonic->now() + wait_s;
  bool gone = !alive(pid);
  while (!gone && clocks.monotonic->now() < until) {
    clocks.sleeper->sleep_for(step_s);
    gone = !alive(pid);
  }
  return gone;
}

}  // namespace

StopOutcome stop_connector(const StopRequest& request, const ProcessControl& control, const Clocks& clocks) {
  StopOutcome out;
  // The references below bind to these functions without copying them, so this object must live
  // until the method returns.
  const ProcessControl fallback = real_process_control();
  const auto& alive = control.alive ? control.alive : fallback.alive;
  const auto& polite = control.polite_stop ? control.polite_stop : fallback.polite_stop;
  const auto& force = control.force_stop ? control.force_stop : fallback.force_stop;
  if (!request.pid || *request.pid <= 0 || *request.pid == platform::current_pid()) {
    out.code = std::string(NOT_RUNNING);
    return out;
  }
  const int pid = *request.pid;
  // Taken before the request goes out, because the marker is judged against this same time.
  const double requested_at = clocks.wall->now();
  out.listener_reached = request_shutdown(request.data_dir, request.device_id, request.agent_id, requested_at);
  // Without a listener the plain close request is the signal; the connector's SIGTERM handler
  // runs the same stop sequence.
  if (!out.listener_reached) send_stop(pid, false, polite);
  if (ended_within(pid, request.wait_s, request.step_s, alive, clocks)) {
    if (marker_proves_graceful_stop(read_stopped_marker(request.data_dir), pid, requested_at)) {
      executor_logger().info("EXECUTOR: pid=%s stopped gracefully", pid);
      out.code = std::string(STOPPED_GRACEFULLY);
    } else {
      executor_logger().warning("EXECUTOR: pid=%s exited without a STOPPED_GRACEFULLY marker", pid);
      out.code = std::string(EXITED_WITHOUT_MARKER);
    }
    return out;
  }
  executor_logger().error("EXECUTOR: pid=%s did not stop within %.0fs (listener=%s) - forcing once", pid,
                          request.wait_s, out.listener_reached);
  send_stop(pid, true, force);
  // Set even when the kill was refused; gone_after_force tells whether the process vanished.
  out.forced = true;
  out.code = out.listener_reached ? std::string(FORCED_AFTER_TIMEOUT) : std::string(FORCED_NO_LISTENER);
  // The killed process still holds the connector's single-instance lock and mutex until the
  // kernel has torn it down; a replacement started before then finds them held and leaves as
  // a duplicate. So the stop returns once the process is gone, or after a short bound.
  out.gone_after_force = ended_within(pid, request.forced_exit_wait_s, request.step_s, alive, clocks);
  if (!out.gone_after_force) {
    executor_logger().error("EXECUTOR: pid=%s still present %.0fs after the forced stop", pid,
                            request.forced_exit_wait_s);
  }
  return out;
}

bool stop_plainly(int pid, double wait_s, const ProcessControl& control, const Clocks& clocks, double step_s) {
  const ProcessControl fallback = real_process_control();
  const auto& alive = control.alive ? control.alive : fallback.alive;
  if (pid <= 0 || pid == platform::current_pid() || !alive(pid)) return true;
  send_stop(pid, false, control.polite_stop ? control.polite_stop : fallback.polite_stop);
  if (ended_within(pid, wait_s, step_s, alive, clocks)) return true;
  // Nothing waits after this kill, so false means only that the grace ran out, not that the
  // process is already gone.
  send_stop(pid, true, control.force_stop ? control.force_stop : fallback.force_stop);
  return false;
}

}  // namespace tally_agent::supervisor
