// The persisted state machine on a real file: a frozen connector's path with the file's keys
// in order, refusals recorded once and bounded, the histories' bounds, reloading by a new
// object (a new supervisor process), and an unreadable file that a save replaces.
#include "tally_agent/supervisor/supervisor_state.hpp"

#include <climits>
#include <fstream>

#include <gtest/gtest.h>

#include "support/json_keys.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"

namespace tally_agent::supervisor {
namespace {

using nlohmann::ordered_json;
using ::tally_agent::testing::json_keys;
using testing::TempDir;

// A live process with a known pid whose progress has stopped. Only the time differs between calls,
// so in these tests the spacing of the looks decides how far the state machine goes.
Observation stale_at(double now) {
  Observation o;
  o.now = now;
  o.process_alive = true;
  o.pid = 4242;
  o.progress_fresh = false;
  o.executable = "/opt/wexel/wexel_connector_tray";
  o.process_start_time = 1700.5;
  return o;
}

// One tick as the supervisor runs it: decide, then record the move when it needs one.
void tick(SupervisorState& s, const Observation& o) {
  // The decision is worked out from the observation, the current state and the time of the first
  // stale look. When it needs no record the machine is left alone, so that baseline keeps its old
  // time and the gap to it goes on growing.
  const Decision d = decide(o, s.state(), s.previous_stale_at());
  if (decision_needs_record(d, s.state(), s.previous_stale_at())) {
    s.transition(d.next_state, o.now, d.action, d.reason_code, d.evidence_codes, o);
  }
}

TEST(SupervisorState, FrozenConnectorPathWithKeysInOrder) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>(5.0);
  SupervisorState s(dir.path(), clock);
  s.load();
  tick(s, stale_at(1000));  // HEALTHY -> STALE
  tick(s, stale_at(1010));  // too close: stays, nothing recorded
  tick(s, stale_at(1031));  // -> RECOVERY_PENDING
  tick(s, stale_at(1061));  // -> RESTARTING
  // The launch is entered by hand, since deciding alone starts nothing. No observation is passed,
  // which is why this record's observation time is null further down.
  s.transition("PROBATION", 1070, Action::START, "PROCESS_NOT_RUNNING", {"PID_FILE_MISSING"});
  Observation fresh = stale_at(1100);
  fresh.progress_fresh = true;
  tick(s, fresh);  // -> HEALTHY

  const auto file = read_ordered_json_file(dir / "supervisor_state_v2.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(json_keys(*file), (std::vector<std::string>{"schema", "state", "entered_at", "reason_code", "evidence",
                                                   "target_pid", "target_create_time", "restart_attempt_id",
                                                   "limiter", "last_known_good", "previous_stale_at",
                                                   "transitions"}));
  EXPECT_EQ((*file)["state"], "HEALTHY");
  // Recovery clears the baseline, so a later stale look opens a new episode instead of being
  // measured against the look at 1000.
  EXPECT_EQ((*file)["previous_stale_at"], nullptr);
  const auto& t = (*file)["transitions"];
  // Six moves were tried but five recorded: the look at 1010 came only 10 s after the first and
  // changed nothing.
  ASSERT_EQ(t.size(), 5u);
  std::vector<std::string> path;
  for (const auto& r : t) path.push_back(r["new_state"]);
  EXPECT_EQ(path, (std::vector<std::string>{"STALE", "RECOVERY_PENDING", "RESTARTING", "PROBATION", "HEALTHY"}));
  EXPECT_EQ(json_keys(t[2]), (std::vector<std::string>{"previous_state", "new_state", "reason_code", "decided_at",
                                                  "evidence_codes", "evidence_observed_at", "pid",
                                                  "process_start_time", "executable", "action_taken",
                                                  "next_permitted_action", "next_permitted_at", "version",
                                                  "build_id", "writes_allowed"}));
  // The first stale look at 1000 plus 30 s. The look at 1010 falls before this time, and the one
  // at 1031 is the first allowed to move on.
  EXPECT_EQ(t[0]["next_permitted_at"], 1030.0);
  EXPECT_EQ(t[2]["action_taken"], "RESTART");
  EXPECT_EQ(t[2]["reason_code"], "ROLE_HEALTH_STALE");
  EXPECT_EQ(t[2]["evidence_codes"], ordered_json::array({"SEQUENCE_NOT_ADVANCING"}));
  EXPECT_EQ(t[2]["pid"], 4242);
  EXPECT_EQ(t[2]["executable"], "/opt/wexel/wexel_connector_tray");
  EXPECT_EQ(t[3]["evidence_observed_at"], nullptr);
  EXPECT_EQ(t[3]["writes_allowed"], true);
  EXPECT_EQ(t[1]["next_permitted_action"], "capture evidence, then restart if the limiter permits");

  // A new supervisor process carries on from the file.
  SupervisorState again(dir.path(), clock);
  again.load();
  EXPECT_EQ(again.state(), "HEALTHY");
  EXPECT_EQ(again.data()["transitions"].size(), 5u);
}

