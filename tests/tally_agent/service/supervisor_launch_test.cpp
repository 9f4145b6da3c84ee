// The connector's side of its watchdog, short of starting one (the process tests of the built
// program do that, and the replacement of a running one): a held supervisor.lock reads as a
// running supervisor, a stale one with a dead pid inside does not, a live process that is not
// ours is never stopped, and a program that cannot be opened gives the warning's reason
// instead of a start.
#include "tally_agent/service/supervisor_launch.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/supervisor/supervisor_role.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;

// Supervisors switched on for the test, as a connector start has them by default.
class SupervisorSwitchOn {
 public:
  SupervisorSwitchOn() {
    if (const char* was = std::getenv(SUPERVISOR_SWITCH_ENV.data())) previous_ = was;
    ::setenv(SUPERVISOR_SWITCH_ENV.data(), "1", 1);
  }
  ~SupervisorSwitchOn() {
    if (previous_) {
      ::setenv(SUPERVISOR_SWITCH_ENV.data(), previous_->c_str(), 1);
    } else {
      ::unsetenv(SUPERVISOR_SWITCH_ENV.data());
    }
  }

 private:
  std::optional<std::string> previous_;
};

TEST(SupervisorLaunch, AHeldLockIsARunningSupervisorAndIsLeftAlone) {
  SupervisorSwitchOn on;
  testing::TempDir dir("launch-held");
  const fs::path lock_file = dir.path() / std::string(supervisor::SUPERVISOR_LOCK_FILE);
  EXPECT_FALSE(supervisor_running(dir.path()));  // no file
  std::ofstream(lock_file) << 999999;            // a stale pid, nobody holding the file
  EXPECT_FALSE(supervisor_running(dir.path()));

  supervisor::PidFileLock holder(lock_file);
  ASSERT_TRUE(holder.acquire());
  EXPECT_TRUE(supervisor_running(dir.path()));
  const SupervisorLaunch launch = ensure_supervisor(dir.path(), dir.path() / "no-such-program", std::nullopt);
  EXPECT_TRUE(launch.already_running);
  EXPECT_FALSE(launch.started_pid);
  EXPECT_TRUE(launch.error.empty()) << launch.error;
}

TEST(SupervisorLaunch, AProgramThatCannotBeOpenedGivesTheReasonAndNoStart) {
  SupervisorSwitchOn on;
  testing::TempDir dir("launch-missing");
  const SupervisorLaunch launch = ensure_supervisor(dir.path(), dir.path() / "no-such-program", std::string("run"));
  EXPECT_FALSE(launch.already_running);
  EXPECT_FALSE(launch.started_pid);
  EXPECT_NE(launch.error.find("no-such-program"), std::string::npos) << launch.error;
}

// A live process named in the lock that is not an identified supervisor of ours (here a
// shell) is never stopped, and the lock it does not hold keeps no new supervisor out.
TEST(SupervisorLaunch, AnUnidentifiedProcessInTheLockIsNeverStopped) {
  SupervisorSwitchOn on;
  testing::TempDir dir("launch-foreign");
  const pid_t bystander = ::fork();
  // Its own process group: the shell's `sleep` goes with it and keeps no output pipe open.
  if (bystander == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "/bin/sh", "-c", "sleep 30", "supervisor", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(bystander, 0);
  ::setpgid(bystander, bystander);
  std::ofstream(dir.path() / std::string(supervisor::SUPERVISOR_LOCK_FILE)) << bystander;
  const SupervisorLaunch launch = ensure_supervisor(dir.path(), dir.path() / "no-such-program", std::nullopt);
  EXPECT_FALSE(launch.stopped_pid);
  EXPECT_FALSE(launch.already_running);
  EXPECT_NE(launch.error.find("no-such-program"), std::string::npos) << launch.error;
  int status = 0;
  EXPECT_EQ(::waitpid(bystander, &status, WNOHANG), 0) << "the bystander still runs";
  ::kill(-bystander, SIGKILL);
  ::waitpid(bystander, &status, 0);
}

}  // namespace
}  // namespace tally_agent
