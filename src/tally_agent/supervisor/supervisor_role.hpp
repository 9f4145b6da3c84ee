// The body of the `supervisor` role: takes supervisor.lock (an flock held for the life of the
// process, the decimal pid inside), builds the recovery identity and the signed hooks, fills
// the watchdog's settings, wires its pieces (SupervisorWiring) and runs it on a 30 s tick
// until it stands down or SIGTERM/SIGINT asks it to end. A second supervisor finds the lock
// held and ends at once with exit code 0. Runs on the process's main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tally_agent/supervisor/crash_evidence.hpp"
#include "tally_agent/supervisor/supervisor_tick.hpp"

namespace tally_agent::supervisor {

inline constexpr std::string_view SUPERVISOR_LOCK_FILE = "supervisor.lock";
// Seconds between ticks instead of 30 (tests; also shortens the grace after a start).
inline constexpr std::string_view POLL_INTERVAL_ENV = "WEXEL_SUPERVISOR_POLL_S";

// Exclusive hold of a pid file by flock: the kernel frees it when the holder dies, so a stale
// pid inside never keeps a new holder out and no process is ever stopped to take it.
class PidFileLock {
 public:
  explicit PidFileLock(std::filesystem::path path) : path_(std::move(path)) {}
  ~PidFileLock();
  PidFileLock(const PidFileLock&) = delete;
  PidFileLock& operator=(const PidFileLock&) = delete;
  // True when this process now holds the file and has written its pid into it.
  bool acquire();
  bool held() const { return fd_ >= 0; }
  // Whether some live process holds the file's lock now (false for a missing file).
  static bool held_by_another(const std::filesystem::path& path);

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

struct SupervisorRoleOptions {
  std::filesystem::path data_dir;
  std::filesystem::path executable;          // this program, which a (re)start launches
  std::vector<std::string> connector_args;   // the role a (re)start launches (none: the tray)
  std::string base_url;                      // empty: the configured cloud URL
  std::string device_id;
  std::string agent_id;
  std::string firm_token;  // the configured firm token, sent with the signed heartbeat
  std::string version;     // this program's, for the crash evidence
  // Hooks set here replace the wired ones (tests); the rest come from SupervisorWiring.
  SupervisorHooks hooks;
  SupervisorWorld world;
  DumpFolder dump_folder;
};

// The settings the role gives the watchdog for a data directory.
SupervisorConfig role_config(const SupervisorRoleOptions& options);

// Answers the process's exit code (0 when it stood down, was asked to end, or another
// supervisor runs; 1 when the lock could not be taken for another reason).
int run_supervisor_role(SupervisorRoleOptions options);

}  // namespace tally_agent::supervisor
