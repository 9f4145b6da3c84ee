/*
 * Checks that SingleInstanceLock lets one holder at a time have a lock file, both between forked
 * processes and inside one process, and that a named mutex can guard it as well. The lock file
 * holds the holder's pid as plain text, which the tests read to see who owns it. Forked children
 * report through exit codes, because a failed expectation in a child would not reach the parent,
 * and pipes fix the order of steps between them. Most children leave by _exit, which skips the
 * exit hooks inherited from the test program.
 */
#include "tally_agent/foundation/single_instance.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/named_mutex.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/log.hpp"

namespace tally_agent {
namespace {

using testing::TempDir;

// The fallback text can never equal a pid, so a missing file shows up as a failed comparison.
std::string file_text(const std::filesystem::path& p) { return read_file_text(p).value_or("<missing>"); }

// A pid that surely names no process: a child that already exited and was reaped.
int dead_pid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  // Until it is reaped, an exited child stays as a zombie whose pid still counts as existing, so
  // this wait is needed before the pid can be called dead.
  waitpid(child, &status, 0);
  return child;
}

// Blocks until the child ends. Death by signal is reported as 100 plus the signal number, so
// SIGKILL (9) gives 109 and cannot be confused with the small exit codes used here.
int exit_code(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Exit codes of a contending child.
constexpr int kGotLock = 0;
constexpr int kRefusedWithLine = 1;
constexpr int kRefusedSilently = 2;

// Forks a connector that tries the lock; a winner holds it until `release_fd` is readable.
pid_t contender(const std::filesystem::path& lock_path, int go_fd, int release_fd) {
  pid_t child = fork();
  if (child != 0) return child;
  char byte;
  // The blocking read is a starting gate: the child waits until the parent writes a byte. A
  // descriptor of -1 skips the gate, and likewise the hold further down.
  if (go_fd >= 0 && read(go_fd, &byte, 1) < 0) _exit(50);
  // Created after the fork, so it sees this child's own log lines, from which the exit code is
  // chosen below.
  log::ScopedCapture capture;
  SingleInstanceLock lock(lock_path);
  if (lock.acquire()) {
    if (release_fd >= 0 && read(release_fd, &byte, 1) < 0) _exit(51);
    lock.release();
    _exit(kGotLock);
  }
  _exit(capture->contains("Already running (PID ") ? kRefusedWithLine : kRefusedSilently);
}

TEST(SingleInstanceLock, TwoProcessesOnOneDataDirectoryExactlyOneHolds) {
  TempDir dir;
  const auto lock_path = dir / "connector.lock";
  int go[2], hold[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(hold), 0);
  pid_t a = contender(lock_path, go[0], hold[0]);
  pid_t b = contender(lock_path, go[0], hold[0]);
  // One byte for each child, written once both exist, so that they contend at nearly the same
  // moment.
  ASSERT_EQ(write(go[1], "gg", 2), 2);
  // The loser exits on its own; then the winner is let go.
  int first = -1;
  pid_t winner = -1;
  // Polls up to 2000 times with a pause of 1 ms. If both children got the lock, neither would
  // exit, and the bounded loop turns that into a failure instead of a hang.
  for (int i = 0; i < 2000 && first < 0; ++i) {
    for (pid_t p : {a, b}) {
      int status = 0;
      if (waitpid(p, &status, WNOHANG) == p) {
        first = WEXITSTATUS(status);
        // The first child to exit is taken for the loser, since a winner is still blocked on the
        // hold pipe. The assertion on its exit code confirms this.
        winner = p == a ? b : a;
        break;
      }
    }
    if (first < 0) usleep(1000);
  }
  ASSERT_EQ(first, kRefusedWithLine);
  EXPECT_EQ(file_text(lock_path), std::to_string(winner));
  ASSERT_EQ(write(hold[1], "x", 1), 1);
  EXPECT_EQ(exit_code(winner), kGotLock);
  EXPECT_FALSE(std::filesystem::exists(lock_path));  // released by deleting the file
  for (int fd : {go[0], go[1], hold[0], hold[1]}) close(fd);
}

TEST(SingleInstanceLock, SecondStartInThisProcessIsRefusedAndLeavesTheFile) {
  TempDir dir;
  SingleInstanceLock first(dir / "connector.lock");
  ASSERT_TRUE(first.acquire());
  EXPECT_EQ(file_text(dir / "connector.lock"), std::to_string(getpid()));
  log::ScopedCapture capture;
  SingleInstanceLock second(dir / "connector.lock");
  EXPECT_FALSE(second.acquire());
  // Comparing the whole list also proves that a refusal logs this one line and nothing more.
  EXPECT_EQ(capture->messages(), std::vector<std::string>{"Already running (PID " + std::to_string(getpid()) +
                                                          "). Lock file: " + (dir / "connector.lock").string()});
  EXPECT_EQ(file_text(dir / "connector.lock"), std::to_string(getpid()));
  first.release();
  first.release();  // a second release does nothing
  // An object that was refused can try again once the holder has released.
  EXPECT_TRUE(second.acquire());
}

TEST(SingleInstanceLock, LeftoverFileOfADeadConnectorIsTakenOver) {
  TempDir dir;
  const auto lock_path = dir / "connector.lock";
  // For a dead pid of 4321 the file holds 43210000000. A takeover that overwrote the start without
  // truncating would leave trailing digits behind.
  std::ofstream(lock_path) << dead_pid() << "0000000";  // longer than our pid, no newline
  log::ScopedCapture capture;
  SingleInstanceLock lock(lock_path);
  ASSERT_TRUE(lock.acquire());
  EXPECT_EQ(file_text(lock_path), std::to_string(getpid()));
  EXPECT_FALSE(capture->contains("Stale lock detected"));
}

TEST(SingleInstanceLock, KilledHolderFreesTheLockAtOnce) {
  TempDir dir;
  const auto lock_path = dir / "connector.lock";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    SingleInstanceLock lock(lock_path);
    if (!lock.acquire()) _exit(3);
    // The byte is sent after acquire has succeeded, so once the parent has read it, the lock is
    // held and the pid is in the file.
    if (write(ready[1], "r", 1) != 1) _exit(4);
    pause();
    _exit(0);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  EXPECT_EQ(file_text(lock_path), std::to_string(child));
  // SIGKILL runs no destructor or exit hook, so the operating system alone can free the lock here.
  kill(child, SIGKILL);
  EXPECT_EQ(exit_code(child), 100 + SIGKILL);
  SingleInstanceLock lock(lock_path);
  EXPECT_TRUE(lock.acquire());
  EXPECT_EQ(file_text(lock_path), std::to_string(getpid()));
  close(ready[0]);
  close(ready[1]);
}

TEST(SingleInstanceLock, AForkedChildLeavingDoesNotFreeTheParentsLock) {
  TempDir dir;
  const auto lock_path = dir / "connector.lock";
  SingleInstanceLock lock(lock_path);
  ASSERT_TRUE(lock.acquire());
  pid_t child = fork();
  if (child == 0) {
    // The child has a copy of the lock object. Releasing that copy must neither delete the file
    // nor unlock it, as the parent is still the holder.
    lock.release();
    exit(0);  // runs the exit hook as well
  }
  EXPECT_EQ(exit_code(child), 0);
  EXPECT_EQ(file_text(lock_path), std::to_string(getpid()));
  // An independent process is still refused, which shows that the lock itself survived and not
  // just the file.
  EXPECT_EQ(exit_code(contender(lock_path, -1, -1)), kRefusedWithLine);
}

// Here a held lock is proof enough: nothing is cleaned or deleted, whatever id the file holds.
TEST(SingleInstanceLock, HeldFileWithDeadPidIsRefusedWithoutAnyCleaning) {
  TempDir dir;
  const auto lock_path = dir / "connector.lock";
  SingleInstanceLock holder(lock_path);
  ASSERT_TRUE(holder.acquire());
  const int dead = dead_pid();
  // Truncating rewrites the same file in place, so the holder's lock still applies to it; deleting
  // and recreating it would give an unlocked file.
  std::ofstream(lock_path, std::ios::trunc) << dead;  // another program holds it with a dead id

  log::ScopedCapture capture;
  SingleInstanceLock contender_lock(lock_path);
  EXPECT_FALSE(contender_lock.acquire());
  // The message names no PID, because the one in the file belongs to no running process.
  EXPECT_EQ(capture->messages(), std::vector<std::string>{"Cannot acquire lock: sharing violation - another instance "
                                                          "is running. Lock file: " + lock_path.string()});
  EXPECT_EQ(file_text(lock_path), std::to_string(dead));
}

TEST(SingleInstanceLock, WithoutAPathTheLockIsConnectorLockInTheDataDirectory) {
  TempDir dir;
  // The data directory is set in a child so that it does not carry over into other tests. Exit
  // codes 2 to 5 tell which step failed.
  const pid_t child = fork();
  if (child == 0) {
    if (!set_app_data_dir(dir.path())) _exit(2);
    SingleInstanceLock lock;
    if (lock.lock_path() != dir / "connector.lock") _exit(3);
    if (!lock.acquire()) _exit(4);
    _exit(file_text(dir / "connector.lock") == std::to_string(getpid()) ? 0 : 5);
  }
  EXPECT_EQ(exit_code(child), 0);
}

TEST(SingleInstanceLock, PidFileReadingAndUnknownHolder) {
  TempDir dir;
  const auto p = dir / "connector.lock";
  // Surrounding whitespace is accepted, but the rest must be a number as a whole: "12a" gives
  // nothing, not 12.
  for (const auto& [content, expected] : std::vector<std::pair<std::string, std::optional<int>>>{
           {"1234", 1234}, {" 42\n", 42}, {"abc", std::nullopt}, {"", std::nullopt}, {"12a", std::nullopt}}) {
    std::ofstream(p, std::ios::trunc) << content;
    EXPECT_EQ(SingleInstanceLock::read_existing_pid(p), expected) << content;
  }
  EXPECT_EQ(SingleInstanceLock::read_existing_pid(dir / "missing"), std::nullopt);
  EXPECT_FALSE(SingleInstanceLock::is_pid_running(std::nullopt));
  // Zero needs its own answer, because kill with pid 0 addresses the caller's own process group
  // and would succeed.
  EXPECT_FALSE(SingleInstanceLock::is_pid_running(0));
  EXPECT_TRUE(SingleInstanceLock::is_pid_running(1));  // init: EPERM for a normal user still means alive

  // Held, with letters inside: no running id to name.
  SingleInstanceLock holder(p);
  ASSERT_TRUE(holder.acquire());
  std::ofstream(p, std::ios::trunc) << "letters";
  log::ScopedCapture capture;
  SingleInstanceLock other(p);
  EXPECT_FALSE(other.acquire());
  EXPECT_TRUE(capture->contains("Cannot acquire lock: sharing violation - another instance is running. Lock file: "));
}

TEST(SingleInstanceMutex, NameIsMachineWideAndSwitchGuardsTheLock) {
  // The pid in the name keeps test programs that run at the same time from meeting each other's
  // mutex.
  const std::string name = "Local\\WexelTest-" + std::to_string(getpid());
  platform::NamedMutex held;
  ASSERT_TRUE(held.create(name).created);
  platform::NamedMutex again;
  auto second = again.create(name);
  EXPECT_FALSE(second.created);
  EXPECT_TRUE(second.already_existed);

  TempDir dir;
  {
    // With the variable unset the argument decides, and leaving the argument out means off.
    env::ScopedEnv off("MACHINE_MUTEX_GUARD_ENABLED", std::nullopt);
    EXPECT_TRUE(machine_mutex_guard_enabled(true));
    EXPECT_FALSE(machine_mutex_guard_enabled());
    SingleInstanceLock lock(dir / "connector.lock", std::vector<std::string>{name});
    EXPECT_TRUE(lock.acquire());  // mutex not consulted without the switch
  }
  {
    // The value is accepted with spaces around it and in mixed case.
    env::ScopedEnv on("MACHINE_MUTEX_GUARD_ENABLED", " Yes ");
    log::ScopedCapture capture;
    SingleInstanceLock lock(dir / "connector.lock", std::vector<std::string>{name});
    EXPECT_FALSE(lock.acquire());
    EXPECT_TRUE(capture->contains("STOP! Another connector already holds the machine single-instance mutex."));
    // The same lock object succeeds after this, so the earlier refusal came from the mutex and
    // left nothing behind that blocks a retry.
    held.release();
    EXPECT_TRUE(lock.acquire());
    // Unusable names (too long for the system) fall back to the file lock alone.
    lock.release();
    // The lock above is released first, or the file lock would refuse this one and hide how the
    // bad name is handled.
    SingleInstanceLock unusable(dir / "connector.lock", std::vector<std::string>{std::string(200, 'x')});
    EXPECT_TRUE(unusable.acquire());
    EXPECT_TRUE(capture->contains("SINGLE_INSTANCE_MUTEX_UNAVAILABLE"));
  }
}

}  // namespace
}  // namespace tally_agent