TEST(SupervisorState, RefusalsRecordedOnceAndStateKept) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>(77.0);
  SupervisorState s(dir.path(), clock);
  std::vector<ordered_json> sunk;
  // The sink is handed each recorded refusal as it happens. The test compares the number received
  // with the counter in the file.
  s.event_sink = [&](const ordered_json& e) { sunk.push_back(e); };
  // Caught by hand instead of with EXPECT_THROW because the wording of the message is checked too.
  try {
    s.transition("STARTING", 10, Action::DO_NOTHING, "RESUMED_BY_USER");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "refusing HEALTHY -> STARTING without the SLEEP_RESUME_RESET reason; a live state may only "
                 "reset after a suspend");
  }
  s.enter("STOPPED_BY_ADMIN", 11);
  try {
    s.transition("HEALTHY", 12);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "refusing invalid transition STOPPED_BY_ADMIN -> HEALTHY");
  }
  // A name that is no state also throws, but is not recorded as a refusal: after three throws the
  // file's counter and the sink both stand at 2.
  EXPECT_THROW(s.transition("NOPE", 13), std::invalid_argument);
  EXPECT_EQ(s.state(), "STOPPED_BY_ADMIN");
  const auto file = read_ordered_json_file(dir / "supervisor_state_v2.json");
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["rejected_transitions"], 2);
  ASSERT_EQ(sunk.size(), 2u);
  // This field holds the newest refusal, while the list starts with the oldest, so the two
  // triggers checked here differ.
  const auto& e = (*file)["last_transition_refused"];
  EXPECT_EQ(json_keys(e), (std::vector<std::string>{"event", "previous_state", "requested_state", "reason_code",
                                               "trigger", "decision_id", "wall_time", "monotonic", "agent_id",
                                               "device_id"}));
  EXPECT_EQ(e["trigger"], "not a permitted transition");
  // Comes from the injected clock, not from the time passed with the move, which was 12 for this
  // refusal.
  EXPECT_EQ(e["monotonic"], 77.0);
  EXPECT_EQ(e["decision_id"].get<std::string>().size(), 16u);
  EXPECT_EQ(e["agent_id"], nullptr);
  EXPECT_EQ((*file)["transition_refusals"][0]["trigger"], "a live state may reset to STARTING only after a suspend");

  // Safe mode left by a person's resume is an admitted reset.
  s.enter("CRASH_LOOP_SAFE_MODE", 14, "CRASH_LOOP");
  const auto record = s.transition("STARTING", 15, Action::DO_NOTHING, "RESUMED_BY_USER");
  EXPECT_EQ(record["previous_state"], "CRASH_LOOP_SAFE_MODE");
  // A transition returns its own record. In safe mode that record forbids writes, whereas the
  // PROBATION record in the test above allowed them.
  EXPECT_EQ(s.transition("CRASH_LOOP_SAFE_MODE", 16)["writes_allowed"], false);
}

