/*
 * Pins how rows of the command journal become stale-command alerts, from a single row up to the
 * running bridge. The first tests hand made-up rows and a fixed time to the classifier, so that
 * age limits can be met to the second, then check the time parser and the on/off switch. The
 * bridge tests write rows into the harness's journal, move its clock by hand and count log lines,
 * since a finding leads to a log line and to no resend. Two timers meet there: the loop's pause
 * between scans and the hour for which a finding already logged stays quiet.
 */
#include "tally_agent/bridge/connector_stale.hpp"

#include <gtest/gtest.h>

#include "tally_agent/bridge/bridge_harness.hpp"
#include "tally_agent/common/time_format.hpp"

namespace tally_agent::testing {
namespace {

using nlohmann::ordered_json;

// Falls on 08:00:00 UTC of the day used in the literal time texts below, so 07:50:00Z there is an
// age of 600 s.
constexpr double kNow = 1'800'000'000.0;

// Ages are written as the journal stores them, as UTC text. A negative argument gives a time after
// kNow, which the "future" case uses.
std::string ago(double seconds) { return time_format::utc_isoformat(kNow - seconds); }

// A time column that is not passed is missing from the row altogether, not empty, so a case
// decides exactly which times the classifier can find.
DbRow journal_row(const std::string& id, const std::string& state, std::vector<std::pair<std::string, std::string>> times,
                  bool acknowledged = false) {
  DbRow row;
  row.add("command_id", id);
  row.add("operation_type", std::string("POST_VOUCHER"));
  row.add("state", state);
  row.add("cloud_acknowledged", std::int64_t{acknowledged ? 1 : 0});
  for (auto& [column, value] : times) row.add(column, value);
  return row;
}

// Each state has its own limit and its own column. Reaching the limit is enough: 300 s is stale
// for DISPATCHED and 299 s is not, and the same edge lies at 600 s for VERIFYING and at 900 s for
// an unacknowledged COMPLETED row.
TEST(StaleCommands, EachStateIsMeasuredFromItsOwnTime) {
  struct Case {
    DbRow row;
    std::optional<std::string> category;  // nothing: not stale
  };
  // Rows with two times show which one counts: d-299 was created 5000 s ago but dispatched 299 s
  // ago, so it is not stale, while c-upd has no completed_at and is measured from updated_at
  // instead. A missing, unreadable or future time gives no finding rather than a guessed age.
  const Case cases[] = {
      {journal_row("d-299", "DISPATCHED", {{"dispatched_at", ago(299)}, {"created_at", ago(5000)}}), std::nullopt},
      {journal_row("d-300", "DISPATCHED", {{"dispatched_at", ago(300)}}), "DISPATCHED"},
      {journal_row("p", "PREPARED", {{"created_at", ago(301)}}), "PREPARED"},
      {journal_row("r", "RESPONSE_RECEIVED", {{"response_received_at", ago(300)}}), "RESPONSE_RECEIVED"},
      {journal_row("v-599", "VERIFYING", {{"updated_at", ago(599)}}), std::nullopt},
      {journal_row("v", "VERIFYING", {{"updated_at", ago(600)}}), "VERIFYING"},
      {journal_row("o", "OUTCOME_UNKNOWN", {{"updated_at", ago(900)}}), "OUTCOME_UNKNOWN"},
      {journal_row("c-acked", "COMPLETED", {{"completed_at", ago(5000)}}, true), std::nullopt},
      {journal_row("c-899", "COMPLETED", {{"completed_at", ago(899)}, {"updated_at", ago(5000)}}), std::nullopt},
      {journal_row("c", "COMPLETED", {{"completed_at", ago(900)}}), "COMPLETED_UNACKED"},
      {journal_row("c-upd", "COMPLETED", {{"updated_at", ago(901)}}), "COMPLETED_UNACKED"},
      {journal_row("future", "DISPATCHED", {{"dispatched_at", ago(-600)}}), std::nullopt},
      {journal_row("no-time", "DISPATCHED", {}), std::nullopt},
      {journal_row("bad-time", "DISPATCHED", {{"dispatched_at", "yesterday"}}), std::nullopt},
      {journal_row("failed", "FAILED_BEFORE_DISPATCH", {{"updated_at", ago(9000)}}), std::nullopt},
      {journal_row("z", "DISPATCHED", {{"dispatched_at", "2027-01-15T07:50:00Z"}}), "DISPATCHED"},
  };
  for (const Case& c : cases) {
    // One row at a time, so that a finding can come from no other row than the one named in the
    // failure message.
    const auto findings = classify_stale_commands({c.row}, kNow);
    const std::string id = c.row.text("command_id").value_or("");
    if (!c.category) {
      EXPECT_TRUE(findings.empty()) << id;
      continue;
    }
    ASSERT_EQ(findings.size(), 1u) << id;
    EXPECT_EQ(findings[0].category, *c.category) << id;
    EXPECT_EQ(findings[0].action, "ALERT_ONLY");
  }
  // The age is rounded to one decimal, 300.26 to 300.3, while reference_ts repeats the stored text
  // as it was.
  const auto one = classify_stale_commands({journal_row("d", "DISPATCHED", {{"dispatched_at", ago(300.26)}})}, kNow);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].to_json(), (ordered_json{{"command_id", "d"},
                                            {"operation_type", "POST_VOUCHER"},
                                            {"state", "DISPATCHED"},
                                            {"category", "DISPATCHED"},
                                            {"age_seconds", 300.3},
                                            {"reference_ts", ago(300.26)},
                                            {"action", "ALERT_ONLY"}}));
}

