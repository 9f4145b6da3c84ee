// The process bootstrap runs in a forked child, as it would in a role's main: its exit code
// and its standard streams are what an operator sees.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/foundation/data_dir.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;

// What the parent learns of a finished child: its exit code and all it wrote to the two standard
// streams.
struct ChildRun {
  // Stays -1 when the pipes cannot be made or a signal ended the child. No real exit code is
  // negative, so this cannot pass for one.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Reads until end of file, which comes only when no process holds the write end any more, then
// closes the descriptor. The caller must therefore close its own copy of the write end first.
std::string drain(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// Runs bootstrap_process(first_arg) in a child with WEXEL_APP_DATA_DIR set to `dir`.
ChildRun run_bootstrap(const std::string& dir, std::optional<std::string_view> first_arg = "run") {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return {};
  // Text still buffered at the fork would be copied into the child and come out a second time
  // through its pipe.
  std::cout.flush();
  std::cerr.flush();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ::setenv("WEXEL_APP_DATA_DIR", dir.c_str(), 1);
    // When the bootstrap ends the process itself, the lines below are never printed, which is how
    // a test tells a refusal from a return.
    const fs::path resolved = bootstrap_process(first_arg);
    std::cout << "RESOLVED=" << resolved.string() << "\n"
              << "LOG_FOLDER=" << log_folder().value_or("-").string() << "\n"
              << "TRAY_FOLDER=" << tray_data_folder().value_or("-").string() << std::endl;
    // Skips the parent's test machinery and buffers. The endl above has already flushed the
    // output, which this call would not do.
    std::_Exit(0);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ChildRun run;
  run.out = drain(out_pipe[0]);
  run.err = drain(err_pipe[0]);
  // The child is reaped after its streams are read, since it could block on a full pipe and never
  // exit if the parent waited first.
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(BootstrapTest, UnwritableOverrideEndsTheProcessWithExitCodeOne) {
  testing::TempDir tmp;
  // A path below a regular file can never become a folder, so the override is unwritable whatever
  // rights the test runs with.
  std::ofstream(tmp / "afile") << "x";
  const std::string dir = (tmp / "afile" / "sub").string();
  const ChildRun run = run_bootstrap(dir);
  EXPECT_EQ(run.exit_code, 1);
  // A match at position 0 means that the text starts with this prefix. The system's own reason
  // follows it and is left open.
  EXPECT_EQ(run.err.rfind("CRITICAL: WEXEL_APP_DATA_DIR override '" + dir + "' is not writable: ", 0), 0u)
      << run.err;
  // The first line break is also the last character, so the operator sees exactly one line.
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1);
  EXPECT_EQ(run.out, "");
}

TEST(BootstrapTest, WritableOverridePrintsTheBootReportAndStartsTheLivenessRecords) {
  testing::TempDir tmp;
  const fs::path dir = tmp / "data";
  const ChildRun run = run_bootstrap(dir.string());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The folder does not exist before the run, so its canonical form can be taken only once the
  // child has made it. The report prints the resolved path, which may differ from the given one
  // where the temporary folder is behind a symbolic link.
  const std::string resolved = fs::canonical(dir).string();
  const std::string first = "BOOT_PATH_RESOLUTION: " + resolved + "\n";
  ASSERT_EQ(run.out.rfind(first, 0), 0u) << run.out;
  const std::string env_line = run.out.substr(first.size(), run.out.find('\n', first.size()) - first.size());
  ASSERT_EQ(env_line.rfind("BOOT_ENV: {\"os\": \"", 0), 0u) << env_line;
  // Ten characters, the length of "BOOT_ENV: ", are skipped to reach the JSON. The ordered type
  // keeps the keys as printed, so the comparison below checks their order too.
  const auto env = nlohmann::ordered_json::parse(env_line.substr(10));
  std::vector<std::string> keys;
  for (auto it = env.begin(); it != env.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "arch", "runtime", "version", "data_dir"}));
  EXPECT_EQ(env["data_dir"], resolved);
  EXPECT_NE(run.out.find("RESOLVED=" + resolved + "\n"), std::string::npos);

  const auto health = read_json_object_file(dir / "health-run.json");
  ASSERT_TRUE(health);
  EXPECT_EQ((*health)["role"], "run");
  // The report, the health file and the log must agree on one version, whichever it is, so the
  // test needs no change at a release.
  EXPECT_EQ((*health)["version"], env["version"]);
  EXPECT_TRUE(fs::exists(dir / ".boot_marker"));
  const auto log_text = read_file_text(dir / "connector-run.log");
  ASSERT_TRUE(log_text);
  EXPECT_NE(log_text->find("BOOT_READY | VERSION=" + env["version"].get<std::string>() + " | DATA_DIR=" + resolved),
            std::string::npos);
}

// Without a role argument the process is the tray: its log, its health file, and on this
// platform one folder for the data, the log and the tray's view of the connector's data.
TEST(BootstrapTest, TrayRoleSharesOneFolderForDataLogAndTray) {
  testing::TempDir tmp;
  const fs::path dir = tmp / "tray-data";
  const ChildRun run = run_bootstrap(dir.string(), std::nullopt);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string resolved = fs::canonical(dir).string();
  EXPECT_NE(run.out.find("LOG_FOLDER=" + resolved + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("TRAY_FOLDER=" + resolved + "\n"), std::string::npos) << run.out;
  // The tray's log has no role suffix, whereas the run role writes connector-run.log. The health
  // file does name the role in both cases.
  EXPECT_TRUE(fs::exists(dir / "connector.log"));
  EXPECT_FALSE(fs::exists(dir / "connector-run.log"));
  const auto health = read_json_object_file(dir / "health-tray.json");
  ASSERT_TRUE(health);
  EXPECT_EQ((*health)["role"], "tray");
  EXPECT_EQ((*health)["schema"], 2);
}

}  // namespace
}  // namespace tally_agent