TEST(SupervisorState, HistoriesKeepFifty) {
  SupervisorState s(std::nullopt);
  // Alternating targets make each move a real change, so none is merged as a repeat. The moves are
  // decided at 0 to 50, and the bound drops the one at 0.
  for (int i = 0; i < 51; ++i) s.transition(i % 2 == 0 ? "STALE" : "HEALTHY", i);
  // Entering a state adds nothing to the transitions. If it did, one more old record would be
  // pushed out and the first kept time would be 2, not 1.
  s.enter("STOPPED_BY_ADMIN", 60);
  // The refused moves run from 100 to 150. The list loses the one at 100, while the counter goes
  // on to 51.
  for (int i = 0; i < 51; ++i) EXPECT_THROW(s.transition("RESTARTING", 100 + i), std::invalid_argument);
  EXPECT_EQ(s.data()["transitions"].size(), 50u);
  EXPECT_EQ(s.data()["transitions"][0]["decided_at"], 1.0);
  EXPECT_EQ(s.data()["transition_refusals"].size(), 50u);
  EXPECT_EQ(s.data()["transition_refusals"][0]["wall_time"], 101.0);
  EXPECT_EQ(s.data()["rejected_transitions"], 51);
}

// A self-transition that repeats the last kept one is counted on it; any other move, and a
// self-transition with another reason or action, is a record of its own.
TEST(SupervisorState, RepeatedSelfTransitionsAreCountedNotStored) {
  TempDir dir;
  SupervisorState s(dir.path());
  // This move comes from HEALTHY, so the first PROBATION to PROBATION move at 11 does not match it
  // and is stored on its own. The other 69 of the 70 are counted on that second record, the last
  // of them at 80.
  s.transition("PROBATION", 10, Action::START, "PROCESS_NOT_RUNNING");
  for (int i = 1; i <= 70; ++i) s.transition("PROBATION", 10 + i, Action::START, "PROCESS_NOT_RUNNING");
  // A different action and reason start a new record, and the same move at 91 is then counted on
  // it.
  s.transition("PROBATION", 90, Action::RESTART, "ROLE_HEALTH_STALE");
  s.transition("PROBATION", 91, Action::RESTART, "ROLE_HEALTH_STALE");
  s.transition("HEALTHY", 95);
  s.transition("HEALTHY", 96);
  const auto file = read_ordered_json_file(dir / "supervisor_state_v2.json");
  ASSERT_TRUE(file);
  const auto& t = (*file)["transitions"];
  ASSERT_EQ(t.size(), 5u) << t.dump();
  EXPECT_EQ(t[0]["new_state"], "PROBATION");
  EXPECT_EQ(t[0]["previous_state"], "HEALTHY");
  EXPECT_FALSE(t[0].contains("repeated"));
  EXPECT_EQ(t[1]["decided_at"], 11.0);
  EXPECT_EQ(t[1]["repeated"], 69);
  EXPECT_EQ(t[1]["last_decided_at"], 80.0);
  EXPECT_EQ(t[2]["action_taken"], "RESTART");
  EXPECT_EQ(t[2]["repeated"], 1);
  EXPECT_EQ(t[3]["new_state"], "HEALTHY");
  EXPECT_FALSE(t[4].contains("repeated"));  // HEALTHY -> HEALTHY after PROBATION -> HEALTHY
  EXPECT_EQ(s.state(), "HEALTHY");
  // The entry time follows the self-transition at 96, not the arrival in HEALTHY at 95.
  EXPECT_EQ((*file)["entered_at"], 96.0);
}

