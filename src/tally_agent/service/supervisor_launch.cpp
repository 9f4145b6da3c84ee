#include "tally_agent/service/supervisor_launch.hpp"

#include <unistd.h>

#include "platform/autostart.hpp"
#include "platform/detached_start.hpp"
#include "platform/process.hpp"
#include "tally_agent/common/clock.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/supervisor/connector_stop.hpp"
#include "tally_agent/supervisor/evidence/process_probes.hpp"
#include "tally_agent/supervisor/recovery/recovery_log.hpp"
#include "tally_agent/supervisor/supervisor_role.hpp"

namespace tally_agent {

namespace {

// The supervisor named by supervisor.lock when it is positively identified: a live process
// other than this one, running the connector's image with the `supervisor` role.
std::optional<int> identified_supervisor(const std::filesystem::path& lock_file) {
  const std::optional<int> pid = supervisor::read_pid_file(lock_file);
  if (!pid || *pid == platform::current_pid() || !supervisor::pid_running(pid)) return std::nullopt;
  if (supervisor::check_pid_identity(pid) != supervisor::Identity::kTrue) return std::nullopt;
  const auto args = platform::process_arguments(*pid);
  if (!args || args->size() < 2 || ascii_lower((*args)[1]) != "supervisor") return std::nullopt;
  return pid;
}

// After a stop the kernel frees the lock as the process ends; a forced kill takes a moment.
bool lock_freed(const std::filesystem::path& data_dir) {
  const auto clock = system_monotonic_clock();
  const double until = clock->now() + 2.0;
  while (supervisor_running(data_dir)) {
    if (clock->now() >= until) return false;
    ::usleep(20'000);
  }
  return true;
}

}  // namespace

bool supervisor_running(const std::filesystem::path& data_dir) {
  return supervisor::PidFileLock::held_by_another(data_dir / std::string(supervisor::SUPERVISOR_LOCK_FILE));
}

SupervisorLaunch ensure_supervisor(const std::filesystem::path& data_dir, const std::filesystem::path& executable,
                                   const std::optional<std::string>& connector_role) {
  const log::Logger& logger = recovery::supervisor_logger();
  SupervisorLaunch out;
  if (!env::default_on(SUPERVISOR_SWITCH_ENV)) {
    logger.info("SUPERVISOR: not started (WEXEL_SUPERVISOR is off)");
    return out;
  }
  // Nothing of ours writes a logon entry for the supervisor; one found is left from elsewhere
  // and would start a second watchdog beside the connector's own.
  platform::remove_autostart(std::string(SUPERVISOR_AUTOSTART_NAME));
  try {
    const std::filesystem::path lock_file = data_dir / std::string(supervisor::SUPERVISOR_LOCK_FILE);
    if (const auto old = identified_supervisor(lock_file)) {
      supervisor::stop_plainly(*old, SUPERVISOR_STOP_GRACE_S, supervisor::real_process_control(), Clocks{});
      out.stopped_pid = old;
    }
    if (out.stopped_pid ? !lock_freed(data_dir) : supervisor_running(data_dir)) {
      out.already_running = true;
      logger.info("SUPERVISOR: recovery supervisor already running");
      return out;
    }
    auto file = platform::ExecutableFile::open(executable);
    if (!file) {
      out.error = "cannot open " + executable.string();
    } else {
      std::vector<std::string> argv{executable.string(), "supervisor"};
      if (connector_role) argv.push_back(*connector_role);
      const platform::DetachedStart started = platform::start_detached(*file, argv, data_dir);
      out.started_pid = started.pid;
      out.error = started.error;
    }
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  if (out.started_pid) {
    logger.info("SUPERVISOR: ensured fresh recovery supervisor (spawned detached)");
  } else {
    if (out.error.empty()) out.error = "no process started";
    logger.warning("SUPERVISOR: could not ensure running: %s", out.error);
  }
  return out;
}

}  // namespace tally_agent
