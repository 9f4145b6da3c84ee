// The built connector as an operator starts it: `wexel_connector_tray run` in a temporary data
// directory, against a fake Tally with a book and the fake cloud, both on ephemeral loopback
// ports. The proxy takes a free port and the gatekeeper stays off, so no fixed port is bound.
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.hpp"
#include "fakes/fake_tally.hpp"
#include "fakes/fake_tally_books.hpp"
#include "support/temp_dir.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::BookCompany;
using testing::FakeCloud;
using testing::ScriptedResponse;
namespace routes = testing::cloud_routes;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Stage names of boot_trace.log, in file order.
std::vector<std::string> stages(const fs::path& trace) {
  std::vector<std::string> names;
  std::istringstream lines(slurp(trace));
  for (std::string line; std::getline(lines, line);) {
    const auto first = line.find(" | ");
    if (first == std::string::npos) continue;
    const auto second = line.find(" | ", first + 3);
    names.push_back(line.substr(first + 3, second == std::string::npos ? std::string::npos : second - first - 3));
  }
  return names;
}

std::string unique_mutex_name() {
  static std::atomic<int> counter{0};
  return "Local\\ConnectorProcessTest-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

class ConnectorProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BookCompany shree{"Shree Traders", "{GUID-SHREE}"};
    shree.gstin = "27ABCDE1234F1Z5";
    BookCompany vikas{"Vikas Exports", "{GUID-VIKAS}"};
    books.set_companies({shree, vikas});
    books.set_active_probes(std::string("Shree Traders"), std::nullopt);
    fs::create_directories(data);
    write_settings(1);
  }

  void TearDown() override {
    for (const pid_t pid : started) {
      if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }

  void write_settings(int sync_interval) {
    std::ofstream(data / "config.json") << json{{"cloud_url", cloud.url()},        {"tenant_id", "Acme-Firm"},
                                                {"tally_host", "127.0.0.1"},       {"tally_port", tally.port()},
                                                {"sync_interval", sync_interval}}
                                               .dump();
  }

  // The environment of a connector started by this test: its data directory, a home and a
  // logon-entry folder inside the test's folder, no desktop, free ports.
  std::map<std::string, std::string> environment(const std::map<std::string, std::string>& extra_env) const {
    std::map<std::string, std::string> env = {{"WEXEL_APP_DATA_DIR", data.string()},
                                              {"HOME", (tmp / "home").string()},
                                              {"XDG_CONFIG_HOME", xdg_config.string()},
                                              {"WEXEL_TALLY_GATEKEEPER", "0"},
                                              {"WEXEL_PROXY_PORT", "0"},
                                              {"WEXEL_ENTRY_MUTEX_NAME", mutex_name},
                                              {"WEXEL_REGISTRATION_RETRY_S", "0.5"},
                                              {"WEXEL_RESTART_PAUSE_S", "0.2"}};
    for (const auto& [key, value] : extra_env) env[key] = value;
    return env;
  }

  // Starts `wexel_connector_tray <args>` (default `run`) on this test's data directory. With
  // `out_fd` its standard output goes there, else nowhere. With `no_file_growth` no file of
  // the process can grow (a disk that takes nothing more; pipes still work).
  pid_t start(std::map<std::string, std::string> extra_env = {}, std::vector<std::string> args = {"run"},
              int out_fd = -1, bool no_file_growth = false) {
    const std::string exe = std::string(TEST_BINARY_DIR) + "/wexel_connector_tray";
    const std::map<std::string, std::string> env = environment(extra_env);
    std::vector<std::string> words = {"wexel_connector_tray"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (const char* name : {"XDG_DATA_HOME", "TALLY_XML_PORT", "TALLY_HOST", "WEXEL_CLOUD_URL", "WEXEL_API_URL",
                               "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "WEXEL_SELFTEST_OUT"}) {
        ::unsetenv(name);
      }
      for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(out_fd >= 0 ? out_fd : quiet, STDOUT_FILENO);
      ::dup2(quiet, STDERR_FILENO);
      if (no_file_growth) {
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_FSIZE, &none);
        ::signal(SIGXFSZ, SIG_IGN);  // a refused write fails instead of ending the process
      }
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    started.push_back(pid);
    return pid;
  }

  // Runs the connector to its end with these arguments: its exit code and standard output.
  std::pair<std::optional<int>, std::string> run_to_end(std::vector<std::string> args,
                                                        std::map<std::string, std::string> extra_env = {},
                                                        bool no_file_growth = false) {
    int fds[2];
    if (::pipe(fds) != 0) return {std::nullopt, ""};
    const pid_t pid = start(std::move(extra_env), std::move(args), fds[1], no_file_growth);
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    return {exit_code_within(pid, 60s), out};
  }

  std::string log() const { return slurp(data / "connector-run.log"); }
  bool log_has(const std::string& text) const { return log().find(text) != std::string::npos; }
  std::string tray_log() const { return slurp(data / "connector.log"); }
  bool tray_log_has(const std::string& text) const { return tray_log().find(text) != std::string::npos; }
  fs::path autostart_entry() const { return xdg_config / "autostart" / "WexelTallyConnector.desktop"; }

  // Real time, bounded: the connector runs on its own clocks.
  template <typename Ready>
  bool wait_until(Ready ready, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  static std::optional<int> exit_code_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
  }

  std::optional<json> last_heartbeat() const {
    const auto beats = cloud.requests_to(routes::kHeartbeat);
    if (beats.empty()) return std::nullopt;
    const auto body = FakeCloud::json_body(beats.back());
    if (!body) return std::nullopt;
    return json::parse(body->dump());
  }

  testing::TempDir tmp;
  testing::FakeTally tally;
  testing::FakeTallyBooks books{tally};
  FakeCloud cloud;
  fs::path data = tmp / "data";
  fs::path xdg_config = tmp / "xdg";
  std::string mutex_name = unique_mutex_name();
  std::vector<pid_t> started;
};

TEST_F(ConnectorProcessTest, StartsInOrderSendsHeartbeatsKeepsTheSnapshotAndStopsCleanlyOnSigterm) {
  const pid_t pid = start();
  ASSERT_TRUE(wait_until([&] {
    const auto beat = last_heartbeat();
    return beat && beat->value("active_company", json()) == "Shree Traders";
  })) << log();

  const std::vector<std::string> expected = {
      "BOOT_START",       "BACKEND_HEALTH_CHECK_START", "BACKEND_HEALTH_OK",       "REGISTERED",
      "PROXY_STARTED",    "MASTER_BOOTSTRAP_STARTED",   "HEARTBEAT_STARTED",       "STATUS_WORKER_STARTED",
      "PLATFORM_BRIDGE_STARTED", "WATCHDOG_STARTED",    "CONNECTOR_READY"};
  const std::vector<std::string> seen = stages(data / "boot_trace.log");
  std::size_t next = 0;
  for (const std::string& stage : seen) {
    if (next < expected.size() && stage == expected[next]) ++next;
  }
  EXPECT_EQ(next, expected.size()) << slurp(data / "boot_trace.log");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "MAIN_LOOP_FIRST_TICK"), seen.end());
  EXPECT_GE(cloud.count(routes::kRegister), 1u);

  const json beat = *last_heartbeat();
  for (const char* key : {"agent_id", "firm_id", "company_state", "connector_generation", "runtime_session_id",
                          "company_state_at", "truth", "voucher_sync"}) {
    EXPECT_TRUE(beat.contains(key)) << key << " missing from " << beat.dump();
  }
  EXPECT_EQ(beat["company_state"], "OPEN");
  EXPECT_EQ(beat["firm_id"], "Acme-Firm");
  EXPECT_TRUE(beat["connector_generation"].is_number_integer());

  ASSERT_TRUE(wait_until([&] { return fs::exists(data / "health_snapshot.json"); }));
  const json snapshot = json::parse(slurp(data / "health_snapshot.json"));
  EXPECT_TRUE(snapshot.is_object());
  EXPECT_TRUE(fs::exists(data / "connector.lock"));

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(exit_code_within(pid, 40s), std::optional<int>(0)) << log();
  const std::string text = log();
  EXPECT_NE(text.find("STOP_COMPLETE: Connector shutdown clean."), std::string::npos);
  EXPECT_NE(text.find("STOP_FLAG detected. Exiting gracefully."), std::string::npos);
  EXPECT_NE(text.find("HEADLESS: run_connector_service() exited rc=0"), std::string::npos);
  const std::string trace = slurp(data / "boot_trace.log");
  for (const char* thread : {"heartbeat_pulse", "status_collector", "period_guard", "watchdog"}) {
    EXPECT_NE(trace.find(std::string(thread) + "_THREAD_EXITED"), std::string::npos) << thread;
  }
  EXPECT_FALSE(fs::exists(data / "connector.lock"));
  // The service road comes back at logon unless the settings switch it off.
  EXPECT_NE(slurp(autostart_entry()).find("wexel_connector_tray"), std::string::npos);
}

