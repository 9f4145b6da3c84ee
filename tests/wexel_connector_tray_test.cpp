// The built connector as an operator starts it: `wexel_connector_tray run` in a temporary data
// directory, against a fake Tally with a book and the fake cloud, both on ephemeral loopback
// ports. The proxy takes a free port and the gatekeeper stays off, so no fixed port is bound.
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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

  // Starts `wexel_connector_tray run` on this test's data directory.
  pid_t start(std::map<std::string, std::string> extra_env = {}) {
    const std::string exe = std::string(TEST_BINARY_DIR) + "/wexel_connector_tray";
    std::map<std::string, std::string> env = {{"WEXEL_APP_DATA_DIR", data.string()},
                                              {"HOME", (tmp / "home").string()},
                                              {"WEXEL_TALLY_GATEKEEPER", "0"},
                                              {"WEXEL_PROXY_PORT", "0"},
                                              {"WEXEL_ENTRY_MUTEX_NAME", mutex_name},
                                              {"WEXEL_REGISTRATION_RETRY_S", "0.5"},
                                              {"WEXEL_RESTART_PAUSE_S", "0.2"}};
    for (auto& [key, value] : extra_env) env[key] = value;
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
      for (const char* name : {"XDG_DATA_HOME", "TALLY_XML_PORT", "TALLY_HOST", "WEXEL_CLOUD_URL"}) ::unsetenv(name);
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, STDOUT_FILENO);
      ::dup2(quiet, STDERR_FILENO);
      ::execl(exe.c_str(), "wexel_connector_tray", "run", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    started.push_back(pid);
    return pid;
  }

  std::string log() const { return slurp(data / "connector-run.log"); }
  bool log_has(const std::string& text) const { return log().find(text) != std::string::npos; }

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

  bool profile_uploaded(const std::string& company) const {
    for (const auto& request : cloud.requests_to(routes::kSync)) {
      const auto body = FakeCloud::json_body(request);
      if (body && body->value("sync_type", std::string()) == "company_profile" &&
          body->value("company", std::string()) == company) {
        return true;
      }
    }
    return false;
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
      "PROXY_STARTED",    "JOB_CONSUMER_STARTED",       "SYNC_JOB_CONSUMER_STARTED",
      "MASTER_BOOTSTRAP_STARTED",   "HEARTBEAT_STARTED",       "STATUS_WORKER_STARTED",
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
  for (const char* joined : {"job_consumer", "sync_job_consumer", "heartbeat", "watchdog"}) {
    EXPECT_EQ(text.find(std::string("STOP_TIMEOUT: ") + joined + " "), std::string::npos) << joined;
  }
  const std::string trace = slurp(data / "boot_trace.log");
  for (const char* thread : {"heartbeat_pulse", "status_collector", "period_guard", "watchdog"}) {
    EXPECT_NE(trace.find(std::string(thread) + "_THREAD_EXITED"), std::string::npos) << thread;
  }
  EXPECT_FALSE(fs::exists(data / "connector.lock"));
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

TEST_F(ConnectorProcessTest, ACompanySwitchForcesTheProfileUploadOnceTallyHasSettledOnTheNewCompany) {
  const pid_t pid = start();
  ASSERT_TRUE(wait_until([&] { return profile_uploaded("Shree Traders"); }, 60s)) << log();
  books.set_active_probes(std::string("Vikas Exports"), std::nullopt);
  // Within the 300 s throttle of an unforced upload: only the switch's forced one can send it.
  EXPECT_TRUE(wait_until([&] { return profile_uploaded("Vikas Exports"); }, 120s)) << log();
  EXPECT_TRUE(log_has("TALLY_PRESSURE: background syncs wait ")) << "the switch waits for Tally to settle";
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


TEST_F(ConnectorProcessTest, ARestartCommandEndsTheProcessWithZeroOnlyAfterItsResultReachedTheCloud) {
  const pid_t pid = start();
  ASSERT_TRUE(wait_until([&] { return log_has("CONNECTOR_READY"); })) << log();
  cloud.queue_command("c-restart", "RESTART_CONNECTOR");
  ASSERT_TRUE(cloud.wait_for_results("c-restart", 1, 30s)) << log();
  const json result = json::parse(cloud.results_for("c-restart").front().dump());
  EXPECT_EQ(result.value("success", false), true) << result.dump();
  EXPECT_NE(result.dump().find("Restart scheduled."), std::string::npos) << result.dump();

  EXPECT_EQ(exit_code_within(pid, 40s), std::optional<int>(0)) << log();
  const std::string text = log();
  const auto reported = text.find("COMMAND_RESULT_REPORTED | id=c-restart");
  const auto stopping = text.find("SUPPORT_RESTART | result reported; stopping gracefully for the relaunch");
  const auto bridge_stopped = text.find("CONNECTOR_SHUTDOWN_COMPLETE");
  const auto stopped = text.find("STOP_COMPLETE: Connector shutdown clean.");
  const auto exiting = text.find("SUPPORT_RESTART | exiting for auto-start relaunch");
  ASSERT_NE(reported, std::string::npos) << text;
  ASSERT_NE(exiting, std::string::npos) << text;
  EXPECT_LT(reported, stopping);
  EXPECT_LT(stopping, bridge_stopped);
  EXPECT_LT(bridge_stopped, stopped);
  EXPECT_LT(stopped, exiting);
  EXPECT_EQ(text.find("STOP_TIMEOUT"), std::string::npos) << "a thread of the run was not joined";
  EXPECT_EQ(text.find("HEADLESS: run_connector_service() exited"), std::string::npos) << "the service ends the process";
  const std::string trace = slurp(data / "boot_trace.log");
  for (const char* thread : {"heartbeat_pulse", "status_collector", "period_guard", "watchdog"}) {
    EXPECT_NE(trace.find(std::string(thread) + "_THREAD_EXITED"), std::string::npos) << thread;
  }
  EXPECT_FALSE(fs::exists(data / "connector.lock"));
}

}  // namespace
}  // namespace tally_agent
