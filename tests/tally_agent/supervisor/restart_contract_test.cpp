// The restart contract row by row: each rule of decide with the observation that reaches it,
// the table's moves (including the moves a dead or frozen connector needs from STARTING, STALE
// and RECOVERY_PENDING), and the Decision's refusal of a restart without a primary reason.
#include "tally_agent/supervisor/restart_contract.hpp"

#include <gtest/gtest.h>

namespace tally_agent::supervisor {
namespace {

// Baseline that the other tests modify: a live process with a pid, whose progress is known to be
// stopped rather than unknown. Fields not set here keep Observation's defaults, and those must
// raise no rule of their own, or rows would be answered for the wrong reason.
Observation alive_stale(double now = 1000) {
  Observation o;
  o.now = now;
  o.process_alive = true;
  o.pid = 42;
  o.progress_fresh = false;
  return o;
}

// One call of decide and its expected answer: obs to limiter_code are the inputs, action to note
// the outputs. An empty previous_stale_at means no earlier stale look was recorded, and an empty
// reason means the Decision must carry no reason code.
struct Row {
  const char* name;
  Observation obs;
  std::string state;
  std::optional<double> previous_stale_at;
  bool limiter_allows;
  std::optional<std::string> limiter_code;
  Action action;
  std::optional<std::string> reason;
  std::string next;
  std::string note;
};

// Rows that set two conditions at once pin the order of the rules. For example, the lock row also
// sets wall_clock_jumped and must still answer OBSERVE_ONLY, so moving the clock rule ahead of the
// lock rule fails here even though each rule works alone.
TEST(RestartContract, DecideRowByRow) {
  // Every call starts from a new alive_stale(), so a change made for one row cannot leak into the
  // next.
  auto o = [](auto&& change) { Observation x = alive_stale(); change(x); return x; };
  // The stale path takes three looks: HEALTHY to STALE, STALE to RECOVERY_PENDING, then the
  // restart. The gap between the first two is inclusive at 30 s: with a baseline of 1000, a look
  // at 1029.9 stays STALE and one at 1030 moves on. A limiter refusal matters by its code:
  // CONSECUTIVE_CAP turns the restart into safe mode, while HOURLY_CAP leaves the RESTART in
  // place.
  const std::vector<Row> rows = {
      {"safe mode, dead connector", o([](Observation& x) { x.process_alive = false; }), "CRASH_LOOP_SAFE_MODE",
       {}, true, {}, Action::DO_NOTHING, {}, "CRASH_LOOP_SAFE_MODE",
       "autonomy suspended in CRASH_LOOP_SAFE_MODE; a human must act"},
      {"lock not held beats clock jump", o([](Observation& x) { x.supervisor_lock_held = false; x.wall_clock_jumped = true; }),
       "HEALTHY", {}, true, {}, Action::OBSERVE_ONLY, {}, "HEALTHY", "another supervisor holds the recovery lock"},
      {"clock jump beats update", o([](Observation& x) { x.wall_clock_jumped = true; x.update_owns_process = true; }),
       "STALE", {}, true, {}, Action::DO_NOTHING, "SLEEP_RESUME_RESET", "STARTING",
       "wall clock jumped (sleep/hibernate); staleness is not measurable across a suspend"},
      {"update owns", o([](Observation& x) { x.update_owns_process = true; }), "STALE", {}, true, {},
       Action::OBSERVE_ONLY, {}, "STALE", "an update or repair owns this process"},
      {"crash evidence in grace", o([](Observation& x) { x.must_stop_restarting = true; x.within_startup_grace = true; }),
       "HEALTHY", {}, true, {}, Action::ENTER_SAFE_MODE, "CRASH_LOOP", "CRASH_LOOP_SAFE_MODE",
       "restarting is now producing dumps faster than they can be kept: CRASH_LOOP"},
      {"dead in grace", o([](Observation& x) { x.process_alive = false; x.within_startup_grace = true; }), "PROBATION",
       {}, true, {}, Action::DO_NOTHING, {}, "PROBATION", "within startup grace"},
      {"dead", o([](Observation& x) { x.process_alive = false; }), "RECOVERY_PENDING", {}, true, {}, Action::START,
       "PROCESS_NOT_RUNNING", "PROBATION", ""},
      {"fresh", o([](Observation& x) { x.progress_fresh = true; }), "RESTARTING", {}, true, {}, Action::DO_NOTHING,
       {}, "HEALTHY", "progress is advancing"},
      {"unknown progress", o([](Observation& x) { x.progress_fresh.reset(); }), "STALE", 900.0, true, {},
       Action::DO_NOTHING, {}, "HEALTHY", "progress could not be determined; assuming healthy"},
      {"outage without reason", o([](Observation& x) { x.cloud_reachable = false; }), "STALE", 900.0, true, {},
       Action::DO_NOTHING, {}, "STALE", "an outage is not a reason to restart"},
      {"first stale look", alive_stale(), "HEALTHY", {}, true, {}, Action::DO_NOTHING, {}, "STALE",
       "first stale observation"},
      {"first stale look after a start", alive_stale(), "STARTING", {}, true, {}, Action::DO_NOTHING, {}, "STALE",
       "first stale observation"},
      {"second look 29.9 s later", alive_stale(1029.9), "STALE", 1000.0, true, {}, Action::DO_NOTHING, {}, "STALE",
       "second observation too close to the first"},
      {"second look without baseline", alive_stale(), "STALE", {}, true, {}, Action::DO_NOTHING, {}, "STALE",
       "second observation too close to the first"},
      {"second look 30 s later", alive_stale(1030), "STALE", 1000.0, true, {}, Action::DO_NOTHING, {},
       "RECOVERY_PENDING", "two separated stale observations; capturing evidence"},
      {"deadline active", o([](Observation& x) { x.command_deadline_active = true; }), "RECOVERY_PENDING", {}, true,
       {}, Action::DO_NOTHING, {}, "RECOVERY_PENDING", "a command deadline has not yet passed"},
      {"consecutive cap", alive_stale(), "RECOVERY_PENDING", {}, false, "CONSECUTIVE_CAP", Action::ENTER_SAFE_MODE,
       "CONSECUTIVE_CAP", "CRASH_LOOP_SAFE_MODE", "restart limiter: CONSECUTIVE_CAP"},
      {"hourly cap still restarts", alive_stale(), "RECOVERY_PENDING", {}, false, "HOURLY_CAP", Action::RESTART,
       "ROLE_HEALTH_STALE", "RESTARTING", ""},
      {"outage with stale reason is judged",
       o([](Observation& x) { x.cloud_reachable = false; x.stale_reason = "HEARTBEAT_LOOP_STALE"; }),
       "RECOVERY_PENDING", {}, true, {}, Action::RESTART, "HEARTBEAT_LOOP_STALE", "RESTARTING", ""},
  };
  for (const auto& row : rows) {
    // All rows share the same assertions, so the row's name in the trace is what tells which one
    // failed.
    SCOPED_TRACE(row.name);
    const Decision d = decide(row.obs, row.state, row.previous_stale_at, row.limiter_allows, row.limiter_code);
    EXPECT_EQ(d.action, row.action) << action_name(d.action);
    EXPECT_EQ(d.reason_code, row.reason);
    EXPECT_EQ(d.next_state, row.next);
    EXPECT_EQ(d.note, row.note);
  }
}

// Comparing whole vectors makes the order of the codes part of the contract, not just their
// presence. PID_FILE_MISSING comes from the pid that is never set here.
TEST(RestartContract, EvidenceInOrder) {
  Observation o;
  o.progress_fresh = false;
  o.image_path_matches = false;
  o.create_time_matches = false;
  o.command_deadline_active = true;
  o.cloud_reachable = false;
  o.tally_reachable = false;
  EXPECT_EQ(evidence(o), (std::vector<std::string>{"SEQUENCE_NOT_ADVANCING", "PID_FILE_MISSING",
                                                   "IMAGE_PATH_MISMATCH", "CREATE_TIME_MISMATCH",
                                                   "COMMAND_DEADLINE_ACTIVE", "CLOUD_UNREACHABLE",
                                                   "TALLY_UNREACHABLE"}));
  // A pid and fresh progress are enough for an empty list, which shows that the remaining defaults
  // add no evidence.
  o = Observation{};
  o.pid = 7;
  o.progress_fresh = true;
  EXPECT_TRUE(evidence(o).empty());
}

TEST(RestartContract, DecisionRefusesRestartWithoutPrimaryReason) {
  // The exact message is checked, so the exception is caught by hand; FAIL inside the try reports
  // a constructor that does not throw. CRASH_LOOP is a real code, used for entering safe mode, but
  // it is not a primary reason for a start.
  try {
    Decision(Action::START, std::string("CRASH_LOOP"));
    FAIL() << "built";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "a START requires exactly one primary reason code, got 'CRASH_LOOP'");
  }
  try {
    // With no reason at all the message prints None, without quotes.
    Decision(Action::RESTART);
    FAIL() << "built";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "a RESTART requires exactly one primary reason code, got None");
  }
  try {
    // DO_NOTHING needs no reason, so the refusal here can only come from the check of the evidence
    // codes.
    Decision(Action::DO_NOTHING, std::nullopt, {"NOT_A_CODE"});
    FAIL() << "built";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unknown evidence code 'NOT_A_CODE'");
  }
  // A stale reason that is not a primary one still gives a restart instead of an exception.
  Observation o = alive_stale();
  // The unknown reason is replaced by ROLE_HEALTH_STALE, the code also used when no stale reason
  // is given. Passing it through would make the Decision constructor throw in the middle of a
  // recovery.
  o.stale_reason = "SOMETHING_ELSE";
  EXPECT_EQ(decide(o, "RECOVERY_PENDING", std::nullopt).reason_code, "ROLE_HEALTH_STALE");
}

