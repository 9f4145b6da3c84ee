// Repair restarts on real request and result files, with the process operations recorded and
// the gap watch on a manual clock: REPAIR and REMOTE requests restart the connector exactly once
// and leave the result file; a connector busy for five ticks refuses the repair while four busy
// ticks and an idle fifth proceed; a refused stop starts nothing; the signed channel's restart
// obeys the limiter; a repair in safe mode switches automatic restart back on.
#include "tally_agent/supervisor/repair_restart.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/tray/state/supervisor_safe_mode.hpp"

namespace tally_agent::supervisor {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::TempDir;
namespace files = supervisor_safe_mode;
constexpr double T0 = 1'800'000'000.0;  // 2027-01-15T08:00:00Z
// connector.lock names OLD_PID, which reads as alive until a stop succeeds. NEW_PID is what the
// fake start returns and the one pid that is_connector accepts.
constexpr int OLD_PID = 4242;
constexpr int NEW_PID = 5151;

// Fakes the process side of a repair and records its calls in these fields, while the request,
// result and lock files are real. The lambdas from parts() hold this, and the parts point to the
// limiter, so a rig must not be moved and must outlive the RepairRestarts built from it. Declaring
// the rig first in a test gives that order.
struct RepairRig {
  TempDir dir{"repair"};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(T0);
  RestartLimiter limiter;
  bool old_running = true;
  std::optional<std::string> stop_refusal;
  std::vector<std::pair<int, std::string>> stops;
  int starts = 0;
  std::vector<double> launches;
  std::vector<std::string> reports;
  std::vector<std::string> phases;  // played one per look; the last repeats
  std::size_t looks = 0;

  RepairRig() { std::ofstream(dir / "connector.lock") << OLD_PID; }