TEST(StaleCommands, ATimeWithoutAnOffsetIsThePcsLocalTime) {
  const std::string local = time_format::local_iso_micros(kNow);
  ASSERT_EQ(local.find('+'), std::string::npos);
  // The text carries microseconds, so the way back to a double is compared within a millisecond
  // and not exactly.
  EXPECT_NEAR(*parse_journal_time(local), kNow, 1e-3);
  // With an offset given, the local zone plays no part: +00:00 equals Z, and 10:00 at +02:00 is
  // 08:00 at Z.
  EXPECT_EQ(*parse_journal_time("2027-01-15T08:00:00+00:00"), *parse_journal_time("2027-01-15T08:00:00Z"));
  EXPECT_EQ(*parse_journal_time("2027-01-15T10:00:00+02:00"), *parse_journal_time("2027-01-15T08:00:00Z"));
  EXPECT_FALSE(parse_journal_time("not a time"));
}

// The environment wins over the config field in both directions, and its value is read without
// regard to blanks or letter case. With the variable unset the field decides.
TEST(StaleCommands, TheSwitch) {
  Config config;
  for (const auto& [value, field, want] : std::vector<std::tuple<std::optional<std::string>, bool, bool>>{
           {std::nullopt, true, true}, {std::nullopt, false, false}, {" YES ", false, true}, {"0", true, false}}) {
    env::ScopedEnv v("STALE_DETECTION_ENABLED", value);
    config.stale_detection_enabled = field;
    EXPECT_EQ(stale_detection_enabled(&config), want) << value.value_or("<unset>");
  }
}

// The scan reads the real journal, alerts a finding once an hour however often it runs, and
// never changes a row.
TEST(BridgeStaleScan, AlertsOnceAnHourAndNeverTouchesARow) {
  BridgeHarness h;
  auto bridge = h.make();
  const double now = h.clock->now();
  // A command is first created the regular way and then moved to its state by plain SQL, which
  // allows an age no real run could reach in a test. The column name is joined into the statement
  // because a placeholder can only stand for a value.
  const auto add = [&](const std::string& id, const std::string& state, const std::string& column, double age) {
    ASSERT_TRUE(h.db->create_or_get_command(CommandIntent{id, "key-" + id, "POST_VOUCHER", kAcme.name, "h-" + id}));
    h.db->execute("UPDATE command_journal SET state = ?, " + column + " = ? WHERE command_id = ?",
                  {state, time_format::utc_isoformat(now - age), id});
  };
  add("stuck", "DISPATCHED", "dispatched_at", 400);
  add("fresh", "DISPATCHED", "dispatched_at", 10);
  add("gone", "FAILED_BEFORE_DISPATCH", "updated_at", 9000);
  add("acked", "COMPLETED", "completed_at", 9000);
  h.db->execute("UPDATE command_journal SET cloud_acknowledged = 1 WHERE command_id = 'acked'");
  // Taken after the last setup statement, so that any later difference would come from a scan.
  const auto before = h.db->query("SELECT * FROM command_journal ORDER BY command_id");

  log::ScopedCapture capture;
  StaleScanResult result = bridge->scan_stale_commands();
  EXPECT_EQ(result.scanned, 2u) << "failed-before-dispatch and acknowledged rows are not read";
  ASSERT_EQ(result.stale.size(), 1u);
  EXPECT_EQ(result.stale[0].command_id, "stuck");
  const std::string line = "STALE_COMMAND | id=stuck state=DISPATCHED category=DISPATCHED age=400s — ALERT ONLY (no repost)";
  EXPECT_EQ(lines_containing(*capture, line), 1u);

  // Five steps of 120 s make 600 s, still inside the hour. On the third step "fresh" is 370 s old
  // and becomes stale itself, which is why the counts below look for the id of "stuck" alone.
  for (int i = 0; i < 5; ++i) {
    h.clock->advance(120);
    EXPECT_EQ(bridge->scan_stale_commands().scanned, 2u);
  }
  EXPECT_EQ(lines_containing(*capture, "STALE_COMMAND | id=stuck"), 1u) << "the same finding is logged once an hour";
  // 600 s and 3000 s make exactly 3600 s since the first alert, and that is enough for the second
  // one.
  h.clock->advance(3000);
  bridge->scan_stale_commands();
  EXPECT_EQ(lines_containing(*capture, "STALE_COMMAND | id=stuck"), 2u);

  EXPECT_EQ(h.db->query("SELECT * FROM command_journal ORDER BY command_id"), before);
  EXPECT_EQ(h.cloud.count(cloud_routes::kCommandsNext), 0u);
  EXPECT_EQ(h.tally.import_count(), 0u) << "nothing is resent";
}

