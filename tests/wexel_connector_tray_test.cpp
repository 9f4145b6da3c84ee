// The built connector as an operator starts it: real processes on one temporary data
// directory, with a fake Tally on loopback for the connector to watch.
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_tally.hpp"
#include "support/temp_dir.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class ConnectorProcessTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  testing::FakeTally tally;
  fs::path data = tmp / "data";

  // Starts `wexel_connector_tray run` with this test's data directory and fake Tally.
  pid_t start() {
    const std::string exe = std::string(TEST_BINARY_DIR) + "/wexel_connector_tray";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("WEXEL_APP_DATA_DIR", data.c_str(), 1);
      ::setenv("HOME", (tmp / "home").c_str(), 1);
      ::setenv("TALLY_HOST", "127.0.0.1", 1);
      ::setenv("TALLY_XML_PORT", std::to_string(tally.port()).c_str(), 1);
      ::unsetenv("XDG_DATA_HOME");
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, STDOUT_FILENO);
      ::dup2(quiet, STDERR_FILENO);
      ::execl(exe.c_str(), "wexel_connector_tray", "run", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }

  // Real time, bounded: the processes run on their own clocks.
  template <typename Ready>
  bool wait_until(Ready ready, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  static std::optional<int> exit_code_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
  }
};

// A second start on the same data directory is refused by the lock. It says so in the line of
// this platform, cleans nothing, and leaves the running connector's health file (whose pid the
// supervisor reads) exactly as it was.
TEST_F(ConnectorProcessTest, ASecondStartIsRefusedAndLeavesTheRunningConnectorsFilesAlone) {
  const pid_t first = start();
  const fs::path log = data / "connector-run.log";
  ASSERT_TRUE(wait_until([&] { return slurp(log).find("CONNECTOR_READY") != std::string::npos; }))
      << slurp(log);
  const std::string health = slurp(data / "health-run.json");
  ASSERT_NE(health.find("\"pid\": " + std::to_string(first) + ","), std::string::npos) << health;
  EXPECT_EQ(slurp(data / "connector.lock"), std::to_string(first));

  const pid_t second = start();
  EXPECT_EQ(exit_code_within(second, 20s), 1);
  EXPECT_EQ(slurp(data / "health-run.json"), health);
  EXPECT_EQ(slurp(data / "connector.lock"), std::to_string(first));
  const std::string lines = slurp(log);
  EXPECT_NE(lines.find("Already running (PID " + std::to_string(first) + "). Lock file: " +
                       (fs::canonical(data) / "connector.lock").string()),
            std::string::npos)
      << lines;
  for (const char* windows_only : {"STOP!", "Force cleaning", "Lock unlink attempt", "Stale lock"}) {
    EXPECT_EQ(lines.find(windows_only), std::string::npos) << windows_only;
  }

  ASSERT_EQ(::kill(first, SIGTERM), 0);
  EXPECT_EQ(exit_code_within(first, 20s), 0);
  EXPECT_FALSE(fs::exists(data / "connector.lock"));
}

}  // namespace
}  // namespace tally_agent