TEST(SupervisorState, NewGenerationTakesNewStaleBaseline) {
  SupervisorState s(std::nullopt);
  tick(s, stale_at(1000));
  EXPECT_EQ(s.previous_stale_at(), 1000.0);
  // Without this call the look at 1040 would be 40 s after the first and would move on to
  // RECOVERY_PENDING. With it, 1040 becomes the new baseline: 1060 is only 20 s later and stays,
  // 1071 is 31 s later and moves on.
  s.clear_previous_stale_at();  // the connector's process generation changed
  tick(s, stale_at(1040));      // a new baseline, not a second look
  EXPECT_EQ(s.state(), "STALE");
  EXPECT_EQ(s.previous_stale_at(), 1040.0);
  tick(s, stale_at(1060));
  EXPECT_EQ(s.state(), "STALE");
  tick(s, stale_at(1071));
  EXPECT_EQ(s.state(), "RECOVERY_PENDING");
}

// A counter in the file may hold anything: a refused move raises it without wrapping past the
// largest 64-bit value, and a value that is no count starts again from 0.
TEST(SupervisorState, RefusalCounterFromTheFileSaturatesOrRestarts) {
  // The stored value is raw JSON text placed into the file as it is, so a row can hold any type.
  struct Row {
    const char* stored;
    long long expected;
  };
  // 41 becomes 42. One below the largest signed value reaches it exactly, and that value itself
  // stays put. The largest unsigned value does not fit the signed type and is held at its maximum.
  // A negative number, a fraction, a string and null count as 0, so the refusal makes them 1.
  for (const Row& row : {Row{"41", 42}, Row{"9223372036854775807", LLONG_MAX}, Row{"18446744073709551615", LLONG_MAX},
                         Row{"9223372036854775806", LLONG_MAX}, Row{"-5", 1}, Row{"2.5", 1}, Row{"\"x\"", 1},
                         Row{"null", 1}}) {
    SCOPED_TRACE(row.stored);
    TempDir dir;
    std::ofstream(dir / "supervisor_state_v2.json")
        << R"({"schema": 2, "state": "STOPPED_BY_ADMIN", "rejected_transitions": )" << row.stored << "}";
    SupervisorState s(dir.path());
    s.load();
    // The refused move is what rewrites the counter, so the file must have been saved even though
    // the state did not change.
    EXPECT_THROW(s.transition("HEALTHY", 5), std::invalid_argument);
    const auto file = read_ordered_json_file(dir / "supervisor_state_v2.json");
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)["rejected_transitions"].get<long long>(), row.expected);
    EXPECT_EQ(s.state(), "STOPPED_BY_ADMIN");
  }
}

TEST(SupervisorState, UnreadableOrOtherSchemaKeepsDefaultsAndIsReplaced) {
  // Three ways to be unusable: broken JSON, valid JSON that is no object, and an object of another
  // schema. The last one names STALE, so the HEALTHY seen after loading shows that its state was
  // not taken over.
  for (const std::string body : {"{half", "[1,2]", R"({"schema": 1, "state": "STALE"})"}) {
    SCOPED_TRACE(body);
    TempDir dir;
    std::ofstream(dir / "supervisor_state_v2.json") << body;
    SupervisorState s(dir.path());
    s.load();
    EXPECT_EQ(s.state(), "HEALTHY");
    // The first recorded move saves the whole state and so replaces the unusable content with a
    // file of schema 2.
    s.transition("STALE", 5);
    const auto file = read_ordered_json_file(dir / "supervisor_state_v2.json");
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)["schema"], 2);
    EXPECT_EQ((*file)["state"], "STALE");
  }
  TempDir dir;
  // With the right schema the stored state is taken over, and a key the state machine does not
  // know is kept in its data. The shadows rely on this for their own keys in the same file.
  std::ofstream(dir / "supervisor_state_v2.json") << R"({"schema": 2, "state": "CRASH_LOOP_SAFE_MODE", "extra": 1})";
  SupervisorState s(dir.path());
  s.load();
  EXPECT_EQ(s.state(), "CRASH_LOOP_SAFE_MODE");
  EXPECT_EQ(s.data()["extra"], 1);
}

}  // namespace
}  // namespace tally_agent::supervisor
