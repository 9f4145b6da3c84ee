// The built `tally_agent` console as an operator runs it: its verbs' exact texts and exit codes
// on a temporary data directory, with a fake Tally on loopback and, where it matters, another
// process holding the connector's lock.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.hpp"
#include "fakes/fake_tally.hpp"
#include "support/temp_dir.hpp"
#include "support/time_bounds.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/foundation/single_instance.hpp"
#include "tally_agent/supervisor/evidence/shutdown_channel.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& path) { return read_file_text(path).value_or(""); }

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

struct Ran {
  int exit_code = -1;
  std::string out;
};

const std::string kHelp =
    "Wexel Tally Agent (Modular)\n"
    "---------------------------\n"
    "Usage: tally_agent [command]\n"
    "\n"
    "Commands:\n"
    "  run        Start the connector (Default)\n"
    "  status     Check if running\n"
    "  stop       Stop the running instance\n"
    "  companies  List companies in Tally\n"
    "  reset      Reset local database\n"
    "  help       Show this help\n";

class ConsoleTest : public ::testing::Test {
 protected:
  testing::TempDir tmp{"console"};
  fs::path data = tmp / "data";
  testing::FakeTally tally;
  int tally_port = 0;

  void SetUp() override {
    fs::create_directories(data);
    data = fs::canonical(data);
    tally_port = tally.port();
  }

  void TearDown() override {
    if (holder_ > 0) release_lock();
  }

