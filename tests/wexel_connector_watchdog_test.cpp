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
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.hpp"
#include "fakes/fake_tally.hpp"
#include "fakes/fake_tally_books.hpp"
#include "platform/process.hpp"
#include "support/connector_process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/time_bounds.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/supervisor/supervisor_role.hpp"
#include "tally_agent/tray/state/supervisor_safe_mode.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::BookCompany;
using testing::FakeCloud;
using testing::process_state;
using testing::running;
using testing::slurp;

// A bound for what the processes themselves do (start-up, a first healthy look) is scaled for
// the build (testing::scaled); the watchdog's own waits (30 s between two stale looks, the
// 25 s stop grace) are wall-clock and are added unscaled where a test waits for them.
using testing::scaled;

class WatchdogProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    books.set_companies({BookCompany{"Shree Traders", "{GUID-SHREE}"}});
    books.set_active_probes(std::string("Shree Traders"), std::nullopt);
    fs::create_directories(data);
    testing::write_connector_settings(data, cloud.url(), tally.port(), 1);
  }

  void TearDown() override {
    // Detached processes first (they may start others), until none is left.
    testing::kill_processes_of_data_dir(data);
    for (const pid_t pid : started) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // This test's environment, with its watchdog ticking every second.
  std::map<std::string, std::string> environment(const std::map<std::string, std::string>& extra) const {
    std::map<std::string, std::string> env = testing::watchdog_every_second();
    for (const auto& [key, value] : extra) env[key] = value;
    return testing::connector_environment({data, tmp / "home", tmp / "xdg-config", mutex_name}, env);
  }

  // Starts `program args` in a process group of its own with this test's environment.
  pid_t start_program(const std::string& program, std::vector<std::string> args,
                      const std::map<std::string, std::string>& extra_env = {}) {
    std::vector<std::string> words = {program};
    words.insert(words.end(), args.begin(), args.end());
    const pid_t pid = testing::start_child(program, words, environment(extra_env), {.own_group = true});
    started.push_back(pid);
    return pid;
  }
  pid_t start(std::vector<std::string> args, const std::map<std::string, std::string>& extra_env = {}) {
    return start_program(exe, std::move(args), extra_env);
  }

  // Live processes of the built program in `role` ("supervisor", or "run" for connectors).
  std::vector<int> processes_of(const std::string& role) const { return testing::program_processes(data, role); }

  std::vector<json> supervisor_beats() const { return testing::supervisor_beats(cloud); }
  std::string supervisor_log() const { return slurp(data / "connector-supervisor.log"); }
  std::string diagnosis() const {
    const auto beats = supervisor_beats();
    return supervisor_log() + "\nlast heartbeat: " + (beats.empty() ? std::string("none") : beats.back().dump());
  }

  // Every look parses the cloud's whole request log: a few looks a second are enough.
  static bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    return testing::eventually(ready, limit, 50ms);
  }

  // The supervisor has seen the connector `pid` alive, identified and with an accepted beacon.
  bool seen_healthy(int pid) const {
    const auto beats = supervisor_beats();
    return !beats.empty() && beats.back().value("connector_pid", 0) == pid && testing::saw_connector_healthy(beats.back());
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
