/*
 * Checks the file, process and host helpers against the running system, using a temporary
 * directory, forked children and the test process itself. Where it can, a test takes the expected
 * value straight from a system call such as stat, getpid or waitid, so a helper is not compared
 * with itself. The process tests bring a child into a known state first (ended, reaped, or running
 * another program) and only then ask the helpers about it.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/host.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/env_switch.hpp"

namespace tally_agent::platform {
namespace {

// Returns only the permission bits: a regular file's 0100600 becomes 0600. The struct starts
// zeroed, so a failed stat reads as mode 0, which no expectation here accepts.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(PlatformFiles, OwnerOnlyAndWritableProbe) {
  testing::TempDir dir;
  const auto file = dir / "master.key";
  std::ofstream(file) << "k";
  ::chmod(file.c_str(), 0666);
  EXPECT_TRUE(make_owner_only_file(file));
  EXPECT_EQ(mode_of(file), 0600u);
  const auto sub = dir / "sub";
  std::filesystem::create_directory(sub);
  EXPECT_TRUE(make_owner_only_dir(sub));
  EXPECT_EQ(mode_of(sub), 0700u);
  EXPECT_FALSE(make_owner_only_file(dir / "missing"));

  // Neither "a" nor "b" exists yet, so the probe has to create the whole chain before it can
  // answer true.
  const auto fresh = dir / "a" / "b";
  EXPECT_TRUE(dir_is_writable(fresh));
  EXPECT_TRUE(std::filesystem::is_directory(fresh));
  EXPECT_TRUE(std::filesystem::is_empty(fresh));  // the probe file is gone
  EXPECT_FALSE(dir_is_writable(file / "under-a-file"));
  // Root passes the permission check whatever the mode says, so the read-only case holds only for
  // other users.
  if (::geteuid() != 0) {
    ::chmod(sub.c_str(), 0500);
    EXPECT_FALSE(dir_is_writable(sub));
    ::chmod(sub.c_str(), 0700);
  }
}

TEST(PlatformProcess, FactsOfThisAndOtherProcesses) {
  EXPECT_EQ(current_pid(), static_cast<int>(::getpid()));
  const auto exe = executable_path();
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_EQ(process_image_path(current_pid()), exe);
  EXPECT_TRUE(process_exists(current_pid()));
  // kill() gives 0 and -1 meanings of their own (the caller's group, every process it may signal),
  // so neither may count as an existing process.
  EXPECT_FALSE(process_exists(0));
  EXPECT_FALSE(process_exists(-1));
  const auto ticks = process_start_ticks(current_pid());
  ASSERT_TRUE(ticks);
  EXPECT_EQ(process_start_ticks(current_pid()), ticks);  // stable for one process

  // A child that has ended but is not reaped yet (a zombie) no longer runs, and a reaped one
  // no longer exists.
  const pid_t child = ::fork();
  // _exit skips the exit handlers and the stdio buffers that the child inherited from the test
  // run.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(process_start_ticks(child).has_value() || !process_exists(child));
  siginfo_t ended{};
  // WNOWAIT waits for the end but leaves the child unreaped, so the next check surely meets a
  // zombie; the waitpid after it does the reaping.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(process_exists(child)) << "a zombie counts as ended";
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(process_exists(child));
  EXPECT_EQ(process_start_ticks(child), std::nullopt);
  EXPECT_EQ(process_image_path(child), std::nullopt);
  EXPECT_EQ(process_start_ticks(0), std::nullopt);
  // pid 1 exists for everyone, even when its details are not ours to read.
  EXPECT_TRUE(process_exists(1));
}

TEST(PlatformProcess, ArgumentsOfAnotherProcess) {
  const pid_t child = ::fork();
  // Its own process group: the shell's `sleep` goes with it and keeps no output pipe open.
  if (child == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "/bin/sh", "-c", "sleep 30", "supervisor", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Parent and child both call setpgid, so the group exists whichever of them runs first;
  // kill(-child) below relies on it.
  ASSERT_GT(child, 0);
  ::setpgid(child, child);
  const std::vector<std::string> expected{"/bin/sh", "-c", "sleep 30", "supervisor"};
  // An empty optional differs from the expected list, so the loop runs at least once; 500 rounds
  // of 10 ms give up after about five seconds.
  std::optional<std::vector<std::string>> seen;
  // Until the exec has happened the child still shows this program's arguments.
  for (int i = 0; i < 500 && seen != expected; ++i) {
    seen = process_arguments(child);
    if (seen != expected) ::usleep(10'000);
  }
  EXPECT_EQ(seen, expected);
  ::kill(-child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(process_arguments(child), std::nullopt);
  EXPECT_EQ(process_arguments(0), std::nullopt);
}

TEST(PlatformProcess, StartAndBootTimesInEpochSeconds) {
  const auto boot = boot_time_epoch();
  ASSERT_TRUE(boot);
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LT(*boot, now);
  EXPECT_EQ(boot_time_epoch(), boot) << "stable for one boot";
  const auto started = process_start_epoch(current_pid());
  ASSERT_TRUE(started);
  EXPECT_GE(*started, *boot);
  // time() drops the fraction: a process started at 100.7 may be compared with a now of 100, hence
  // the extra second.
  EXPECT_LE(*started, now + 1);
  EXPECT_EQ(process_start_epoch(0), std::nullopt);
}

TEST(PlatformHost, LocalAddressIsAnIpv4Text) {
  const std::string address = local_ipv4_address();
  int dots = 0;
  for (char c : address) {
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || c == '.') << address;
    dots += c == '.';
  }
  EXPECT_EQ(dots, 3) << address;
}

TEST(PlatformHost, HomeUserAndMachine) {
  {
    env::ScopedEnv home("HOME", std::string("/tmp/some-home"));
    EXPECT_EQ(home_dir(), "/tmp/some-home");
  }
  {
    env::ScopedEnv home("HOME", std::nullopt);
    EXPECT_FALSE(home_dir().empty());
  }
  {
    env::ScopedEnv user("USER", std::string("accountant"));
    EXPECT_EQ(user_name(), "accountant");
  }
  EXPECT_FALSE(host_name().empty());
  if (const auto id = machine_id()) {
    EXPECT_FALSE(id->empty());
    EXPECT_EQ(id->find_first_of(" \n\t"), std::string::npos);
  }
}

}  // namespace
}  // namespace tally_agent::platform