  // Runs the built console with `args`, `input` on its standard input and `env` over the
  // test's environment (nothing: unset); answers its exit code and standard output.
  Ran run(const std::vector<std::string>& args, const std::string& input = "",
          const std::map<std::string, std::optional<std::string>>& env = {}) {
    const std::string exe = std::string(TEST_BINARY_DIR) + "/console/tally_agent";
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(to_child[0], STDIN_FILENO);
      ::dup2(from_child[1], STDOUT_FILENO);
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, STDERR_FILENO);
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::setenv("WEXEL_APP_DATA_DIR", data.c_str(), 1);
      ::setenv("HOME", (tmp / "home").c_str(), 1);
      ::setenv("TALLY_HOST", "127.0.0.1", 1);
      ::setenv("TALLY_XML_PORT", std::to_string(tally_port).c_str(), 1);
      ::unsetenv("XDG_DATA_HOME");
      for (const auto& [name, value] : env) {
        if (value) {
          ::setenv(name.c_str(), value->c_str(), 1);
        } else {
          ::unsetenv(name.c_str());
        }
      }
      std::vector<char*> argv{const_cast<char*>("tally_agent")};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (!input.empty()) {
      [[maybe_unused]] const auto written = ::write(to_child[1], input.data(), input.size());
    }
    ::close(to_child[1]);
    Ran ran;
    char buffer[4096];
    for (ssize_t n; (n = ::read(from_child[0], buffer, sizeof buffer)) > 0;) ran.out.append(buffer, n);
    ::close(from_child[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ran.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
  }

  // Another process takes the connector's lock as a running connector does, and keeps it
  // until release_lock().
  void hold_lock() {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release_), 0);
    holder_ = ::fork();
    if (holder_ == 0) {
      ::close(ready[0]);
      ::close(release_[1]);
      SingleInstanceLock lock(data / "connector.lock", std::vector<std::string>{});
      const char ok = lock.acquire() ? '1' : '0';
      [[maybe_unused]] const auto w = ::write(ready[1], &ok, 1);
      char byte;
      [[maybe_unused]] const auto r = ::read(release_[0], &byte, 1);
      ::_exit(0);  // the lock goes with the process, as when a connector dies
    }
    ::close(ready[1]);
    ::close(release_[0]);
    char ok = '0';
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(ok, '1');
  }

  void release_lock() {
    ::close(release_[1]);
    int status = 0;
    ::waitpid(holder_, &status, 0);
    holder_ = -1;
  }

  // Starts the built console's `args` (`run`, or nothing) as the connector service in the
  // foreground against the fake Tally and `cloud`, with heartbeats every second.
  pid_t start_service(const std::vector<std::string>& args, const testing::FakeCloud& cloud) {
    write_file(data / "config.json", nlohmann::json{{"cloud_url", cloud.url()}, {"tenant_id", "Acme-Firm"},
                                                    {"tally_host", "127.0.0.1"}, {"tally_port", tally_port},
                                                    {"sync_interval", 1}}
                                         .dump());
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, STDOUT_FILENO);
      ::dup2(quiet, STDERR_FILENO);
      ::setenv("WEXEL_APP_DATA_DIR", data.c_str(), 1);
      ::setenv("HOME", (tmp / "home").c_str(), 1);
      ::setenv("WEXEL_TALLY_GATEKEEPER", "0", 1);
      ::setenv("WEXEL_PROXY_PORT", "0", 1);
      ::setenv("TALLY_HOST", "127.0.0.1", 1);
      ::setenv("TALLY_XML_PORT", std::to_string(tally_port).c_str(), 1);
      for (const char* name : {"XDG_DATA_HOME", "WEXEL_CLOUD_URL"}) ::unsetenv(name);
      const std::string exe = std::string(TEST_BINARY_DIR) + "/console/tally_agent";
      std::vector<char*> argv{const_cast<char*>("tally_agent")};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    return pid;
  }

  // The exit code of `pid` once it ends within the bound (this build's); a process still
  // running then is killed and nothing is answered.
  static std::optional<int> exit_code_within(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return std::nullopt;
    }
    return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
  }

  // Real time, bounded for this build; ends as soon as `ready` holds.
  template <typename Ready>
  static bool wait_until(Ready ready, std::chrono::milliseconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + testing::scaled(limit);
    while (!ready()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  pid_t holder_ = -1;
  int release_[2] = {-1, -1};
};

TEST_F(ConsoleTest, HelpAndUnknownVerbs) {
  const std::vector<std::tuple<std::vector<std::string>, int, std::string>> rows = {
      {{"help"}, 0, kHelp},
      {{"--help"}, 0, kHelp},
      {{"-h"}, 0, kHelp},
      {{"HELP"}, 0, kHelp},
      {{"frobnicate"}, 1, "Unknown command: frobnicate\n" + kHelp},
      {{"Status-now"}, 1, "Unknown command: Status-now\n" + kHelp}};
  for (const auto& [args, code, text] : rows) {
    const Ran ran = run(args);
    EXPECT_EQ(ran.exit_code, code) << args.front();
    EXPECT_EQ(ran.out, text) << args.front();
  }
}

TEST_F(ConsoleTest, StatusReportsTheProcessAndTheSnapshot) {
  const std::string header = "Wexel Connector Status\n----------------------\n";
  Ran ran = run({"status"});
  EXPECT_EQ(ran.exit_code, 1);
  EXPECT_EQ(ran.out, header + "Process: [STOPPED]\nData Dir: " + data.string() +
                         "\n\nHealth: No snapshot found (never run or fresh start).\n");

  write_file(data / "health_snapshot.json",
             R"({"backend_status": "connected", "tally_reachable": true, "active_company": "Shree Traders",
                 "truth_state": "TRUSTED", "posting_capability": null, "identity_mode": "gmail",
                 "fingerprint": "0123456789abcdef0123"})");
  const std::string snapshot_lines =
      "\nHealth Snapshot:\n"
      "  Last Hb:     N/A\n"
      "  Backend:     connected\n"
      "  Tally OK:    True\n"
      "  Company:     Shree Traders\n"
      "  Truth State: TRUSTED\n"
      "  Can Post:    None\n"
      "  Identity:    gmail\n"
      "  Fingerprint: 0123456789ab...\n";
  ran = run({"status"});
  EXPECT_EQ(ran.exit_code, 1);
  EXPECT_EQ(ran.out, header + "Process: [STOPPED]\nData Dir: " + data.string() + "\n" + snapshot_lines +
                         "\n[!] Warning: Process is not running but health snapshot exists.\n");

  hold_lock();
  ran = run({"status"});
  EXPECT_EQ(ran.exit_code, 0);
  EXPECT_EQ(ran.out, header + "Process: [RUNNING]\nPID:     " + std::to_string(holder_) + "\nData Dir: " +
                         data.string() + "\n" + snapshot_lines);
  release_lock();

  write_file(data / "health_snapshot.json", "{half");
  ran = run({"status"});
  EXPECT_EQ(ran.exit_code, 1);
  EXPECT_NE(ran.out.find("\n\nCould not read health snapshot: "), std::string::npos) << ran.out;
}