  RepairParts parts(SafeModeGate* safe_mode = nullptr) {
    RepairParts p;
    p.request_dir = dir.path();
    p.lock_file = dir / "connector.lock";
    p.limiter = &limiter;
    p.safe_mode = safe_mode;
    p.clocks = Clocks::manual(clock);
    p.beacon_phase = [this] {
      if (phases.empty()) return std::string("IDLE");
      // With the phases COMMAND, COMMAND, COMMAND, IDLE, looks 0 to 2 give COMMAND, look 3 gives
      // IDLE and the clamp repeats IDLE after that. looks is not reset when a test replaces the
      // list, which has no effect on a list of one entry.
      return phases[std::min(looks++, phases.size() - 1)];
    };
    p.alive = [this](int pid) { return pid == OLD_PID && old_running; };
    p.stop_only = [this](int pid, double, const std::string& reason) {
      stops.emplace_back(pid, reason);
      if (!stop_refusal) old_running = false;
      return stop_refusal;
    };
    p.start = [this] {
      ++starts;
      return std::optional<int>(NEW_PID);
    };
    p.is_connector = [](int pid) { return pid == NEW_PID; };
    p.launched = [this](double now) { launches.push_back(now); };
    p.report_refusal = [this](const std::string& code) { reports.push_back(code); };
    return p;
  }
  std::optional<ordered_json> result() const { return files::peek_repair_result(dir.path()); }
};

TEST(RepairRestart, RepairAndRemoteRestartOnceWithTheResultFile) {
  struct Case {
    const char* name;
    std::optional<std::string> request_text;  // written as the request file's text
    std::string kind;
    std::string place;
  };
  // A request without a kind, or one that does not parse, still counts as a request and becomes
  // REPAIR. A long kind is cut to 24 characters, the length of REPAIR_PAIRING_AND_MUCH_.
  const std::vector<Case> cases = {
      {"tray repair", R"({"requested_at": 1.0, "kind": "REPAIR", "requested_by_pid": 9})", "REPAIR", "at the PC"},
      {"remote restart", R"({"requested_at": 1.0, "kind": "REMOTE", "requested_by_pid": 9})", "REMOTE",
       "remotely from Halvorine"},
      {"no kind", R"({"requested_at": 1.0})", "REPAIR", "at the PC"},
      {"garbled request", "{half", "REPAIR", "at the PC"},
      {"long kind", R"({"kind": "REPAIR_PAIRING_AND_MUCH_MORE_TEXT"})", "REPAIR_PAIRING_AND_MUCH_", "at the PC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case keeps one case's log lines from satisfying the next case's checks.
    log::ScopedCapture capture;
    RepairRig rig;
    rig.limiter.record(T0 - 10);  // the limiter refuses (MIN_GAP), but a person's repair proceeds
    RepairRestarts repairs(rig.parts());
    std::ofstream(rig.dir / std::string(files::REPAIR_REQUEST_FILE)) << *c.request_text;

    const auto step = repairs.request_step(T0);
    ASSERT_TRUE(step);
    EXPECT_EQ(step->kind, c.kind);
    EXPECT_EQ(step->outcome, "RESTARTED");
    EXPECT_EQ(step->launched_pid, NEW_PID);
    // The id is the kind plus the step's time as a UTC stamp to the second, so T0 gives the same
    // suffix in every case.
    const std::string repair_id = c.kind + "-20270115T080000";
    EXPECT_EQ(step->restart["repair_id"], repair_id);
    EXPECT_EQ(step->restart["process_identity_verified"], true);
    ASSERT_EQ(rig.stops.size(), 1u);
    EXPECT_EQ(rig.stops[0], std::make_pair(OLD_PID, "REPAIR_" + repair_id));
    EXPECT_EQ(rig.starts, 1);
    EXPECT_EQ(rig.launches, std::vector<double>{T0});
    EXPECT_EQ(repairs.state(), "IDLE");  // a request-file repair hands authority back at once
    EXPECT_EQ(rig.limiter.attempts_last_hour(T0), 1);  // a person's repair is not counted

    const auto result = rig.result();
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["kind"], c.kind);
    EXPECT_EQ((*result)["outcome"], "RESTARTED");
    EXPECT_EQ((*result)["repair_id"], repair_id);
    EXPECT_EQ((*result)["blocked"], nullptr);
    EXPECT_EQ((*result)["written_at"], T0);
    EXPECT_FALSE(files::peek_repair_request(rig.dir.path()));
    EXPECT_TRUE(capture->contains("SUPERVISOR: repair " + repair_id + " asked for by a person - proceeding past MIN_GAP"));
    EXPECT_TRUE(capture->contains("SUPERVISOR: " + c.kind + " asked for " + c.place + " -> RESTARTED"));

    // Once: the next tick finds no request and restarts nothing.
    EXPECT_EQ(repairs.request_step(T0 + 30), std::nullopt);
    EXPECT_EQ(rig.starts, 1);
  }
}

TEST(RepairRestart, BusyConnectorRefusesAfterFiveTicks) {
  struct Case {
    const char* name;
    int busy_ticks;  // ticks whose whole 20 s watch sees COMMAND
    std::string final_outcome;
  };
  const std::vector<Case> cases = {
      {"busy five ticks", 5, "REFUSED_BUSY"},
      {"busy four ticks, idle at the fifth", 4, "RESTARTED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    RepairRig rig;
    RepairRestarts repairs(rig.parts());
    ASSERT_TRUE(files::request_repair(rig.dir.path(), T0, 9, "REMOTE"));
    // Ticks 1 to 4 wait or restart according to the phase, and the fifth decides: still busy means
    // refusal, idle means a restart. The tick's time is passed as an argument, while rig.clock is
    // moved by the waits inside the watch, so the 20 seconds measured below are the watch itself.
    for (int tick = 1; tick <= 5; ++tick) {
      rig.phases = {tick <= c.busy_ticks ? "COMMAND" : "IDLE"};
      const double before = rig.clock->now();
      const auto step = repairs.request_step(T0 + 30.0 * tick);
      ASSERT_TRUE(step);
      if (tick < 5) {
        EXPECT_EQ(step->outcome, "WAITING_BUSY");
        EXPECT_EQ(rig.clock->now() - before, 20.0);  // watched the whole gap window
        // The count is kept in the request file, so the request carries its own number of waits
        // from one tick to the next.
        EXPECT_EQ((*files::peek_repair_request(rig.dir.path()))["busy_waits"], tick);
        EXPECT_TRUE(capture->contains("SUPERVISOR: REMOTE waiting for the connector's current job (" +
                                      std::to_string(tick) + "/5)"));
        EXPECT_FALSE(rig.result());
      } else {
        EXPECT_EQ(step->outcome, c.final_outcome);
      }
    }
    EXPECT_FALSE(files::peek_repair_request(rig.dir.path()));
    const auto result = rig.result();
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["kind"], "REMOTE");
    EXPECT_EQ((*result)["outcome"], c.final_outcome);
    if (c.final_outcome == "REFUSED_BUSY") {
      EXPECT_EQ(rig.starts, 0);
      EXPECT_TRUE(rig.stops.empty());
      // The refusal comes before a restart is begun, so the result has no repair_id.
      EXPECT_FALSE(result->contains("repair_id"));
      EXPECT_TRUE(capture->contains("SUPERVISOR: REMOTE refused - the connector was busy for 5 checks in a row"));
    } else {
      EXPECT_EQ(rig.starts, 1);
    }
  }
}

TEST(RepairRestart, GapInsideTheWatchProceedsAndAnUnreadableBeaconIsNotBusy) {
  RepairRig rig;
  RepairRestarts repairs(rig.parts());
  rig.phases = {"COMMAND", "COMMAND", "COMMAND", "IDLE"};
  ASSERT_TRUE(files::request_repair(rig.dir.path(), T0, 9));
  auto step = repairs.request_step(T0);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->outcome, "RESTARTED");
  EXPECT_EQ(rig.clock->now() - T0, 1.5);  // three polls of 0.5 s

  RepairParts parts = rig.parts();
  // A beacon that cannot be read is treated as not busy; otherwise a broken connector could hold
  // up the very repair meant for it.
  parts.beacon_phase = []() -> std::string { throw std::runtime_error("unreadable"); };
  RepairRestarts unreadable(parts);
  // The first restart cleared this flag, so the old process is set running again to give the
  // second one something to stop.
  rig.old_running = true;
  ASSERT_TRUE(files::request_repair(rig.dir.path(), T0, 9));
  step = unreadable.request_step(T0 + 400);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->outcome, "RESTARTED");
}

