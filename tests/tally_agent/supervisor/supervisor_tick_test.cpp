// The watchdog's tick over a fake world: process probes, stops and starts are a table in the
// test, the beacon is a real file, the state files are real files in a temp directory and the
// clock is a manual one, so each tick runs in milliseconds.
#include "tally_agent/supervisor/supervisor_tick.hpp"

#include <algorithm>
#include <climits>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/supervisor/beacon_fixture.hpp"
#include "tally_agent/supervisor/tick_world.hpp"
#include "tally_agent/supervisor/evidence/freshness_beacon.hpp"

namespace tally_agent::supervisor {
namespace {

using namespace tick_world;
namespace fs = std::filesystem;

TEST(SupervisorTick, FrozenConnectorWalksTheWholeRestartPath) {
  FakeWorld fw;
  const int first = fw.spawn_connector();
  std::ofstream(fw.path("run_marker.json")) << R"({"pid":)" << first << R"(,"version":"1.0.0"})";
  Supervisor sup(fw.config(), fw.world());
  const auto tick = [&](double advance) {
    fw.clock->advance(advance);
    return sup.tick();
  };
  fw.beacon(first, fw.clock->now());
  EXPECT_EQ(tick(0), std::make_pair(std::string("OK"), std::string("NO_ACTION_REQUIRED")));
  // The connector freezes: its beacon stops at this moment.
  const double frozen_at = fw.clock->now();
  fw.beacon(first, frozen_at);
  EXPECT_EQ(tick(181).first, "OK");  // the first stale look only opens an episode
  EXPECT_EQ(sup.state()->state(), "STALE");
  EXPECT_EQ(tick(30).first, "WAIT");
  EXPECT_EQ(sup.state()->state(), "RECOVERY_PENDING");
  const auto restart = tick(30);
  EXPECT_EQ(restart, std::make_pair(std::string("RESTART"), std::string("RESTART_LAUNCHED")));
  const int second = *sup.last_report().launched_pid;
  EXPECT_EQ(fw.events, (std::vector<std::string>{"term:" + std::to_string(first),
                                                 "start:limiter_saved=yes:state=RESTARTING"}));
  EXPECT_EQ(sup.state()->state(), "PROBATION");
  // The stopped run carries the watchdog's label, written before the new connector started.
  const auto marker = read_ordered_json_file(fw.path("run_marker.json"));
  ASSERT_TRUE(marker);
  EXPECT_EQ((*marker)["stop_reason"], "RESTARTED_BY_WATCHDOG");
  // Within the grace after the start the supervisor waits for the new connector's evidence.
  // Its image cannot be read yet: not verified.
  fw.procs[second].identity = Identity::kUnknown;
  EXPECT_EQ(tick(10), std::make_pair(std::string("WAIT"), std::string("WAITING_FOR_VERIFICATION")));
  fw.procs[second].identity = Identity::kTrue;
  fw.beacon(second, fw.clock->now() + 10);
  EXPECT_EQ(tick(10), std::make_pair(std::string("WAIT"), std::string("RECOVERY_VERIFIED")));
  EXPECT_EQ(sup.last_heartbeat()["execution_result"], "RECOVERY_VERIFIED");
  fw.beacon(second, fw.clock->now() + 60);
  EXPECT_EQ(tick(60), std::make_pair(std::string("OK"), std::string("NO_ACTION_REQUIRED")));
  EXPECT_EQ(sup.state()->state(), "HEALTHY");
  EXPECT_EQ(moves(fw.path("supervisor_state_v2.json")),
            (std::vector<std::string>{"HEALTHY>STALE", "STALE>RECOVERY_PENDING", "RECOVERY_PENDING>RESTARTING",
                                      "RESTARTING>RESTARTING", "RESTARTING>PROBATION", "PROBATION>HEALTHY"}));
  const auto state = read_ordered_json_file(fw.path("supervisor_state_v2.json"));
  ASSERT_TRUE(state);
  std::vector<std::string> keys;
  for (const auto& [k, v] : state->items()) keys.push_back(k);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 11),
            (std::vector<std::string>{"schema", "state", "entered_at", "reason_code", "evidence", "target_pid",
                                      "target_create_time", "restart_attempt_id", "limiter", "last_known_good",
                                      "previous_stale_at"}));
  EXPECT_EQ((*state)["last_exec_outcome"],
            nlohmann::ordered_json::parse(R"({"action":"RESTART","outcome":"RESTART_LAUNCHED","reason_code":null,"launch_pid":)" +
                                          std::to_string(second) + "}"));
  EXPECT_EQ((*state)["last_action_outcome"]["reason_code"], "HEARTBEAT_LOOP_STALE");
}

