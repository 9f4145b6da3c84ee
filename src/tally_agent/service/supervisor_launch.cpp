#include "tally_agent/service/supervisor_launch.hpp"

#include "platform/detached_start.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/supervisor/recovery/recovery_log.hpp"
#include "tally_agent/supervisor/supervisor_role.hpp"

namespace tally_agent {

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
  try {
    if (supervisor_running(data_dir)) {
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