// The loop's first pass runs the scan, then every 120 s, only with the switch on.
TEST(BridgeStaleScan, TheLoopScansEveryTwoMinutesWhenSwitchedOn) {
  for (const auto& [value, want] : std::vector<std::pair<std::optional<std::string>, std::size_t>>{
           {std::nullopt, 2}, {"off", 0}}) {
    BridgeHarness h;
    env::ScopedEnv stale("STALE_DETECTION_ENABLED", value);
    auto bridge = h.make();
    ASSERT_TRUE(h.db->create_or_get_command(CommandIntent{"stuck", "key-s", "POST_VOUCHER", kAcme.name, "h-s"}));
    // 4000 s is far beyond the 600 s limit of VERIFYING, so the row is stale from the first pass
    // on.
    h.db->execute("UPDATE command_journal SET state = 'VERIFYING', updated_at = ? WHERE command_id = 'stuck'",
                  {time_format::utc_isoformat(h.clock->now() - 4000)});
    log::ScopedCapture capture;
    bridge->loop_pass();
    h.clock->advance(60);
    bridge->loop_pass();
    EXPECT_EQ(lines_containing(*capture, "STALE_COMMAND | id=stuck state=VERIFYING"), want == 0 ? 0u : 1u);
    // The third pass comes 3660 s after the first: the scan is due again and the hour of silence
    // is over, so the same finding is logged a second time.
    h.clock->advance(3600);
    bridge->loop_pass();
    EXPECT_EQ(lines_containing(*capture, "STALE_COMMAND | id=stuck state=VERIFYING"), want) << value.value_or("<unset>");
  }
}

// Both cases end in an empty result and no exception, so the caller's loop can go on. They differ
// in the log: a closed store leaves a line about the failed query.
TEST(BridgeStaleScan, WithoutAJournalOrOnAClosedStoreNothingIsScanned) {
  BridgeHarness without(BridgeHarnessOptions{.with_db = false});
  EXPECT_EQ(without.make()->scan_stale_commands().scanned, 0u);
  BridgeHarness h;
  auto bridge = h.make();
  h.db->close();
  log::ScopedCapture capture;
  const StaleScanResult r = bridge->scan_stale_commands();
  EXPECT_EQ(r.scanned, 0u);
  EXPECT_TRUE(capture->contains("STALE_SCAN_QUERY_FAILED | "));
}

// Time stays at 0 and only the command id changes, so each call is a new finding and nothing can
// leave the memory through age.
TEST(StaleAlertMemory, IsBounded) {
  StaleAlertMemory memory;
  StaleFinding f;
  f.state = "DISPATCHED";
  f.category = "DISPATCHED";
  // The loop runs one past the limit on purpose. The memory may hold STALE_MEMORY_LIMIT + 1
  // entries, and only the next new finding empties it, leaving that finding alone. What was
  // forgotten this way can alert again before its hour is over.
  for (std::size_t i = 0; i <= STALE_MEMORY_LIMIT; ++i) {
    f.command_id = "c-" + std::to_string(i);
    ASSERT_TRUE(memory.should_alert(f, 0));
  }
  EXPECT_EQ(memory.size(), STALE_MEMORY_LIMIT + 1);
  f.command_id = "one-more";
  memory.should_alert(f, 0);
  EXPECT_EQ(memory.size(), 1u) << "past the limit the memory starts afresh";
}

}  // namespace
}  // namespace tally_agent::testing