TEST(SupervisorTick, IgnoringConnectorGetsOneForcedKill) {
  FakeWorld fw;
  const int first = fw.spawn_connector();
  fw.procs[first].alive = false;
  fw.procs[first].ignores_term = true;
  fw.procs[first].alive = true;
  Supervisor sup(fw.config(), fw.world());
  fw.beacon(first, fw.clock->now());
  sup.tick();
  fw.clock->advance(200);
  sup.tick();
  fw.clock->advance(30);
  sup.tick();
  fw.clock->advance(30);
  EXPECT_EQ(sup.tick().second, "RESTART_LAUNCHED");
  ASSERT_EQ(fw.events.size(), 3u);
  EXPECT_EQ(fw.events[0], "term:" + std::to_string(first));
  EXPECT_EQ(fw.events[1], "kill:" + std::to_string(first));
}

TEST(SupervisorTick, UnidentifiableOrReusedPidIsNeverStopped) {
  struct Row {
    const char* name;
    Identity identity;
    double created_shift;  // how far the creation time moved since the healthy look
    const char* outcome;
  };
  // (A changed start time also makes the beacon foreign, so the tick never sees it stale;
  // the executor's own table covers that refusal.)
  for (const Row& row : {Row{"identity unknown", Identity::kUnknown, 0, "KILL_SKIPPED_IDENTITY_UNKNOWN"}}) {
    SCOPED_TRACE(row.name);
    FakeWorld fw;
    const int pid = fw.spawn_connector();
    Supervisor sup(fw.config(), fw.world());
    fw.beacon(pid, fw.clock->now());
    sup.tick();  // verified healthy: the creation-time baseline is taken
    fw.procs[pid].identity = row.identity;
    fw.procs[pid].created += row.created_shift;
    fw.clock->advance(200);
    sup.tick();
    fw.clock->advance(30);
    sup.tick();
    fw.clock->advance(30);
    EXPECT_EQ(sup.tick().second, row.outcome);
    EXPECT_TRUE(fw.events.empty());
    const auto state = read_ordered_json_file(fw.path("supervisor_state_v2.json"));
    EXPECT_EQ((*state)["exec_refusals"], 1);
    EXPECT_EQ((*state)["last_exec_outcome"]["outcome"], row.outcome);
    EXPECT_EQ(sup.last_heartbeat()["execution_result"], row.outcome);
  }
}

// The refusal count in the state file stops at the largest 64-bit value instead of wrapping.
TEST(SupervisorTick, RefusalCountFromTheFileSaturates) {
  FakeWorld fw;
  std::ofstream(fw.path("supervisor_state_v2.json")) << R"({"schema": 2, "exec_refusals": 9223372036854775807})";
  const int pid = fw.spawn_connector();
  Supervisor sup(fw.config(), fw.world());
  fw.beacon(pid, fw.clock->now());
  sup.tick();
  fw.procs[pid].identity = Identity::kUnknown;
  for (const double advance : {200.0, 30.0, 30.0}) {
    fw.clock->advance(advance);
    sup.tick();
  }
  EXPECT_EQ(sup.last_report().execution_result, "KILL_SKIPPED_IDENTITY_UNKNOWN");
  const auto state = read_ordered_json_file(fw.path("supervisor_state_v2.json"));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["exec_refusals"].get<long long>(), LLONG_MAX);
}

