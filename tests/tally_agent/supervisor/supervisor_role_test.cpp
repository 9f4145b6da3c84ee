// supervisor.lock and the role's start: the flock decides who runs, a stale pid inside (our
// own, or a live process that is no supervisor) never keeps a new supervisor out and is never
// stopped, and a second supervisor leaves at once with exit code 0.
#include "tally_agent/supervisor/supervisor_role.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/log.hpp"

// The POSIX process interface leaves it to the program to declare this variable. The spawn below
// passes it on, so the child runs with the test's own environment.
extern char** environ;

namespace tally_agent::supervisor {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SupervisorLock, StalePidsNeverKeepANewHolderOutAndNothingIsStopped) {
  testing::TempDir dir;
  const fs::path lock_path = dir.path() / "supervisor.lock";
  // A live process that is no supervisor, named by a stale lock.
  std::string program = "/bin/sleep", seconds = "30";
  // The spawn call wants writable char pointers ending in a null pointer. The strings own that
  // storage, so they must outlive the call.
  char* argv[] = {program.data(), seconds.data(), nullptr};
  pid_t bystander = -1;
  ASSERT_EQ(::posix_spawn(&bystander, program.c_str(), nullptr, nullptr, argv, environ), 0);
  for (const int stale : {static_cast<int>(bystander), platform::current_pid()}) {
    SCOPED_TRACE(stale);
    std::ofstream(lock_path) << stale << "\n";
    // The pid just written belongs to a running process in both rounds, yet nobody holds the
    // flock, so the probe answers false. The temporary stream above is closed at the end of its
    // statement, so the stale text is in the file by now.
    EXPECT_FALSE(PidFileLock::held_by_another(lock_path));
    PidFileLock lock(lock_path);
    ASSERT_TRUE(lock.acquire());
    EXPECT_EQ(slurp(lock_path), std::to_string(platform::current_pid())) << "decimal pid, no line end";
    // A flock belongs to one opening of the file, not to a process. "Another" is therefore true
    // even though the holder lives in this same process, and the second lock object below is
    // refused for the same reason.
    EXPECT_TRUE(PidFileLock::held_by_another(lock_path));
    PidFileLock second(lock_path);
    EXPECT_FALSE(second.acquire());
  }
  // A killed child that nobody has waited for still has its pid, so this check alone could pass
  // for a dead bystander. The waitpid after it settles the matter: with WNOHANG it returns 0 only
  // while the child has not ended.
  EXPECT_TRUE(platform::process_exists(bystander));
  EXPECT_EQ(::waitpid(bystander, nullptr, WNOHANG), 0) << "the bystander still runs";
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
}

TEST(SupervisorRole, SecondSupervisorLeavesWithItsLine) {
  testing::TempDir dir;
  PidFileLock first(dir.path() / "supervisor.lock");
  // The lock is taken before the role starts and kept to the end of the test, so the role must
  // return by itself instead of entering its loop.
  ASSERT_TRUE(first.acquire());
  tally_agent::log::ScopedCapture capture;
  SupervisorRoleOptions options;
  options.data_dir = dir.path();
  EXPECT_EQ(run_supervisor_role(options), 0);
  EXPECT_TRUE(capture->contains("SUPERVISOR: another instance already running — exiting"));
  EXPECT_EQ(slurp(dir.path() / "supervisor.lock"), std::to_string(platform::current_pid()));
}

TEST(SupervisorRole, SettingsForADataDirectoryAndTheShortTick) {
  testing::TempDir dir;
  SupervisorRoleOptions options;
  options.data_dir = dir.path();
  options.base_url = "https://cloud.example/";
  {
    // An empty value removes the variable for this block, so a setting inherited from the shell
    // cannot change the defaults checked here.
    env::ScopedEnv unset(std::string(POLL_INTERVAL_ENV), std::nullopt);
    const SupervisorConfig c = role_config(options);
    EXPECT_EQ(c.base_url, "https://cloud.example");
    EXPECT_EQ(c.lock_file, dir.path() / "connector.lock");
    EXPECT_EQ(c.freshness_file, dir.path() / "connector_freshness.json");
    EXPECT_EQ(c.state_file, dir.path() / "supervisor_state.json");
    EXPECT_TRUE(c.require_freshness);
    EXPECT_TRUE(c.require_role_progress);
    EXPECT_EQ(c.poll_interval_s, 30.0);
    EXPECT_EQ(c.startup_observation_s, 20.0);
    EXPECT_EQ(c.grace_after_start_s, 60.0);
  }
  env::ScopedEnv short_tick(std::string(POLL_INTERVAL_ENV), "3");
  const SupervisorConfig c = role_config(options);
  EXPECT_EQ(c.poll_interval_s, 3.0);
  // The grace stays at two ticks (60 for 30, now 6 for 3) and the start's observation at two
  // thirds of one (20 for 30, now 2 for 3).
  EXPECT_EQ(c.grace_after_start_s, 6.0);
  EXPECT_EQ(c.startup_observation_s, 2.0);
  EXPECT_EQ(c.missing_freshness_grace_s, 12.0);
}

}  // namespace
}  // namespace tally_agent::supervisor
