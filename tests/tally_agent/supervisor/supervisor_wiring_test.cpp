// The supervisor's pieces as the tick reaches them through SupervisorWiring, over the fake tick
// world (real state and request files in a temp directory, a manual clock, processes in a
// table): the person's Exit, a crash loop into safe mode and the person's resume out of it, a
// repair request restarting a running connector once, the machine's sleep holding back a restart,
// and the signed channel's repair restart counted by the watchdog's limiter.
#include "tally_agent/supervisor/supervisor_wiring.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "tally_agent/supervisor/tick_world.hpp"
#include "tally_agent/tray/state/supervisor_safe_mode.hpp"

namespace tally_agent::supervisor {
namespace {

using namespace tick_world;
namespace fs = std::filesystem;
namespace files = supervisor_safe_mode;

// A boot clock that runs ahead of the manual monotonic one by the time the machine slept.
class SleepingBootClock : public BootClock {
 public:
  explicit SleepingBootClock(std::shared_ptr<ManualClock> monotonic) : monotonic_(std::move(monotonic)) {}
  double now() const override { return monotonic_->now() + asleep; }
  double asleep = 0;

 private:
  std::shared_ptr<ManualClock> monotonic_;
};

// The wired watchdog over a fake world; no cloud and no signed channel.
struct Wired {
  FakeWorld fw;
  testing::TempDir dumps{"wiring-dumps"};
  std::shared_ptr<SleepingBootClock> boot = std::make_shared<SleepingBootClock>(fw.clock);
  std::unique_ptr<SupervisorWiring> wiring;
  std::unique_ptr<Supervisor> sup;