TEST(SupervisorTick, LimiterRefusalSurvivesASupervisorRestart) {
  FakeWorld fw;
  {
    Supervisor first(fw.config(), fw.world());
    EXPECT_EQ(first.tick(), std::make_pair(std::string("START"), std::string("START_LAUNCHED")));
  }
  // The new connector dies at once; a new supervisor process carries the limiter on.
  for (auto& [pid, p] : fw.procs) p.alive = false;
  fw.clock->advance(100);
  Supervisor second(fw.config(), fw.world());
  EXPECT_EQ(second.tick(), std::make_pair(std::string("START"), std::string("SUPPRESSED")));
  const auto& hb = second.last_heartbeat();
  EXPECT_EQ(hb["execution_result"], "SUPPRESSED");
  EXPECT_EQ(hb["restart_suppressed"], true);
  EXPECT_EQ(hb["suppression_code"], "MIN_GAP");
  EXPECT_EQ(fw.events.size(), 1u);  // only the first start
}

TEST(SupervisorTick, FailedStartCountsAndStartsTheGrace) {
  FakeWorld fw;
  fw.start_fails = true;
  Supervisor sup(fw.config(), fw.world());
  EXPECT_EQ(sup.tick().second, "START_FAILED");
  EXPECT_EQ(sup.limiter().consecutive(), 1);
  fw.clock->advance(30);
  EXPECT_EQ(sup.tick(), std::make_pair(std::string("WAIT"), std::string("NO_ACTION_REQUIRED")));
}

TEST(SupervisorTick, ForeignProgramUnderThePidIsStartedAroundNeverStopped) {
  FakeWorld fw;
  const int pid = fw.spawn_connector();
  fw.procs[pid].identity = Identity::kFalse;
  Supervisor sup(fw.config(), fw.world());
  EXPECT_EQ(sup.tick(), std::make_pair(std::string("START"), std::string("START_LAUNCHED")));
  EXPECT_EQ(fw.events.size(), 1u);
  EXPECT_EQ(fw.events[0].rfind("start:", 0), 0u);
}

// A launched connector that is gone before any tick saw it healthy did not bring the connector
// back: the tick that finds it gone reports the launch as failed (not as still waiting), the
// state file says so, and the grace of that launch ends, so the next tick decides afresh.
TEST(SupervisorTick, ALaunchedConnectorGoneAtTheNextTickIsAFailedLaunch) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart" : "start");
    FakeWorld fw;
    const int first = fw.spawn_connector();
    Supervisor sup(fw.config(), fw.world());
    fw.beacon(first, fw.clock->now());
    sup.tick();
    if (restart) {
      fw.clock->advance(200);  // frozen: stale, then recovery pending, then the restart
      sup.tick();
      fw.clock->advance(30);
      sup.tick();
      fw.clock->advance(30);
    } else {
      fw.procs[first].alive = false;
      fw.clock->advance(10);
    }
    EXPECT_EQ(sup.tick().second, restart ? "RESTART_LAUNCHED" : "START_LAUNCHED");
    const int launched = *sup.last_report().launched_pid;
    // The replacement left at once (it found the old one's lock still held).
    fw.procs[launched].alive = false;
    fw.clock->advance(5);
    const auto gone = sup.tick();
    EXPECT_EQ(gone, std::make_pair(std::string("WAIT"), std::string(restart ? "RESTART_FAILED" : "START_FAILED")));
    EXPECT_EQ(sup.last_heartbeat()["execution_result"], gone.second);
    EXPECT_FALSE(sup.awaiting_verification());
    const auto state = read_ordered_json_file(fw.path("supervisor_state_v2.json"));
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["last_exec_outcome"]["outcome"], gone.second);
    EXPECT_EQ((*state)["last_exec_outcome"]["launch_pid"], launched);
    // No grace holds the dead connector now: the limiter's gap is what keeps it down.
    fw.clock->advance(5);
    EXPECT_EQ(sup.tick(), std::make_pair(std::string("START"), std::string("SUPPRESSED")));
    EXPECT_EQ(sup.last_heartbeat()["suppression_code"], "MIN_GAP");
  }
}

