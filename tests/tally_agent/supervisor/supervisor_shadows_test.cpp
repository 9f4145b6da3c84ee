// The decision shadows over sequences of ticks on a manual clock, with the real state file in
// a temp folder and real health files for the oracle: each kind of disagreement with its
// direction and log line, the bounded history, what the state file holds after a reload, and
// the oracle's bookkeeping from its first reading on.
#include "tally_agent/supervisor/supervisor_shadows.hpp"

#include <gtest/gtest.h>

#include "support/json_keys.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/clock.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/time_format.hpp"

namespace tally_agent::supervisor {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using ::tally_agent::testing::json_keys;
using testing::TempDir;

// Freezes tick baselines the way the supervisor's tick does, on one manual clock.
class Ticker {
 public:
  // The clock is shared with the fixture's state object, so a tick and whatever the state machine
  // reads from the clock agree on the time.
  explicit Ticker(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
  // The clock moves first and is read once, so a tick carries the time after the advance. The
  // first call leaves the previous tick and both gaps empty, which the records later show as null.
  // From the second call on both gaps are equal, because one manual clock stands for wall and
  // monotonic time.
  TickBaseline next(double advance_s) {
    clock_->advance(advance_s);
    TickBaseline t;
    t.now = clock_->now();
    if (last_) {
      t.previous_tick_at = *last_;
      t.wall_gap_s = t.now - *last_;
      t.monotonic_gap_s = t.now - *last_;
      // The bound is exclusive: a gap of exactly 300 s is no jump. The tests here use 30 and 150
      // for ordinary ticks and 400 for a jump.
      t.wall_clock_jumped = *t.wall_gap_s > 300;
    }
    last_ = t.now;
    return t;
  }

 private:
  std::shared_ptr<ManualClock> clock_;
  std::optional<double> last_;
};

// Counts lines, not occurrences: each comparison adds 0 or 1, however often the part appears
// within one line.
std::size_t count_containing(const std::vector<std::string>& lines, const std::string& part) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

class ShadowsTest : public ::testing::Test {
 protected:
  // The order of these members matters. The ticker and the state take the clock, the state takes
  // the folder, and the shadows keep the state's address, so each must be built after what it uses
  // and destroyed before it.
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);
  Ticker ticker{clock};
  SupervisorState state{dir.path(), clock};
  DecisionShadows shadows{&state, 30.0};