  Wired() { build(); }
  void build() {
    SupervisorConfig config = fw.config();
    SupervisorWorld world = fw.world();
    world.clocks.boot = boot;
    SupervisorWiringOptions options;
    options.recovery = false;
    options.clocks = world.clocks;
    options.dump_folder.path = dumps.path();
    options.dump_folder.disk_probe = [](const fs::path&, std::string*) {
      return std::optional<platform::DiskSpace>(platform::DiskSpace{100ULL << 30, 200ULL << 30});
    };
    wiring = std::make_unique<SupervisorWiring>(config, std::move(options));
    sup = std::make_unique<Supervisor>(config, std::move(world), wiring->hooks());
    wiring->attach(*sup);
  }
  // A new supervisor process over the same files, as every connector start makes one.
  void replace_supervisor() {
    sup.reset();
    wiring.reset();
    build();
  }
  // A crash dump written at `written` (default: now on the test's clock).
  void dump(const std::string& name, std::optional<double> written = std::nullopt) {
    const fs::path path = dumps.path() / name;
    std::ofstream(path) << "dump";
    const double at = written.value_or(fw.clock->now());
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(at);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  std::optional<int> launched() const { return sup->last_report().launched_pid; }
  std::pair<std::string, std::string> tick(double advance) {
    fw.clock->advance(advance);
    return sup->tick();
  }
  // A connector seen healthy for two ticks, so the restart contract holds it HEALTHY.
  int healthy_connector() {
    const int pid = fw.spawn_connector();
    for (int i = 0; i < 2; ++i) {
      fw.beacon(pid, fw.clock->now() + 1);
      EXPECT_EQ(tick(1).first, "OK");
    }
    return pid;
  }
  int starts() const {
    int n = 0;
    for (const auto& e : fw.events) n += e.rfind("start:", 0) == 0;
    return n;
  }
  std::string state() { return sup->state() ? std::string(sup->state()->state()) : "none"; }
};

TEST(SupervisorWiring, ThePersonsExitStandsDownOnceTheConnectorIsGoneAndNothingIsStarted) {
  Wired w;
  const int pid = w.healthy_connector();
  ASSERT_TRUE(files::request_stand_down(w.fw.dir.path(), w.fw.clock->now(), 77));
  w.fw.beacon(pid, w.fw.clock->now() + 1);
  EXPECT_EQ(w.tick(1).first, "OK");  // still running: it keeps watching
  EXPECT_FALSE(w.sup->standing_down());
  w.fw.procs[pid].alive = false;
  EXPECT_EQ(w.tick(200), (std::pair<std::string, std::string>{"WAIT", "NO_ACTION_REQUIRED"}));
  EXPECT_TRUE(w.sup->standing_down());
  EXPECT_EQ(w.starts(), 0);
  EXPECT_EQ(w.sup->last_heartbeat()["suppression_code"], "USER_EXIT") << w.sup->last_heartbeat().dump();
}

TEST(SupervisorWiring, ACrashLoopEntersSafeModeUntilThePersonResumes) {
  Wired w;
  const int pid = w.healthy_connector();
  for (int i = 0; i < 3; ++i) std::ofstream(w.dumps.path() / ("connector-" + std::to_string(i) + ".dmp")) << "dump";
  w.fw.procs[pid].alive = false;
  w.tick(1);
  EXPECT_EQ(w.state(), "CRASH_LOOP_SAFE_MODE");
  // A dead connector is not started while automatic restart is off; every heartbeat says so.
  for (int i = 0; i < 3; ++i) {
    w.tick(200);
    EXPECT_EQ(w.sup->last_heartbeat()["suppression_code"], "SAFE_MODE") << w.sup->last_heartbeat().dump();
  }
  EXPECT_EQ(w.starts(), 0);
  ASSERT_TRUE(files::request_resume(w.fw.dir.path(), w.fw.clock->now(), 77));
  w.tick(1);
  EXPECT_FALSE(w.wiring->safe_mode()->in_safe_mode());
  EXPECT_FALSE(files::take_resume_request(w.fw.dir.path()));  // taken
  if (w.starts() == 0) w.tick(1);
  EXPECT_EQ(w.starts(), 1);
}

TEST(SupervisorWiring, ARepairRequestRestartsARunningConnectorOnceAndWritesItsResult) {
  Wired w;
  const int pid = w.healthy_connector();
  ASSERT_TRUE(files::request_repair(w.fw.dir.path(), w.fw.clock->now(), 77, "REPAIR"));
  EXPECT_EQ(w.tick(1), (std::pair<std::string, std::string>{"RESTART", "RESTART_LAUNCHED"}));
  ASSERT_EQ(w.fw.events.size(), 2u);
  EXPECT_EQ(w.fw.events[0], "term:" + std::to_string(pid));
  EXPECT_EQ(w.fw.events[1].rfind("start:limiter_saved=", 0), 0u) << w.fw.events[1];
  // The state file records what the repair's launch did, not that it was about to happen.
  const auto state = read_ordered_json_file(w.fw.path("supervisor_state_v2.json"));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["last_exec_outcome"],
            nlohmann::ordered_json::parse(R"({"action":"RESTART","outcome":"RESTART_LAUNCHED","reason_code":null,"launch_pid":)" +
                                          std::to_string(*w.launched()) + "}"));
  const auto result = files::peek_repair_result(w.fw.dir.path());
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["outcome"], "RESTARTED") << result->dump();
  EXPECT_FALSE(files::peek_repair_request(w.fw.dir.path()));
  // The launch is awaited like the watchdog's own: the next healthy look verifies it.
  EXPECT_EQ(w.tick(1).second, "RECOVERY_VERIFIED");
  EXPECT_EQ(w.starts(), 1);
}

// A repair's launch that fails is recorded as a failed restart.
TEST(SupervisorWiring, AFailedRepairLaunchIsRecordedAsFailed) {
  Wired w;
  w.healthy_connector();
  w.fw.start_fails = true;
  ASSERT_TRUE(files::request_repair(w.fw.dir.path(), w.fw.clock->now(), 77, "REPAIR"));
  EXPECT_EQ(w.tick(1), (std::pair<std::string, std::string>{"RESTART", "RESTART_FAILED"}));
  const auto state = read_ordered_json_file(w.fw.path("supervisor_state_v2.json"));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["last_exec_outcome"]["outcome"], "RESTART_FAILED");
  EXPECT_EQ((*state)["last_exec_outcome"]["launch_pid"], nullptr);
}