TEST_F(ConnectorProcessTest, ACloudAnswering404EndsEveryPassBeforeAnyThreadAndTheLoopRebuilds) {
  cloud.set_answer(routes::kStatus, ScriptedResponse::json(404, R"({"detail":"Not Found"})"));
  const pid_t pid = start();
  ASSERT_TRUE(wait_until([&] { return log_has("AUTO_RESTART: Restarting connector (attempt #3)..."); })) << log();
  const std::string text = log();
  EXPECT_NE(text.find("BACKEND_CONFIG_ERROR: Cloud endpoint returned 404. Check cloud_url in config.json."),
            std::string::npos);
  EXPECT_NE(text.find("CONNECTOR_BOOT_FAILED: Backend health check failed."), std::string::npos);
  EXPECT_NE(text.find("CONNECTOR_EXITED: run() returned without STOP_FLAG. Restarting in 10s..."), std::string::npos);
  const std::vector<std::string> seen = stages(data / "boot_trace.log");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "BACKEND_HEALTH_CHECK_FAILED"), seen.end());
  for (const char* never : {"REGISTERED", "HEARTBEAT_STARTED", "CONNECTOR_READY"}) {
    EXPECT_EQ(std::find(seen.begin(), seen.end(), never), seen.end()) << never;
  }
  EXPECT_EQ(cloud.count(routes::kRegister), 0u);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(exit_code_within(pid, 30s), std::optional<int>(0));
}