TEST_F(ConsoleTest, StopWithoutARunningConnectorSaysSoAndLeavesNothingBehind) {
  const Ran ran = run({"stop"});
  EXPECT_EQ(ran.exit_code, 0);
  EXPECT_EQ(ran.out, "No running instance found; nothing to stop.\n");
  for (const char* file : {"stop.flag", "shutdown.request", "connector.lock"}) {
    EXPECT_FALSE(fs::exists(data / file)) << file;
  }
}

// `stop` ends a running connector through the graceful stop that SIGTERM and the supervisor
// use, waits for it, and says so only once the process is gone with its stopped marker.
TEST_F(ConsoleTest, StopEndsTheRunningConnectorThroughItsGracefulStopAndSaysSo) {
  tally.set_companies({{"Shree Traders", "guid-1"}});
  testing::FakeCloud cloud;
  const pid_t pid = start_service({"run"}, cloud);
  const auto log = [&] { return slurp(data / "connector-run.log"); };
  ASSERT_TRUE(wait_until([&] {
    return cloud.count(testing::cloud_routes::kHeartbeat) > 0 && log().find("SHUTDOWN_LISTENER_READY") != std::string::npos;
  })) << log();
  const double asked_after = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

  const Ran ran = run({"stop"});
  EXPECT_EQ(ran.exit_code, 0) << ran.out << log();
  const std::string p = std::to_string(pid);
  EXPECT_EQ(ran.out, "Stop signal sent to running instance (PID " + p + "); waiting up to 60s for it to stop.\n"
                     "Connector stopped (PID " + p + ").\n");
  EXPECT_EQ(exit_code_within(pid, 30s), std::optional<int>(0)) << log();
  EXPECT_TRUE(supervisor::marker_proves_graceful_stop(supervisor::read_stopped_marker(data), pid, asked_after));
  const std::string ended = log();
  EXPECT_NE(ended.find("CONNECTOR_STOPPED_GRACEFULLY | "), std::string::npos) << ended;
  EXPECT_NE(ended.find("STOP_COMPLETE: Connector shutdown clean."), std::string::npos);
  EXPECT_FALSE(fs::exists(data / "connector.lock"));
}

// A connector that does not answer the request (here a process that only holds the lock) is
// reported as still running, with exit code 1, once the wait is over.
TEST_F(ConsoleTest, StopSaysSoWhenTheConnectorDoesNotStop) {
  hold_lock();
  const std::string p = std::to_string(holder_);
  const Ran ran = run({"stop"}, "", {{"WEXEL_STOP_WAIT_S", "0.3"}});
  EXPECT_EQ(ran.exit_code, 1);
  EXPECT_EQ(ran.out, "Stop signal sent to running instance (PID " + p + "); waiting up to 1s for it to stop.\n"
                     "The connector did not stop within 1s; it is still running (PID " + p + ").\n");
  EXPECT_EQ(::waitpid(holder_, nullptr, WNOHANG), 0) << "the holder must still run";
  release_lock();
}

TEST_F(ConsoleTest, ResetAsksAndDeletesTheStoreWithItsLogFiles) {
  Ran ran = run({"reset"});
  EXPECT_EQ(ran.exit_code, 0);
  EXPECT_EQ(ran.out, "No database found.\n");

  const std::vector<std::string> files = {"sync.db", "sync.db-wal", "sync.db-shm"};
  const std::string prompt = "Delete database " + (data / "sync.db").string() + "? [y/N] ";
  for (const std::string answer : {"yes\n", "n\n", "", " \n"}) {
    for (const auto& f : files) write_file(data / f, "store bytes");
    ran = run({"reset"}, answer);
    EXPECT_EQ(ran.exit_code, 0) << answer;
    EXPECT_EQ(ran.out, prompt) << answer;
    for (const auto& f : files) EXPECT_TRUE(fs::exists(data / f)) << f << " after " << answer;
  }
  for (const std::string answer : {"Y\n", "y\n"}) {
    for (const auto& f : files) write_file(data / f, "store bytes");
    ran = run({"reset"}, answer);
    EXPECT_EQ(ran.exit_code, 0);
    EXPECT_EQ(ran.out, prompt + "Database reset.\n");
    for (const auto& f : files) EXPECT_FALSE(fs::exists(data / f)) << f << " after " << answer;
  }
  EXPECT_FALSE(fs::exists(data / "connector.lock"));  // the verb's own hold is given back
}