// The person's resume answers the crashes that put the watchdog in safe mode: they stop
// counting, so the same tick does not put it straight back, and automatic restart is on again
// well inside the ten minutes of those crashes. A repair in safe mode does the same.
TEST(SupervisorWiring, AResumeClearsTheCrashWindowItAnswers) {
  for (const bool by_repair : {false, true}) {
    SCOPED_TRACE(by_repair ? "repair" : "resume");
    Wired w;
    const int pid = w.healthy_connector();
    for (int i = 0; i < 3; ++i) w.dump("connector-" + std::to_string(i) + ".dmp");
    w.fw.procs[pid].alive = false;
    w.tick(1);
    ASSERT_EQ(w.state(), "CRASH_LOOP_SAFE_MODE");
    w.tick(30);
    EXPECT_EQ(w.starts(), 0);
    if (by_repair) {
      ASSERT_TRUE(files::request_repair(w.fw.dir.path(), w.fw.clock->now(), 77, "REPAIR"));
    } else {
      ASSERT_TRUE(files::request_resume(w.fw.dir.path(), w.fw.clock->now(), 77));
    }
    w.tick(30);
    EXPECT_NE(w.state(), "CRASH_LOOP_SAFE_MODE");
    EXPECT_EQ(w.starts(), 1);
    const std::vector<std::string> path = moves(w.fw.path("supervisor_state_v2.json"));
    EXPECT_EQ(std::count(path.begin(), path.end(), "STARTING>CRASH_LOOP_SAFE_MODE"), 0) << ::testing::PrintToString(path);
    // The launched connector runs; later looks keep automatic restart on.
    const int second = *w.launched();
    w.fw.beacon(second, w.fw.clock->now() + 30);
    w.tick(30);
    EXPECT_NE(w.state(), "CRASH_LOOP_SAFE_MODE");
    EXPECT_EQ(w.sup->last_heartbeat()["suppression_code"], nullptr) << w.sup->last_heartbeat().dump();
  }
}

// Every connector start replaces the supervisor. The crash window and the launch awaiting
// verification go on in the next supervisor process, so crashes spread over several
// supervisors still make a crash loop, a dump written just before a supervisor was replaced
// still counts, and the new supervisor reports the verification of a launch the old one made.
TEST(SupervisorWiring, TheCrashWindowAndTheAwaitedLaunchOutliveTheSupervisorProcess) {
  Wired w;
  const int first = w.healthy_connector();
  w.dump("crash-1.dmp");
  w.fw.procs[first].alive = false;
  EXPECT_EQ(w.tick(1), (std::pair<std::string, std::string>{"START", "START_LAUNCHED"}));
  const int second = *w.launched();
  w.replace_supervisor();  // the launched connector's start replaced the watchdog
  w.fw.beacon(second, w.fw.clock->now() + 2);
  EXPECT_EQ(w.tick(2).second, "RECOVERY_VERIFIED");
  // The second connector crashes too; the third dump lands just before the next replacement.
  w.dump("crash-2.dmp");
  w.fw.procs[second].alive = false;
  w.tick(2);
  EXPECT_NE(w.state(), "CRASH_LOOP_SAFE_MODE");
  w.dump("crash-3.dmp");
  w.replace_supervisor();
  w.tick(2);
  EXPECT_EQ(w.state(), "CRASH_LOOP_SAFE_MODE");
  EXPECT_EQ(w.sup->last_heartbeat()["suppression_code"], "SAFE_MODE") << w.sup->last_heartbeat().dump();
  EXPECT_EQ(w.starts(), 1);
}

// What a new supervisor reads from the handover file is never a reason to act by itself: a
// garbled file or section is absent (the dumps lying there are the baseline), crash times in
// the future are dropped, dumps written long before count at their own time (outside the
// window), and a launch record that is not whole, or old, awaits nothing.
TEST(SupervisorWiring, AGarbledOrOldHandoverIsNeverAReasonToAct) {
  const double now = 1'800'000'000.0;
  const auto at = [](double t) { return std::to_string(static_cast<long long>(t)); };
  const std::string known3 = R"({"a.dmp": )" + at(now) + R"(, "b.dmp": )" + at(now) + R"(, "c.dmp": )" + at(now) + "}";
  struct Row {
    const char* name;
    std::string body;
    double dumps_written;
  };
  for (const Row& row : {
           Row{"half a file", "{half", now},
           Row{"not an object", "[1, 2]", now},
           Row{"crash time not a number", R"({"crash_window": {"known": {}, "reported": [], "crash_times": ["x"]}})", now},
           Row{"crash times in the future",
               R"({"crash_window": {"known": )" + known3 + R"(, "reported": [], "crash_times": [)" + at(now + 900) + "," +
                   at(now + 900) + "," + at(now + 900) + "]}}",
               now},
           Row{"dumps from long before", R"({"crash_window": {"known": {}, "reported": [], "crash_times": []}})",
               now - 7200},
           Row{"launch of another action",
               R"({"awaited_launch": {"action": "STOP", "pid": 5000, "launched_at": )" + at(now) + "}}", now},
           Row{"launch with no pid", R"({"awaited_launch": {"action": "START", "pid": -4, "launched_at": )" + at(now) + "}}",
               now},
           Row{"launch hours ago",
               R"({"awaited_launch": {"action": "START", "pid": 5000, "launched_at": )" + at(now - 7200) + "}}", now},
           Row{"launch in the future",
               R"({"awaited_launch": {"action": "START", "pid": 5000, "launched_at": )" + at(now + 3600) + "}}", now},
       }) {
    SCOPED_TRACE(row.name);
    Wired w;
    ASSERT_EQ(w.fw.clock->now(), now);
    for (const char* name : {"a.dmp", "b.dmp", "c.dmp"}) w.dump(name, row.dumps_written);
    std::ofstream(w.fw.path("supervisor_handover.json")) << row.body;
    w.replace_supervisor();
    EXPECT_FALSE(w.sup->awaiting_verification());
    const int pid = w.fw.spawn_connector();  // pid 5000
    w.fw.beacon(pid, w.fw.clock->now() + 1);
    EXPECT_EQ(w.tick(1), (std::pair<std::string, std::string>{"OK", "NO_ACTION_REQUIRED"}));
    EXPECT_EQ(w.state(), "HEALTHY");
    EXPECT_EQ(w.starts(), 0);
  }
}