// The launch awaiting verification outlives the supervisor that made it: the connector it
// launched replaces that supervisor at its start, and the new one reports the verification (or
// the failure), inside the launch's own grace.
TEST(SupervisorTick, TheAwaitedLaunchIsCarriedToTheNextSupervisorProcess) {
  for (const bool survives : {true, false}) {
    SCOPED_TRACE(survives ? "launched connector runs" : "launched connector is gone");
    FakeWorld fw;
    int launched = 0;
    {
      Supervisor first(fw.config(), fw.world());
      EXPECT_EQ(first.tick().second, "START_LAUNCHED");
      launched = *first.last_report().launched_pid;
    }
    fw.clock->advance(3);
    if (survives) {
      fw.beacon(launched, fw.clock->now());
    } else {
      fw.procs[launched].alive = false;
    }
    Supervisor second(fw.config(), fw.world());
    EXPECT_TRUE(second.awaiting_verification());
    const auto seen = second.tick();
    EXPECT_EQ(seen.second, survives ? "RECOVERY_VERIFIED" : "START_FAILED");
    EXPECT_FALSE(second.awaiting_verification());
    // Verified (or failed) once: a third supervisor has nothing to await.
    Supervisor third(fw.config(), fw.world());
    EXPECT_FALSE(third.awaiting_verification());
  }
}

// A beacon rejected as written by an earlier process under the same pid is positive evidence
// that the connector is not running, whatever program now has that pid (even one whose image
// carries the connector's marker): a connector is started, the heartbeat says not running, and
// the process under the pid is never signalled, also not by a later restart.
TEST(SupervisorTick, AReusedPidMeansNotRunningAndIsNeverSignalled) {
  for (const bool seen_healthy_first : {true, false}) {
    SCOPED_TRACE(seen_healthy_first ? "seen healthy before" : "fresh supervisor");
    FakeWorld fw;
    const int pid = fw.spawn_connector();
    fw.beacon(pid, fw.clock->now());
    Supervisor sup(fw.config(), fw.world());
    if (seen_healthy_first) {
      EXPECT_EQ(sup.tick().first, "OK");
    }
    // The connector died and a later process (its image matching the marker) took its pid.
    fw.procs[pid].created += 50;
    fw.clock->advance(10);
    EXPECT_EQ(sup.tick(), std::make_pair(std::string("START"), std::string("START_LAUNCHED")));
    const auto& beat = sup.last_heartbeat();
    EXPECT_EQ(beat["connector_process_running"], false) << beat.dump();
    EXPECT_EQ(beat["connector_identity_verified"], false) << beat.dump();
    ASSERT_EQ(fw.events.size(), 1u);
    EXPECT_EQ(fw.events[0].rfind("start:", 0), 0u);
    // A later stop of that pid (a repair's) knows the connector's own creation time for it.
    EXPECT_EQ(sup.stop_guarded(pid, fw.clock->now(), "REPAIR_x"), std::optional<std::string>("KILL_SKIPPED_PID_REUSED"));
    EXPECT_EQ(fw.events.size(), 1u);
    EXPECT_TRUE(fw.procs[pid].alive);
  }
}

