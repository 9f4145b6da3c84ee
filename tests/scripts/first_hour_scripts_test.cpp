// The scripts a new user runs first, as they run them: `bash scripts/run`, `bash scripts/test`
// and `bash scripts/demo` configure build/ the same way (so none rebuilds what another built),
// and the demo leaves no process of its own behind, the detached watchdog included.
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

void write_program(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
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

// Stand-ins for the programs the scripts call, on a PATH of their own: cmake records each call
// (a build leaves stand-in programs where the real build puts them), ctest and ccache do
// nothing, and dpkg-query reports every package installed.
fs::path stand_in_programs(const fs::path& bin, const fs::path& calls) {
  write_program(bin / "cmake",
                "#!/bin/sh\n"
                "printf '%s\\n' \"$*\" >>'" + calls.string() + "'\n"
                "if [ \"$1\" = --build ]; then\n"
                "  mkdir -p \"$2/tools\"\n"
                "  printf '#!/bin/sh\\nexit 0\\n' >\"$2/wexel_connector_tray\"\n"
                "  printf '#!/bin/sh\\necho TALLY_PORT=1\\necho CLOUD_URL=http://127.0.0.1:1\\n' >\"$2/tools/demo-fakes\"\n"
                "  chmod +x \"$2/wexel_connector_tray\" \"$2/tools/demo-fakes\"\n"
                "  exit 0\n"
                "fi\n"
                "while [ $# -gt 0 ]; do [ \"$1\" = -B ] && mkdir -p \"$2\"; shift; done\n");
  write_program(bin / "ctest", "#!/bin/sh\nexit 0\n");
  write_program(bin / "ccache", "#!/bin/sh\nexit 0\n");
  write_program(bin / "dpkg-query", "#!/bin/sh\necho 'install ok installed'\n");
  return bin;
}

TEST(FirstHourScripts, RunTestAndDemoConfigureBuildTheSameWay) {
  testing::TempDir tmp;
  const fs::path root = tmp / "repo";
  for (const char* script : {"run", "test", "demo", "configure", "install-deps"}) {
    fs::create_directories(root / "scripts");
    fs::copy_file(fs::path(TEST_SOURCE_DIR) / "scripts" / script, root / "scripts" / script);
  }
  const fs::path calls = tmp / "cmake-calls.txt";
  const fs::path bin = stand_in_programs(tmp / "bin", calls);
  const std::map<std::string, std::string> env = {{"PATH", bin.string() + ":" + std::getenv("PATH")},
                                                  {"BUILD_DIR", ""},
                                                  {"JOBS", "1"},
                                                  {"DEMO_SECONDS", "0"},
                                                  {"TMPDIR", tmp.path().string()}};

  std::map<std::string, std::string> configured;  // script -> its configure of build/
  for (const std::string script : {"demo", "run", "test"}) {
    SCOPED_TRACE(script);
    fs::remove_all(root / "build");
    fs::remove(calls);
    const fs::path out = tmp / (script + ".out");
    EXPECT_EQ(run_script(root, {"scripts/" + script}, env, out, 60s), std::optional<int>(0)) << slurp(out);
    std::istringstream lines(slurp(calls));
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" -B ") == std::string::npos) continue;
      // The demo names the folder by its full path, the others from the repository's top.
      for (auto at = line.find(root.string() + "/"); at != std::string::npos; at = line.find(root.string() + "/")) {
        line.erase(at, root.string().size() + 1);
      }
      EXPECT_EQ(configured.count(script), 0u) << "configured twice: " << line;
      configured[script] = line;
    }
  }
  ASSERT_EQ(configured.size(), 3u) << slurp(calls);
  EXPECT_EQ(configured["run"], "-S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "
                               "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache");
  EXPECT_EQ(configured["test"], configured["run"]);
  EXPECT_EQ(configured["demo"], configured["run"]);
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