TEST(SupervisorWiring, TheSignedChannelsRepairRestartIsTheWatchdogsAndCountsAgainstItsLimiter) {
  Wired w;
  const int pid = w.healthy_connector();
  RepairRestarts& repairs = *w.wiring->repairs();
  const auto restart = repairs.restart_for_repair("rep-1", w.sup->instance_id(), false, w.fw.clock->now());
  EXPECT_EQ(restart["start_confirmed"], true) << restart.dump();
  EXPECT_TRUE(repairs.active());
  EXPECT_EQ(w.fw.events.front(), "term:" + std::to_string(pid));
  EXPECT_EQ(w.sup->limiter().attempts_last_hour(w.fw.clock->now()), 1);
  // While the repair owns the connector every decision is WAIT, even for a dead one.
  w.fw.procs[restart["launch_pid"].get<int>()].alive = false;
  EXPECT_EQ(w.tick(100).first, "WAIT");
  repairs.end_repair();
  EXPECT_FALSE(repairs.active());
}

// A repair asked for while the connector's pid belongs to a later process stops nothing, also
// for a supervisor that never saw the connector itself: the beacon names the connector's own
// creation time for that pid.
TEST(SupervisorWiring, ARepairNeverStopsTheProcessUnderAReusedPid) {
  Wired w;
  const int pid = w.healthy_connector();
  w.replace_supervisor();  // one that never saw the connector healthy
  w.fw.procs[pid].created += 50;  // the connector died; a later process took its pid
  ASSERT_TRUE(files::request_repair(w.fw.dir.path(), w.fw.clock->now(), 77, "REPAIR"));
  w.tick(1);
  const auto result = files::peek_repair_result(w.fw.dir.path());
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["outcome"], "RESTART_FAILED") << result->dump();
  EXPECT_EQ((*result)["blocked"], "KILL_SKIPPED_PID_REUSED") << result->dump();
  for (const auto& e : w.fw.events) EXPECT_NE(e, "term:" + std::to_string(pid));
  EXPECT_TRUE(w.fw.procs[pid].alive);
}

TEST(SupervisorWiring, SleepSeenByTheBootClockHoldsBackTheRestartOfAFrozenLookingConnector) {
  for (const bool slept : {false, true}) {
    SCOPED_TRACE(slept ? "slept" : "awake");
    Wired w;
    const int pid = w.fw.spawn_connector();
    w.fw.beacon(pid, w.fw.clock->now());
    EXPECT_EQ(w.tick(0).first, "OK");
    EXPECT_EQ(w.tick(181).first, "OK");  // the beacon stopped: a stale episode opens
    EXPECT_EQ(w.tick(30).first, "WAIT");
    EXPECT_EQ(w.state(), "RECOVERY_PENDING");
    // The last 30 s were spent asleep: the beacon's age says nothing about the connector.
    if (slept) w.boot->asleep = 30;
    EXPECT_EQ(w.tick(30).first, slept ? "WAIT" : "RESTART");
    EXPECT_EQ(w.starts(), slept ? 0 : 1);
  }
}

}  // namespace
}  // namespace tally_agent::supervisor