TEST_F(ConnectorProcessTest, AStopFlagWrittenDuringAPassEndsTheLoopWhenThatPassReturns) {
  // The probe answers 404 after a while: the pass returns, and the flag written meanwhile
  // ends the loop instead of a rebuild.
  ScriptedResponse slow = ScriptedResponse::json(404, R"({"detail":"Not Found"})");
  slow.delay = 1500ms;
  cloud.set_answer(routes::kStatus, slow);
  const pid_t pid = start();
  ASSERT_TRUE(wait_until([&] { return fs::exists(data / "boot_trace.log") && log_has("VedivUvaveviza starting"); }));
  std::ofstream(data / "stop.flag") << "1800000000";
  EXPECT_EQ(exit_code_within(pid, 30s), std::optional<int>(0)) << log();
  EXPECT_TRUE(log_has("STOP_FLAG detected. Exiting gracefully."));
  EXPECT_FALSE(log_has("AUTO_RESTART"));
  EXPECT_TRUE(log_has("HEADLESS: run_connector_service() exited rc=0"));
}

TEST_F(ConnectorProcessTest, RegistrationIsRetriedUntilTheCloudAnswersAndNoHeartbeatGoesBeforeIt) {
  cloud.script(routes::kRegister, std::vector<ScriptedResponse>(6, ScriptedResponse::json(503, "{}")));
  const pid_t pid = start();
  ASSERT_TRUE(wait_until([&] { return cloud.count(routes::kHeartbeat) > 0; })) << log();
  EXPECT_GE(cloud.count(routes::kRegister), 7u);
  EXPECT_GE(occurrences(log(), "REGISTRATION_PENDING: Handshake failed. Retrying in 10s..."), 1u) << log();
  const auto requests = cloud.requests();
  std::size_t last_register = 0;
  std::size_t first_heartbeat = requests.size();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].path == routes::kRegister) last_register = i;
    if (requests[i].path == routes::kHeartbeat && first_heartbeat == requests.size()) first_heartbeat = i;
  }
  EXPECT_LT(last_register, first_heartbeat);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(exit_code_within(pid, 40s), std::optional<int>(0));
}