  // Reads the file from disk rather than the object in memory, so a check through it also proves
  // that the shadows saved. A file that cannot be read comes back as a null value.
  ordered_json state_file() const {
    auto stored = read_ordered_json_file(dir / std::string(STATE_V2_FILE));
    return stored ? *stored : ordered_json();
  }
};

TEST_F(ShadowsTest, DeadConnectorInGraceEscalatesEveryTickAndPersists) {
  log::ScopedCapture capture;
  TickBaseline first;
  for (int i = 0; i < 3; ++i) {
    const TickBaseline t = ticker.next(30);
    // Kept because the later checks derive their expected times from the first tick, while the
    // clock has moved on by two more.
    if (i == 0) first = t;
    VetoShadowFacts facts;
    facts.live_decision = "WAIT";
    facts.alive = false;
    shadows.veto_shadow(facts, t);
  }
  EXPECT_EQ(shadows.last_shadow_action(), "START");
  EXPECT_EQ(shadows.shadow_kill_of_healthy(), 0);  // the live side said WAIT, not OK
  EXPECT_EQ(count_containing(capture->messages(), "SUPERVISOR: ENGINE WANTED MORE ACTION THAN 1.4.48 (WAIT -> START, "
                                                   "PROCESS_NOT_RUNNING) - the one direction the deterministic layer "
                                                   "must never take"),
            3u);

  // Each record raises two counters, one for its direction and one for kind and direction
  // together, so three ticks give 3 in both. Equal disagreements are not merged.
  const ordered_json file = state_file();
  EXPECT_EQ(file["disagreements"], (ordered_json{{"ESCALATED", 3}, {"shadow:ESCALATED", 3}}));
  ASSERT_EQ(file["disagreement_log"].size(), 3u);
  const ordered_json& first_record = file["disagreement_log"][0];
  EXPECT_EQ(json_keys(first_record),
            (std::vector<std::string>{"kind", "engine_proposal", "interlock_outcome", "reason", "reason_code",
                                      "previous_tick_at", "wall_gap_s", "monotonic_gap_s", "state_before",
                                      "state_after", "next_permitted_check", "legacy", "engine", "direction"}));
  EXPECT_EQ(first_record["kind"], "shadow");
  EXPECT_EQ(first_record["engine_proposal"], "START");
  // The shadow only compares, so nothing was held back and there is no outcome to store. The
  // interlock test further down fills this field with WAIT.
  EXPECT_TRUE(first_record["interlock_outcome"].is_null());
  EXPECT_EQ(first_record["reason_code"], "PROCESS_NOT_RUNNING");
  EXPECT_TRUE(first_record["previous_tick_at"].is_null());  // the first tick has no previous one
  EXPECT_TRUE(first_record["wall_gap_s"].is_null());
  // Both states are the same because a disagreement is only written down; it does not move the
  // state machine.
  EXPECT_EQ(first_record["state_before"], "HEALTHY");
  EXPECT_EQ(first_record["state_after"], "HEALTHY");
  // The tick's own time plus the 30 s interval given to the shadows in the fixture.
  EXPECT_EQ(first_record["next_permitted_check"], time_format::utc_isoformat(first.now + 30));
  EXPECT_EQ(first_record["legacy"], "WAIT");
  EXPECT_EQ(first_record["engine"], "START");
  EXPECT_EQ(first_record["direction"], "ESCALATED");
  const ordered_json& second = file["disagreement_log"][1];
  EXPECT_EQ(second["previous_tick_at"], time_format::utc_isoformat(first.now));
  EXPECT_EQ(second["wall_gap_s"], 30.0);
  EXPECT_EQ(second["monotonic_gap_s"], 30.0);
  // The state machine's own keys are still there.
  EXPECT_EQ(file["state"], "HEALTHY");
  EXPECT_EQ(file["schema"], 2);
}

TEST_F(ShadowsTest, ShadowWouldKillAHealthyConnector) {
  log::ScopedCapture capture;
  VetoShadowFacts facts;
  // The live OK is what makes this connector count as healthy. The facts say it is dead, the
  // shadow answers START, and that pair raises the counter, while the WAIT of the test above left
  // it at 0.
  facts.live_decision = "OK";
  facts.alive = false;
  shadows.veto_shadow(facts, ticker.next(30));
  EXPECT_EQ(shadows.shadow_kill_of_healthy(), 1);
  EXPECT_TRUE(capture->contains("SUPERVISOR: SHADOW ENGINE WOULD HAVE KILLED A HEALTHY CONNECTOR (PROCESS_NOT_RUNNING) "
                                "- this is a release failure, not a difference"));
  ASSERT_EQ(shadows.records().size(), 1u);
  EXPECT_EQ(shadows.records()[0]["legacy"], "OK");
  EXPECT_EQ(shadows.records()[0]["engine"], "START");

  // A live connector judged the same way by both sides records nothing; neither does a live
  // WAIT against a shadow that would do nothing.
  capture->clear();
  for (const char* live : {"OK", "WAIT"}) {
    VetoShadowFacts alive;
    alive.live_decision = live;
    alive.alive = true;
    alive.pid = 4242;
    alive.identity = true;
    shadows.veto_shadow(alive, ticker.next(30));
  }
  EXPECT_EQ(shadows.records().size(), 1u);
  EXPECT_EQ(shadows.shadow_kill_of_healthy(), 1);
}

TEST_F(ShadowsTest, SuspendInterlockAndTheLegacyShadowBeforeTheVeto) {
  log::ScopedCapture capture;
  const TickBaseline t = ticker.next(30);
  LegacyShadowInputs in;
  in.live_decision = "RESTART";  // before the veto
  in.alive = true;
  in.effective_age_s = 500;
  // Staleness of 500 s gives RESTART on both sides, so nothing is recorded. Had the vetoed WAIT
  // been passed in, the interlock's effect would show up as a difference between the two sets of
  // rules.
  EXPECT_EQ(shadows.legacy_shadow(in, t), "RESTART");
  EXPECT_TRUE(shadows.records().empty());

  shadows.interlock("RESTART", "WAIT", "Windows resumed from sleep; staleness is not measurable across a suspend", t);
  ASSERT_EQ(shadows.records().size(), 1u);
  const auto& r = shadows.records()[0];
  EXPECT_EQ(r["kind"], "interlock");
  EXPECT_EQ(r["engine_proposal"], "RESTART");
  EXPECT_EQ(r["interlock_outcome"], "WAIT");
  // Going from RESTART to WAIT is less action, so the direction is SUBTRACTED and the line about
  // wanting more action must not appear in the log.
  EXPECT_EQ(r["direction"], "SUBTRACTED");
  EXPECT_EQ(r["reason"], "Windows resumed from sleep; staleness is not measurable across a suspend");
  EXPECT_EQ(shadows.counts(), (ordered_json{{"SUBTRACTED", 1}, {"interlock:SUBTRACTED", 1}}));
  EXPECT_EQ(count_containing(capture->messages(), "ENGINE WANTED MORE ACTION"), 0u);
}

struct LegacyCase {
  const char* name;
  LegacyShadowInputs in;
  // The older rules' answer, which the call returns in every row, also where both sides agree and
  // no record is made.
  std::optional<std::string> older;
  std::optional<std::string> direction;  // nothing: no record
};

TEST_F(ShadowsTest, LegacyShadowTable) {
  // The inputs are filled by position: live decision, alive, age in seconds or nothing, in grace,
  // freshness required, progress problems. The two neighbouring bools would swap without a compile
  // error, so a change to the field order of the struct must be carried into these rows.
  const std::vector<LegacyCase> cases = {
      {"missing beacon, freshness required", {"OK", true, std::nullopt, false, true, {}}, "RESTART", "SUBTRACTED"},
      {"in grace", {"START", false, std::nullopt, true, false, {}}, "WAIT", "ESCALATED"},
      {"progress problems turn OK into RESTART", {"OK", true, 10, false, false, {"run: stale"}}, "RESTART", "SUBTRACTED"},
      {"agreement", {"OK", true, 10, false, false, {}}, "OK", std::nullopt},
      {"dead", {"START", false, std::nullopt, false, false, {}}, "START", std::nullopt},
      {"sideways", {"WAIT", true, 10, false, false, {}}, "OK", "SIDEWAYS"},
  };
  for (const auto& c : cases) {
    // All rows share one fixture and the history grows from row to row, so each row is measured
    // against the size just before it. The row count must stay below the history's bound, or a new
    // record would no longer change the size.
    const std::size_t before = shadows.records().size();
    EXPECT_EQ(shadows.legacy_shadow(c.in, ticker.next(30)), c.older) << c.name;
    if (!c.direction) {
      EXPECT_EQ(shadows.records().size(), before) << c.name;
      continue;
    }
    ASSERT_EQ(shadows.records().size(), before + 1) << c.name;
    const auto& r = shadows.records().back();
    EXPECT_EQ(r["kind"], "engine_vs_1448") << c.name;
    // Here "legacy" is the older rules' answer and "engine" the live decision. In the veto
    // shadow's records "legacy" holds the live decision instead and "engine" the shadow's. The
    // direction runs from legacy to engine in both: WAIT to START is ESCALATED, RESTART to OK is
    // SUBTRACTED, and OK to WAIT is SIDEWAYS.
    EXPECT_EQ(r["legacy"], *c.older) << c.name;
    EXPECT_EQ(r["engine"], c.in.live_decision) << c.name;
    EXPECT_EQ(r["engine_proposal"], c.in.live_decision) << c.name;
    EXPECT_EQ(r["reason"], "1.4.48 would have said " + *c.older) << c.name;
    EXPECT_EQ(r["direction"], *c.direction) << c.name;
  }
}

TEST_F(ShadowsTest, HistoryKeepsTheLastFiftyAndSurvivesAReload) {
  // One more than the bound, so exactly one record, "reason 0", has to go.
  for (int i = 0; i < 51; ++i) {
    shadows.record_disagreement("shadow", "OK", "RESTART", "reason " + std::to_string(i), std::nullopt,
                                ticker.next(30));
  }
  ASSERT_EQ(shadows.records().size(), DISAGREEMENT_HISTORY);
  EXPECT_EQ(shadows.records().front()["reason"], "reason 1");
  // The counters are not cut along with the history: they still say 51 when 50 records are left.
  EXPECT_EQ(shadows.counts()["ESCALATED"], 51);
  EXPECT_EQ(shadows.counts()["shadow:ESCALATED"], 51);

  // A second object on the same folder stands for a new supervisor process. The test never asks
  // for a save, so recording a disagreement must have written the file itself.
  SupervisorState reloaded(dir.path(), clock);
  reloaded.load();
  EXPECT_EQ(reloaded.data()["disagreement_log"].size(), DISAGREEMENT_HISTORY);
  EXPECT_EQ(reloaded.data()["disagreement_log"].back()["reason"], "reason 50");
  EXPECT_EQ(reloaded.data()["disagreements"]["ESCALATED"], 51);

  const ordered_json summary = shadows.disagreement_summary();
  EXPECT_EQ(json_keys(summary), (std::vector<std::string>{"counts", "recent", "shadow_kill_of_healthy"}));
}

TEST(DecisionShadowsWithoutStateMachine, RecordsWithNullStatesAndCutsLongReasons) {
  // Without a state machine the shadows still build and return a record, but have no state to name
  // in it.
  DecisionShadows shadows(nullptr, 60.0);
  TickBaseline t;
  t.now = 1'800'000'000.0;
  // The gaps lie just above and just below 30 s. At three decimals both become 30.0, so the record
  // does not carry clock noise.
  t.previous_tick_at = t.now - 30.0004;
  t.wall_gap_s = 30.0004;
  t.monotonic_gap_s = 29.9996;
  // Equal decisions passed in directly are still recorded, as SIDEWAYS, since neither side wants
  // more. The 300 characters of the reason show the cut at 200.
  const auto r = shadows.record_disagreement("shadow", "RESTART", "RESTART", std::string(300, 'x'), "CODE", t,
                                             t.now + 5);
  EXPECT_TRUE(r["state_before"].is_null());
  EXPECT_EQ(r["reason"].get<std::string>().size(), 200u);
  EXPECT_EQ(r["direction"], "SIDEWAYS");
  EXPECT_EQ(r["wall_gap_s"], 30.0);
  EXPECT_EQ(r["monotonic_gap_s"], 30.0);
  // The optional last argument is added to the interval: 60 + 5 = 65 s after the tick.
  EXPECT_EQ(r["next_permitted_check"], time_format::utc_isoformat(t.now + 65));
}

// Only the two sequences vary. The start id and the loop sequence stay fixed, so any progress the
// oracle reports between two calls comes from the heartbeat or poll number.
void write_health(const TempDir& dir, long long heartbeat_sequence, long long poll_sequence) {
  const json record = {{"role", "run"}, {"schema", 2}, {"process_start_id", "abc"}, {"loop_sequence", 1},
                       {"heartbeat_sequence", heartbeat_sequence}, {"poll_sequence", poll_sequence}};
  ASSERT_TRUE(atomic_write_text(dir / "health-run.json", record.dump()));
}

// One long run in which every step builds on the readings and tallies before it, so steps cannot
// be moved or dropped without changing the totals at the end.
TEST_F(ShadowsTest, OracleOverTicks) {
  log::ScopedCapture capture;
  EXPECT_EQ(shadows.oracle_summary(), (ordered_json{{"available", false}}));
  EXPECT_FALSE(shadows.oracle_verdict(std::nullopt, ticker.next(30)));

  write_health(dir, 1, 1);
  // One reading gives nothing to compare with, so there is no verdict yet, and the summary stays
  // unavailable.
  EXPECT_FALSE(shadows.oracle_verdict(dir.path(), ticker.next(30)));  // the first reading
  shadows.oracle_outcome("RESTART");                                     // no verdict: nothing counted
  EXPECT_EQ(shadows.oracle_summary()["available"], false);

  // Only the heartbeat rises, from 1 to 2. One advancing sequence is enough for HEALTHY, and the
  // verdict names it.
  write_health(dir, 2, 1);
  auto v = shadows.oracle_verdict(dir.path(), ticker.next(30));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text(), "HEALTHY (run: advanced: heartbeat_sequence)");
  EXPECT_EQ(v->window_s, 30.0);
  // A RESTART against a HEALTHY verdict is the case the oracle exists for: it is logged and
  // becomes the single incident in the summary.
  shadows.oracle_outcome("RESTART");
  EXPECT_TRUE(capture->contains("SUPERVISOR: THE ENGINE PROPOSED RESTART FOR A CONNECTOR THE INDEPENDENT ORACLE "
                                "JUDGED HEALTHY - run: advanced: heartbeat_sequence"));

