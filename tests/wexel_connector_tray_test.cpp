// The built connector as an operator starts it: `wexel_connector_tray run` in a temporary data
// directory, against a fake Tally with a book and the fake cloud, both on ephemeral loopback
// ports. The proxy takes a free port and the gatekeeper stays off, so no fixed port is bound.
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.hpp"
#include "fakes/fake_tally.hpp"
#include "fakes/fake_tally_books.hpp"
#include "support/connector_process.hpp"
#include "support/eventually.hpp"
#include "support/private_desktop.hpp"
#include "support/temp_dir.hpp"
#include "support/time_bounds.hpp"
#include "tally_agent/supervisor/connector_stop.hpp"
#include "tally_agent/supervisor/evidence/shutdown_channel.hpp"
#include "tally_agent/tray/state/tray_menu.hpp"

#ifdef CONNECTOR_DESKTOP_TEST
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#endif

namespace tally_agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::BookCompany;
using testing::FakeCloud;
using testing::ScriptedResponse;
namespace routes = testing::cloud_routes;
using testing::slurp;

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
    testing::write_connector_settings(data, cloud.url(), tally.port(), sync_interval);
  }

  // The environment of a connector started by this test: its data directory, a home and a
  // logon-entry folder inside the test's folder, no desktop, free ports.
  std::map<std::string, std::string> environment(const std::map<std::string, std::string>& extra_env) const {
    return testing::connector_environment({data, tmp / "home", xdg_config, mutex_name}, extra_env);
  }

  // Starts `wexel_connector_tray <args>` (default `run`) on this test's data directory. With
  // `out_fd` its standard output goes there, else nowhere. With `no_file_growth` no file of
  // the process can grow (a disk that takes nothing more; pipes still work).
  pid_t start(std::map<std::string, std::string> extra_env = {}, std::vector<std::string> args = {"run"},
              int out_fd = -1, bool no_file_growth = false) {
    const std::string exe = std::string(TEST_BINARY_DIR) + "/wexel_connector_tray";
    std::vector<std::string> words = {"wexel_connector_tray"};
    words.insert(words.end(), args.begin(), args.end());
    const pid_t pid = testing::start_child(exe, words, environment(extra_env),
                                           {.out_fd = out_fd, .no_file_growth = no_file_growth});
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

  // Real time, bounded: the connector runs on its own clocks. Every bound is this build's
  // (stretched under a sanitizer); the wait ends as soon as the event is there.
  bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = 30s) {
    return testing::eventually(ready, testing::scaled(limit), 20ms);
  }

  static std::optional<int> exit_code_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + testing::scaled(limit);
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

  std::optional<json> last_heartbeat(std::string_view route = routes::kHeartbeat) const {
    const auto beats = cloud.requests_to(route);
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
  // The service road comes back at logon unless the settings switch it off.
  EXPECT_NE(slurp(autostart_entry()).find("wexel_connector_tray"), std::string::npos);
}

// Other programs' reads queued at the proxy behind one that Tally never answers: SIGTERM still
// stops the connector on time with its marker, every queued read is answered without reaching
// Tally, and none is sent once the stop has begun.
TEST_F(ConnectorProcessTest, SigtermWithOtherProgramsReadsQueuedAtTheProxyStopsOnTimeAndSendsNone) {
  const pid_t pid = start();
  ASSERT_TRUE(wait_until([&] { return log_has("CONNECTOR_READY") && log_has("Tally Threaded Proxy started on port "); }))
      << log();
  const std::string text = log();
  const auto at = text.find("Tally Threaded Proxy started on port ") + std::string("Tally Threaded Proxy started on port ").size();
  const int port = std::stoi(text.substr(at, text.find(' ', at) - at));
  const auto post = [port](const std::string& id) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(300, 0);
    const std::string body = "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Data</TYPE>"
                             "<ID>" + id + "</ID></HEADER><BODY><DESC/></BODY></ENVELOPE>";
    const auto res = client.Post("/", body, "text/xml");
    return res ? res->status : 0;
  };
  // Until Tally has settled after the start, other programs are turned away unsent.
  ASSERT_TRUE(wait_until([&] { return post("Probe") == 200; })) << log();
  tally.inject(testing::Fault{testing::FaultKind::Hang}, 1, "Busy");

  constexpr int kQueued = 16;
  std::mutex mu;
  std::vector<int> statuses(kQueued + 1, 0);  // 0: no answer (the port was already closed)
  const auto read = [&](int slot, const std::string& id) {
    const int status = post(id);
    std::lock_guard<std::mutex> lock(mu);
    statuses[static_cast<std::size_t>(slot)] = status;
  };
  // However the test ends, the connector goes first, so no reader is left waiting for it.
  struct Readers {
    pid_t connector;
    std::vector<std::thread> threads;
    ~Readers() {
      if (::waitpid(connector, nullptr, WNOHANG) == 0) ::kill(connector, SIGKILL);
      for (auto& thread : threads) {
        if (thread.joinable()) thread.join();
      }
    }
  } readers{pid, {}};
  std::vector<std::thread>& clients = readers.threads;
  clients.emplace_back(read, 0, "Busy");
  ASSERT_TRUE(wait_until([&] { return !tally.requests_with_id("Busy").empty(); })) << log();
  for (int i = 1; i <= kQueued; ++i) clients.emplace_back(read, i, "Queued-" + std::to_string(i));
  // Time for the reads to be taken in; one that comes after the stop finds the port closed.
  std::this_thread::sleep_for(testing::scaled(300ms));

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const std::optional<int> code = exit_code_within(pid, 20s);
  EXPECT_EQ(code, std::optional<int>(0)) << log();
  if (!code) ::kill(pid, SIGKILL);  // the readers would wait for it
  for (auto& client : clients) client.join();
  for (const auto& request : tally.requests()) {
    EXPECT_EQ(request.envelope.id.rfind("Queued-", 0), std::string::npos) << request.envelope.id << " reached Tally";
  }
  int answered = 0;
  for (int i = 1; i <= kQueued; ++i) {
    const int status = statuses[static_cast<std::size_t>(i)];
    EXPECT_TRUE(status == 0 || status == 503) << i << ": " << status;
    if (status == 503) ++answered;
  }
  EXPECT_GT(answered, 0) << "no queued read was in the proxy when the stop began";
  EXPECT_FALSE(log_has("SHUTDOWN_EXIT_NOW")) << log();
  EXPECT_TRUE(log_has("Tally Proxy stopped clean."));
  const auto marker = supervisor::read_stopped_marker(data);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->value("pid", 0), pid);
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
  ASSERT_TRUE(cloud.wait_for_results("c-restart", 1, testing::scaled(30s))) << log();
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

