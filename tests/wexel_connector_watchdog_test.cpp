// The watchdog as the built program runs it: `wexel_connector_tray run` in a temporary data
// directory against the fake Tally and the fake cloud on ephemeral loopback ports, with its
// supervisor ticking every second (WEXEL_SUPERVISOR_POLL_S). A frozen connector (SIGSTOP) is
// replaced by a connector that holds connector.lock and runs; a `run` start ends an earlier
// Exit's stand-down, so a later crash is restarted; and a connector pid taken over by another
// process (whose image even carries the connector's name) is treated as no connector: one is
// started and that process is never signalled.
// Every process a test starts runs in a process group of its own; the supervisors and
// connectors those start detach from it, so the guard also ends every process that names this
// test's data directory in its environment.
#include <signal.h>
#include <fcntl.h>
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
#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.hpp"
#include "fakes/fake_tally.hpp"
#include "fakes/fake_tally_books.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/supervisor/supervisor_role.hpp"
#include "tally_agent/tray/state/supervisor_safe_mode.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define WATCHDOG_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WATCHDOG_TEST_SANITIZED 1
#endif

namespace tally_agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::BookCompany;
using testing::FakeCloud;

#ifdef WATCHDOG_TEST_SANITIZED
constexpr int kSlowdown = 4;  // instrumented processes start and answer several times slower
#else
constexpr int kSlowdown = 1;
#endif

// A bound for what the processes themselves do (start-up, a first healthy look); the
// watchdog's own waits (30 s between two stale looks, the 25 s stop grace) are wall-clock and
// are added unscaled where a test waits for them.
std::chrono::milliseconds scaled(std::chrono::milliseconds base) { return base * kSlowdown; }

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> nul_separated(const std::string& text) {
  std::vector<std::string> words;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\0', at);
    words.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return words;
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'T' for stopped, 'Z'), or nothing.
std::optional<char> process_state(int pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

bool running(int pid) {
  const auto state = process_state(pid);
  return state && *state != 'Z' && *state != 'X' && *state != 'T';
}

class WatchdogProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    books.set_companies({BookCompany{"Shree Traders", "{GUID-SHREE}"}});
    books.set_active_probes(std::string("Shree Traders"), std::nullopt);
    fs::create_directories(data);
    std::ofstream(data / "config.json") << json{{"cloud_url", cloud.url()},  {"tenant_id", "Acme-Firm"},
                                                {"tally_host", "127.0.0.1"}, {"tally_port", tally.port()},
                                                {"sync_interval", 1}}
                                               .dump();
  }

  void TearDown() override {
    // Detached processes first (they may start others), until none is left.
    for (int round = 0; round < 50; ++round) {
      const std::vector<int> left = processes_of_this_test();
      if (left.empty()) break;
      for (const int pid : left) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(10ms);
    }
    for (const pid_t pid : started) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  std::map<std::string, std::string> environment(const std::map<std::string, std::string>& extra) const {
    std::map<std::string, std::string> env = {{"WEXEL_APP_DATA_DIR", data.string()},
                                              {"HOME", (tmp / "home").string()},
                                              {"XDG_CONFIG_HOME", (tmp / "xdg-config").string()},
                                              {"WEXEL_TALLY_GATEKEEPER", "0"},
                                              {"WEXEL_PROXY_PORT", "0"},
                                              {"WEXEL_ENTRY_MUTEX_NAME", mutex_name},
                                              {"WEXEL_REGISTRATION_RETRY_S", "0.5"},
                                              {"WEXEL_RESTART_PAUSE_S", "0.2"},
                                              {"WEXEL_SUPERVISOR", "1"},
                                              {"WEXEL_SUPERVISOR_POLL_S", "1"}};
    for (const auto& [key, value] : extra) env[key] = value;
    return env;
  }

  // Starts `program args` in a process group of its own with this test's environment.
  pid_t start_program(const std::string& program, std::vector<std::string> args,
                      const std::map<std::string, std::string>& extra_env = {}) {
    const std::map<std::string, std::string> env = environment(extra_env);
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      for (const char* name : {"XDG_DATA_HOME", "TALLY_XML_PORT", "TALLY_HOST", "WEXEL_CLOUD_URL", "WEXEL_API_URL",
                               "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
        ::unsetenv(name);
      }
      for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, STDOUT_FILENO);
      ::dup2(quiet, STDERR_FILENO);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    started.push_back(pid);
    return pid;
  }
  pid_t start(std::vector<std::string> args, const std::map<std::string, std::string>& extra_env = {}) {
    return start_program(exe, std::move(args), extra_env);
  }

  // Every live process (not a zombie) started for this test's data directory.
  std::vector<int> processes_of_this_test() const {
    std::vector<int> out;
    const std::string marker = "WEXEL_APP_DATA_DIR=" + data.string();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      const int pid = std::stoi(name);
      if (pid == ::getpid()) continue;
      const auto env = nul_separated(slurp(entry.path() / "environ"));
      if (std::find(env.begin(), env.end(), marker) == env.end()) continue;
      const auto state = process_state(pid);
      if (state && *state != 'Z') out.push_back(pid);
    }
    return out;
  }
  // Live processes of the built program in `role` ("supervisor", or "run" for connectors).
  std::vector<int> processes_of(const std::string& role) const {
    std::vector<int> out;
    for (const int pid : processes_of_this_test()) {
      const auto words = nul_separated(slurp("/proc/" + std::to_string(pid) + "/cmdline"));
      if (words.size() >= 2 && words[0].find("wexel_connector_tray") != std::string::npos && words[1] == role) {
        out.push_back(pid);
      }
    }
    return out;
  }

  // The supervisors' heartbeats in the order they arrived (signed or unsigned: one record).
  std::vector<json> supervisor_beats() const {
    std::vector<json> out;
    for (const auto& request : cloud.requests()) {
      if (request.path != "/api/connector/supervisor/heartbeat" &&
          request.path != testing::recovery_routes::kSignedHeartbeat) {
        continue;
      }
      if (const auto body = FakeCloud::json_body(request)) out.push_back(json::parse(body->dump()));
    }
    return out;
  }
  std::string supervisor_log() const { return slurp(data / "connector-supervisor.log"); }
  std::string diagnosis() const {
    const auto beats = supervisor_beats();
    return supervisor_log() + "\nlast heartbeat: " + (beats.empty() ? std::string("none") : beats.back().dump());
  }

  template <typename Ready>
  static bool wait_until(Ready ready, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // The supervisor has seen the connector `pid` alive, identified and with an accepted beacon.
  bool seen_healthy(int pid) const {
    const auto beats = supervisor_beats();
    return !beats.empty() && beats.back().value("connector_pid", 0) == pid &&
           beats.back().value("connector_process_running", false) &&
           beats.back().value("connector_identity_verified", json()) == true &&
           beats.back()["connector_freshness_age_s"].is_number();
  }
  bool any_beat_since(std::size_t from, const std::string& result) const {
    const auto beats = supervisor_beats();
    return std::any_of(beats.begin() + static_cast<long>(std::min(from, beats.size())), beats.end(),
                       [&](const json& b) { return b.value("execution_result", "") == result; });
  }
  std::optional<int> launched_since(std::size_t from, const std::string& result) const {
    const auto beats = supervisor_beats();
    for (std::size_t i = std::min(from, beats.size()); i < beats.size(); ++i) {
      if (beats[i].value("execution_result", "") == result && beats[i]["restart_launch_pid"].is_number()) {
        return beats[i]["restart_launch_pid"].get<int>();
      }
    }
    return std::nullopt;
  }

  // `pid` holds connector.lock (its flock, its pid inside) and runs.
  bool holds_connector_lock(int pid) const {
    return slurp(data / "connector.lock") == std::to_string(pid) &&
           supervisor::PidFileLock::held_by_another(data / "connector.lock") && running(pid);
  }

  testing::TempDir tmp{"watchdog-test"};
  testing::FakeTally tally;
  testing::FakeTallyBooks books{tally};
  FakeCloud cloud;
  fs::path data = tmp / "data";
  std::string mutex_name = "Local\\WatchdogProcessTest-" + std::to_string(::getpid()) + "-" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::string exe = std::string(TEST_BINARY_DIR) + "/wexel_connector_tray";
  std::vector<pid_t> started;
};