// A dead connector whose start the limiter keeps refusing, watched at a short tick: every
// refused attempt is the same PROBATION -> PROBATION move, counted on one record, so the
// history keeps the moves that changed something.
TEST(SupervisorTick, RepeatedRefusedAttemptsDoNotPushRealMovesOutOfTheHistory) {
  FakeWorld fw;
  const int pid = fw.spawn_connector();
  Supervisor sup(fw.config(), fw.world());
  fw.beacon(pid, fw.clock->now());
  sup.tick();
  fw.clock->advance(200);
  sup.tick();  // HEALTHY -> STALE: a real move to keep
  fw.procs[pid].alive = false;
  fw.clock->advance(5);
  EXPECT_EQ(sup.tick().second, "START_LAUNCHED");
  fw.procs[*sup.last_report().launched_pid].alive = false;
  int refused = 0;
  for (int i = 0; i < 60; ++i) {  // four minutes at a 4 s tick, inside the 300 s gap
    fw.clock->advance(4);
    refused += sup.tick().second == "SUPPRESSED";
  }
  EXPECT_GE(refused, 55);
  const auto state = read_ordered_json_file(fw.path("supervisor_state_v2.json"));
  ASSERT_TRUE(state);
  const auto& kept = (*state)["transitions"];
  const std::vector<std::string> path = moves(fw.path("supervisor_state_v2.json"));
  EXPECT_EQ(std::count(path.begin(), path.end(), "PROBATION>PROBATION"), 1) << kept.dump();
  EXPECT_EQ(path.front(), "HEALTHY>STALE") << kept.dump();
  EXPECT_EQ(path[1], "STALE>PROBATION") << kept.dump();
  const auto& repeat = kept[2];
  ASSERT_EQ(repeat["new_state"], "PROBATION");
  EXPECT_EQ(repeat["repeated"].get<int>(), refused);
  EXPECT_EQ(repeat["last_decided_at"], fw.clock->now());
}

TEST(SupervisorTick, HooksRunAtTheirPoints) {
  FakeWorld fw;
  const int pid = fw.spawn_connector();
  std::vector<std::string> calls;
  SupervisorHooks hooks;
  hooks.before_decision = [&](const TickReport&) { calls.push_back("before_decision"); };
  hooks.record_shadow = [&](const TickReport&, const std::string& legacy) { calls.push_back("shadow:" + legacy); };
  hooks.after_action = [&](const TickReport&) { calls.push_back("after_action"); };
  hooks.command_poller = [&](const nlohmann::ordered_json& ctx) {
    calls.push_back("poll:" + ctx["supervisor_version"].get<std::string>());
  };
  hooks.after_tick = [&](const TickReport& r) { calls.push_back("after_tick:" + r.decision); };
  Supervisor sup(fw.config(), fw.world(), hooks);
  fw.beacon(pid, fw.clock->now());
  sup.tick();
  EXPECT_EQ(calls, (std::vector<std::string>{"before_decision", "shadow:OK", "after_action", "poll:0.1.0",
                                             "after_tick:OK"}));
  hooks = {};
  hooks.stand_down = [](const TickObservation&, double) { return true; };
  Supervisor leaving(fw.config(), fw.world(), hooks);
  EXPECT_EQ(leaving.tick(), std::make_pair(std::string("WAIT"), std::string("NO_ACTION_REQUIRED")));
  EXPECT_TRUE(leaving.standing_down());
  leaving.run_forever();  // returns at once: stood down
}

TEST(SupervisorTick, WallClockJumpVetoesAndDoesNotRestart) {
  FakeWorld fw;
  Supervisor sup(fw.config(), fw.world());
  const int pid = fw.spawn_connector();
  fw.beacon(pid, fw.clock->now());
  sup.tick();
  fw.procs[pid].alive = false;
  fw.clock->advance(301);
  // The connector is dead, but across a suspend the supervisor first resets its view.
  EXPECT_EQ(sup.tick().first, "OK");
  EXPECT_EQ(sup.state()->state(), "STARTING");
  EXPECT_TRUE(fw.events.empty());
}

}  // namespace
}  // namespace tally_agent::supervisor