// How the supervisor stops a real connector: its request file alone, its full stop road (the
// event of other ids is not reached, so SIGTERM follows the file), and a plain SIGTERM. Each
// ends the process with 0 and a stopped marker that proves the stop of that pid; each run
// leaves its run marker, and the next run's heartbeat tells how the previous one ended.
TEST_F(ConnectorProcessTest, TheSupervisorsRequestAndSigtermStopTheConnectorGracefullyWithItsMarker) {
  // Ready: this run's marker is written and its bridge has sent its first agent heartbeat.
  const auto wait_ready = [&](pid_t pid, std::size_t beats_before) {
    return wait_until([&] {
      return cloud.count(routes::kBridgeHeartbeat) > beats_before && fs::exists(data / "run_marker.json") &&
             json::parse(slurp(data / "run_marker.json")).value("pid", 0) == pid;
    });
  };
  const auto beats = [&] { return cloud.count(routes::kBridgeHeartbeat); };
  const auto stopped_marker = [&] { return json::parse(slurp(data / "connector_stopped.json")); };

  // 1. The request file alone, written while the connector runs.
  const std::size_t before_first = beats();
  const pid_t first = start();
  ASSERT_TRUE(wait_ready(first, before_first)) << log();
  ASSERT_TRUE(wait_until([&] { return log_has("SHUTDOWN_LISTENER_READY | event=True"); })) << log();
  const double asked_at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::ofstream(data / "shutdown.request") << "2027-01-15T08:00:00+00:00";
  EXPECT_EQ(exit_code_within(first, 40s), std::optional<int>(0)) << log();
  json marker = stopped_marker();
  EXPECT_EQ(marker.value("status", std::string()), "STOPPED_GRACEFULLY");
  EXPECT_EQ(marker.value("pid", 0), first);
  EXPECT_EQ(marker.value("reason", std::string()), "SUPERVISOR_REQUEST");
  EXPECT_TRUE(marker["start_nonce"].is_string()) << marker.dump();
  for (const char* key : {"stop_flag", "bridge_stopped", "outbox_flushed", "mutex_released", "connector_stopped"}) {
    EXPECT_TRUE(marker["details"].contains(key)) << key << " in " << marker.dump();
  }
  EXPECT_EQ(marker["details"].value("connector_stopped", false), true) << marker.dump();
  EXPECT_TRUE(supervisor::marker_proves_graceful_stop(
      supervisor::read_stopped_marker(data), first, asked_at));
  EXPECT_TRUE(log_has("CONNECTOR_STOPPED_GRACEFULLY | "));
  EXPECT_TRUE(log_has("HEADLESS: run_connector_service() exited rc=0"));
  EXPECT_FALSE(fs::exists(data / "connector.lock")) << "the lock is released before the process ends";

  // 2. The supervisor's whole stop road against the next run; the request file of the first
  // stop was deleted by this run's listener, so it did not stop at once.
  const std::size_t before_second = beats();
  const pid_t second = start();
  ASSERT_TRUE(wait_ready(second, before_second)) << log();
  // The command bridge's agent heartbeat carries how the previous run ended.
  const auto bridge_beat = [&] { return last_heartbeat(routes::kBridgeHeartbeat); };
  ASSERT_TRUE(wait_until([&] {
    const auto beat = bridge_beat();
    return beat && beat->contains("capabilities") && (*beat)["capabilities"].contains("last_stop");
  })) << log();
  const json last_stop = (*bridge_beat())["capabilities"]["last_stop"];
  EXPECT_EQ(last_stop.value("pid", 0), first) << last_stop.dump();
  EXPECT_EQ(last_stop.value("reason", std::string()), "NO_CLEAN_EXIT") << last_stop.dump();
  // The supervisor's probe sees a reaped process vanish: reap it as soon as it ends.
  std::optional<int> second_code;
  std::thread reaper([&] { second_code = exit_code_within(second, 60s); });
  supervisor::StopRequest request;
  request.data_dir = data;
  request.pid = second;
  const supervisor::StopOutcome outcome =
      supervisor::stop_connector(request, supervisor::real_process_control(), Clocks{});
  reaper.join();
  EXPECT_EQ(outcome.code, "STOPPED_GRACEFULLY") << log();
  EXPECT_FALSE(outcome.forced);
  EXPECT_EQ(second_code, std::optional<int>(0));
  EXPECT_EQ(stopped_marker().value("pid", 0), second);

  // 3. A plain SIGTERM runs the same sequence under the shutdown flag's reason.
  const std::size_t before_third = beats();
  const pid_t third = start();
  ASSERT_TRUE(wait_ready(third, before_third)) << log();
  ASSERT_EQ(::kill(third, SIGTERM), 0);
  EXPECT_EQ(exit_code_within(third, 40s), std::optional<int>(0)) << log();
  marker = stopped_marker();
  EXPECT_EQ(marker.value("pid", 0), third);
  EXPECT_EQ(marker.value("reason", std::string()), "PROCESS_SHUTDOWN");
  EXPECT_EQ(marker["details"].value("bridge_stopped", false), true) << marker.dump();
  EXPECT_FALSE(fs::exists(data / "connector.lock"));

  // 4. The tray road ends the whole process on the request too, not only its service.
  std::ofstream(data / "wexel_connector_provision.json") << json{{"cloud_url", cloud.url()}}.dump();
  const std::size_t before_tray = beats();
  const pid_t tray = start({}, {});
  ASSERT_TRUE(wait_ready(tray, before_tray)) << tray_log();
  ASSERT_TRUE(wait_until([&] { return tray_log_has("SHUTDOWN_LISTENER_READY"); })) << tray_log();
  std::ofstream(data / "shutdown.request") << "now";
  EXPECT_EQ(exit_code_within(tray, 40s), std::optional<int>(0)) << tray_log();
  EXPECT_EQ(stopped_marker().value("pid", 0), tray);
  EXPECT_FALSE(tray_log_has("restarting in 10s")) << tray_log();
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

// Ctrl-C ends the tray's headless stand-in as SIGTERM does: the connector stops gracefully and
// the process exits with 0.
TEST_F(ConnectorProcessTest, CtrlCEndsTheTrayRoadWithoutADesktopAfterTheConnectorStopped) {
  std::ofstream(data / "wexel_connector_provision.json") << json{{"cloud_url", cloud.url()}}.dump();
  const pid_t pid = start({}, {});
  ASSERT_TRUE(wait_until([&] { return tray_log_has("CONNECTOR_READY") && tray_log_has("running headless"); }, 60s))
      << tray_log();
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  EXPECT_EQ(exit_code_within(pid, 40s), std::optional<int>(0)) << tray_log();
  EXPECT_TRUE(tray_log_has("STOP_COMPLETE: Connector shutdown clean.")) << tray_log();
  EXPECT_FALSE(fs::exists(data / "connector.lock"));
}

// A PC without a firm, paired through the tray while the connector runs: the connector's
// registration wait takes the firm the pairing stored and registers with it at its next try,
// and the next pass (job lanes included) works for that firm.
TEST_F(ConnectorProcessTest, APcPairedThroughTheTrayIsRegisteredByTheRunningConnector) {
  std::ofstream(data / "config.json") << json{{"cloud_url", cloud.url()},   {"wexel_url", cloud.url()},
                                              {"tally_host", "127.0.0.1"}, {"tally_port", tally.port()},
                                              {"sync_interval", 1}}
                                             .dump();
  cloud.set_answer(routes::kPairStart, ScriptedResponse::json(200, R"({"code": "K7Q-1"})"));
  // The person approves the code a moment after the connector began to wait for pairing.
  cloud.script(routes::kPairPoll, std::vector<ScriptedResponse>(3, ScriptedResponse::json(200, R"({"status": "pending"})")));
  cloud.set_answer(routes::kPairPoll, ScriptedResponse::json(200, R"({"status": "paired", "firm_id": "firm-acme"})"));
  const pid_t pid = start({{"BROWSER", "true"}}, {});
  const auto registered_for = [&](const std::string& firm) {
    for (const auto& request : cloud.requests_to(routes::kRegister)) {
      const auto body = FakeCloud::json_body(request);
      if (body && body->value("firm_id", std::string()) == firm) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_until([&] { return registered_for("firm-acme"); }, 60s)) << tray_log();
  EXPECT_FALSE(registered_for("default"));
  const std::string text = tray_log();
  EXPECT_NE(text.find("REGISTER_WAIT: not paired to a firm yet"), std::string::npos) << text;
  EXPECT_NE(text.find("PAIR: this PC is now linked"), std::string::npos) << text;
  EXPECT_NE(text.find("REGISTER_WAIT: this PC was paired meanwhile (tenant_id='firm-acme')"), std::string::npos) << text;
  // The job lane and the heartbeat of the pass after the pairing carry the firm.
  ASSERT_TRUE(wait_until([&] {
    const auto beat = last_heartbeat();
    const auto hellos = cloud.requests_to(routes::kHello);
    return beat && beat->value("firm_id", std::string()) == "firm-acme" && !hellos.empty() &&
           FakeCloud::json_body(hellos.back())->value("firm_id", std::string()) == "firm-acme";
  }, 60s)) << tray_log();
  for (const auto& hello : cloud.requests_to(routes::kHello)) {
    EXPECT_EQ(FakeCloud::json_body(hello)->value("firm_id", std::string()), "firm-acme");
  }
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(exit_code_within(pid, 40s), std::optional<int>(0)) << tray_log();
}

// `run` never pairs: started without a firm it says once, on its output and in its log, what
// is missing and where config.json goes, then waits as before.
TEST_F(ConnectorProcessTest, RunWithoutAFirmSaysOnceWhichSettingsAreMissingAndWhere) {
  fs::remove(data / "config.json");
  const fs::path out = tmp / "run.out";
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out_fd, 0);
  // The cloud and Tally of the test come from the environment, so nothing leaves loopback.
  const pid_t pid = start({{"WEXEL_CLOUD_URL", cloud.url()},
                           {"TALLY_HOST", "127.0.0.1"},
                           {"TALLY_XML_PORT", std::to_string(tally.port())}},
                          {"run"}, out_fd);
  ::close(out_fd);
  ASSERT_TRUE(wait_until([&] { return occurrences(log(), "REGISTER_WAIT: not paired to a firm yet") >= 3; }, 60s))
      << log();
  const std::string line = "HEADLESS: this PC is not linked to a firm and `run` does not pair it. Missing in " +
                           (fs::weakly_canonical(data) / "config.json").string() +
                           ": tenant_id (the firm this PC works for). Write them there";
  EXPECT_EQ(occurrences(log(), line), 1u) << log();
  EXPECT_EQ(occurrences(slurp(out), line), 1u) << slurp(out);
  EXPECT_EQ(cloud.count(routes::kRegister), 0u);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(exit_code_within(pid, 40s), std::optional<int>(0)) << log();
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

#ifdef CONNECTOR_DESKTOP_TEST

// A desktop panel's side of the tray, on a private session bus: it owns the
// StatusNotifierWatcher name, takes the item's registration, and reads the item and its menu
// over D-Bus as a panel does. Its calls are served on its own GLib loop thread.
class StatusNotifierWatcherStandIn {
 public:
  explicit StatusNotifierWatcherStandIn(const std::string& address) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return ready_; });
  }
  ~StatusNotifierWatcherStandIn() {
    g_main_context_invoke(context_, +[](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    if (connection_ != nullptr) g_object_unref(connection_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  bool owns_name() const {
    std::lock_guard<std::mutex> lock(mu_);
    return owned_;
  }
  // (bus name, object path) of the registered item, once one registered.
  std::optional<std::pair<std::string, std::string>> item() const {
    std::lock_guard<std::mutex> lock(mu_);
    return item_;
  }
  GDBusConnection* connection() const { return connection_; }

  // A call on the bus from the test's thread; nothing (with the error in `why`) when it failed.
  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* args,
                 const char* reply_type, std::string* why = nullptr) const {
    const auto at = item();
    if (!at) return nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, at->first.c_str(), path.c_str(), interface, method,
                                                  args, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 5000,
                                                  nullptr, &error);
    if (error != nullptr) {
      if (why) *why = error->message;
      g_error_free(error);
    }
    return reply;
  }

 private:
  static constexpr const char* kIntrospection =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierHostRegistered'/>"
      "</interface></node>";

  void run(const std::string& address) {
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error != nullptr) g_error_free(error);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    guint owner = 0;
    if (connection_ != nullptr && node != nullptr) {
      static const GDBusInterfaceVTable vtable = {&StatusNotifierWatcherStandIn::method_call,
                                                  &StatusNotifierWatcherStandIn::get_property, nullptr, {}};
      g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      owner = g_bus_own_name_on_connection(
          connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, gpointer self) {
            auto* me = static_cast<StatusNotifierWatcherStandIn*>(self);
            std::lock_guard<std::mutex> lock(me->mu_);
            me->owned_ = true;
          },
          nullptr, this, nullptr);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    if (owner != 0) g_bus_unown_name(owner);
    if (node != nullptr) g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context_);
  }

  static void method_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                          const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                          gpointer self) {
    auto* me = static_cast<StatusNotifierWatcherStandIn*>(self);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      // An item names either its object path (on the caller's connection) or its bus name.
      const std::string named = service != nullptr ? service : "";
      std::pair<std::string, std::string> at = named.rfind('/', 0) == 0
                                                    ? std::make_pair(std::string(sender), named)
                                                    : std::make_pair(named, std::string("/StatusNotifierItem"));
      {
        std::lock_guard<std::mutex> lock(me->mu_);
        me->item_ = at;
      }
      g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", (at.first + at.second).c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                GError**, gpointer self) {
    auto* me = static_cast<StatusNotifierWatcherStandIn*>(self);
    const std::string property = name;
    if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (property == "ProtocolVersion") return g_variant_new_int32(0);
    std::lock_guard<std::mutex> lock(me->mu_);
    const std::string one = me->item_ ? me->item_->first + me->item_->second : std::string();
    const gchar* items[] = {one.c_str(), nullptr};
    return g_variant_new_strv(items, me->item_ ? 1 : 0);
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool owned_ = false;
  std::optional<std::pair<std::string, std::string>> item_;
};