TEST_F(ConnectorProcessTest, ACompanySwitchAtTallyForcesAHeartbeatBeforeTheInterval) {
  write_settings(600);  // no timed heartbeat within the test
  const pid_t pid = start();
  ASSERT_TRUE(wait_until([&] { return cloud.count(routes::kHeartbeat) > 0 && log_has("INITIAL_CONTEXT_RESOLVED"); }))
      << log();
  books.set_active_probes(std::string("Vikas Exports"), std::nullopt);
  EXPECT_TRUE(wait_until([&] {
    const auto beat = last_heartbeat();
    return beat && beat->value("active_company", json()) == "Vikas Exports";
  }, 40s)) << log();
  ::kill(pid, SIGTERM);
  EXPECT_EQ(exit_code_within(pid, 40s), std::optional<int>(0));
}

TEST_F(ConnectorProcessTest, AFirmUnknownAnswerClearsTheFirmInTheSettings) {
  cloud.set_answer(routes::kHeartbeat,
                   ScriptedResponse::json(409, R"({"detail":{"code":"AGENT_FIRM_UNKNOWN","message":"no such firm"}})"));
  const pid_t pid = start();
  // The send clears the firm; the tick then counts the failed heartbeat.
  ASSERT_TRUE(wait_until([&] { return log_has("FIRM_UNKNOWN_CLEARED") && log_has("HB_FAILED iteration=1 failures=1"); }))
      << log();
  const json settings = json::parse(slurp(data / "config.json"));
  EXPECT_EQ(settings.value("tenant_id", std::string()), "default");
  ::kill(pid, SIGTERM);
  EXPECT_EQ(exit_code_within(pid, 40s), std::optional<int>(0));
}

TEST_F(ConnectorProcessTest, ASecondRunOnTheSameDataDirectoryIsRefusedAndLeavesTheFirstAlone) {
  const pid_t first = start();
  ASSERT_TRUE(wait_until([&] { return cloud.count(routes::kHeartbeat) > 0; })) << log();
  const std::string lock_before = slurp(data / "connector.lock");
  ASSERT_NE(lock_before.find(std::to_string(first)), std::string::npos);

  // Another mutex name: a connector the entry's mutex does not cover (as the console's `run`).
  const pid_t second = start({{"WEXEL_ENTRY_MUTEX_NAME", unique_mutex_name()}});
  EXPECT_EQ(exit_code_within(second, 30s), std::optional<int>(0));
  EXPECT_TRUE(log_has("SERVICE: Connector is already running — skipping duplicate start."));
  EXPECT_TRUE(log_has("HEADLESS: run_connector_service() exited rc=1"));
  EXPECT_EQ(slurp(data / "connector.lock"), lock_before);
  const json health = json::parse(slurp(data / "health-run.json"));
  EXPECT_EQ(health.value("pid", 0), first) << health.dump();
  EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0) << "the first connector must still run";

  // The same mutex: the entry itself ends the duplicate launch.
  const pid_t third = start();
  EXPECT_EQ(exit_code_within(third, 30s), std::optional<int>(0));
  EXPECT_TRUE(log_has("TRAY: Another VedivUvaveviza instance is already running; exiting duplicate launch"));
  EXPECT_EQ(slurp(data / "connector.lock"), lock_before);

  ::kill(first, SIGTERM);
  EXPECT_EQ(exit_code_within(first, 40s), std::optional<int>(0));
}