  v = shadows.oracle_verdict(dir.path(), ticker.next(30));  // nothing rose in 30 s
  ASSERT_TRUE(v);
  EXPECT_EQ(independent_health::state_name(v->state), "UNKNOWN");
  shadows.oracle_outcome("WAIT");

  v = shadows.oracle_verdict(dir.path(), ticker.next(150));  // nothing rose in 150 s
  ASSERT_TRUE(v);
  EXPECT_EQ(independent_health::state_name(v->state), "NOT_HEALTHY");
  // This RESTART counts as a proposed kill but not as a kill of a healthy connector, which is how
  // the summary reaches 1 of 2.
  shadows.oracle_outcome("RESTART");

  // Both sequences rise, yet the verdict is UNKNOWN: the 400 s gap sets the tick's jump flag, and
  // that outweighs the progress seen.
  write_health(dir, 3, 3);
  v = shadows.oracle_verdict(dir.path(), ticker.next(400));  // a jump across a suspend
  ASSERT_TRUE(v);
  EXPECT_EQ(v->text(), "UNKNOWN (wall clock jumped between readings)");
  shadows.oracle_outcome("OK");

  const ordered_json summary = shadows.oracle_summary();
  EXPECT_EQ(json_keys(summary), (std::vector<std::string>{"available", "last_verdict", "summary",
                                                     "engine_kill_of_independently_healthy", "unknown_rate",
                                                     "incidents"}));
  EXPECT_EQ(summary["available"], true);
  EXPECT_EQ(summary["last_verdict"], "UNKNOWN");
  EXPECT_EQ(summary["engine_kill_of_independently_healthy"], 1);
  // Two of the four verdicts were UNKNOWN. The calls that gave no verdict are not in the
  // denominator, otherwise the rate would be lower.
  EXPECT_EQ(summary["unknown_rate"], 0.5);
  ASSERT_EQ(summary["incidents"].size(), 1u);
  EXPECT_EQ(summary["incidents"][0]["side"], "engine");
  // The position of the verdict line is compared with the length of the text expected before it.
  // That places the line straight after the two kill counts.
  EXPECT_EQ(summary["summary"].get<std::string>().find("oracle verdicts: 1 healthy, 1 stalled, 2 unknown"),
            std::string("kills of an INDEPENDENTLY HEALTHY connector:\n    legacy  0  (of 0 kills proposed)\n"
                        "    engine  1  (of 2 kills proposed)\n")
                .size());
  // An outcome without a fresh verdict on its tick counts nothing.
  shadows.oracle_outcome("RESTART");
  EXPECT_EQ(shadows.oracle_summary()["engine_kill_of_independently_healthy"], 1);
}

}  // namespace
}  // namespace tally_agent::supervisor