// What a panel reads of the item: its properties of the StatusNotifierItem interface.
struct ItemView {
  std::string icon_name, icon_theme_path, title, menu, status;
};

std::optional<ItemView> read_item(const StatusNotifierWatcherStandIn& watcher) {
  const auto at = watcher.item();
  if (!at) return std::nullopt;
  GVariant* reply = watcher.call(at->second, "org.freedesktop.DBus.Properties", "GetAll",
                                 g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})");
  if (reply == nullptr) return std::nullopt;
  GVariant* properties = g_variant_get_child_value(reply, 0);
  ItemView view;
  const auto text = [&](const char* key, std::string& out) {
    GVariant* value = g_variant_lookup_value(properties, key, nullptr);
    if (value == nullptr) return;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
      out = g_variant_get_string(value, nullptr);
    }
    g_variant_unref(value);
  };
  text("IconName", view.icon_name);
  text("IconThemePath", view.icon_theme_path);
  text("Title", view.title);
  text("Menu", view.menu);
  text("Status", view.status);
  g_variant_unref(properties);
  g_variant_unref(reply);
  return view;
}

// One entry of the item's menu as com.canonical.dbusmenu lays it out.
struct MenuEntry {
  int id = 0;
  std::string label;
  bool separator = false;
  bool visible = true;
  std::vector<MenuEntry> children;
};

