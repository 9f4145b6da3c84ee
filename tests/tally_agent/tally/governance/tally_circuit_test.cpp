/*
 * Drives the Tally circuit breaker on a hand-moved clock, so delays are checked to the second
 * without real waiting. Counted failures lead from CLOSED to OPEN, a granted probe leads to
 * HALF_OPEN, and probe results then close the circuit or open it again. The later tests cover what
 * surrounds that cycle: turning errors into codes, tuning from the environment, per-thread probe
 * and maintenance flags, and snapshots taken while another thread changes the circuit.
 */
#include "tally_agent/tally/governance/tally_circuit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/common/env_switch.hpp"

namespace tally_agent {
namespace {

class TallyCircuitTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
  TallyCircuitBreaker circuit{CircuitParams{}, clock};

  void fail(int times, const char* code = "TALLY_SOCKET_TIMEOUT") {
    for (int i = 0; i < times; ++i) circuit.record_failure(code);
  }
};

// With the default parameters the fifth failure, at 1000, opens the circuit: ordinary work is held
// off until 1000 + 30 = 1030 and the first probe is due at 1000 + 5 = 1005.
TEST_F(TallyCircuitTest, OpensAtTheThresholdAndRecoversThroughProbes) {
  fail(4);
  EXPECT_EQ(circuit.state(), "CLOSED");
  EXPECT_TRUE(circuit.allow_request());
  EXPECT_FALSE(circuit.allow_request(true));  // no probes while closed
  fail(1);
  CircuitSnapshot s = circuit.snapshot();
  EXPECT_EQ(s.state, "OPEN");
  EXPECT_EQ(s.open_count, 1);
  EXPECT_EQ(s.retry_at, 1030.0);
  EXPECT_EQ(s.next_probe_at, 1005.0);
  EXPECT_EQ(s.retry_in_seconds, 30.0);
  EXPECT_FALSE(circuit.allow_request());

  // At 1004 the probe is still a second early; at exactly 1005 it is granted, so the due time
  // itself is included.
  clock->advance(4);
  EXPECT_FALSE(circuit.allow_request(true));
  clock->advance(1);
  EXPECT_TRUE(circuit.allow_request(true));
  EXPECT_EQ(circuit.state(), "HALF_OPEN");
  EXPECT_TRUE(circuit.snapshot().probe_in_flight);
  EXPECT_FALSE(circuit.allow_request(true));  // single flight
  EXPECT_FALSE(circuit.allow_request());      // ordinary work waits for recovery
  // Recovery takes two probe successes: the first leaves the circuit HALF_OPEN, the second closes
  // it and clears the open count and the retry time.
  circuit.record_success(true);
  EXPECT_EQ(circuit.state(), "HALF_OPEN");
  clock->advance(5);
  EXPECT_TRUE(circuit.allow_request(true));
  circuit.record_success(true);
  s = circuit.snapshot();
  EXPECT_EQ(s.state, "CLOSED");
  EXPECT_EQ(s.open_count, 0);
  EXPECT_FALSE(s.retry_at.has_value());
  EXPECT_FALSE(s.retry_in_seconds.has_value());
  EXPECT_TRUE(circuit.allow_request());
}

TEST_F(TallyCircuitTest, DelaysDoubleUpToTheCap) {
  fail(5);
  // The opening by fail(5) already used the 30 s delay, so the list starts at 60. After 480 the
  // next doubling would be 960, which the cap cuts to 900, and the delay then stays there.
  const double expected[] = {60, 120, 240, 480, 900, 900};
  for (double delay : expected) {
    // Five seconds is enough after every opening: probes keep their own interval and do not wait
    // for the growing retry delay.
    clock->advance(5);
    ASSERT_TRUE(circuit.allow_request(true));
    circuit.record_failure("TALLY_PROBE_FAILED", std::nullopt, true);  // a probe failure in HALF_OPEN re-opens
    const CircuitSnapshot s = circuit.snapshot();
    EXPECT_EQ(s.state, "OPEN");
    EXPECT_EQ(*s.retry_at - clock->now(), delay);
    EXPECT_FALSE(s.probe_in_flight);
  }
  EXPECT_EQ(circuit.snapshot().open_count, 7);
}

// At 1031 the retry time of 1030 has passed. The ordinary call is refused, yet it is the one that
// moves the state, and it leaves the probe slot free for the next request.
TEST_F(TallyCircuitTest, OrdinaryRequestAfterRetryAtHalfOpensButIsRefused) {
  fail(5);
  clock->advance(31);
  EXPECT_FALSE(circuit.allow_request());
  EXPECT_EQ(circuit.state(), "HALF_OPEN");
  EXPECT_TRUE(circuit.allow_request(true));
}

TEST_F(TallyCircuitTest, UncountedFailuresAndSuccessesInOpen) {
  circuit.record_failure("VALIDATION_ERROR");
  CircuitSnapshot s = circuit.snapshot();
  EXPECT_EQ(s.last_failure_code, "VALIDATION_ERROR");
  EXPECT_EQ(s.consecutive_failures, 0);
  circuit.record_failure("VALIDATION_ERROR", true);  // the override counts it
  EXPECT_EQ(circuit.snapshot().consecutive_failures, 1);
  circuit.record_failure("TALLY_SOCKET_TIMEOUT", false);
  EXPECT_EQ(circuit.snapshot().consecutive_failures, 1);
  fail(4);
  EXPECT_EQ(circuit.state(), "OPEN");
  circuit.record_success();  // in OPEN only the counters move
  EXPECT_EQ(circuit.state(), "OPEN");
  EXPECT_EQ(circuit.snapshot().consecutive_failures, 0);
  // The success set the count back to zero, so a full five failures are needed to open again; four
  // change nothing, and the fifth doubles the delay from 30 s to 60 s.
  fail(4);
  EXPECT_EQ(circuit.snapshot().open_count, 1);
  fail(1);  // threshold again while OPEN: re-opens with a longer delay
  EXPECT_EQ(circuit.snapshot().open_count, 2);
  EXPECT_EQ(*circuit.snapshot().retry_at - clock->now(), 60);
}

TEST_F(TallyCircuitTest, AdministrativeOpenAndReset) {
  circuit.force_open();
  CircuitSnapshot s = circuit.snapshot();
  EXPECT_EQ(s.state, "OPEN");
  EXPECT_TRUE(s.manual_open);
  EXPECT_EQ(s.last_failure_code, "ADMIN_OPEN_CIRCUIT");
  // A forced open gets no probe time, so waiting 1000 s admits nothing, and a reachable port does
  // not schedule a probe either.
  EXPECT_FALSE(s.next_probe_at.has_value());
  clock->advance(1000);
  EXPECT_FALSE(circuit.allow_request(true));
  EXPECT_FALSE(circuit.allow_request());
  circuit.note_transport_reachable();
  EXPECT_FALSE(circuit.snapshot().next_probe_at.has_value());
  fail(1);
  EXPECT_TRUE(circuit.snapshot().manual_open);
  fail(4);  // threshold reached: the open becomes automatic and probes may close it
  s = circuit.snapshot();
  EXPECT_FALSE(s.manual_open);
  EXPECT_EQ(s.open_count, 2);
  circuit.reset();
  s = circuit.snapshot();
  EXPECT_EQ(s.state, "CLOSED");
  EXPECT_EQ(s.open_count, 0);
  EXPECT_EQ(s.consecutive_failures, 0);
  EXPECT_EQ(s.last_failure_code, "TALLY_SOCKET_TIMEOUT");  // kept
}

TEST_F(TallyCircuitTest, ReachablePortMakesTheNextProbeDue) {
  fail(5);
  // The opening put the next probe at 1005. This report pulls it forward to the present, so a
  // probe is granted without moving the clock.
  circuit.note_transport_reachable();
  EXPECT_EQ(circuit.snapshot().next_probe_at, clock->now());
  EXPECT_EQ(circuit.state(), "OPEN");
  EXPECT_TRUE(circuit.allow_request(true));
}

TEST_F(TallyCircuitTest, OneProbeAtATimeAcrossThreads) {
  fail(5);
  clock->advance(5);
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  // All eight threads ask while one probe is due. Checking the slot and taking it must be one
  // step, or two of them could both be let in.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { granted += circuit.allow_request(true) ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), 1);
}

// The error's type name, or words in its message whatever their case, pick the code. What matches
// nothing, even a 200 status without a failure, ends as TALLY_PROCESS_UNAVAILABLE, and an empty
// response takes precedence over the status, here 500.
TEST(TallyCircuitClassifyTest, FailureClassification) {
  EXPECT_EQ(classify_tally_failure(std::nullopt, 500, true), "TALLY_EMPTY_RESPONSE");
  EXPECT_EQ(classify_tally_failure(std::nullopt, 503), "TALLY_PROCESS_UNAVAILABLE");
  EXPECT_EQ(classify_tally_failure(TallyFailure{"ReadTimeout", "boom"}), "TALLY_SOCKET_TIMEOUT");
  EXPECT_EQ(classify_tally_failure(TallyFailure{"TallyWireTimeout", "x"}), "TALLY_SOCKET_TIMEOUT");
  EXPECT_EQ(classify_tally_failure(TallyFailure{"Error", "read Timed Out"}), "TALLY_SOCKET_TIMEOUT");
  EXPECT_EQ(classify_tally_failure(TallyFailure{"Error", "[10061] actively REFUSED"}), "TALLY_CONNECTION_REFUSED");
  EXPECT_EQ(classify_tally_failure(TallyFailure{"Error", "Connection aborted"}), "TALLY_CONNECTION_REFUSED");
  EXPECT_EQ(classify_tally_failure(TallyFailure{"TallyWireConnectionError", "reset"}), "TALLY_CONNECTION_REFUSED");
  EXPECT_EQ(classify_tally_failure(TallyFailure{"Error", "odd"}), "TALLY_PROCESS_UNAVAILABLE");
  EXPECT_EQ(classify_tally_failure(std::nullopt, 200, false), "TALLY_PROCESS_UNAVAILABLE");
  EXPECT_TRUE(counts_toward_circuit("TALLY_NO_ACTIVE_COMPANY"));
  EXPECT_FALSE(counts_toward_circuit(std::nullopt));
  EXPECT_FALSE(counts_toward_circuit("COMPANY_GUARD_FAILED"));
  EXPECT_EQ(CIRCUIT_FAILURE_CODES().size(), 8u);
  EXPECT_STREQ(TallyCircuitOpen("OPEN", 12.0).what(), "Tally circuit is OPEN");
}

// A threshold below the floor is raised to 1, a fraction is cut off, and text that is no number
// falls back to the default of 5.
TEST(TallyCircuitEnvTest, TuningVariablesAndFloors) {
  const std::pair<const char*, int> thresholds[] = {{"0", 1}, {"2.7", 2}, {"word", 5}, {"7", 7}};
  for (const auto& [value, expected] : thresholds) {
    env::ScopedEnv e("TALLY_CIRCUIT_FAILURE_THRESHOLD", value);
    EXPECT_EQ(TallyCircuitBreaker(TallyCircuitBreaker::params_from_env()).params().failure_threshold, expected)
        << value;
  }
  env::ScopedEnv probe("TALLY_CIRCUIT_PROBE_INTERVAL_S", "0.2");
  env::ScopedEnv succ("TALLY_CIRCUIT_RECOVERY_SUCCESSES", "-3");
  env::ScopedEnv base("TALLY_CIRCUIT_BASE_OPEN_S", "12.5");
  const TallyCircuitBreaker c(TallyCircuitBreaker::params_from_env());
  EXPECT_EQ(c.params().probe_interval_seconds, 1.0);
  EXPECT_EQ(c.params().recovery_successes, 1);
  EXPECT_EQ(c.params().base_open_seconds, 12.5);
  EXPECT_EQ(c.params().max_open_seconds, 900.0);
}

// The argument decides only while the variable is unset, and without an argument the switch is
// then off. A set value overrides it in both directions.
TEST(TallyCircuitEnvTest, SwitchWithAndWithoutSettings) {
  {
    env::ScopedEnv e("TALLY_ADAPTIVE_CIRCUIT_ENABLED", std::nullopt);
    EXPECT_TRUE(tally_adaptive_circuit_enabled(true));  // the bridge passes its settings (default on)
    EXPECT_FALSE(tally_adaptive_circuit_enabled());     // the request lane passes none
  }
  {
    env::ScopedEnv e("TALLY_ADAPTIVE_CIRCUIT_ENABLED", "no");
    EXPECT_FALSE(tally_adaptive_circuit_enabled(true));
    EXPECT_FALSE(tally_adaptive_circuit_enabled());
  }
  {
    env::ScopedEnv e("TALLY_ADAPTIVE_CIRCUIT_ENABLED", " Yes ");
    EXPECT_TRUE(tally_adaptive_circuit_enabled(false));
    EXPECT_TRUE(tally_adaptive_circuit_enabled());
  }
}

// The flags belong to one thread, and leaving a scope puts back the value found on entry instead
// of clearing it.
TEST(TallyCircuitContextTest, NestedScopesRestoreTheOuterFlag) {
  EXPECT_FALSE(in_probe());
  {
    ProbeContext outer;
    {
      ProbeContext inner;
      EXPECT_TRUE(in_probe());
    }
    EXPECT_TRUE(in_probe());  // the outer probe is still a probe
    bool other_thread = true;
    std::thread([&] { other_thread = in_probe(); }).join();
    EXPECT_FALSE(other_thread);
    EXPECT_FALSE(in_maintenance());
  }
  EXPECT_FALSE(in_probe());
  {
    MaintenanceContext m;
    { MaintenanceContext again; }
    EXPECT_TRUE(in_maintenance());
  }
  EXPECT_FALSE(in_maintenance());
}

}  // namespace
}  // namespace tally_agent

namespace tally_agent {
namespace {

// The heartbeat reads snapshots while commands open and reset the circuit: a snapshot must be
// one moment of the circuit, never the state of one moment with the counters of another.
TEST(TallyCircuitSnapshotTest, SnapshotIsOneConsistentMomentUnderConcurrentChanges) {
  TallyCircuitBreaker circuit{CircuitParams{}, std::make_shared<ManualClock>(1000.0)};
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    while (!stop.load()) {
      circuit.force_open();
      circuit.reset();
    }
  });
  int torn = 0;
  for (int i = 0; i < 200000 && torn == 0; ++i) {
    const CircuitSnapshot s = circuit.snapshot();
    const bool closed = s.state == "CLOSED";
    // Only two combinations are whole: CLOSED with no openings and no manual flag, or OPEN with at
    // least one opening and the manual flag set. CLOSED with an open count of 1, for example,
    // mixes two moments and counts as torn.
    if (closed != (s.open_count == 0) || closed == s.manual_open) ++torn;
  }
  // This has to come before the join, because the flipper loops until it sees the flag.
  stop = true;
  flipper.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace tally_agent