// A running connector keeps its store: reset refuses, asks nothing, and leaves the store, its
// log files and the connector's lock exactly as they were.
TEST_F(ConsoleTest, ResetRefusesWhileAConnectorHoldsTheLock) {
  const std::vector<std::string> files = {"sync.db", "sync.db-wal", "sync.db-shm"};
  for (const auto& f : files) write_file(data / f, "live store " + f);
  hold_lock();
  const std::string lock_text = slurp(data / "connector.lock");
  const Ran ran = run({"reset"}, "y\n");
  EXPECT_EQ(ran.exit_code, 1);
  EXPECT_EQ(ran.out, "The connector is running (PID " + std::to_string(holder_) +
                         "); stop it before resetting the database.\n");
  for (const auto& f : files) EXPECT_EQ(slurp(data / f), "live store " + f);
  EXPECT_EQ(slurp(data / "connector.lock"), lock_text);
  release_lock();

  // Once that connector is gone the same answer resets.
  EXPECT_EQ(run({"reset"}, "y\n").out.find("Database reset."), 
            ("Delete database " + (data / "sync.db").string() + "? [y/N] ").size());
}

TEST_F(ConsoleTest, CompaniesListsTallysOpenCompanies) {
  tally.set_companies({{"Shree Traders", "guid-1"}, {"Acme & Sons", "guid-2"}});
  Ran ran = run({"companies"});
  EXPECT_EQ(ran.exit_code, 0);
  EXPECT_EQ(ran.out, "Found 2 companies:\n - Shree Traders\n - Acme & Sons\n");

  tally.set_companies({});
  ran = run({"companies"});
  EXPECT_EQ(ran.exit_code, 0);
  EXPECT_EQ(ran.out, "No companies found open in Tally.\n");
}

// Without TALLY_XML_PORT and a remembered port, Tally is looked for on the settings' port first.
TEST_F(ConsoleTest, CompaniesFindsTallyOnTheSettingsPort) {
  tally.set_companies({{"Shree Traders", "guid-1"}});
  write_file(data / "config.json", nlohmann::json{{"tally_host", "127.0.0.1"}, {"tally_port", tally_port}}.dump());
  const Ran ran = run({"companies"}, "", {{"TALLY_XML_PORT", std::nullopt}});
  EXPECT_EQ(ran.exit_code, 0);
  EXPECT_EQ(ran.out, "Found 1 companies:\n - Shree Traders\n");
}

TEST_F(ConsoleTest, CompaniesWithoutTallySaysSo) {
  // A loopback port nothing listens on: the fake's own, after it is gone.
  { testing::FakeTally gone; tally_port = gone.port(); }
  const Ran ran = run({"companies"});
  EXPECT_EQ(ran.exit_code, 1);
  EXPECT_EQ(ran.out, "Tally is not reachable (is it running?)\nCould not auto-detect Tally port.\n");
}


// `run` (and no verb at all) is the connector service in the foreground: it registers, sends
// heartbeats, and SIGTERM ends it through the graceful stop with code 0.
TEST_F(ConsoleTest, RunStartsTheServiceInTheForegroundAndSigtermStopsIt) {
  tally.set_companies({{"Shree Traders", "guid-1"}});
  testing::FakeCloud cloud;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"run"}, std::vector<std::string>{}}) {
    const std::size_t beats_before = cloud.count(testing::cloud_routes::kHeartbeat);
    const pid_t pid = start_service(args, cloud);
    wait_until([&] { return cloud.count(testing::cloud_routes::kHeartbeat) >= beats_before + 2; });
    const std::string log = slurp(data / "connector-run.log");
    EXPECT_GE(cloud.count(testing::cloud_routes::kHeartbeat), beats_before + 2) << log;
    EXPECT_NE(log.find("FOREGROUND_MODE: SIGINT (Ctrl+C) will trigger graceful shutdown."), std::string::npos);
    EXPECT_NE(slurp(data / "connector.lock").find(std::to_string(pid)), std::string::npos);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(exit_code_within(pid, 40s), std::optional<int>(0));
    const std::string ended = slurp(data / "connector-run.log");
    EXPECT_NE(ended.find("STOP_COMPLETE: Connector shutdown clean."), std::string::npos) << ended;
    EXPECT_NE(ended.find("STOP_FLAG detected. Exiting gracefully."), std::string::npos);
    EXPECT_FALSE(fs::exists(data / "connector.lock"));
    fs::remove(data / "connector-run.log");
  }
  EXPECT_GE(cloud.count(testing::cloud_routes::kRegister), 1u);
}

}  // namespace
}  // namespace tally_agent