MenuEntry menu_entry(GVariant* layout) {
  MenuEntry entry;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(layout, "(i@a{sv}@av)", &entry.id, &properties, &children);
  if (GVariant* v = g_variant_lookup_value(properties, "label", G_VARIANT_TYPE_STRING)) {
    entry.label = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
  }
  if (GVariant* v = g_variant_lookup_value(properties, "type", G_VARIANT_TYPE_STRING)) {
    entry.separator = std::string(g_variant_get_string(v, nullptr)) == "separator";
    g_variant_unref(v);
  }
  if (GVariant* v = g_variant_lookup_value(properties, "visible", G_VARIANT_TYPE_BOOLEAN)) {
    entry.visible = g_variant_get_boolean(v);
    g_variant_unref(v);
  }
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    entry.children.push_back(menu_entry(child));
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
  return entry;
}

std::optional<MenuEntry> read_menu(const StatusNotifierWatcherStandIn& watcher, const std::string& menu_path) {
  const char* none[] = {nullptr};
  GVariant* reply = watcher.call(menu_path, "com.canonical.dbusmenu", "GetLayout",
                                 g_variant_new("(ii^as)", 0, -1, none), "(u(ia{sv}av))");
  if (reply == nullptr) return std::nullopt;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  MenuEntry root = menu_entry(layout);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return root;
}