TEST(RestartContract, TableAdmitsEveryMoveDecideAnswers) {
  // Every (state, decision) pair decide can answer for a dead or a frozen connector is a
  // permitted move, so no dead or frozen connector is left alone by a refused transition.
  for (auto state : ALL_STATES) {
    // In these states a person must act, so decide's answers there are not meant to move the
    // connector.
    if (is_no_autonomy(state)) continue;
    SCOPED_TRACE(std::string(state));
    Observation dead = alive_stale();
    dead.process_alive = false;
    // Outside the startup grace a dead process is answered with START, so PROBATION has to be
    // reachable from each state left in the loop.
    EXPECT_TRUE(transition_permitted(state, decide(dead, state, std::nullopt).next_state));
    // The looks are 1000 s apart, well past the 30 s gap, so STALE is tested with its real move to
    // RECOVERY_PENDING instead of with staying where it is.
    EXPECT_TRUE(transition_permitted(state, decide(alive_stale(2000), state, 1000.0).next_state));
  }
  EXPECT_FALSE(transition_permitted("STOPPED_BY_ADMIN", "HEALTHY"));
  EXPECT_FALSE(transition_permitted("CRASH_LOOP_SAFE_MODE", "PROBATION"));
  EXPECT_EQ(next_permitted_action("STALE"), "take a second observation at least 30s later");
}

TEST(RestartContract, StaleLookWithoutBaselineIsRecorded) {
  // This answer keeps the state at STALE, so a rule that records only state changes would skip it.
  // The next look would then lack a baseline again, and a look without one never leaves STALE.
  const Decision d = decide(alive_stale(), "STALE", std::nullopt);
  EXPECT_TRUE(decision_needs_record(d, "STALE", std::nullopt));
  // With a baseline of 990 already stored, the same answer adds nothing and needs no record.
  EXPECT_FALSE(decision_needs_record(d, "STALE", 990.0));
  EXPECT_TRUE(decision_needs_record(decide(alive_stale(), "HEALTHY", std::nullopt), "HEALTHY", std::nullopt));
}

}  // namespace
}  // namespace tally_agent::supervisor
