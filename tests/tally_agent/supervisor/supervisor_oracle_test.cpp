// The independent oracle's verdicts as a table of reading pairs, its own reader over real
// files, and the kill counters with their exact summary text.
#include "tally_agent/supervisor/supervisor_oracle.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"

namespace tally_agent::supervisor::independent_health {
namespace {

using nlohmann::json;
using testing::TempDir;

// The defaults describe a comparable schema 2 record of one process with a still loop counter, so
// a case spells out only what it varies.
json rec(long long hb, long long poll, long long loop = 1, const char* start = "s1", int schema = 2) {
  return json{{"schema", schema}, {"process_start_id", start}, {"heartbeat_sequence", hb},
              {"poll_sequence", poll}, {"loop_sequence", loop}};
}

struct JudgeCase {
  const char* name;
  // A Reading maps a role to its status record, and roles are compared only if they appear on both
  // sides.
  Reading before;
  Reading after;
  std::optional<double> window;
  bool jumped;
  VerdictState state;
  std::vector<std::string> reasons;
  std::vector<std::string> advancing;
};

TEST(IndependentOracle, JudgeTable) {
  json bool_counter = rec(1, 1);
  // Taken as a number, true would be 1 and the later 5 a rise, hence HEALTHY. Ignored, it leaves
  // two counters that stand still, which is why the expected reason lists only those two.
  bool_counter["heartbeat_sequence"] = true;
  json fraction = rec(3, 1);
  // Cut to 3, it equals the later 3 and the role has stalled. Compared as 3.7, the counter would
  // have moved backwards and the verdict would be UNKNOWN.
  fraction["heartbeat_sequence"] = 3.7;
  json no_start = rec(1, 1);
  no_start.erase("process_start_id");
  // Schema and start id are present, so the record passes those checks and fails only for want of
  // counters.
  json no_counters = {{"schema", 2}, {"process_start_id", "s1"}};
  // Several rows fix which rule wins. A clock jump and a restart both outweigh risen counters, and
  // a fall from 5 to 4 outweighs a poll that rose from 1 to 2. A stall needs a window of at least
  // 120 s, so 119 stays UNKNOWN. One advancing role is enough for HEALTHY even beside a stalled
  // one, and a rise in loop_sequence alone proves nothing either way.
  const std::vector<JudgeCase> cases = {
      {"heartbeat rose", {{"run", rec(1, 1)}}, {{"run", rec(2, 1)}}, 30, false, VerdictState::HEALTHY,
       {"run: advanced: heartbeat_sequence"}, {"run"}},
      {"risen counters in name order", {{"run", rec(1, 1, 1)}}, {{"run", rec(2, 2, 2)}}, 30, false,
       VerdictState::HEALTHY, {"run: advanced: heartbeat_sequence, loop_sequence, poll_sequence"}, {"run"}},
      {"clock jump wins", {{"run", rec(1, 1)}}, {{"run", rec(2, 1)}}, 30, true, VerdictState::UNKNOWN,
       {"wall clock jumped between readings"}, {}},
      {"empty side", {}, {{"run", rec(1, 1)}}, 30, false, VerdictState::UNKNOWN,
       {"no status files on one side of the window"}, {}},
      {"no common role", {{"run", rec(1, 1)}}, {{"tray", rec(1, 1)}}, 300, false, VerdictState::UNKNOWN,
       {"no role appears in both readings"}, {}},
      {"119 s without progress", {{"run", rec(1, 1)}}, {{"run", rec(1, 1)}}, 119, false, VerdictState::UNKNOWN,
       {"run: no counter advanced in heartbeat_sequence, loop_sequence, poll_sequence",
        "window 119s is shorter than the 120s needed to prove a stall"}, {}},
      {"120 s without progress", {{"run", rec(1, 1)}}, {{"run", rec(1, 1)}}, 120, false, VerdictState::NOT_HEALTHY,
       {"run: no counter advanced in heartbeat_sequence, loop_sequence, poll_sequence"}, {}},
      {"window unknown", {{"run", rec(1, 1)}}, {{"run", rec(1, 1)}}, std::nullopt, false, VerdictState::UNKNOWN,
       {"run: no counter advanced in heartbeat_sequence, loop_sequence, poll_sequence", "window length unknown"}, {}},
      {"only the loop", {{"run", rec(1, 1, 1)}}, {{"run", rec(1, 1, 5)}}, 600, false, VerdictState::UNKNOWN,
       {"run: only loop_sequence advanced; no heartbeat or poll attempt"}, {}},
      {"restarted though counters rose", {{"run", rec(1, 1, 1, "s1")}}, {{"run", rec(9, 9, 9, "s2")}}, 600, false,
       VerdictState::UNKNOWN, {"run: process restarted between readings"}, {}},
      {"pre-schema-2", {{"run", rec(1, 1, 1, "s1", 1)}}, {{"run", rec(2, 1)}}, 600, false, VerdictState::UNKNOWN,
       {"run: pre-schema-2 status file has no progress counters"}, {}},
      {"no start id", {{"run", no_start}}, {{"run", no_start}}, 600, false, VerdictState::UNKNOWN,
       {"run: no process_start_id; a restart cannot be told from a stall"}, {}},
      {"backwards", {{"run", rec(5, 1)}}, {{"run", rec(4, 2)}}, 600, false, VerdictState::UNKNOWN,
       {"run: a counter moved backwards; the status file is not trustworthy"}, {}},
      {"no comparable counters", {{"run", no_counters}}, {{"run", rec(1, 1)}}, 600, false, VerdictState::UNKNOWN,
       {"run: no comparable counters in both readings"}, {}},
      {"a boolean counter is ignored", {{"run", bool_counter}}, {{"run", rec(5, 1)}}, 600, false,
       VerdictState::NOT_HEALTHY, {"run: no counter advanced in loop_sequence, poll_sequence"}, {}},
      {"3.7 compares as 3", {{"run", fraction}}, {{"run", rec(3, 1)}}, 600, false, VerdictState::NOT_HEALTHY,
       {"run: no counter advanced in heartbeat_sequence, loop_sequence, poll_sequence"}, {}},
      {"the supervisor's still file cannot undo a working connector",
       {{"run", rec(1, 1)}, {"supervisor", rec(0, 0, 0, "sup")}},
       {{"run", rec(1, 2)}, {"supervisor", rec(0, 0, 0, "sup")}}, 600, false, VerdictState::HEALTHY,
       {"run: advanced: poll_sequence",
        "supervisor: no counter advanced in heartbeat_sequence, loop_sequence, poll_sequence"}, {"run"}},
      {"one unknown role and no stalled one", {{"run", rec(1, 1, 1, "a")}}, {{"run", rec(1, 1, 1, "b")}}, 600, false,
       VerdictState::UNKNOWN, {"run: process restarted between readings"}, {}},
  };
  for (const auto& c : cases) {
    const Verdict v = judge(c.before, c.after, c.window, c.jumped);
    // The states are compared by name so that a failure prints readable words.
    EXPECT_EQ(state_name(v.state), state_name(c.state)) << c.name;
    EXPECT_EQ(v.reasons, c.reasons) << c.name;
    EXPECT_EQ(v.advancing_roles, c.advancing) << c.name;
    // The window is handed through unchanged, including when it is unknown.
    EXPECT_EQ(v.window_s, c.window) << c.name;
  }
}

TEST(IndependentOracle, VerdictText) {
  Verdict v;
  // A verdict starts as UNKNOWN without reasons, so one that nobody filled in cannot pass for
  // healthy.
  EXPECT_EQ(v.text(), "UNKNOWN (no detail)");
  v.state = VerdictState::HEALTHY;
  v.reasons = {"run: advanced: poll_sequence", "tray: x"};
  EXPECT_EQ(v.text(), "HEALTHY (run: advanced: poll_sequence; tray: x)");
  EXPECT_TRUE(v.is_healthy());
}

TEST(IndependentOracle, ReaderLeavesOutWhatItCannotRead) {
  TempDir dir;
  ASSERT_TRUE(atomic_write_text(dir / "health-run.json", rec(1, 2).dump()));
  ASSERT_TRUE(atomic_write_text(dir / "health-x.json", json{{"role", "tray"}, {"schema", 2}}.dump()));
  // Broken JSON here and a valid array in the next file: neither is a status record, and neither
  // may stop the others from being read.
  ASSERT_TRUE(atomic_write_text(dir / "health-bad.json", "{"));
  ASSERT_TRUE(atomic_write_text(dir / "health-arr.json", "[]"));
  // A well-formed record whose file name lacks the health- prefix, so it must be left out for its
  // name alone.
  ASSERT_TRUE(atomic_write_text(dir / "notes.json", rec(1, 1).dump()));
  const Reading r = read_statuses(dir.path());
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r.at("health-run.json")["poll_sequence"], 2);  // no role: keyed by its file name
  EXPECT_TRUE(r.count("tray"));
  // A missing folder gives an empty reading and not an error; judge then answers UNKNOWN for that
  // side.
  EXPECT_TRUE(read_statuses(dir / "absent").empty());
}

// The reason text is the same for every state and serves only to be found again in the incident.
// Advancing roles are filled in for HEALTHY alone.
Verdict verdict_of(VerdictState state) {
  Verdict v;
  v.state = state;
  v.reasons = {"run: advanced: heartbeat_sequence"};
  if (state == VerdictState::HEALTHY) v.advancing_roles = {"run"};
  v.window_s = 30;
  return v;
}

TEST(IndependentOracle, CountersAndSummary) {
  HealthyKillCounters c;
  // Without verdicts there is nothing to divide by, so the rate is empty and the summary prints
  // n/a.
  EXPECT_FALSE(c.unknown_rate());
  EXPECT_EQ(c.summary(),
            "kills of an INDEPENDENTLY HEALTHY connector:\n"
            "    legacy  0  (of 0 kills proposed)\n"
            "    engine  0  (of 0 kills proposed)\n"
            "oracle verdicts: 0 healthy, 0 stalled, 0 unknown (unknown rate n/a)");

  // The return value tells whether this was a kill of a healthy connector. WAIT is no kill and the
  // next call proposes no action, yet both verdicts enter the totals.
  EXPECT_FALSE(c.record("engine", std::string("WAIT"), verdict_of(VerdictState::HEALTHY)));
  EXPECT_FALSE(c.record("engine", std::nullopt, verdict_of(VerdictState::UNKNOWN)));
  // Counts as a proposed kill but not as an incident, since the oracle agrees that the connector
  // has stalled.
  EXPECT_FALSE(c.record("engine", std::string("RESTART"), verdict_of(VerdictState::NOT_HEALTHY)));
  // The action matches in any case but is stored as it was given, so the incident below reads
  // restart in lower case.
  EXPECT_TRUE(c.record("engine", std::string("restart"), verdict_of(VerdictState::HEALTHY),
                       nlohmann::ordered_json{{"pid", 42}}));
  EXPECT_TRUE(c.record("legacy", std::string("KILL"), verdict_of(VerdictState::HEALTHY)));
  // An unknown side is refused, and its verdict must not be counted either: the summary below
  // still shows 3 healthy, not 4.
  EXPECT_THROW(c.record("tray", std::string("RESTART"), verdict_of(VerdictState::HEALTHY)), std::invalid_argument);
  // One proposal against a stalled connector and one against a healthy one; only the second raises
  // the next counter.
  EXPECT_EQ(c.engine_kills, 2);
  EXPECT_EQ(c.engine_kill_of_independently_healthy, 1);
  EXPECT_EQ(c.legacy_kills, 1);
  ASSERT_EQ(c.incidents.size(), 2u);
  // The extra fields passed to record follow the fixed ones, and the window prints as 30.0 because
  // it is held as a double.
  EXPECT_EQ(c.incidents[0].dump(),
            R"({"side":"engine","action":"restart","reasons":["run: advanced: heartbeat_sequence"],)"
            R"("advancing_roles":["run"],"window_s":30.0,"pid":42})");
  for (int i = 0; i < 5; ++i) c.record("engine", std::string("OK"), verdict_of(VerdictState::UNKNOWN));
  // 10 verdicts, 6 of them UNKNOWN.
  ASSERT_TRUE(c.unknown_rate());
  // The unknown verdicts are the one recorded without an action and the five from the loop. With 3
  // healthy and 1 stalled that makes 6 of 10.
  EXPECT_DOUBLE_EQ(*c.unknown_rate(), 0.6);
  // Both closing lines were absent from the empty summary. The weak-evidence line appears here at
  // a rate of 60%, and the release failure names the engine, although the legacy side has an
  // incident as well.
  EXPECT_EQ(c.summary(),
            "kills of an INDEPENDENTLY HEALTHY connector:\n"
            "    legacy  1  (of 1 kills proposed)\n"
            "    engine  1  (of 2 kills proposed)\n"
            "oracle verdicts: 3 healthy, 1 stalled, 6 unknown (unknown rate 60%)\n"
            "WEAK EVIDENCE: the oracle could not judge most observations. These counters do not support a release "
            "decision.\n"
            "RELEASE FAILURE: the engine proposed killing a working connector.");
}

}  // namespace
}  // namespace tally_agent::supervisor::independent_health
