/*
 * Covers what the bridge does after the machine slept and how it finds out that a struggling Tally
 * has recovered. The pure rules come first, with plain numbers; then the watchdog is ticked by
 * hand, so that a sleep is nothing but a jump of the harness's clock between two ticks. A tick
 * only notes a gap, and the next loop pass handles it and sets the time that the heartbeat sends.
 * The probe tests open the circuit with recorded failures, then move a second clock, the Tally
 * side's, from one probe to the next and count the requests that reach the fake Tally.
 */
#include "tally_agent/bridge/connector_watchdog.hpp"

#include <gtest/gtest.h>

#include "tally_agent/bridge/bridge_harness.hpp"
#include "tally_agent/common/time_format.hpp"

namespace tally_agent::testing {
namespace {

using nlohmann::ordered_json;

TEST(WatchdogRules, GapsTimeOutsAndTheAbandonResult) {
  // The gap is the later time less the earlier, 225 - 100 = 125, and is held at 0 when the clock
  // went backwards.
  EXPECT_EQ(loop_gap_seconds(100, 225), 125);
  EXPECT_EQ(loop_gap_seconds(100, 40), 0) << "a clock set back is no gap";
  EXPECT_TRUE(is_resume_gap(125));
  // 90 s itself still counts as normal; a gap has to be longer than that.
  EXPECT_FALSE(is_resume_gap(90));
  EXPECT_FALSE(is_resume_gap(85));
  // Command types are compared without outer blanks and letter case, and a type without a limit of
  // its own gets 120 s.
  EXPECT_EQ(command_timeout_seconds(" post_voucher "), 180);
  EXPECT_EQ(command_timeout_seconds("SOMETHING_ELSE"), 120);
  EXPECT_TRUE(is_posting_command(" create_ledger"));
  EXPECT_FALSE(is_posting_command("VERIFY_VOUCHER"));
  // A command may use its whole time: 60 s after the start it is still in time, 60.5 s after it is
  // not.
  EXPECT_FALSE(command_wallclock_expired("TEST_CONNECTION", 1000, 1060));
  EXPECT_TRUE(command_wallclock_expired("TEST_CONNECTION", 1000, 1060.5));

  // The two results are opposites in what the receiver may do next. The posting command may
  // already have changed the books, so it asks for a check and is not recoverable; the read
  // changed nothing and is recoverable.
  const CommandResult slept = abandon_plan("POST_VOUCHER", "Resume GAP of 300s");
  EXPECT_EQ(slept.json(), (ordered_json{{"success", false},
                                        {"error_code", "ABANDONED_AFTER_SLEEP"},
                                        {"error_message", "Resume GAP of 300s"},
                                        {"needs_verify", true},
                                        {"recoverable", false}}));
  const CommandResult overran = abandon_plan("FETCH_TALLY_DATA", "ran past its time");
  EXPECT_EQ(overran.error_code(), "WALL_CLOCK_TIMEOUT");
  EXPECT_EQ(overran.get("needs_verify"), false);
  EXPECT_EQ(overran.get("recoverable"), true);
}

// A suspension of two minutes shows as one gap of about 125 s at the next tick; the loop
// handles it once between commands and the heartbeat reports when it was seen.
TEST(BridgeWatchdog, AResumeGapIsLoggedOnceAndReported) {
  BridgeHarness h;
  auto bridge = h.make();
  log::ScopedCapture capture;
  // The first tick gives the watchdog a recent time to measure from, so the 85 s that follow are
  // measured from a tick and not from the start.
  h.clock->advance(5);
  bridge->watchdog_tick();
  h.clock->advance(85);
  bridge->watchdog_tick();
  EXPECT_FALSE(bridge->resume_gap_pending()) << "85 s is no gap";
  h.clock->advance(125);
  bridge->watchdog_tick();
  EXPECT_TRUE(bridge->resume_gap_pending());
  EXPECT_EQ(lines_containing(*capture, "CONNECTOR_RESUME_GAP_DETECTED | gap=125s (watchdog tick)"), 1u);
  // The clock as the tick found the gap. The loop pass runs one second later, and that pass sets
  // last_resume_detected_at, hence seen + 1 below.
  const double seen = h.clock->now();

  h.clock->advance(1);
  // The loop logs the 125 s that the tick stored, not a new measurement of its own. The second
  // pass shows that the pending gap was used up by the first.
  bridge->loop_pass();
  bridge->loop_pass();
  EXPECT_FALSE(bridge->resume_gap_pending());
  EXPECT_EQ(lines_containing(*capture, "CONNECTOR_RESUME_GAP_DETECTED | gap=125s current_command=None"), 1u);
  EXPECT_EQ(bridge->last_resume_detected_at(), time_format::utc_isoformat(seen + 1));

  ASSERT_TRUE(bridge->send_agent_heartbeat());
  const auto body = *FakeCloud::json_body(h.cloud.requests_to(cloud_routes::kBridgeHeartbeat).back());
  EXPECT_EQ(body["last_resume_detected_at"], time_format::utc_isoformat(seen + 1));
  // One line from the tick and one from the loop; the heartbeat adds none.
  EXPECT_EQ(lines_containing(*capture, "CONNECTOR_RESUME_GAP_DETECTED"), 2u);
}

// Start asks for keep-awake and reports the refusal truthfully (there is no such request off
// Windows), and the started line tells whether the watchdog thread runs.
TEST(BridgeWatchdog, StartReportsKeepAwakeAndTheWatchdogTruthfully) {
  BridgeHarness h;
  // The stop event must be in the harness before make(). This test runs real threads, and setting
  // the event is what ends them.
  h.stop = std::make_shared<StopEvent>();
  auto bridge = h.make();
  log::ScopedCapture capture;
  bridge->start();
  EXPECT_TRUE(capture->contains("CONNECTOR_STAY_AWAKE_UNAVAILABLE | "));
  EXPECT_FALSE(capture->contains("CONNECTOR_STAY_AWAKE_ENABLED"));
  EXPECT_FALSE(bridge->stay_awake_enabled());
  EXPECT_TRUE(bridge->watchdog_running());
  EXPECT_TRUE(capture->contains("watchdog=on"));
  ASSERT_TRUE(h.cloud.wait_for(cloud_routes::kBridgeHeartbeat, 1));
  const auto body = *FakeCloud::json_body(h.cloud.requests_to(cloud_routes::kBridgeHeartbeat).front());
  EXPECT_EQ(body["stay_awake_enabled"], false);
  EXPECT_EQ(body["watchdog_enabled"], true);
  bridge->stop(0);
  ASSERT_TRUE(bridge->wait_for_loop_exit(10));
  // The watchdog ends on its own thread, perhaps after the loop has ended, so the test polls for
  // up to 5 s (1000 times 5 ms) before it judges.
  for (int i = 0; i < 1000 && bridge->watchdog_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(bridge->watchdog_running()) << "the stop event ends the watchdog";
}

// A harness with the adaptive circuit on and the Tally clock under the test's control. The base is
// built before the switch is set, and both are in place by the time a test calls make().
struct ProbeHarness : BridgeHarness {
  ProbeHarness() : BridgeHarness(BridgeHarnessOptions{.manual_tally_clock = true}) {}
  env::ScopedEnv circuit{"TALLY_ADAPTIVE_CIRCUIT_ENABLED", std::string("1")};
  // Reads the threshold from the circuit's own parameters, so the circuit still opens if that
  // number is changed.
  void trip() {
    for (int i = 0; i < runtime->circuit.params().failure_threshold; ++i) {
      runtime->circuit.record_failure("TALLY_SOCKET_TIMEOUT");
    }
  }
  // Moves the Tally clock, not h.clock: the circuit measures its probe intervals on the former.
  void next_probe_due() { tally_clock->advance(runtime->circuit.params().probe_interval_seconds); }
};

TEST(BridgeCircuitProbe, AClosedCircuitWithAHealthyBreakerSendsNothing) {
  ProbeHarness h;
  auto bridge = h.make();
  ASSERT_EQ(h.runtime->circuit.state(), "CLOSED");
  EXPECT_FALSE(bridge->run_circuit_probe());
  bridge->loop_pass();  // the probe duty runs in the first pass
  EXPECT_TRUE(h.tally.requests().empty()) << "a healthy Tally gets no extra read";
  EXPECT_FALSE(bridge->tally_struggling());
}

TEST(BridgeCircuitProbe, ProbesLeadAnOpenCircuitBackToClosed) {
  ProbeHarness h;
  auto bridge = h.make();
  h.trip();
  ASSERT_EQ(h.runtime->circuit.state(), "OPEN");
  EXPECT_TRUE(bridge->tally_struggling());
  EXPECT_FALSE(bridge->run_circuit_probe()) << "the first probe waits one probe interval after the open";
  EXPECT_TRUE(h.tally.requests().empty());
  // Recovery takes two good probes, one interval apart: the first leads from OPEN to HALF_OPEN,
  // the second to CLOSED. A call in between returns false and sends nothing.
  h.next_probe_due();
  log::ScopedCapture capture;
  EXPECT_TRUE(bridge->run_circuit_probe());
  EXPECT_TRUE(capture->contains("TALLY_CIRCUIT_PROBE_OK | active=Acme Traders — recovery progressing"));
  EXPECT_EQ(h.runtime->circuit.state(), "HALF_OPEN");
  // Compared by difference, because one probe may send more than one request.
  const std::size_t after_first = h.tally.requests().size();
  EXPECT_GT(after_first, 0u);
  EXPECT_FALSE(bridge->run_circuit_probe()) << "one probe per interval";
  EXPECT_EQ(h.tally.requests().size(), after_first);
  h.next_probe_due();
  EXPECT_TRUE(bridge->run_circuit_probe());
  EXPECT_EQ(h.runtime->circuit.state(), "CLOSED");
  const std::size_t closed_at = h.tally.requests().size();
  EXPECT_FALSE(bridge->run_circuit_probe());
  EXPECT_EQ(h.tally.requests().size(), closed_at);
}

TEST(BridgeCircuitProbe, NoActiveCompanyIsAFailedProbe) {
  ProbeHarness h;
  auto bridge = h.make();
  h.trip();
  // Tally still answers here but has no company open, so an answer alone does not make a probe
  // succeed.
  h.tally.set_companies({});
  h.next_probe_due();
  EXPECT_FALSE(bridge->run_circuit_probe());
  EXPECT_FALSE(h.tally.requests().empty());
  const CircuitSnapshot s = h.runtime->circuit.snapshot();
  EXPECT_EQ(s.last_failure_code, "TALLY_NO_ACTIVE_COMPANY");
  // A failed probe must give up its claim as well, so that it does not look as if it were still
  // running.
  EXPECT_FALSE(s.probe_in_flight);
  EXPECT_EQ(s.state, "OPEN");
}

TEST(BridgeCircuitProbe, ACircuitForcedOpenByAnAdministratorIsNeverProbed) {
  ProbeHarness h;
  auto bridge = h.make();
  h.runtime->circuit.force_open();
  // Time moves on between the tries, yet no request is sent and the state stays OPEN: a forced
  // open does not heal through probes.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(bridge->run_circuit_probe());
    h.tally_clock->advance(10);
  }
  EXPECT_TRUE(h.tally.requests().empty());
  EXPECT_EQ(h.runtime->circuit.state(), "OPEN");
}

// The plain harness leaves the switch unset. The failures are recorded all the same, but no probe
// follows from them.
TEST(BridgeCircuitProbe, OffWithTheAdaptiveCircuitSwitchedOff) {
  BridgeHarness h;
  auto bridge = h.make();
  for (int i = 0; i < 5; ++i) h.runtime->circuit.record_failure("TALLY_SOCKET_TIMEOUT");
  EXPECT_FALSE(bridge->run_circuit_probe());
  EXPECT_TRUE(h.tally.requests().empty());
}

}  // namespace
}  // namespace tally_agent::testing