// The labels of a menu level, separators as "-", as the model lays them out and as D-Bus does.
std::vector<std::string> labels(const std::vector<tray::MenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.kind == tray::MenuItem::Kind::separator ? "-" : item.label);
  return out;
}
std::vector<std::string> labels(const std::vector<MenuEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.separator ? "-" : entry.label);
  return out;
}

// The X window of that title on the private display, or 0.
Window window_titled(Display* display, Window under, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(display, under, &name) != 0 && name != nullptr) {
    const bool same = title == name;
    XFree(name);
    XWindowAttributes attributes;
    if (same && XGetWindowAttributes(display, under, &attributes) != 0 && attributes.map_state == IsViewable) {
      return under;
    }
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, under, &root, &parent, &children, &count) == 0) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) found = window_titled(display, children[i], title);
  if (children != nullptr) XFree(children);
  return found;
}

// The person at the PC answers Yes with the keyboard (Alt+Y) on the box of that title.
// False when the box never showed or never went away.
bool answer_yes(const std::string& display_name, const std::string& title, std::chrono::milliseconds limit) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return false;
  const auto until = std::chrono::steady_clock::now() + limit;
  bool seen = false;
  bool gone = false;
  while (std::chrono::steady_clock::now() < until) {
    const Window box = window_titled(display, DefaultRootWindow(display), title);
    if (box == 0) {
      if (seen) {
        gone = true;
        break;
      }
      std::this_thread::sleep_for(50ms);
      continue;
    }
    seen = true;
    XSetInputFocus(display, box, RevertToPointerRoot, CurrentTime);
    const KeyCode alt = XKeysymToKeycode(display, XK_Alt_L);
    const KeyCode yes = XKeysymToKeycode(display, XK_y);
    XTestFakeKeyEvent(display, alt, True, 0);
    XTestFakeKeyEvent(display, yes, True, 0);
    XTestFakeKeyEvent(display, yes, False, 0);
    XTestFakeKeyEvent(display, alt, False, 0);
    XSync(display, False);
    std::this_thread::sleep_for(200ms);
  }
  XCloseDisplay(display);
  return gone;
}

