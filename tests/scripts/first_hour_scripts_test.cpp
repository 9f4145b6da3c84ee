// The scripts a new user runs first, as they run them: `bash scripts/demo` leaves no process of
// its own behind, the detached watchdog included.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

// `bash <script> <args>` in `dir` with these variables added (an empty value unsets one), its
// output in `out`; the exit code, or nothing when it did not end within `limit` (then killed).
std::optional<int> run_script(const fs::path& dir, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env, const fs::path& out,
                              std::chrono::seconds limit) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    for (const auto& [key, value] : env) {
      if (value.empty()) {
        ::unsetenv(key.c_str());
      } else {
        ::setenv(key.c_str(), value.c_str(), 1);
      }
    }
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    std::vector<std::string> words = {"bash"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execvp("bash", argv.data());
    ::_exit(127);
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
}

// Live processes (not zombies) whose environment names `marker`.
std::vector<int> processes_with(const std::string& marker) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit) || std::stoi(name) == ::getpid()) continue;
    if (slurp(entry.path() / "stat").find(") Z") != std::string::npos) continue;
    const std::string environ_text = std::string(1, '\0') + slurp(entry.path() / "environ");
    if (environ_text.find(std::string(1, '\0') + marker + std::string(1, '\0')) != std::string::npos) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

TEST(FirstHourScripts, TheDemoStopsEveryProcessItStartedItsWatchdogIncluded) {
  const fs::path build = TEST_BINARY_DIR;
  if (!fs::exists(build / "tools" / "demo-fakes")) GTEST_SKIP() << "this build has no tools (demo-fakes)";
  testing::TempDir tmp;
  const std::string marker = "TMPDIR=" + tmp.path().string();
  const fs::path out = tmp / "demo.out";
  // The watchdog on, as on a person's machine (the suite otherwise runs connectors without it).
  const auto code = run_script(TEST_SOURCE_DIR, {"scripts/demo"},
                               {{"BUILD_DIR", build.string()},
                                {"DEMO_SECONDS", "4"},
                                {"TMPDIR", tmp.path().string()},
                                {"WEXEL_SUPERVISOR", "1"},
                                {"XDG_CONFIG_HOME", (tmp / "xdg").string()}},
                               out, 120s);
  const std::vector<int> left = processes_with(marker);
  for (const int pid : left) ::kill(pid, SIGKILL);
  EXPECT_EQ(code, std::optional<int>(0)) << slurp(out);
  EXPECT_TRUE(left.empty()) << left.size() << " process(es) of the demo still ran after it ended\n" << slurp(out);
  const std::string text = slurp(out);
  EXPECT_NE(text.find("== What reached the fake cloud =="), std::string::npos) << text;
  // The demo ran with its watchdog: the connector started one.
  fs::path data;
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    if (fs::exists(entry.path() / "data" / "connector-run.log")) data = entry.path() / "data";
  }
  ASSERT_FALSE(data.empty()) << text;
  EXPECT_NE(slurp(data / "connector-supervisor.log").find("SUPERVISOR"), std::string::npos)
      << slurp(data / "connector-run.log");
}

}  // namespace
}  // namespace tally_agent