TEST(RepairRestart, RefusedStopStartsNothingAndReportsTheCode) {
  RepairRig rig;
  rig.stop_refusal = "KILL_SKIPPED_IDENTITY_UNKNOWN";
  RepairRestarts repairs(rig.parts());
  ASSERT_TRUE(files::request_repair(rig.dir.path(), T0, 9));
  // The refused stop leaves the old process alive, and starting another would put two connectors
  // side by side. The refusal code goes both to report_refusal and into the result file's blocked
  // field, and the state returns to IDLE.
  const auto step = repairs.request_step(T0);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->outcome, "RESTART_FAILED");
  EXPECT_EQ(step->launched_pid, std::nullopt);
  EXPECT_EQ(rig.starts, 0);
  EXPECT_EQ(rig.reports, std::vector<std::string>{"KILL_SKIPPED_IDENTITY_UNKNOWN"});
  EXPECT_EQ(repairs.state(), "IDLE");
  EXPECT_EQ((*rig.result())["blocked"], "KILL_SKIPPED_IDENTITY_UNKNOWN");
  EXPECT_EQ((*rig.result())["outcome"], "RESTART_FAILED");
}

TEST(RepairRestart, SignedChannelRestartObeysTheLimiterAndHoldsAuthorityUntilEnded) {
  RepairRig rig;
  RepairRestarts repairs(rig.parts());
  // This path takes its repair id from the caller and needs no request file. The limiter can block
  // it, unlike a person's repair, and a restart that goes ahead is added to its count.
  ordered_json result = repairs.restart_for_repair("CRED-1", "inst-x", false, T0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : result.items()) keys.push_back(k);
  // items() follows insertion order in ordered_json, so the comparison fixes the order of the keys
  // as well as the set.
  EXPECT_EQ(keys, (std::vector<std::string>{"stop_confirmed", "start_confirmed", "process_identity_verified",
                                            "restart_limiter_used", "repair_id", "launch_pid"}));
  EXPECT_EQ(result["stop_confirmed"], true);
  EXPECT_EQ(result["launch_pid"], NEW_PID);
  // Success here does not finish the repair: it stays active until end_repair() is called, whereas
  // a request-file repair is back at IDLE when its step returns.
  EXPECT_EQ(repairs.state(), "WAITING_FOR_FRESHNESS");
  EXPECT_TRUE(repairs.active());
  EXPECT_EQ(rig.limiter.attempts_last_hour(T0), 1);  // counted like a watchdog restart
  repairs.end_repair();
  EXPECT_FALSE(repairs.active());

  // The restart counted at T0 is 10 seconds old, so the limiter blocks this one. Nothing is
  // launched, starts stays at 1, and the blocked repair is not left active, so it needs no
  // end_repair().
  result = repairs.restart_for_repair("CRED-2", "inst-x", false, T0 + 10);  // inside the minimum gap
  EXPECT_EQ(result["blocked"], "MIN_GAP");
  EXPECT_EQ(result["start_confirmed"], false);
  EXPECT_EQ(result["restart_limiter_used"], true);
  EXPECT_FALSE(result.contains("launch_pid"));
  EXPECT_EQ(rig.starts, 1);
  EXPECT_FALSE(repairs.active());
}

TEST(RepairRestart, RepairInSafeModeSwitchesAutomaticRestartBackOn) {
  RepairRig rig;
  SupervisorState state(rig.dir.path());
  state.enter(CRASH_LOOP_SAFE_MODE, T0 - 100, std::string("CRASH_LOOP"));
  // These two records put the consecutive count at 2, so the 0 checked at the end shows that the
  // repair cleared it.
  rig.limiter.record(T0 - 4000);
  rig.limiter.record(T0 - 3000);
  ASSERT_EQ(rig.limiter.consecutive(), 2);
  // The gate works on the same state and limiter that the test checks after the step. Both must
  // outlive the gate, and the gate must outlive repairs, which the order of declaration gives.
  SafeModeGate gate(rig.dir.path(), &state, rig.limiter, DumpFolder{rig.dir / "dumps", nullptr});
  RepairRestarts repairs(rig.parts(&gate));
  ASSERT_TRUE(files::request_repair(rig.dir.path(), T0, 9));
  const auto step = repairs.request_step(T0);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->outcome, "RESTARTED");
  EXPECT_EQ(state.state(), "STARTING");
  // The last transition records that a person resumed, and no resume request file is left behind
  // for a later tick to find.
  EXPECT_EQ(state.data()["transitions"].back()["reason_code"], "RESUMED_BY_USER");
  EXPECT_EQ(rig.limiter.consecutive(), 0);
  EXPECT_FALSE(fs::exists(rig.dir / std::string(files::RESUME_REQUEST_FILE)));
}

}  // namespace
}  // namespace tally_agent::supervisor