// The real tray on a private desktop: the item registers with the panel, its icon, tooltip
// and menu follow the connector, and Exit, answered Yes in its window, leaves the stand-down
// request and ends the process with 0.
TEST_F(ConnectorProcessTest, TheTrayShowsTheConnectorOnADesktopPanelAndExitsFromItsMenu) {
  if (!testing::program_on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  if (!testing::program_on_path("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  testing::PrivateXServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  testing::PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  StatusNotifierWatcherStandIn watcher(bus.address());
  ASSERT_NE(watcher.connection(), nullptr);
  ASSERT_TRUE(wait_until([&] { return watcher.owns_name(); }, 10s));

  std::ofstream(data / "wexel_connector_provision.json") << json{{"cloud_url", cloud.url()}}.dump();
  fs::create_directories(tmp / "run");
  fs::permissions(tmp / "run", fs::perms::owner_all, fs::perm_options::replace);
  const pid_t pid = start({{"DISPLAY", x.display()},
                           {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                           {"XDG_RUNTIME_DIR", (tmp / "run").string()},
                           {"GDK_BACKEND", "x11"},
                           {"NO_AT_BRIDGE", "1"}},
                          {});
  ASSERT_TRUE(wait_until([&] { return watcher.item().has_value(); }, 30s)) << tray_log();
  EXPECT_TRUE(wait_until([&] { return tray_log_has("TRAY: icon shown on the desktop"); }, 30s)) << tray_log();

  // The tooltip and icon follow the connector once it reaches the fake Tally and cloud.
  std::optional<ItemView> view;
  ASSERT_TRUE(wait_until([&] {
    view = read_item(watcher);
    return view && view->icon_name == "wexel-connector-healthy" &&
           view->title.find("Connected \u2014 Shree Traders") != std::string::npos;
  }, 90s)) << (view ? view->icon_name + " | " + view->title : std::string("no item")) << "\n" << tray_log();
  EXPECT_EQ(view->title.rfind("Wexel Connector v", 0), 0u) << view->title;
  EXPECT_EQ(view->status, "Active");

  // The icon a panel draws: the green circle of 64x64, transparent in its corner.
  GError* error = nullptr;
  const fs::path png = fs::path(view->icon_theme_path) / (view->icon_name + ".png");
  GdkPixbuf* icon = gdk_pixbuf_new_from_file(png.c_str(), &error);
  ASSERT_NE(icon, nullptr) << (error ? error->message : png.string());
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 64);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 64);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  const guchar* pixels = gdk_pixbuf_get_pixels(icon);
  const int stride = gdk_pixbuf_get_rowstride(icon);
  const guchar* centre = pixels + 32 * stride + 32 * 4;
  const std::uint32_t green = tray::icon_colour(tray::TrayState::healthy);
  EXPECT_EQ(centre[0], (green >> 16) & 0xff);
  EXPECT_EQ(centre[1], (green >> 8) & 0xff);
  EXPECT_EQ(centre[2], green & 0xff);
  EXPECT_EQ(centre[3], 255);
  EXPECT_EQ(pixels[3], 0);  // the top-left corner lies outside the circle
  g_object_unref(icon);

  // The menu, in the model's order, as the panel reads it.
  const auto menu = read_menu(watcher, view->menu);
  ASSERT_TRUE(menu.has_value());
  const std::string version = view->title.substr(17, view->title.find(' ', 17) - 17);
  const auto model = tray::tray_menu(version, false);
  EXPECT_EQ(labels(menu->children), labels(model));
  const MenuEntry* exit = nullptr;
  const MenuEntry* more = nullptr;
  for (const auto& entry : menu->children) {
    if (entry.label == "Exit") exit = &entry;
    if (entry.label == "More") more = &entry;
  }
  ASSERT_NE(more, nullptr);
  EXPECT_EQ(labels(more->children), labels(model[model.size() - 3].children));
  ASSERT_NE(exit, nullptr);

  // Exit as the panel clicks it: the tray asks, the person answers Yes.
  GVariant* done = watcher.call(view->menu, "com.canonical.dbusmenu", "Event",
                                g_variant_new("(isvu)", exit->id, "clicked", g_variant_new_int32(0), 0u), "()");
  ASSERT_NE(done, nullptr);
  g_variant_unref(done);
  EXPECT_TRUE(answer_yes(x.display(), "Wexel Connector - Exit", testing::scaled(30s))) << tray_log();
  EXPECT_EQ(exit_code_within(pid, 60s), std::optional<int>(0)) << tray_log();
  const std::string text = tray_log();
  EXPECT_NE(text.find("TRAY: Exit clicked"), std::string::npos);
  EXPECT_NE(text.find("TRAY: User quit"), std::string::npos);
  EXPECT_NE(text.find("STOP_COMPLETE: Connector shutdown clean."), std::string::npos) << text;
  const json stand_down = json::parse(slurp(data / "supervisor_stand_down.json"));
  EXPECT_EQ(stand_down.value("requested_by_pid", 0), pid) << stand_down.dump();
  // The person's Exit is this run's stop reason, and the stop went through the one sequence.
  const json run_marker = json::parse(slurp(data / "run_marker.json"));
  EXPECT_EQ(run_marker.value("pid", 0), pid) << run_marker.dump();
  EXPECT_EQ(run_marker.value("stop_reason", std::string()), "USER_EXIT") << run_marker.dump();
  const json stopped = json::parse(slurp(data / "connector_stopped.json"));
  EXPECT_EQ(stopped.value("pid", 0), pid) << stopped.dump();
}

// The tray on a private desktop (X server, session bus and, unless left out, a panel's
// watcher that takes the icon), started by a test on its data directory.
struct TrayDesktop {
  explicit TrayDesktop(bool with_panel = true) {
    if (!x.display().empty() && !bus.address().empty() && with_panel) {
      watcher = std::make_unique<StatusNotifierWatcherStandIn>(bus.address());
    }
  }
  // Empty when the desktop is usable, else why not.
  std::string unusable() const {
    if (x.display().empty()) return "Xvfb did not start";
    if (bus.address().empty()) return "dbus-daemon did not start";
    if (watcher && watcher->connection() == nullptr) return "the watcher could not reach the bus";
    return "";
  }
  std::map<std::string, std::string> environment(const fs::path& runtime_dir) const {
    return {{"DISPLAY", x.display()},          {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
            {"XDG_RUNTIME_DIR", runtime_dir.string()}, {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", "1"},             {"BROWSER", "true"}};
  }

  testing::PrivateXServer x;
  testing::PrivateSessionBus bus;
  std::unique_ptr<StatusNotifierWatcherStandIn> watcher;
};

// A shutdown signal (SIGTERM, Ctrl-C's SIGINT) or the supervisor's request ends the tray on a
// desktop as it ends the service: the connector stops gracefully, then the icon's loop ends
// and the process exits with 0. On a desktop whose panel hosts no StatusNotifier items the
// tray says so instead of claiming its icon is shown, and the signal is the way to end it.
TEST_F(ConnectorProcessTest, AShutdownSignalOrRequestEndsTheTrayOnADesktopAfterTheConnectorStopped) {
  if (!testing::program_on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  if (!testing::program_on_path("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  std::ofstream(data / "wexel_connector_provision.json") << json{{"cloud_url", cloud.url()}}.dump();
  fs::create_directories(tmp / "run");
  fs::permissions(tmp / "run", fs::perms::owner_all, fs::perm_options::replace);
  const std::string shown = "TRAY: icon shown on the desktop";
  const std::string not_shown = "TRAY: no desktop panel shows the tray icon (no StatusNotifier host took it)";

  struct Case {
    std::string how;
    bool with_panel;
  };
  for (const Case& c : std::vector<Case>{{"SIGTERM", false}, {"SIGTERM", true}, {"SIGINT", true},
                                         {"shutdown.request", true}}) {
    SCOPED_TRACE(c.how + (c.with_panel ? " with a panel" : " without a panel"));
    TrayDesktop desktop(c.with_panel);
    ASSERT_EQ(desktop.unusable(), "");
    if (c.with_panel) {
      ASSERT_TRUE(wait_until([&] { return desktop.watcher->owns_name(); }, 10s));
    }
    fs::remove(data / "connector.log");
    const pid_t pid = start(desktop.environment(tmp / "run"), {});
    ASSERT_TRUE(wait_until([&] {
      return tray_log_has(c.with_panel ? shown : not_shown) && tray_log_has("SHUTDOWN_LISTENER_READY") &&
             tray_log_has("CONNECTOR_READY") && slurp(data / "connector.lock") == std::to_string(pid);
    }, 60s)) << tray_log();
    if (c.with_panel) {
      ASSERT_TRUE(desktop.watcher->item().has_value());
      EXPECT_FALSE(tray_log_has("TRAY: no desktop panel shows the tray icon")) << tray_log();
    } else {
      EXPECT_FALSE(tray_log_has(shown)) << tray_log();
    }
    if (c.how == "shutdown.request") {
      std::ofstream(data / "shutdown.request") << "now";
    } else {
      ASSERT_EQ(::kill(pid, c.how == "SIGTERM" ? SIGTERM : SIGINT), 0);
    }
    EXPECT_EQ(exit_code_within(pid, 60s), std::optional<int>(0)) << tray_log();
    const std::string text = tray_log();
    const auto stopped = text.find("STOP_COMPLETE: Connector shutdown clean.");
    const auto closed = text.find("TRAY: shutting down - closing the tray icon");
    EXPECT_NE(stopped, std::string::npos) << text;
    EXPECT_NE(closed, std::string::npos) << text;
    EXPECT_LT(stopped, closed) << "the icon goes only after the connector stopped";
    EXPECT_FALSE(fs::exists(data / "connector.lock"));
  }
}

// Repair on a connector that runs without a watchdog: the tray names why it could start none,
// and leaves the request for a watchdog that may come.
TEST_F(ConnectorProcessTest, ARepairWithoutAWatchdogSaysWhyNoneCouldStart) {
  if (!testing::program_on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  if (!testing::program_on_path("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  TrayDesktop desktop;
  ASSERT_EQ(desktop.unusable(), "");
  ASSERT_TRUE(wait_until([&] { return desktop.watcher->owns_name(); }, 10s));
  std::ofstream(data / "wexel_connector_provision.json") << json{{"cloud_url", cloud.url()}}.dump();
  fs::create_directories(tmp / "run");
  fs::permissions(tmp / "run", fs::perms::owner_all, fs::perm_options::replace);
  const pid_t pid = start(desktop.environment(tmp / "run"), {});  // the suite's WEXEL_SUPERVISOR=0
  std::optional<ItemView> view;
  ASSERT_TRUE(wait_until([&] {
    view = read_item(*desktop.watcher);
    return view && !view->menu.empty() && tray_log_has("CONNECTOR_READY");
  }, 60s)) << tray_log();
  const auto menu = read_menu(*desktop.watcher, view->menu);
  ASSERT_TRUE(menu.has_value());
  const auto repair = std::find_if(menu->children.begin(), menu->children.end(),
                                   [](const MenuEntry& entry) { return entry.label == "Repair"; });
  ASSERT_NE(repair, menu->children.end());
  GVariant* done = desktop.watcher->call(view->menu, "com.canonical.dbusmenu", "Event",
                                         g_variant_new("(isvu)", repair->id, "clicked", g_variant_new_int32(0), 0u),
                                         "()");
  ASSERT_NE(done, nullptr);
  g_variant_unref(done);
  EXPECT_TRUE(answer_yes(desktop.x.display(), "Wexel Connector - Repair", 30s)) << tray_log();
  EXPECT_TRUE(wait_until([&] {
    return tray_log_has("TRAY: Repair requested - the supervisor restarts the connector within 30 s");
  })) << tray_log();
  EXPECT_TRUE(tray_log_has(
      "TRAY: could not start the supervisor for REPAIR: WEXEL_SUPERVISOR switches the watchdog off for this "
      "connector"))
      << tray_log();
  EXPECT_TRUE(fs::exists(data / "supervisor_repair_request.json"));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(exit_code_within(pid, 60s), std::optional<int>(0)) << tray_log();
}

#endif  // CONNECTOR_DESKTOP_TEST

// The watchdog as it runs beside a connector: `run` starts `wexel_connector_tray supervisor`,
// which here ticks every second (WEXEL_SUPERVISOR_POLL_S), reports to the fake cloud, and
// restarts a killed connector. Both processes are detached from the test, so a guard ends
// whatever of them is left, identified by their command line and working folder.
class SupervisorProcessTest : public ConnectorProcessTest {
 protected:
  void TearDown() override {
    testing::kill_processes_of_data_dir(data);
    ConnectorProcessTest::TearDown();
  }

  // Live processes of the built program started for this test's data folder, by the test or
  // by the supervisor: both name the data folder in their environment.
  std::vector<int> supervisor_processes() const { return testing::program_processes(data, "supervisor"); }
  std::vector<int> connector_processes() const { return testing::program_processes(data, "run"); }

  std::vector<json> supervisor_beats() const { return testing::supervisor_beats(cloud); }
  std::string supervisor_log() const { return slurp(data / "connector-supervisor.log"); }

  std::map<std::string, std::string> watched() const { return testing::watchdog_every_second(); }
};

TEST_F(SupervisorProcessTest, AConnectorStartBringsUpExactlyOneSupervisorAndASecondOneLeaves) {
  start(watched());
  ASSERT_TRUE(wait_until([&] { return supervisor_processes().size() == 1 && !supervisor_beats().empty(); }))
      << supervisor_log();
  const int first = supervisor_processes().front();
  EXPECT_EQ(slurp(data / "supervisor.lock"), std::to_string(first));
  const auto [code, out] = run_to_end({"supervisor"}, watched());
  EXPECT_EQ(code, std::optional<int>(0));
  EXPECT_NE(out.find("SUPERVISOR: another instance already running — exiting"), std::string::npos) << out;
  EXPECT_EQ(slurp(data / "supervisor.lock"), std::to_string(first));
  EXPECT_EQ(supervisor_processes(), std::vector<int>{first});
  // SIGTERM ends it between ticks, at once.
  ::kill(first, SIGTERM);
  EXPECT_TRUE(wait_until([&] { return supervisor_processes().empty(); }, 6s)) << supervisor_log();
}

TEST_F(SupervisorProcessTest, TheSupervisorAConnectorStartedEnrolsAndSignsItsHeartbeats) {
  start(watched());
  ASSERT_TRUE(wait_until([&] {
    int accepted = 0;
    for (const auto& check : cloud.recovery().checks()) {
      accepted += check.route == testing::recovery_routes::kSignedHeartbeat && check.code == "OK";
    }
    return accepted >= 3;
  }, 60s)) << supervisor_log();
  ASSERT_EQ(supervisor_processes().size(), 1u);
  const json identity = json::parse(slurp(data / "identity.json"), nullptr, false);
  ASSERT_TRUE(identity.is_object()) << slurp(data / "identity.json");
  const std::string device = identity.value("device_id", "");
  const auto enrolment = cloud.recovery().enrolment(device);
  ASSERT_TRUE(enrolment) << device;
  EXPECT_TRUE(enrolment->active);
  // Every signed heartbeat the verifier saw was accepted, with rising sequences and fresh nonces.
  std::vector<long long> sequences;
  std::set<std::string> nonces;
  for (const auto& check : cloud.recovery().checks()) {
    if (check.route != testing::recovery_routes::kSignedHeartbeat) continue;
    EXPECT_EQ(check.code, "OK") << check.sequence;
    EXPECT_EQ(check.device_id, device);
    sequences.push_back(std::stoll(check.sequence));
    EXPECT_TRUE(nonces.insert(check.nonce).second) << check.nonce;
  }
  EXPECT_TRUE(std::is_sorted(sequences.begin(), sequences.end(), std::less_equal<>()) &&
              std::adjacent_find(sequences.begin(), sequences.end()) == sequences.end());
  // Delivered signed, so no unsigned heartbeat was needed; the body is the watchdog's record.
  EXPECT_EQ(cloud.count("/api/connector/supervisor/heartbeat"), 0u);
  const json beat = supervisor_beats().back();
  EXPECT_EQ(beat["device_id"], device);
  EXPECT_TRUE(beat.contains("decision")) << beat.dump();
  EXPECT_NE(supervisor_log().find("| signed=True | commands=True"), std::string::npos) << supervisor_log();
}

TEST_F(SupervisorProcessTest, AKilledConnectorIsRestartedAndASecondKillInsideTheGapIsRefused) {
  const pid_t first = start(watched());
  // The supervisor has seen the connector healthy, with its beacon, for a few ticks.
  ASSERT_TRUE(wait_until([&] {
    const auto beats = supervisor_beats();
    return beats.size() >= 6 && testing::saw_connector_healthy(beats.back());
  }, 60s)) << supervisor_log() << (supervisor_beats().empty() ? "" : supervisor_beats().back().dump());
  const std::vector<int> watchers = supervisor_processes();
  ASSERT_EQ(watchers.size(), 1u);
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  const std::size_t before = supervisor_beats().size();
  ASSERT_TRUE(wait_until([&] {
    const auto beats = supervisor_beats();
    return std::any_of(beats.begin() + static_cast<long>(before), beats.end(),
                       [](const json& b) { return b.value("execution_result", "") == "START_LAUNCHED"; });
  })) << supervisor_log();
  const auto beats = supervisor_beats();
  std::size_t launched_at = before;
  while (beats[launched_at].value("execution_result", "") != "START_LAUNCHED") ++launched_at;
  EXPECT_LE(launched_at - before + 1, 2u) << "restarted within two ticks";
  const json& launch = beats[launched_at];
  EXPECT_EQ(launch["decision"], "START");
  ASSERT_TRUE(launch["restart_launch_pid"].is_number()) << launch.dump();
  const int second = launch["restart_launch_pid"].get<int>();
  ASSERT_TRUE(wait_until([&] { return slurp(data / "connector.lock") == std::to_string(second); }, 60s));
  // The stopped run is labelled for the next one.
  EXPECT_NE(supervisor_log().find("SUPERVISOR: connector (re)started pid=" + std::to_string(second)), std::string::npos);
  // The restarted connector replaces the supervisor that started it with a fresh one (an
  // update's new program brings its new watchdog): exactly one runs, named by supervisor.lock.
  ASSERT_TRUE(wait_until([&] {
    const auto now_running = supervisor_processes();
    return now_running.size() == 1 && now_running.front() != watchers.front() &&
           slurp(data / "supervisor.lock") == std::to_string(now_running.front());
  }, 30s)) << supervisor_log();

  // A second death inside the limiter's 300 s minimum gap is not restarted.
  ASSERT_TRUE(wait_until([&] {
    const auto all = supervisor_beats();
    return all.back().value("connector_process_running", false) && all.back().value("connector_pid", 0) == second;
  }, 60s)) << supervisor_log();
  ::kill(second, SIGKILL);
  ASSERT_TRUE(wait_until([&] {
    const auto all = supervisor_beats();
    return all.back().value("execution_result", "") == "SUPPRESSED";
  })) << supervisor_log();
  const json refused = supervisor_beats().back();
  EXPECT_EQ(refused["restart_suppressed"], true);
  EXPECT_EQ(refused["suppression_code"], "MIN_GAP");
  EXPECT_EQ(refused["suppression_reason"].get<std::string>().rfind("min gap not elapsed (", 0), 0u) << refused.dump();
  EXPECT_NE(supervisor_log().find("SUPERVISOR: START suppressed - min gap not elapsed ("), std::string::npos);
  EXPECT_TRUE(connector_processes().empty());
}

}  // namespace
}  // namespace tally_agent