// A connector frozen by SIGSTOP answers neither its beacon nor the shutdown request. Its last
// beacon is made to look as old as a three-minute freeze (the process is frozen, so nothing
// rewrites it); the supervisor then takes two stale looks 30 s apart, asks it to stop, forces
// it after the 25 s grace, and starts a replacement only once the killed process is gone, so
// the replacement takes connector.lock and runs instead of leaving as a duplicate.
TEST_F(WatchdogProcessTest, AFrozenConnectorIsReplacedByOneThatHoldsTheLockAndRuns) {
  const pid_t frozen = start({"run"});
  ASSERT_TRUE(wait_until([&] { return seen_healthy(frozen); }, scaled(90s))) << diagnosis();
  ASSERT_EQ(::kill(frozen, SIGSTOP), 0);
  ASSERT_TRUE(wait_until([&] { return process_state(frozen) == 'T'; }, 5s));
  auto beacon = read_json_file(data / "connector_freshness.json");
  ASSERT_TRUE(beacon && beacon->is_object());
  ASSERT_EQ((*beacon)["pid"], frozen);
  const std::string old = time_format::utc_isoformat(static_cast<double>(std::time(nullptr)) - 200);
  (*beacon)["written_at_utc"] = old;
  (*beacon)["ts"] = old;
  ASSERT_TRUE(atomic_write_text(data / "connector_freshness.json", beacon->dump()));
  const std::size_t before = supervisor_beats().size();

  // Two stale looks 30 s apart, then the stop: 25 s of grace before the forced kill.
  ASSERT_TRUE(wait_until([&] { return launched_since(before, "RESTART_LAUNCHED").has_value(); }, 30s + 25s + scaled(60s)))
      << diagnosis();
  const int replacement = *launched_since(before, "RESTART_LAUNCHED");
  EXPECT_NE(replacement, frozen);
  const std::string forced = "EXECUTOR: pid=" + std::to_string(frozen) + " did not stop within 25s (listener=";
  EXPECT_NE(supervisor_log().find(forced), std::string::npos) << supervisor_log();
  int status = 0;
  ASSERT_EQ(::waitpid(frozen, &status, 0), frozen);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  ASSERT_TRUE(wait_until([&] { return holds_connector_lock(replacement); }, scaled(60s))) << diagnosis();
  // It runs: the watchdog that its start brought up sees it healthy and reports the recovery.
  ASSERT_TRUE(wait_until([&] { return any_beat_since(before, "RECOVERY_VERIFIED"); }, scaled(90s))) << diagnosis();
  EXPECT_TRUE(holds_connector_lock(replacement));
  EXPECT_FALSE(any_beat_since(before, "RESTART_FAILED")) << diagnosis();
  EXPECT_EQ(processes_of("run"), std::vector<int>{replacement});
}