// The default road on a PC without a desktop: the tray's headless stand-in logs the status
// while the connector service works on its own thread; an earlier Exit is forgotten, and a
// shutdown signal stops the service cleanly and ends the process with 0.
TEST_F(ConnectorProcessTest, TheTrayRoadWithoutADesktopRunsTheServiceAndLogsItsStatus) {
  // The provision file binds this PC to the fake cloud, so no pairing is started.
  std::ofstream(data / "wexel_connector_provision.json") << json{{"cloud_url", cloud.url()}}.dump();
  std::ofstream(data / "supervisor_stand_down.json") << R"({"requested_at": 1800000000, "pid": 1})";
  const pid_t pid = start({}, {});
  ASSERT_TRUE(wait_until([&] {
    const auto beat = last_heartbeat();
    return beat && beat->value("active_company", json()) == "Shree Traders";
  })) << tray_log();
  // The monitor reads the connector's snapshot; the keep-alive logs it every 10 s.
  EXPECT_TRUE(wait_until([&] { return tray_log_has("STATUS: Connected \u2014 Shree Traders"); }, 60s)) << tray_log();

  const std::string text = tray_log();
  EXPECT_NE(text.find("running headless"), std::string::npos);
  EXPECT_NE(text.find("TRAY: Starting connector loop"), std::string::npos);
  EXPECT_NE(text.find("TRAY: run_connector_service() starting"), std::string::npos);
  EXPECT_NE(text.find("| Server=" + cloud.url()), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(data / "supervisor_stand_down.json"));
  EXPECT_FALSE(fs::exists(autostart_entry()));  // the tray road only on an explicit yes
  EXPECT_FALSE(fs::exists(data / "connector-run.log"));
  EXPECT_EQ(json::parse(slurp(data / "config.json")).value("wexel_url", std::string()), cloud.url());

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(exit_code_within(pid, 40s), std::optional<int>(0)) << tray_log();
  EXPECT_TRUE(tray_log_has("STOP_COMPLETE: Connector shutdown clean."));
  EXPECT_FALSE(fs::exists(data / "connector.lock"));
}

// Every spelling of the self-test certifies the build: the verdict on standard output and in
// the report file, exit code 0; the data directory of a connector is not looked at.
TEST_F(ConnectorProcessTest, TheSelfTestArgumentsPrintTheVerdictAndEndWithItsCode) {
  struct Case {
    std::vector<std::string> args;
    bool offline;
  };
  const std::vector<Case> cases = {{{"--self-test"}, false},
                                   {{"SELF-TEST", "--OFFLINE"}, true},
                                   {{"--selftest", "extra", "--offline"}, true}};
  const auto data_before = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(data)) names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = data_before();
  for (const Case& c : cases) {
    const fs::path report = tmp / "report.json";
    fs::remove(report);
    const auto [code, out] = run_to_end(c.args, {{"WEXEL_SELFTEST_OUT", report.string()}});
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(code, std::optional<int>(0)) << out;
    const json verdict = json::parse(out, nullptr, false);
    ASSERT_TRUE(verdict.is_object()) << out;
    EXPECT_EQ(verdict.value("status", std::string()), "PASS") << out;
    EXPECT_EQ(verdict.value("offline", !c.offline), c.offline);
    EXPECT_EQ(verdict["checks"].size(), 9u) << out;
    EXPECT_EQ(json::parse(slurp(report)), verdict);
  }
  EXPECT_EQ(data_before(), before);
  EXPECT_EQ(cloud.requests().size(), 0u);
  EXPECT_EQ(tally.requests().size(), 0u);
}

// On a disk that takes no more bytes the embedded database cannot work: the verdict is FAIL
// and the exit code 1, and standard output still carries the verdict.
TEST_F(ConnectorProcessTest, ASelfTestWhoseDatabaseCannotWriteFailsWithExitCode1) {
  const fs::path report = tmp / "report.json";
  const auto [code, out] = run_to_end({"--self-test"}, {{"WEXEL_SELFTEST_OUT", report.string()}}, true);
  EXPECT_EQ(code, std::optional<int>(1)) << out;
  const json verdict = json::parse(out, nullptr, false);
  ASSERT_TRUE(verdict.is_object()) << out;
  EXPECT_EQ(verdict.value("status", std::string()), "FAIL");
  EXPECT_EQ(verdict["checks"].value("sqlite", std::string()).rfind("FAIL: ", 0), 0u) << out;
  EXPECT_TRUE(verdict["checks"].contains("sqlite_traceback"));
  EXPECT_EQ(verdict["checks"].value("priority_policy", std::string()), "PASS");
  EXPECT_EQ(slurp(report), "");  // the report could not be written either: ignored
}

}  // namespace
}  // namespace tally_agent
