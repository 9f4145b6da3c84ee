// The tick's decision rules row by row: the veto's reasons, the engine's mapping of the
// contract's answer, and the observation's handling of foreign programs and foreign beacons.
#include "tally_agent/supervisor/supervisor_observation.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/supervisor/beacon_fixture.hpp"
#include "tally_agent/supervisor/evidence/freshness_beacon.hpp"

namespace tally_agent::supervisor {
namespace {

// Matches the path that the image_path probe returns, so the beacon and the running process name
// the same program.
constexpr const char* kExe = "/opt/wexel_connector_tray";

TEST(SupervisorDecision, VetoReasons) {
  EXPECT_EQ(veto_reason("CRASH_LOOP_SAFE_MODE", std::nullopt, false),
            "autonomy suspended in CRASH_LOOP_SAFE_MODE - a human must act");
  // Both a crash loop and a clock jump are present, and the crash loop supplies the reason. The
  // jump is named only when it stands alone.
  EXPECT_EQ(veto_reason("HEALTHY", std::string("CRASH_LOOP"), true),
            "CRASH_LOOP - restarting would only produce more dumps");
  EXPECT_EQ(veto_reason("HEALTHY", std::nullopt, true),
            "Windows resumed from sleep; staleness is not measurable across a suspend");
  // Being STALE is no veto in itself; otherwise the state that leads to a restart would also block
  // it.
  EXPECT_EQ(veto_reason("STALE", std::nullopt, false), std::nullopt);
}

TEST(SupervisorDecision, EngineMappingTable) {
  struct Row {
    const char* name;
    const char* state;
    bool alive;
    std::optional<double> age;
    std::vector<std::string> problems;
    // lock_held says that this supervisor may act. When it is false, even a dead connector gives
    // WAIT and the state stays as it was.
    bool in_grace, jumped, lock_held;
    const char* decision;
    const char* next_state;
    std::optional<std::string> stale_reason;
  };
  // A first stale look only moves HEALTHY to STALE and still decides OK; RESTART comes from
  // RECOVERY_PENDING. Problems that say only EVIDENCE_UNAVAILABLE are not taken as staleness. A
  // clock jump leads to STARTING from either state, but decides WAIT only outside HEALTHY.
  const std::vector<Row> rows = {
      {"healthy", "HEALTHY", true, 5.0, {}, false, false, true, "OK", "HEALTHY", std::nullopt},
      {"first stale look", "HEALTHY", true, 181.0, {}, false, false, true, "OK", "STALE", "HEARTBEAT_LOOP_STALE"},
      {"readable problems", "HEALTHY", true, 5.0, {"TALLY_LANE_STALE: x"}, false, false, true, "OK", "STALE",
       "ROLE_HEALTH_STALE"},
      {"only unreadable problems", "STALE", true, 5.0, {"EVIDENCE_UNAVAILABLE: x"}, false, false, true, "OK",
       "HEALTHY", std::nullopt},
      {"dead", "HEALTHY", false, std::nullopt, {}, false, false, true, "START", "PROBATION", std::nullopt},
      {"dead in grace", "HEALTHY", false, std::nullopt, {}, true, false, true, "WAIT", "HEALTHY", std::nullopt},
      {"jump in healthy", "HEALTHY", true, 5.0, {}, false, true, true, "OK", "STARTING", std::nullopt},
      {"jump elsewhere", "STALE", true, 5.0, {}, false, true, true, "WAIT", "STARTING", std::nullopt},
      {"another supervisor", "HEALTHY", false, std::nullopt, {}, false, false, false, "WAIT", "HEALTHY", std::nullopt},
      {"pending and stale", "RECOVERY_PENDING", true, 400.0, {}, false, false, true, "RESTART", "RESTARTING",
       "HEARTBEAT_LOOP_STALE"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testing::TempDir dir;
    SupervisorState state(dir.path());
    // The state is entered at 1000 and judged at 2000, so every row starts from a state that is
    // 1'000 s old.
    state.enter(r.state, 1000);
    RestartLimiter limiter;
    EngineInputs in;
    in.now = 2000;
    in.seen.pid = 42;
    in.seen.alive = r.alive;
    in.seen.identity = Identity::kTrue;
    in.seen.effective_age_s = r.age;
    in.progress_problems = r.problems;
    in.in_grace = r.in_grace;
    in.wall_clock_jumped = r.jumped;
    in.lock_held = r.lock_held;
    const EngineDecision d = engine_decide(in, state, limiter);
    EXPECT_EQ(d.decision, r.decision);
    EXPECT_EQ(d.contract.next_state, r.next_state);
    EXPECT_EQ(d.observation.stale_reason, r.stale_reason);
    // The state object itself must have moved, not just the answer that reports the next state.
    EXPECT_EQ(state.state(), r.next_state);
  }
}

// A fake connector with pid 42, created at 500.0. The identity probe captures this, so a Probed
// must stay where it was built: a copy's probe would still read the first object's identity.
struct Probed {
  testing::TempDir dir;
  ProcessProbes probes;
  ObservationSettings settings;
  Identity identity = Identity::kTrue;
  Probed() {
    // The temporary stream closes at the end of the statement, so the pid is in the file before
    // anything reads it.
    std::ofstream(dir.path() / "connector.lock") << 42;
    settings.lock_file = dir.path() / "connector.lock";
    settings.freshness_file = dir.path() / "connector_freshness.json";
    probes.running = [](std::optional<int> pid) { return pid == 42; };
    probes.identity = [this](std::optional<int>, const std::vector<std::string>&) { return identity; };
    probes.create_time = [](std::optional<int>) { return std::optional<double>(500.0); };
    probes.image_path = [](std::optional<int>) { return std::optional<std::string>("/opt/wexel_connector_tray"); };
  }
  void beacon(int pid, double created, const std::string& nonce, double at) {
    const auto fields = testing_support::beacon_fields(pid, created, nonce, at, kExe);
    // A failed ASSERT leaves only this helper, not the test that called it; the test carries on
    // with the old beacon or none.
    ASSERT_TRUE(write_beacon(settings.freshness_file, build_beacon(fields)));
  }
};

TEST(SupervisorObservation, ForeignProgramIsNotAliveAndUnreadableImageIs) {
  Probed p;
  GenerationMemory memory;
  // Pid 42 runs in both halves and only the identity differs. A proven foreign program is not our
  // connector, but an unreadable one counts as alive, because treating it as dead would call for a
  // second start.
  p.identity = Identity::kFalse;
  EXPECT_FALSE(observe_connector(p.settings, p.probes, 1000, memory, nullptr).alive);
  p.identity = Identity::kUnknown;
  EXPECT_TRUE(observe_connector(p.settings, p.probes, 1000, memory, nullptr).alive);
}

TEST(SupervisorObservation, BeaconGenerationGuard) {
  Probed p;
  // Carried through all three observations, as it holds the counters and what is needed to notice
  // a change of generation.
  GenerationMemory memory;
  testing::TempDir state_dir;
  SupervisorState state(state_dir.path());
  p.beacon(42, 500.0, "aaaa", 990);
  auto seen = observe_connector(p.settings, p.probes, 1000, memory, &state);
  ASSERT_TRUE(seen.effective_age_s);
  // Observed at 1000 with a beacon written at 990, so the age is 10 s.
  EXPECT_NEAR(*seen.effective_age_s, 10.0, 1e-6);
  // A beacon of another process: no age, a fresh grace window, counted.
  p.beacon(43, 500.0, "bbbb", 995);
  // The lock file names pid 42 and the beacon pid 43, so its age of 5 s must not be credited to
  // the connector.
  seen = observe_connector(p.settings, p.probes, 1000, memory, &state);
  EXPECT_FALSE(seen.effective_age_s);
  EXPECT_TRUE(seen.beacon_rejected);
  EXPECT_EQ(memory.rejected_beacons, 1);
  // A new generation of the same pid clears the stale baseline of the old one.
  state.enter("STALE", 990);
  // Makes sure there is a baseline to lose; without it the last check would pass even if nothing
  // were cleared.
  ASSERT_TRUE(state.previous_stale_at());
  p.beacon(42, 500.0, "cccc", 999);
  seen = observe_connector(p.settings, p.probes, 1000, memory, &state);
  EXPECT_TRUE(seen.effective_age_s);
  // Pid and creation time are the same as for the first beacon, so the nonce alone marks the new
  // generation. The rejected beacon in between did not count as a reset.
  EXPECT_EQ(memory.generation_resets, 1);
  EXPECT_FALSE(state.previous_stale_at());
}

TEST(SupervisorObservation, LockCheckFailsTowardsHeld) {
  ProcessProbes probes;
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // does not fit a probe that returns bool.
  probes.another_supervisor = [](const std::filesystem::path&, int, const std::vector<std::string>&) -> bool {
    throw std::runtime_error("unreadable");
  };
  // A probe that throws and a missing lock path both count as held. Only a definite sighting of
  // another supervisor, as in the last check, gives the lock up.
  EXPECT_TRUE(supervisor_lock_held(std::filesystem::path("/nonexistent/supervisor.lock"), probes, {}));
  EXPECT_TRUE(supervisor_lock_held(std::nullopt, probes, {}));
  probes.another_supervisor = [](const std::filesystem::path&, int, const std::vector<std::string>&) { return true; };
  EXPECT_FALSE(supervisor_lock_held(std::filesystem::path("x"), probes, {}));
}

}  // namespace
}  // namespace tally_agent::supervisor
