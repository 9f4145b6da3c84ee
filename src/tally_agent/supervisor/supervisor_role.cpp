#include "tally_agent/supervisor/supervisor_role.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/utils.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/supervisor/recovery/recovery_log.hpp"
#include "tally_agent/supervisor/supervisor_wiring.hpp"

namespace tally_agent::supervisor {

namespace {

namespace fs = std::filesystem;

const log::Logger& logger() { return recovery::supervisor_logger(); }

// The pause between ticks ends early on SIGTERM/SIGINT; the waits inside a tick (a stop's
// grace) keep their own sleeper, so a shutdown never shortens a stop into a forced kill.
class ShutdownSleeper : public Sleeper {
 public:
  bool sleep_for(double seconds) override { return utils::wait_for_shutdown(seconds); }
  void wake() override { utils::request_shutdown(); }
};

}  // namespace

PidFileLock::~PidFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool PidFileLock::acquire() {
  if (fd_ >= 0) return true;
  std::error_code ec;
  fs::create_directories(path_.parent_path(), ec);
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  // Only the holder rewrites the content, so a reader never sees another holder's pid
  // half-replaced by ours.
  const std::string digits = std::to_string(platform::current_pid());
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, digits.data(), digits.size(), 0) != static_cast<ssize_t>(digits.size())) {
    logger().warning("SUPERVISOR: could not write %s: %s", path_, std::string(std::strerror(errno)));
  }
  fd_ = fd;
  return true;
}

bool PidFileLock::held_by_another(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

SupervisorConfig role_config(const SupervisorRoleOptions& options) {
  SupervisorConfig c;
  c.base_url = options.base_url;
  if (c.base_url.empty()) c.base_url = Config::load().cloud_url.get();
  while (!c.base_url.empty() && c.base_url.back() == '/') c.base_url.pop_back();
  c.device_id = options.device_id;
  c.agent_id = options.agent_id;
  c.lock_file = options.data_dir / "connector.lock";
  c.freshness_file = options.data_dir / "connector_freshness.json";
  c.require_freshness = true;
  c.role_health_dir = options.data_dir;
  c.require_role_progress = true;
  c.startup_observation_s = 20.0;
  c.state_file = options.data_dir / std::string(LIMITER_STATE_FILE);
  c.connector_executable = options.executable;
  c.connector_args = options.connector_args;
  const double poll = env::number(POLL_INTERVAL_ENV, c.poll_interval_s);
  if (poll > 0 && poll != c.poll_interval_s) {
    // A shorter tick shortens the waits measured in ticks alike, so the watchdog keeps its shape.
    const double scale = poll / c.poll_interval_s;
    c.poll_interval_s = poll;
    c.grace_after_start_s *= scale;
    c.startup_observation_s *= scale;
    c.missing_freshness_grace_s *= scale;
    // The role health thresholds are the connector's own minutes and do not shrink with the
    // tick, so under a shortened tick the progress check would judge a connector that has had
    // no chance to poll yet as stalled.
    c.require_role_progress = false;
  }
  return c;
}

int run_supervisor_role(SupervisorRoleOptions options) {
  PidFileLock lock(options.data_dir / std::string(SUPERVISOR_LOCK_FILE));
  if (!lock.acquire()) {
    if (PidFileLock::held_by_another(options.data_dir / std::string(SUPERVISOR_LOCK_FILE))) {
      logger().warning("SUPERVISOR: another instance already running — exiting");
      return 0;
    }
    logger().error("SUPERVISOR: could not take %s", options.data_dir / std::string(SUPERVISOR_LOCK_FILE));
    return 1;
  }
  SupervisorConfig config = role_config(options);
  SupervisorWorld world = std::move(options.world);
  SupervisorWiringOptions wiring_options;
  wiring_options.firm_token = trim_text(options.firm_token);
  wiring_options.clocks = world.clocks;
  wiring_options.dump_folder = options.dump_folder;
  wiring_options.version = options.version;
  // Declared before the watchdog, so it outlives the hooks that reach into it.
  SupervisorWiring wiring(config, std::move(wiring_options));
  if (!config.heartbeat_sender) config.heartbeat_sender = wiring.heartbeat_sender();
  const bool polls = options.hooks.command_poller != nullptr || wiring.polls_commands();
  SupervisorHooks hooks = wiring.hooks(std::move(options.hooks));
  logger().info("SUPERVISOR: starting | device=%s | agent=%s | server=%s | signed=%s | commands=%s",
                config.device_id, config.agent_id, config.base_url, config.heartbeat_sender != nullptr, polls);
  if (!world.idle_sleeper) world.idle_sleeper = std::make_shared<ShutdownSleeper>();
  if (!world.should_stop) world.should_stop = [] { return utils::is_shutting_down(); };
  Supervisor watchdog(config, std::move(world), std::move(hooks));
  wiring.attach(watchdog);
  watchdog.run_forever();
  if (utils::is_shutting_down()) logger().info("SUPERVISOR: shutdown requested - exiting");
  return 0;
}

}  // namespace tally_agent::supervisor
