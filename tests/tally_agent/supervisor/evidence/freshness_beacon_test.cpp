/*
 * Turns fixed beacon fields into JSON records and checks the verdicts drawn from them. A record is
 * compared with a description of the running process, written to a temporary folder and read back
 * for its age, or set against a second record to judge progress. Most tests start from one
 * complete set of fields and change a single thing, so a verdict can be traced to that change.
 * Time is passed in as a number, while the writer test and part of the boot identifier test use
 * the real process and host.
 */
#include "tally_agent/supervisor/evidence/freshness_beacon.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/supervisor/evidence/connector_freshness.hpp"
#include "tally_agent/supervisor/evidence/process_probes.hpp"

namespace tally_agent::supervisor {
namespace {

using nlohmann::json;

// The same instant as 2027-01-15T08:00:00 UTC, the text expected in written_at_utc below.
constexpr double kNow = 1'800'000'000.0;

// Sets enough for identity_complete to be true, so a test can clear one field and see the effect.
// The boot identifier is given and its computation switched off, which keeps the host's own out of
// the record. The sequence number is 7 so that counters filled from it stand apart from those left
// at 0.
BeaconFields complete_fields() {
  BeaconFields f;
  f.now = kNow;
  f.agent_id = "agent-1";
  f.device_id = "device-1";
  f.pid = 4242;
  f.process_created_at = 1'799'990'000.25;
  f.executable = "C:/Program Files/VedivUvaveviza/VedivUvaveviza.exe";
  f.start_nonce = "0123456789abcdef";
  f.sequence_number = 7;
  f.version = "1.2.3";
  f.instance_id = "device-1";
  f.compute_boot_id = false;
  f.boot_id = "boot-179999000";
  return f;
}

// Describes a process that matches the record, 5 s after it was written. The pid and creation time
// are taken from the record, which must hold both as numbers, or get() throws. The executable
// differs in letter case and slashes, so a valid verdict also shows that the comparison ignores
// both. No start nonce is set, and validation passes without one.
RunningProcess running_for(const json& record) {
  RunningProcess r;
  r.pid = record["pid"].get<int>();
  r.created_at = record["process_created_at"].get<double>();
  r.executable = "c:\\program files\\vedivuvaveviza\\VEDIVUVAVEVIZA.EXE";
  r.agent_id = "agent-1";
  r.device_id = "device-1";
  r.role = "connector";
  r.compute_boot_id = false;
  r.boot_id = "boot-179999000";
  r.now = kNow + 5;
  return r;
}

TEST(FreshnessBeacon, TheFileFormOfAnIdleAndACommandRecord) {
  json idle = build_beacon(complete_fields());
  const std::string text = beacon_text(idle);
  EXPECT_EQ(text.back(), '}') << "no trailing newline";
  // "Program" has 7 letters, so the first blank of the whole text must be the one right after it.
  // A blank after an earlier colon or comma would be found sooner and fail the check.
  EXPECT_EQ(text.find(' '), text.find("Program Files") + 7) << "no blanks but inside texts";
  EXPECT_LT(text.find("\"agent_id\""), text.find("\"build_commit\"")) << "keys ascending";
  EXPECT_EQ(idle["schema_version"], 2);
  EXPECT_EQ(idle["identity_complete"], true);
  EXPECT_EQ(idle["written_at_utc"], "2027-01-15T08:00:00+00:00");
  EXPECT_EQ(idle["ts"], idle["written_at_utc"]);
  // The one sequence_number given is written under four keys; the four in the next loop were not
  // given and stay 0.
  for (const char* key : {"loop_sequence", "sequence_number", "process_sequence", "process_progress_counter"}) {
    EXPECT_EQ(idle[key], 7) << key;
  }
  for (const char* key : {"poll_sequence", "heartbeat_sequence", "tally_lane_sequence", "tally_lane_progress_counter"}) {
    EXPECT_EQ(idle[key], 0) << key;
  }
  EXPECT_EQ(idle["phase"], "IDLE");
  // An idle record leaves the command keys out altogether, while the operation keys are present
  // with null. A reader has to handle both forms.
  EXPECT_FALSE(idle.contains("command_id"));
  EXPECT_FALSE(idle.contains("command_deadline_at"));
  EXPECT_TRUE(idle["current_operation"].is_null());
  EXPECT_TRUE(idle["operation_deadline"].is_null());
  EXPECT_TRUE(idle["operation_started_at"].is_null());
  EXPECT_TRUE(idle["build_commit"].is_null());
  EXPECT_EQ(idle["connector_version"], "1.2.3");
  EXPECT_EQ(idle["connector_pid"], 4242);

  BeaconFields f = complete_fields();
  f.phase = "command";
  f.command_id = "c-1";
  f.command_type = "POST_VOUCHER";
  f.operation_deadline = "2027-01-15T08:03:35+00:00";
  const json busy = build_beacon(f);
  EXPECT_EQ(busy["phase"], "COMMAND") << "upper-cased on write";
  EXPECT_EQ(busy["command_id"], "c-1");
  EXPECT_EQ(busy["current_operation"], "POST_VOUCHER");
  EXPECT_EQ(busy["command_deadline_at"], "2027-01-15T08:03:35+00:00");

  // A missing agent is written as null and not dropped, and it turns identity_complete off.
  // Validation then refuses the record although the process description was built from it.
  BeaconFields no_agent = complete_fields();
  no_agent.agent_id.reset();
  const json incomplete = build_beacon(no_agent);
  EXPECT_TRUE(incomplete["agent_id"].is_null());
  EXPECT_EQ(incomplete["identity_complete"], false);
  EXPECT_EQ(validate(incomplete, running_for(incomplete)).text(), "EVIDENCE_IDENTITY_INCOMPLETE:BEACON_MISSING_METADATA");
}

TEST(FreshnessBeacon, ValidationNamesTheFirstMismatch) {
  const json good = build_beacon(complete_fields());
  const RunningProcess running = running_for(good);
  EXPECT_EQ(validate(good, running).text(), "EVIDENCE_VALID");
  // No record at all and a record that is not a JSON object are both unreadable, but they carry
  // different reasons.
  EXPECT_EQ(validate(std::nullopt, running).text(), "EVIDENCE_UNREADABLE:BEACON_ABSENT");
  EXPECT_EQ(validate(json::array(), running).text(), "EVIDENCE_UNREADABLE:BEACON_CORRUPT");

  struct Case {
    const char* name;
    // Gets both sides, so a case can spoil the record or the process it is held against.
    std::function<void(json&, RunningProcess&)> change;
    std::string expected;
  };
  // Several rows mark a limit from both sides. A creation time 1.0 s apart passes and 1.01 s does
  // not; the base ends in .25, so adding 1.0 is exact in a double. A record written at kNow passes
  // when the reader's clock is 119 s behind and fails at 121 s. Clearing the expected agent skips
  // that comparison instead of failing it.
  const std::vector<Case> cases = {
      {"schema 1", [](json& b, RunningProcess&) { b["schema_version"] = 1; }, "EVIDENCE_LEGACY_SCHEMA:BEACON_OLD_SCHEMA"},
      {"no schema", [](json& b, RunningProcess&) { b.erase("schema_version"); }, "EVIDENCE_LEGACY_SCHEMA:BEACON_OLD_SCHEMA"},
      {"schema text", [](json& b, RunningProcess&) { b["schema_version"] = "two"; }, "EVIDENCE_UNREADABLE:BEACON_CORRUPT"},
      {"no process", [](json&, RunningProcess& r) { r.pid.reset(); }, "EVIDENCE_FOREIGN_GENERATION:BEACON_NO_PROCESS"},
      {"other pid", [](json&, RunningProcess& r) { r.pid = 4243; }, "EVIDENCE_FOREIGN_GENERATION:BEACON_PID_MISMATCH"},
      {"pid text", [](json& b, RunningProcess&) { b["pid"] = "x"; }, "EVIDENCE_FOREIGN_GENERATION:BEACON_MISSING_METADATA"},
      {"before a reboot", [](json&, RunningProcess& r) { r.boot_id = "boot-179999500"; },
       "EVIDENCE_FOREIGN_GENERATION:BEACON_PREVIOUS_BOOT"},
      {"pid reused", [](json&, RunningProcess& r) { *r.created_at += 1.01; }, "EVIDENCE_FOREIGN_GENERATION:BEACON_PID_REUSED"},
      {"creation 1.0 s apart", [](json&, RunningProcess& r) { *r.created_at += 1.0; }, "EVIDENCE_VALID"},
      {"other executable", [](json&, RunningProcess& r) { r.executable = "C:/Other/app.exe"; },
       "EVIDENCE_FOREIGN_GENERATION:BEACON_WRONG_EXECUTABLE"},
      {"other agent", [](json&, RunningProcess& r) { r.agent_id = "agent-2"; }, "EVIDENCE_FOREIGN_GENERATION:BEACON_WRONG_AGENT"},
      {"other device", [](json&, RunningProcess& r) { r.device_id = "device-2"; },
       "EVIDENCE_FOREIGN_GENERATION:BEACON_WRONG_DEVICE"},
      {"other role", [](json&, RunningProcess& r) { r.role = "tray"; }, "EVIDENCE_FOREIGN_GENERATION:BEACON_WRONG_ROLE"},
      {"other nonce", [](json&, RunningProcess& r) { r.start_nonce = "ffffffffffffffff"; },
       "EVIDENCE_FOREIGN_GENERATION:BEACON_GENERATION_CHANGED"},
      {"no expected agent", [](json&, RunningProcess& r) { r.agent_id.reset(); }, "EVIDENCE_VALID"},
      {"121 s ahead", [](json&, RunningProcess& r) { r.now = kNow - 121; },
       "EVIDENCE_FOREIGN_GENERATION:BEACON_FUTURE_TIMESTAMP"},
      {"119 s ahead", [](json&, RunningProcess& r) { r.now = kNow - 119; }, "EVIDENCE_VALID"},
      {"time unreadable", [](json& b, RunningProcess&) { b["written_at_utc"] = "soon"; },
       "EVIDENCE_UNREADABLE:BEACON_CORRUPT"},
  };
  for (const auto& c : cases) {
    // Fresh copies for each case, so one change cannot leak into the next.
    json record = good;
    RunningProcess r = running;
    c.change(record, r);
    EXPECT_EQ(validate(record, r).text(), c.expected) << c.name;
  }
}

TEST(FreshnessBeacon, EffectiveAgeHoldsARunningCommandUntilItsDeadline) {
  testing::TempDir dir;
  const auto path = dir / "connector_freshness.json";
  // With no file there is no age, which is not the same as an age of 0.
  EXPECT_EQ(freshness_deadline_age_s(path, kNow), std::nullopt);
  BeaconFields f = complete_fields();
  f.phase = "COMMAND";
  f.command_id = "c-1";
  f.command_type = "POST_VOUCHER";
  // The deadline is 215 s after the beacon is written. At +200 and +215 the effective age is 0. At
  // +216 it is the full 216 s since the write, not the 1 s past the deadline. The plain age
  // ignores the command and gives 200 at +200.
  f.operation_deadline = time_format::utc_isoformat(kNow + 215);
  ASSERT_TRUE(write_beacon(path, build_beacon(f)));
  EXPECT_EQ(freshness_deadline_age_s(path, kNow + 200), 0.0);
  EXPECT_EQ(freshness_deadline_age_s(path, kNow + 215), 0.0);
  EXPECT_EQ(freshness_deadline_age_s(path, kNow + 216), 216.0);
  EXPECT_EQ(read_freshness_age_s(path, kNow + 200), 200.0);
  // The reader's clock is 50 s behind the record here, and the age is held at 0.
  EXPECT_EQ(read_freshness_age_s(path, kNow - 50), 0.0) << "never negative";

  // A lower-case phase gives no protection.
  json record = build_beacon(f);
  // Changed on the finished record, because build_beacon would turn the phase into upper case
  // again.
  record["phase"] = "command";
  ASSERT_TRUE(write_beacon(path, record));
  EXPECT_EQ(freshness_deadline_age_s(path, kNow + 200), 200.0);
  // Leaves JSON that breaks off in the middle. Both readers must answer with nothing rather than
  // fail.
  std::ofstream(path) << "{\"ts\": \"half";
  EXPECT_EQ(read_freshness_age_s(path, kNow), std::nullopt);
  EXPECT_EQ(read_beacon(path), std::nullopt);
}

// No device, pid or executable is passed in, so the writer has to find them itself. The record is
// then held against a description made from the process probes, which ties the two sources of
// identity together.
TEST(FreshnessBeacon, TheWriterFillsThisProcessesIdentity) {
  testing::TempDir dir;
  const auto path = dir / "connector_freshness.json";
  FreshnessWrite w;
  w.instance_id = "device-1";
  w.loop_sequence = 1;
  w.connector_version = "9.9.9";
  w.agent_id = "agent-1";
  ASSERT_TRUE(write_freshness_atomic(path, w, kNow));
  const auto record = read_freshness_record(path);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["pid"], platform::current_pid());
  EXPECT_EQ((*record)["device_id"], "device-1") << "falls back to the instance id";
  EXPECT_EQ((*record)["executable"], platform::executable_path().string());
  // Holds only if start_nonce() gives the same value throughout the process, unlike
  // new_start_nonce(), which must differ from call to call.
  EXPECT_EQ((*record)["start_nonce"], start_nonce());
  EXPECT_EQ(start_nonce().size(), 16u);
  EXPECT_EQ((*record)["windows_boot_id"], boot_id().value_or(""));
  EXPECT_EQ((*record)["identity_complete"], true);
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask keeps the nine permission bits and drops the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "liveness evidence is owner-only";