// The person's Exit leaves a stand-down file. A later start of the `run` role is a deliberate
// start and clears it, so when that run crashes the supervisor restarts it instead of taking
// the crash for the person's Exit.
TEST_F(WatchdogProcessTest, ARunStartClearsAnEarlierExitSoALaterCrashIsRestarted) {
  ASSERT_TRUE(supervisor_safe_mode::request_stand_down(data, static_cast<double>(std::time(nullptr)), 4242));
  const pid_t first = start({"run"});
  ASSERT_TRUE(wait_until([&] { return holds_connector_lock(first); }, scaled(60s))) << diagnosis();
  EXPECT_FALSE(supervisor_safe_mode::stand_down_requested(data));
  ASSERT_TRUE(wait_until([&] { return seen_healthy(first); }, scaled(90s))) << diagnosis();
  const std::size_t before = supervisor_beats().size();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_EQ(::waitpid(first, nullptr, 0), first);
  ASSERT_TRUE(wait_until([&] { return launched_since(before, "START_LAUNCHED").has_value(); }, scaled(60s)))
      << diagnosis();
  EXPECT_EQ(supervisor_log().find("SUPERVISOR: stood down"), std::string::npos) << supervisor_log();
  const int second = *launched_since(before, "START_LAUNCHED");
  EXPECT_TRUE(wait_until([&] { return holds_connector_lock(second); }, scaled(60s))) << diagnosis();
}

// connector.lock names a pid that now belongs to another process, one whose image even carries
// the connector's name, and the beacon there was written under that pid by a process created
// earlier. The supervisor reports no connector running, starts one, and never signals the
// process under the old pid.
TEST_F(WatchdogProcessTest, APidTakenOverByAnotherProcessIsNoConnectorAndIsNeverSignalled) {
  const fs::path impostor = tmp / "bin" / "wexel_connector_tray-lookalike";
  fs::create_directories(impostor.parent_path());
  fs::copy_file("/bin/sleep", impostor);
  const pid_t other = start_program(impostor.string(), {"600"});
  ASSERT_TRUE(wait_until([&] { return platform::process_image_path(other) == impostor; }, 10s));
  const auto created = platform::process_start_epoch(other);
  ASSERT_TRUE(created);
  std::ofstream(data / "connector.lock") << other;
  const std::string now = time_format::utc_isoformat(static_cast<double>(std::time(nullptr)));
  const json beacon = {{"schema_version", 2},     {"pid", other},
                       {"connector_pid", other},  {"process_created_at", *created - 100},
                       {"role", "connector"},     {"identity_complete", true},
                       {"executable", impostor.string()},
                       {"start_nonce", "0123456789abcdef"},
                       {"phase", "IDLE"},         {"written_at_utc", now},
                       {"ts", now},               {"loop_sequence", 7}};
  ASSERT_TRUE(atomic_write_text(data / "connector_freshness.json", beacon.dump()));

  const pid_t watchdog = start({"supervisor", "run"});
  ASSERT_TRUE(wait_until([&] { return launched_since(0, "START_LAUNCHED").has_value(); }, scaled(60s))) << diagnosis();
  for (const json& beat : supervisor_beats()) {
    if (beat.value("connector_pid", 0) != other) continue;
    EXPECT_EQ(beat["connector_process_running"], false) << beat.dump();
    EXPECT_NE(beat["connector_identity_verified"], true) << beat.dump();
  }
  EXPECT_NE(supervisor_log().find("BEACON_PID_REUSED"), std::string::npos) << supervisor_log();
  const int launched = *launched_since(0, "START_LAUNCHED");
  EXPECT_TRUE(wait_until([&] { return holds_connector_lock(launched); }, scaled(60s))) << diagnosis();
  // The process under the old pid was never signalled: it still sleeps, neither stopped nor ended.
  EXPECT_TRUE(running(other));
  EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0);
  (void)watchdog;
}

}  // namespace
}  // namespace tally_agent
