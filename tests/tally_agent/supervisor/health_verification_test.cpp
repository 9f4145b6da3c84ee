// The live progress check and the offline verifier over real health files in a temp folder:
// the thresholds at their edges, the pid rules, the supervisor's wrapper (failure of the
// check, its log line, the three progress states) and the counter comparison.
#include "tally_agent/supervisor/health_verification.hpp"

#include <climits>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/time_format.hpp"

namespace tally_agent::supervisor::health_verify {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::TempDir;

// Each check takes the current time as an argument, so this fixed clock makes ages exact: a record
// written at ago(121) is 121 s old however slowly the test runs.
constexpr double kNow = 1'800'000'000.0;
constexpr int kDeadPid = INT_MAX - 7;  // beyond any pid_max

std::string ago(double seconds) { return time_format::utc_isoformat(kNow - seconds); }

// A connector record whose loops all turned `age` seconds ago.
json live_record(long long pid, double age = 5) {
  // Gives all three times the same age, so a test makes one loop look stalled by overwriting one
  // member. With the default of 5 s the record passes each limit of the live check.
  return json{{"role", "run"}, {"pid", pid}, {"schema", 2}, {"written_at", ago(age)},
              {"heartbeat_attempt_at", ago(age)}, {"poll_attempt_at", ago(age)}};
}

// A failed ASSERT in a void helper returns from the helper only. The calling test goes on, and
// then fails on what it reads from the folder.
void write_file(const TempDir& dir, const std::string& name, const std::string& text) {
  ASSERT_TRUE(atomic_write_text(dir / name, text));
}
void write_record(const TempDir& dir, const std::string& name, const json& record) {
  write_file(dir, name, json_text::indented(ordered_json(record)));
}

// Ages are in seconds before kNow. The expected problems are compared as a list, so their order
// (writer, heartbeat, poller) counts as well as their text.
struct LiveCase {
  const char* name;
  double written_age;
  double heartbeat_age;
  double poll_age;
  std::vector<std::string> expected;
};

TEST(HealthVerification, LiveThresholdsAtTheirEdges) {
  // The written limit is pinned to the second: 120 passes and 121 fails. The heartbeat is tried at
  // 119 and 121 and the poll at 299 and 301, so exactly 120 and exactly 300 are left open for
  // those two. In the fourth row a poll age of 299 s passes where a heartbeat that old would fail,
  // which shows that the loops have separate limits.
  const std::vector<LiveCase> cases = {
      {"all fresh", 5, 5, 5, {}},
      {"written 120 s ago is not stale", 120, 5, 5, {}},
      {"written 121 s ago is stale", 121, 5, 5, {"run: local health writer is stale"}},
      {"heartbeat 119 s and poll 299 s", 5, 119, 299, {}},
      {"heartbeat 121 s", 5, 121, 5, {"run: heartbeat loop is not attempting work"}},
      {"poll 301 s alone", 5, 5, 301, {"run: command poller is not attempting work"}},
      {"everything stale, in order",
       500,
       500,
       500,
       {"run: local health writer is stale", "run: heartbeat loop is not attempting work",
        "run: command poller is not attempting work"}},
  };
  for (const auto& c : cases) {
    json r = live_record(42);
    r["written_at"] = ago(c.written_age);
    r["heartbeat_attempt_at"] = ago(c.heartbeat_age);
    r["poll_attempt_at"] = ago(c.poll_age);
    // The expected pid equals the record's pid, so the pid rule stays quiet and only the ages
    // decide.
    EXPECT_EQ(local_progress_problems(r, kNow, 42), c.expected) << c.name;
  }
}

TEST(HealthVerification, AbsentEmptyAndUnparseableTimesAreProblems) {
  // Without an expected pid the record's owner is not compared. The three times are spoiled in
  // three different ways (absent, unparseable, empty), and each must read as stale rather than be
  // skipped or throw.
  json r = live_record(42);
  r.erase("heartbeat_attempt_at");  // never ran a heartbeat round
  r["poll_attempt_at"] = "not a time";
  r["written_at"] = "";
  EXPECT_EQ(local_progress_problems(r, kNow),
            (std::vector<std::string>{"run: local health writer is stale", "run: heartbeat loop is not attempting work",
                                      "run: command poller is not attempting work"}));
  // A time without an offset is UTC; no role reads as "?".
  json bare = live_record(42);
  // The other two times stay 5 s old, so the writer line is the only problem. 130 s is just 10 s
  // past the limit: reading the offset-free text as local time would shift the age by the zone's
  // whole offset, and on a machine away from UTC the result could change.
  bare.erase("role");
  bare["written_at"] = time_format::utc_strftime("%Y-%m-%dT%H:%M:%S", kNow - 130);
  EXPECT_EQ(local_progress_problems(bare, kNow), (std::vector<std::string>{"?: local health writer is stale"}));
}

TEST(HealthVerification, AnotherPidIsMissingEvidenceNotAStall) {
  // At 900 s all three times are past their limits, yet only the pid line is expected. A mismatch
  // replaces the staleness checks, because another process's times say nothing about pid 42.
  json r = live_record(41, 900);
  EXPECT_EQ(local_progress_problems(r, kNow, 42),
            (std::vector<std::string>{"EVIDENCE_UNAVAILABLE: run status belongs to pid 41, expected 42"}));
  // A record without a pid is treated as a mismatch, not as a match by default, and the absent
  // value is printed as None.
  r.erase("pid");
  EXPECT_EQ(local_progress_problems(r, kNow, 42),
            (std::vector<std::string>{"EVIDENCE_UNAVAILABLE: run status belongs to pid None, expected 42"}));
}

TEST(HealthVerification, ReadStatusesKeysByRoleOrFileNameAndMarksUnreadable) {
  TempDir dir;
  // Six files, four of which count. other.json lacks the "health-" prefix and health-run.json.tmp
  // does not end in ".json", so neither pid 43 nor pid 44 may show up under the key "run".
  write_record(dir, "health-run.json", live_record(42));
  write_record(dir, "health-norole.json", json{{"pid", 7}});
  // The two unreadable kinds differ: this one is JSON cut short, while the next is valid JSON that
  // is not an object. Both are kept as entries marked unreadable, so a damaged file stays visible
  // to the caller.
  write_file(dir, "health-broken.json", "{\"role\": \"x\", ");
  write_file(dir, "health-list.json", "[1, 2]");
  write_record(dir, "other.json", live_record(43));
  write_record(dir, "health-run.json.tmp", live_record(44));
  const Statuses s = read_statuses(dir.path());
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  // A record is keyed by its role, or by its file name when it has no role or cannot be read. That
  // is why health-norole.json appears in full while health-run.json appears as "run".
  EXPECT_EQ(keys, (std::vector<std::string>{"health-broken.json", "health-list.json", "health-norole.json", "run"}));
  EXPECT_EQ(s["health-broken.json"], (ordered_json{{"role", "health-broken.json"}, {"unreadable", true}}));
  EXPECT_EQ(s["health-list.json"]["unreadable"], true);
  EXPECT_EQ(s["run"]["pid"], 42);

  // A folder that does not exist gives an empty result, not an exception.
  EXPECT_TRUE(read_statuses(dir / "missing").empty());
}

TEST(HealthVerification, ProcessProgressJudgesOneRecordOfThePid) {
  TempDir dir;
  // Two records written at the same time: the first by file name is judged.
  write_record(dir, "health-a.json", [] { json r = live_record(42, 5); r["role"] = "a"; return r; }());
  // Record b has no poll time and would give a problem if it were judged, so the empty answer
  // below proves that a was chosen and b was ignored.
  write_record(dir, "health-b.json", [] { json r = live_record(42, 5); r["role"] = "b"; r.erase("poll_attempt_at"); return r; }());
  EXPECT_TRUE(process_local_progress(dir.path(), 42, kNow).empty());

  // A pid given as text converts; one that does not convert is skipped.
  std::filesystem::remove(dir / "health-b.json");
  // The spaces around 42 must not stop the conversion. An age of 130 s is past the written and
  // heartbeat limits but within the poll limit, hence two problems and not three.
  write_record(dir, "health-a.json", [] { json r = live_record(42, 130); r["role"] = "a"; r["pid"] = " 42 "; return r; }());
  EXPECT_EQ(process_local_progress(dir.path(), 42, kNow), (std::vector<std::string>{"a: local health writer is stale",
                                                                                       "a: heartbeat loop is not attempting work"}));
  TempDir other;
  // Both records are fresh, so only their pids can keep them out: a word that is not a number, and
  // a boolean. With no record left for pid 42 the answer is missing evidence.
  write_record(other, "health-run.json", [] { json r = live_record(42); r["pid"] = "forty-two"; return r; }());
  write_record(other, "health-tray.json", [] { json r = live_record(42); r["pid"] = true; return r; }());
  EXPECT_EQ(process_local_progress(other.path(), 42, kNow),
            (std::vector<std::string>{"EVIDENCE_UNAVAILABLE: no role-health status belongs to connector pid 42"}));
  // A missing folder must still give one problem, because an empty list would read as fresh.
  EXPECT_EQ(process_local_progress(other / "missing", 42, kNow).size(), 1u);
}

TEST(HealthVerification, ADeadProcessesFileWithAReusedPidIsNotJudged) {
  // The file of a `run` process that ended before a reboot still names pid 42, which the
  // connector (role tray) has now; its stale times must not make a working connector stale.
  TempDir dir;
  // This record is 86,400 s old, one full day, against 5 s for the tray record. health-run.json
  // also sorts before health-tray.json, so a choice by file name alone would judge the dead
  // process. The newest written_at has to decide first, and the name only breaks ties.
  write_record(dir, "health-run.json", [] { json r = live_record(42, 86'400); r["role"] = "run"; return r; }());
  write_record(dir, "health-tray.json", [] { json r = live_record(42, 5); r["role"] = "tray"; return r; }());
  EXPECT_TRUE(process_local_progress(dir.path(), 42, kNow).empty());
  // A stalled connector is still seen: its own file is the newest and it is stale.
  write_record(dir, "health-tray.json", [] { json r = live_record(42, 5); r["role"] = "tray"; r["poll_attempt_at"] = ago(400); return r; }());
  // written_at is still 5 s old, so the tray file wins the choice, and its poll age of 400 s is
  // past the limit. Picking the newest file therefore does not hide a loop that stands still while
  // the health writer goes on.
  EXPECT_EQ(process_local_progress(dir.path(), 42, kNow),
            (std::vector<std::string>{"tray: command poller is not attempting work"}));
}

TEST(HealthVerification, SupervisorWrapperTurnsFailuresIntoMissingEvidenceAndLogs) {
  log::ScopedCapture capture;
  // Takes the place of the progress check through the wrapper's last argument. The wrapper must
  // catch the exception rather than let it reach the supervisor.
  const auto failing = [](const std::filesystem::path&, long long, double) -> std::vector<std::string> {
    throw std::runtime_error("disk on fire");
  };
  const auto problems = supervisor_progress_problems("/nowhere", 42, kNow, failing);
  // Only the exception's type goes into the problem text and the log. Its message, "disk on fire",
  // appears in neither.
  EXPECT_EQ(problems, (std::vector<std::string>{"EVIDENCE_UNAVAILABLE: role-health verification failed: std::runtime_error"}));
  EXPECT_EQ(progress_of(problems), Progress::UNKNOWN);
  // All problems share one log line, joined by " | ". The words "local progress stale" also lead
  // the line when the state is UNKNOWN, so the text after them is what tells the two apart.
  EXPECT_EQ(capture->messages(),
            (std::vector<std::string>{
                "SUPERVISOR: local progress stale | EVIDENCE_UNAVAILABLE: role-health verification failed: std::runtime_error"}));

  capture->clear();
  TempDir dir;
  write_record(dir, "health-run.json", live_record(42, 400));
  // With no check passed in, the wrapper runs the real one on the folder. 400 s is past all three
  // limits, so this one line carries three problems.
  const auto stale = supervisor_progress_problems(dir.path(), 42, kNow);
  EXPECT_EQ(progress_of(stale), Progress::NOT_FRESH);
  ASSERT_EQ(capture->messages().size(), 1u);
  EXPECT_EQ(capture->messages()[0],
            "SUPERVISOR: local progress stale | run: local health writer is stale | run: heartbeat loop is not attempting "
            "work | run: command poller is not attempting work");

  capture->clear();
  write_record(dir, "health-run.json", live_record(42));
  // A fresh result must log nothing. The capture was cleared just before, so any message found
  // here would come from this call.
  EXPECT_EQ(progress_of(supervisor_progress_problems(dir.path(), 42, kNow)), Progress::FRESH);
  EXPECT_TRUE(capture->messages().empty());
}

TEST(HealthVerification, ProgressStatesTable) {
  // No problems means FRESH, and nothing but missing evidence means UNKNOWN. One real problem
  // among them is enough for NOT_FRESH, so missing evidence can't mask a stall.
  EXPECT_EQ(progress_of({}), Progress::FRESH);
  EXPECT_EQ(progress_of({"EVIDENCE_UNAVAILABLE: a", "EVIDENCE_UNAVAILABLE: b"}), Progress::UNKNOWN);
  EXPECT_EQ(progress_of({"EVIDENCE_UNAVAILABLE: a", "run: local health writer is stale"}), Progress::NOT_FRESH);
  EXPECT_TRUE(is_evidence_unavailable("EVIDENCE_UNAVAILABLE: x"));
  // The marker counts only at the start of the text. Behind a role prefix it is an ordinary
  // problem.
  EXPECT_FALSE(is_evidence_unavailable("run: EVIDENCE_UNAVAILABLE"));
}

// The offline verifier looks at successes where the live check looks at attempts. The start lies
// 1000 s back, so a missing success counts as a problem in a connector record, and both ids match
// the identity that the log announces.
json offline_record(const std::string& role, long long pid) {
  return json{{"role", role},
              {"pid", pid},
              {"schema", 2},
              {"written_at", ago(10)},
              {"started_at", ago(1000)},
              {"heartbeat_success_at", ago(30)},
              {"poll_success_at", ago(60)},
              {"agent_id", "agent-1"},
              {"device_id", "dev-1"}};
}

// Appends, so later calls add newer lines. The tick line before each one makes the reader search
// for the announcement instead of taking the first line it finds.
void announce(const TempDir& dir, const std::string& line) {
  std::ofstream(dir / "connector-supervisor.log", std::ios::app)
      << "2026-01-01 10:00:00,000 INFO SUPERVISOR: tick\n" << line << "\n";
}

TEST(HealthVerification, OfflineVerifierJudgesEveryRole) {
  TempDir dir;
  // The verifier checks real processes. The test's own pid is sure to be running, and kDeadPid
  // gives the opposite case.
  const long long me = getpid();
  write_record(dir, "health-tray.json", offline_record("tray", me));
  json sup = offline_record("supervisor", me);
  // The supervisor record has no success times and is still healthy below, so that demand does not
  // apply to its role.
  sup.erase("heartbeat_success_at");
  sup.erase("poll_success_at");
  write_record(dir, "health-supervisor.json", sup);
  // Two announcements in two layouts, one without and one with " | " between the fields. The later
  // line must win: with dev-0 and agent-0 taken instead, the records would no longer match.
  announce(dir, "2026-01-01 10:00:00,000 INFO SUPERVISOR: starting (v0.1.0 inst=abc) device=dev-0 agent=agent-0");
  announce(dir, "2026-01-01 10:00:01,000 INFO SUPERVISOR: starting | device=dev-1 | agent=agent-1 poll=30.0s");
  const auto announced = announced_identity(dir.path());
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->device_id, "dev-1");
  EXPECT_EQ(announced->agent_id, "agent-1");
  auto [healthy, problems] = verify(dir.path(), kNow);
  EXPECT_TRUE(healthy) << ::testing::PrintToString(problems);

  // One record breaks four rules at once: a dead process, a heartbeat success 181 s old, no poll
  // success 1000 s after the start, and a foreign agent id. Its device id still matches, so no
  // line about the device is expected. The tray and supervisor files remain in the folder and add
  // nothing.
  json run = offline_record("run", kDeadPid);
  run["heartbeat_success_at"] = ago(181);
  run.erase("poll_success_at");
  run["agent_id"] = "agent-9";
  write_record(dir, "health-run.json", run);
  // The last argument replaces the default required roles. Only "connector" has no file, and the
  // missing role is listed ahead of the problems found in records.
  std::tie(healthy, problems) = verify(dir.path(), kNow, {"tray", "connector"});
  EXPECT_FALSE(healthy);
  EXPECT_EQ(problems, (std::vector<std::string>{
                          "connector: no status file - the role is not reporting at all",
                          "run: process " + std::to_string(kDeadPid) + " is no longer running",
                          "run: last heartbeat success is 181s old",
                          "run: no poll success since the start",
                          "run: agent_id 'agent-9' differs from the supervisor's announced agent 'agent-1'",
                      }));
}

TEST(HealthVerification, OfflineVerifierStartGracesAndMissingAnnouncement) {
  TempDir dir;
  json young = offline_record("tray", getpid());
  // Started 100 s ago, the tray may still lack both successes without a problem. The run record of
  // the previous test had no poll success after 1000 s and was reported.
  young["started_at"] = ago(100);
  young.erase("heartbeat_success_at");
  young.erase("poll_success_at");
  write_record(dir, "health-tray.json", young);
  write_file(dir, "health-bad.json", "garbage");
  const auto [healthy, problems] = verify(dir.path(), kNow);
  EXPECT_FALSE(healthy);
  EXPECT_EQ(problems, (std::vector<std::string>{
                          "health-bad.json: status file is unreadable",
                          "no identity announced: connector-supervisor.log has no \"SUPERVISOR: starting\" line with agent=",
                      }));
  // An empty folder misses only the required role.
  TempDir empty;
  // No log file exists here either, yet the missing announcement is not reported: without any
  // status record there is no identity to compare.
  EXPECT_EQ(verify(empty.path(), kNow).second,
            (std::vector<std::string>{"tray: no status file - the role is not reporting at all"}));
}

// Two snapshots of one role's record. The comparison uses their counters and not the clock, so no
// times are needed.
struct CounterCase {
  const char* name;
  json before;
  json after;
  std::vector<std::string> expected;
};

TEST(HealthVerification, CounterComparisonTable) {
  const json base = {{"role", "run"}, {"schema", 2}, {"process_start_id", "p1"}, {"phase", "IDLE"},
                     {"loop_sequence", 10}, {"heartbeat_sequence", 5}, {"poll_sequence", 7}};
  // Copies base with some members changed. A null value removes the member, which is how the rows
  // below express "missing".
  const auto with = [&](std::initializer_list<std::pair<const char*, json>> changes) {
    json r = base;
    for (const auto& [k, v] : changes) {
      if (v.is_null()) r.erase(k); else r[k] = v;
    }
    return r;
  };
  // While idle, a loop that went from 10 to 11 is no progress; in the COMMAND phase the same step
  // is enough. A counter that fell (poll 7 to 3) is reported even though the heartbeat rose from 5
  // to 9. In the last three rows the counters are equal and still no problem is expected, because
  // a different schema, a different start id or no start id makes the snapshots incomparable.
  const std::vector<CounterCase> cases = {
      {"heartbeat rose", base, with({{"heartbeat_sequence", 6}}), {}},
      {"idle: only the loop rose",
       base,
       with({{"loop_sequence", 11}}),
       {"run: no progress - none of heartbeat_sequence, poll_sequence rose"}},
      {"command: the loop counts", with({{"phase", "COMMAND"}}), with({{"phase", "COMMAND"}, {"loop_sequence", 11}}), {}},
      {"command: nothing rose",
       with({{"phase", "COMMAND"}}),
       with({{"phase", "COMMAND"}}),
       {"run: no progress - none of loop_sequence, heartbeat_sequence, poll_sequence rose"}},
      {"went down", base, with({{"poll_sequence", 3}, {"heartbeat_sequence", 9}}),
       {"run: poll_sequence went down (7 -> 3); the counters are untrustworthy, not stalled"}},
      {"schema missing counts as 1", with({{"schema", nullptr}}), base, {}},
      {"other process start", base, with({{"process_start_id", "p2"}}), {}},
      {"no start id", with({{"process_start_id", nullptr}}), with({{"process_start_id", nullptr}}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(counter_progress_problems(c.before, c.after), c.expected) << c.name;
}

TEST(HealthVerification, ProcessCounterProgressNeedsAPreviousRecord) {
  TempDir dir;
  json now = {{"role", "run"}, {"pid", 42}, {"schema", 2}, {"process_start_id", "p1"}, {"phase", "IDLE"},
              {"heartbeat_sequence", 5}, {"poll_sequence", 7}};
  write_record(dir, "health-run.json", now);
  // The first look has nothing to compare with, and that must not count as a stall.
  EXPECT_TRUE(process_counter_progress(dir.path(), 42, Statuses::object()).empty());
  const Statuses previous = read_statuses(dir.path());
  // The file has not changed since the snapshot, so heartbeat 5 and poll 7 are compared with
  // themselves. Below, a poll that goes from 7 to 8 is enough on its own.
  EXPECT_EQ(process_counter_progress(dir.path(), 42, previous),
            (std::vector<std::string>{"run: no progress - none of heartbeat_sequence, poll_sequence rose"}));
  now["poll_sequence"] = 8;
  write_record(dir, "health-run.json", now);
  EXPECT_TRUE(process_counter_progress(dir.path(), 42, previous).empty());
}

}  // namespace
}  // namespace tally_agent::supervisor::health_verify