  // Describes this very process. No device is set, and the record still has to be valid.
  RunningProcess running;
  running.pid = platform::current_pid();
  running.created_at = process_create_time(platform::current_pid());
  running.executable = process_image_path(platform::current_pid());
  running.agent_id = "agent-1";
  running.role = "connector";
  running.start_nonce = start_nonce();
  running.now = kNow;
  EXPECT_EQ(validate(record, running).text(), "EVIDENCE_VALID");
}

TEST(FreshnessBeacon, BootIdentifierAndNonce) {
  // The boot time is divided by ten and rounded: 1799990004 gives 179999000.4 and so 179999000,
  // while a last digit of 6 rounds up to 179999001. The two halves below, 179999000.5 and
  // 179999001.5, go to the even neighbours 179999000 and 179999002.
  EXPECT_EQ(boot_id_from_boot_time(1'799'990'004.0), "boot-179999000");
  EXPECT_EQ(boot_id_from_boot_time(1'799'990'006.0), "boot-179999001");
  EXPECT_EQ(boot_id_from_boot_time(1'799'990'005.0), "boot-179999000") << "halves round to even";
  EXPECT_EQ(boot_id_from_boot_time(1'799'990'015.0), "boot-179999002");
  const auto id = boot_id();
  ASSERT_TRUE(id);
  EXPECT_EQ(boot_id(), id) << "stable within a boot";
  const std::string a = new_start_nonce();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, new_start_nonce());
}

TEST(FreshnessBeacon, ProgressBetweenTwoBeaconsOfOneGeneration) {
  const json first = build_beacon(complete_fields());
  EXPECT_EQ(progress_between(std::nullopt, first, kNow).classification, "PROGRESS_UNCOMPARABLE");
  json later = first;
  // Only this counter moves, from 7 to 8, so it must be the only name in the advanced list.
  later["process_sequence"] = 8;
  auto advancing = progress_between(first, later, kNow);
  EXPECT_EQ(advancing.classification, "PROGRESS_ADVANCING");
  EXPECT_EQ(advancing.advanced, std::vector<std::string>{"process_sequence"});
  EXPECT_EQ(progress_between(first, first, kNow).classification, "PROGRESS_NONE");
  // A rebuilt bridge restarts its counter at 1 in the same process.
  json rebuilt = first;
  // The counter falls from 7 to 1. A step back is neither progress nor a standstill, so the pair
  // cannot be compared, although the nonce is still the same.
  rebuilt["process_sequence"] = 1;
  auto restarted = progress_between(first, rebuilt, kNow);
  EXPECT_EQ(restarted.classification, "PROGRESS_UNCOMPARABLE");
  EXPECT_EQ(restarted.reason, "BEACON_CORRUPT");
  json other = first;
  other["start_nonce"] = "ffffffffffffffff";
  EXPECT_EQ(progress_between(first, other, kNow).reason, "BEACON_GENERATION_CHANGED");
  EXPECT_FALSE(same_generation(first, other));
  EXPECT_TRUE(same_generation(first, later));
  // Past the operation's deadline, a loop that turns while the Tally lane does not is stalled.
  json stalled = later;
  // The loop counter has gone from 7 to 8 while the Tally lane counters stay at 0, and the
  // deadline passed 10 s ago. The reason then names the operation. With the deadline moved to 10 s
  // ahead, the same pair is still within its time.
  stalled["operation_deadline"] = time_format::utc_isoformat(kNow - 10);
  stalled["current_operation"] = "FETCH_TALLY_DATA";
  auto verdict = progress_between(first, stalled, kNow);
  EXPECT_EQ(verdict.classification, "TALLY_OPERATION_STALLED");
  EXPECT_EQ(verdict.reason, "FETCH_TALLY_DATA");
  stalled["operation_deadline"] = time_format::utc_isoformat(kNow + 10);
  EXPECT_EQ(progress_between(first, stalled, kNow).reason, "within the operation deadline");
}

}  // namespace
}  // namespace tally_agent::supervisor
