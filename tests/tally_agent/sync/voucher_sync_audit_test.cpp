// The self-audit at the end of a successful voucher sync run: fake Tally books, the fake
// cloud's copy of what it took, a real store, manual clocks.
#include <atomic>
#include <functional>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/sync/voucher_sync.hpp"
#include "tally_agent/sync/voucher_sync_rig.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;
using testing::book_voucher;
using testing::BookVoucher;
using testing::FakeAnswer;
using testing::kCompany;
using testing::kTotalsId;
using testing::kWindowId;
using testing::ScriptedResponse;
using testing::SyncRig;
using testing::TallyEnvelope;
namespace routes = testing::cloud_routes;

// Both bounds are written the way the request bodies and backfill_from carry them. The span is 365
// days, which is 52 full weeks and one day over, so the tests expect 53 weekly windows, the last
// of them holding only 2026-03-31.
constexpr const char* kPeriodFrom = "2025-04-01";  // the company's current period in Tally
constexpr const char* kPeriodTo = "2026-03-31";

// Three posted sales and a cancelled one, two receipts, over the eight standard types (so the
// run's count plan is trusted and each type with vouchers is read over the whole period).
struct AuditRig : SyncRig {
  // Six vouchers go in, but the audit's totals come to 5 (3 Sales and 2 Receipt), because the
  // cancelled s-x is not counted on the Tally side. The tests below rely on these numbers, so a
  // voucher added here changes the expected counts, percentages and GUID lists.
  AuditRig() {
    books.set_voucher_types({"Contra", "Credit Note", "Debit Note", "Journal", "Payment", "Purchase", "Receipt", "Sales"});
    BookVoucher voided = book_voucher("s-x", "2025-06-20", "Sales", 4);
    // Cancelled rather than left out, so that it must stay out of tally_count and still appear
    // under cancelled_guids when a reconcile is sent.
    voided.cancelled = true;
    books.add_vouchers({book_voucher("s-1", "2025-04-10", "Sales", 1), book_voucher("s-2", "2025-07-15", "Sales", 2),
                        book_voucher("s-3", "2026-01-02", "Sales", 3), voided,
                        book_voucher("r-1", "2025-05-05", "Receipt", 5), book_voucher("r-2", "2025-09-09", "Receipt", 6)});
    // The same number as the highest one given to a voucher above. Raise both together when adding
    // a voucher.
    books.set_voucher_counter(kCompany, 6);
  }
  // Gives the parsed bodies in the order the cloud recorded them. The parse result is dereferenced
  // unchecked, so use it only for routes whose requests carry JSON.
  std::vector<ordered_json> bodies(std::string_view route) const {
    std::vector<ordered_json> out;
    for (const auto& r : cloud.requests_to(route)) out.push_back(*testing::FakeCloud::json_body(r));
    return out;
  }
  std::size_t count_requests() const { return cloud.count(routes::kCloudCounts); }
  // A type's watermark row as (last date, last alter id, backfill_from).
  std::tuple<std::optional<std::string>, std::optional<std::int64_t>, std::optional<std::string>> mark(
      const std::string& type) {
    // A missing row gives three empty optionals, which compare equal to a row whose three columns
    // are null. A test that compares marks before and after should first check that something was
    // set.
    const auto row = db().get_voucher_watermark(kCompany, type);
    if (!row) return {};
    return {row->text("last_date"), row->integer("last_alter_id"), row->text("backfill_from")};
  }
  // The distinct weeks (first days) the enumeration's all-types window read covered.
  std::set<std::string> enumerated_weeks() const {
    // A set, so a week that is read twice counts once. The size says how much of the period was
    // covered, not how many requests it took.
    std::set<std::string> out;
    for (const auto& r : tally_requests(kWindowId)) out.insert(r.envelope.static_variables.at("SVFROMDATE"));
    return out;
  }
  ordered_json times_file() const {
    // A missing or unreadable file becomes a JSON null, which equals none of the expected objects,
    // so the comparison fails instead of the read.
    return read_ordered_json_file(dir.path() / "sync.self_audit.json").value_or(ordered_json());
  }
};

// The starting point for the expected safety object; tests turn single flags to false in it. An
// ordered_json comparison also looks at key order, so the keys stand here in the order the agent
// sends them.
ordered_json all_proven() {
  return {{"count_verified", true},   {"fingerprint_matched", true},  {"circuit_closed", true},
          {"no_timeout", true},       {"no_partial_response", true},  {"connector_fresh", true}};
}

// The audit comes after the upload, so the fake cloud counts what this same run sent it: 5 of
// Tally's 5, hence 100 percent.
TEST(VoucherSelfAudit, AfterTheFirstSuccessfulRunTheCloudsCopyIsJudgedComplete) {
  AuditRig rig;
  // Without this the rig's stamp says the company has just been audited, and the run would end
  // without asking for counts.
  rig.make_self_audit_due();
  rig.run();
  ASSERT_EQ(rig.sync().last_sync_status(), "success");

  const auto asked = rig.bodies(routes::kCloudCounts);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["company"], kCompany);
  EXPECT_EQ(asked[0]["period_from"], kPeriodFrom);
  EXPECT_EQ(asked[0]["period_to"], kPeriodTo);
  EXPECT_EQ(asked[0]["agent_id"], "agent-vsync");

  const auto reports = rig.bodies(routes::kAudit);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["connector_version"], "9.9.9");
  EXPECT_EQ(reports[0]["audit"]["overall_status"], "OK");
  EXPECT_EQ(reports[0]["audit"]["completeness_percent"], 100.0);
  EXPECT_EQ(reports[0]["audit"]["tally_total"], 5);
  EXPECT_EQ(reports[0]["audit"]["items"][1],
            (ordered_json{{"voucher_type", "Sales"}, {"tally_count", 3}, {"app_count", 3}, {"status", "OK"}, {"gap", 0}}));
  // A reconcile is sent for a type of which the cloud holds more than Tally does, and here both
  // counts agree.
  EXPECT_EQ(rig.cloud.count(routes::kVoucherReconcile), 0u);
  EXPECT_EQ(rig.backfill_from("Sales"), kPeriodFrom);
  EXPECT_EQ(rig.backfill_from("Receipt"), kPeriodFrom);
  // The manual clock stands still during the run, so the stamped time can be compared exactly. The
  // file holds this company and nothing else.
  EXPECT_EQ(rig.times_file(), (ordered_json{{kCompany, rig.clock->now()}}));
}

// Follows one lost voucher through three runs: the audit finds the gap and clears the type's
// backfill_from, the next run reads the history again, and the one after that has nothing to send.
TEST(VoucherSelfAudit, AShortTypeHasItsHistoryReopenedAndTheNextRunRepairsIt) {
  AuditRig rig;
  rig.run();  // audited just before, by the rig's stamp
  EXPECT_EQ(rig.count_requests(), 0u);
  // Makes the cloud drop one Sales voucher after acknowledging it. The agent's own records still
  // say it was sent, so only a comparison of counts can show the loss.
  rig.cloud.forget_voucher(kCompany, "s-2");
  // Exactly the cooldown and not a second more: an audit is due again as soon as the full interval
  // has passed.
  rig.clock->advance(VoucherSync::SELF_AUDIT_COOLDOWN_S);
  // Taken before the audit so that the check further down can tell an untouched watermark from one
  // that was reset.
  const std::int64_t sales_alter_id = rig.watermark("Sales");
  {
    log::ScopedCapture log;
    rig.run();
    const std::string company(kCompany);
    EXPECT_TRUE(log->contains("SELF_AUDIT SHORT company=" + company +
                              " type=Sales tally=3 app=2 → cleared backfill_from (rows=1) → re-repair next cycle"));
    // The cloud holds 2 Sales and 2 Receipt against Tally's 5, and 4 / 5 gives the 80.00.
    EXPECT_TRUE(log->contains("SELF_AUDIT company=" + company +
                              " status=SHORT completeness=80.00% short=[\"Sales\"] extra=[]"));
  }

  EXPECT_EQ(rig.count_requests(), 1u);
  // An empty backfill_from is the whole repair order. The audit itself uploads nothing; the next
  // run finds the marker gone and treats the full range as a gap.
  EXPECT_FALSE(rig.backfill_from("Sales"));
  EXPECT_EQ(rig.backfill_from("Receipt"), kPeriodFrom);  // only the short type
  EXPECT_EQ(rig.watermark("Sales"), sales_alter_id);     // the alter-id watermark stays
  const auto reports = rig.bodies(routes::kAudit);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["audit"]["overall_status"], "SHORT");
  EXPECT_EQ(reports[0]["audit"]["short_types"], ordered_json::array({"Sales"}));
  EXPECT_EQ(reports[0]["audit"]["completeness_percent"], 80.0);

  // The next run's history-gap repair reads the type's whole range again and marks it covered.
  rig.tally.clear_requests();
  // Both fakes are emptied so that the windows and uploads counted below belong to the repair run
  // alone. The clock is not advanced either, so this run falls within the cooldown and repairs
  // without a new audit.
  rig.cloud.clear_requests();
  rig.run();
  std::size_t sales_windows = 0;
  for (const auto& r : rig.tally_requests(testing::kTypeWindowId)) {
    // Requests for different types share one id, so the type is recognised by the filter formula
    // in the raw envelope.
    sales_windows += r.envelope.raw.find("$VOUCHERTYPENAME = \"Sales\"") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(sales_windows, 53u);
  EXPECT_EQ(rig.backfill_from("Sales"), kPeriodFrom);
  // It sent the type's vouchers again under keys the cloud had never answered, which still
  // remembers the first upload's: the cloud holds the lost sale again.
  const auto repaired = rig.uploaded_guids();
  // Compared as a set, since neither the order of the uploads nor a repeated GUID matters here.
  // The cancelled s-x is not among them.
  EXPECT_EQ(std::set<std::string>(repaired.begin(), repaired.end()), (std::set<std::string>{"s-1", "s-2", "s-3"}));
  EXPECT_EQ(rig.cloud.held_voucher_counts(kCompany).at("Sales"), 3);
  // The repair is done: the next run sends nothing again.
  rig.cloud.clear_requests();
  // If the repair did not write backfill_from again, this run would read and send the same history
  // once more.
  rig.run();
  EXPECT_EQ(rig.cloud.count(routes::kSync), 0u);
}

// The opposite of a short type: the cloud holds 4 Sales and Tally counts 3. More uploading cannot
// mend that, so the agent sends the GUIDs Tally does have.
TEST(VoucherSelfAudit, AnExtraTypeSendsTallysWholeGuidSetsWithFlagsProvenTrue) {
  AuditRig rig;
  rig.cloud.hold_voucher(kCompany, "gone-1", "Sales", "2025-08-01");  // deleted in Tally after its upload
  rig.make_self_audit_due();
  log::ScopedCapture log;
  rig.run();
  EXPECT_TRUE(log->contains("SELF_AUDIT EXTRA company=" + std::string(kCompany) +
                            " type=Sales tally=3 app=4 → submitted enumeration for deletion-reconcile"));

  const auto sent = rig.bodies(routes::kVoucherReconcile);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["company"], kCompany);
  EXPECT_EQ(sent[0]["period_from"], kPeriodFrom);
  EXPECT_EQ(sent[0]["period_to"], kPeriodTo);
  EXPECT_EQ(sent[0]["voucher_type"], "Sales");
  // The full set, not a difference: gone-1 is in neither this list nor the cancelled one, and that
  // absence is what marks it as no longer in Tally.
  EXPECT_EQ(sent[0]["active_guids"], ordered_json::array({"s-1", "s-2", "s-3"}));
  EXPECT_EQ(sent[0]["cancelled_guids"], ordered_json::array({"s-x"}));
  EXPECT_EQ(sent[0]["read_complete"], true);
  // Nothing disturbed this run, so each of the six flags must be true. The next test breaks them
  // by case.
  EXPECT_EQ(sent[0]["safety"], all_proven());
  // Every week of the period was read for it.
  EXPECT_EQ(rig.enumerated_weeks().size(), 53u);

  const auto reports = rig.bodies(routes::kAudit);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["audit"]["overall_status"], "EXTRA");
  EXPECT_EQ(reports[0]["audit"]["extra_types"], ordered_json::array({"Sales"}));
  EXPECT_EQ(rig.backfill_from("Sales"), kPeriodFrom);  // an extra type's history is not reopened
}

// Each case breaks one thing the cloud's removal plan relies on, while the enumeration runs.
TEST(VoucherSelfAudit, EachSafetyFlagIsComputedFromWhatTheAuditSaw) {
  struct Case {
    const char* what;
    // Written in the form Tally's SVFROMDATE uses, because the request hook compares it as text. A
    // date in the ISO form would never match.
    const char* window;  // the enumeration's week (its first day) during which it happens
    std::function<void(AuditRig&)> happen;
    std::vector<std::string> false_flags;
    // Set for the case that needs the circuit breaker switched on; the others leave the
    // environment variable without a value.
    bool circuit_switch = false;
  };
  // The timing decides what a case proves. 31-Mar-2026 is the last window, so the disturbance
  // comes when the enumeration has no later week to ask for and can still complete. The new
  // voucher must come in the first window instead: its own week in October is still to be read, so
  // the enumeration finds 4 Sales where the count said 3, and count_verified fails.
  const Case cases[] = {
      {"the person opens another company of the same name", "31-Mar-2026",
       [](AuditRig& rig) { rig.books.set_companies({{kCompany, "guid-other"}}); }, {"fingerprint_matched"}},
      {"the run made no acknowledged progress for an hour", "31-Mar-2026",
       [](AuditRig& rig) { rig.clock->advance(VoucherSync::NO_PROGRESS_S + 1); }, {"connector_fresh"}},
      {"a voucher is entered after Tally's count", "01-Apr-2025",
       [](AuditRig& rig) { rig.books.add_voucher(book_voucher("s-4", "2025-10-10", "Sales", 7)); }, {"count_verified"}},
      // The open circuit also refuses the company re-read, so the identity is unproven too.
      {"the circuit opens", "31-Mar-2026",
       [](AuditRig& rig) { rig.services->runtime.circuit.force_open("TALLY_TIMEOUT"); },
       {"circuit_closed", "fingerprint_matched"}, true},
  };
  for (const Case& c : cases) {
    AuditRig rig;
    env::ScopedEnv circuit("TALLY_ADAPTIVE_CIRCUIT_ENABLED",
                           c.circuit_switch ? std::optional<std::string>("1") : std::nullopt);
    rig.cloud.hold_voucher(kCompany, "gone-1", "Sales", "2025-08-01");
    // Two lost vouchers put the cloud at 5 Sales, which is still more than Tally's 4 in the case
    // where s-4 is entered.
    rig.cloud.hold_voucher(kCompany, "gone-2", "Sales", "2025-08-02");
    rig.make_self_audit_due();
    // Set in the request hook and read by the test after the run. Atomic, because the hook may be
    // called on another thread.
    std::atomic<bool> done{false};
    rig.tally.on_request([&](const TallyEnvelope& e) {
      // Only the audit's enumeration, which follows the cloud's count.
      if (e.id != kWindowId || done || rig.cloud.count(routes::kCloudCounts) == 0) return;
      const auto from = e.static_variables.find("SVFROMDATE");
      if (from == e.static_variables.end() || from->second != c.window) return;
      done = true;
      c.happen(rig);
    });
    rig.run();
    // Separates a trigger week that never came from a flag that was computed wrongly.
    ASSERT_TRUE(done) << c.what;
    const auto sent = rig.bodies(routes::kVoucherReconcile);
    ASSERT_EQ(sent.size(), 1u) << c.what;
    ordered_json expected = all_proven();
    // Assigning to an existing key keeps its place in the object, so the order-sensitive
    // comparison below still holds.
    for (const auto& flag : c.false_flags) expected[flag] = false;
    EXPECT_EQ(sent[0]["safety"], expected) << c.what;
  }
}

TEST(VoucherSelfAudit, AnIncompleteEnumerationSendsNothingButTheVerdict) {
  AuditRig rig;
  rig.cloud.hold_voucher(kCompany, "gone-1", "Sales", "2025-08-01");
  rig.make_self_audit_due();
  // The answer is a 200 with cut-off XML, so the failure shows up in parsing and not in the HTTP
  // status. Call 20 lies well inside the 53 weeks, with weeks to read on either side.
  rig.books.fail_call(kWindowId, 20, FakeAnswer{200, "<ENVELOPE><BODY><VOUCHER>"});  // a week that does not parse
  log::ScopedCapture log;
  rig.run();
  EXPECT_TRUE(log->contains("SELF_AUDIT EXTRA enum incomplete company=" + std::string(kCompany) +
                            " type=Sales → not submitting"));
  EXPECT_EQ(rig.enumerated_weeks().size(), 53u);  // the weeks after the bad one were still read
  // Vouchers from the unread week would be missing from the active list and look deleted, so a
  // partial list must not leave the agent.
  EXPECT_EQ(rig.cloud.count(routes::kVoucherReconcile), 0u);
  const auto reports = rig.bodies(routes::kAudit);
  ASSERT_EQ(reports.size(), 1u);
  // The verdict rests on the two counts, which were complete, so it is still reported.
  EXPECT_EQ(reports[0]["audit"]["overall_status"], "EXTRA");
}

// A bad answer must not be taken for zero vouchers. That would make Sales and Receipt look short
// and clear their backfill_from for nothing.
TEST(VoucherSelfAudit, WithoutTheCloudsCountsNothingIsJudgedAndEveryWatermarkStays) {
  // The 403 carries a well-formed empty map, so the status alone has to refuse it. The largest
  // signed 64-bit number is paired with a 1 because adding the two would overflow a total.
  const std::vector<std::pair<const char*, ScriptedResponse>> answers = {
      {"HTTP 500", ScriptedResponse::json(500, R"({"detail":"down"})")},
      {"no answer", ScriptedResponse::dropped()},
      {"HTTP 403", ScriptedResponse::json(403, R"({"counts":{}})")},
      {"a count that is not a number", ScriptedResponse::json(200, R"({"counts":{"Sales":"many"}})")},
      {"a negative count", ScriptedResponse::json(200, R"({"counts":{"Sales":-3}})")},
      {"a fractional count", ScriptedResponse::json(200, R"({"counts":{"Sales":2.5}})")},
      {"a count beyond any whole number", ScriptedResponse::json(200, R"({"counts":{"Sales":1e30}})")},
      {"a count no book holds", ScriptedResponse::json(200, R"({"counts":{"Purchase":1,"Sales":9223372036854775807}})")},
      {"a count just beyond any book", ScriptedResponse::json(200, R"({"counts":{"Sales":1000000001}})")},
      {"a 200 without counts", ScriptedResponse::json(200, R"({"status":"ok"})")},
      {"counts that are not a map", ScriptedResponse::json(200, R"({"counts":[3,2]})")},
      {"a 200 that is not JSON", ScriptedResponse::text(200, "ok")},
  };
  for (const auto& [what, answer] : answers) {
    AuditRig rig;
    rig.run();
    const auto sales = rig.mark("Sales");
    const auto receipt = rig.mark("Receipt");
    // Makes sure there is a marker to lose; with an empty one the equality checks below would
    // prove little.
    ASSERT_EQ(std::get<2>(sales), kPeriodFrom) << what;
    // Scripted after the first run, so that run leaves normal watermarks and only the audit meets
    // the bad answer.
    rig.cloud.set_answer(routes::kCloudCounts, answer);
    rig.clock->advance(VoucherSync::SELF_AUDIT_COOLDOWN_S);
    {
      log::ScopedCapture log;
      rig.run();
      // Stops at "err=" because the text after it differs from case to case.
      EXPECT_TRUE(log->contains("SELF_AUDIT skipped (cloud counts unavailable) company=" + std::string(kCompany) +
                                " err="))
          << what;
    }
    // At least one, as the number of requests may depend on the kind of failure. For the same
    // reason the last check compares with the number seen so far and not with 1.
    EXPECT_GE(rig.count_requests(), 1u) << what;
    EXPECT_EQ(rig.mark("Sales"), sales) << what;
    EXPECT_EQ(rig.mark("Receipt"), receipt) << what;
    EXPECT_EQ(rig.cloud.count(routes::kAudit), 0u) << what;
    EXPECT_EQ(rig.cloud.count(routes::kVoucherReconcile), 0u) << what;
    // Attempted counts as audited: the next run does not ask again.
    const auto asked = rig.count_requests();
    rig.run();
    EXPECT_EQ(rig.count_requests(), asked) << what;
  }
}

// The JSON parser reads 2.0 and 2e0 as floating point. They must pass as the whole number 2, while
// the 2.5 of the test above is refused.
TEST(VoucherSelfAudit, WholeCountsWrittenAsDecimalsAreJudged) {
  AuditRig rig;
  rig.make_self_audit_due();
  rig.cloud.set_answer(routes::kCloudCounts, ScriptedResponse::json(200, R"({"counts":{"Receipt":2.0,"Sales":2e0}})"));
  rig.run();
  const auto reports = rig.bodies(routes::kAudit);
  ASSERT_EQ(reports.size(), 1u);
  // Sales is 2 against 3 and therefore short. Receipt is 2 against 2, so its history stays closed.
  EXPECT_EQ(reports[0]["audit"]["overall_status"], "SHORT");
  EXPECT_EQ(reports[0]["audit"]["app_total"], 4);
  EXPECT_FALSE(rig.backfill_from("Sales"));
  EXPECT_EQ(rig.backfill_from("Receipt"), kPeriodFrom);
}

TEST(VoucherSelfAudit, RunsAtMostOncePerSixHoursPerCompanyAcrossRestarts) {
  AuditRig rig;
  rig.make_self_audit_due();
  rig.run();
  ASSERT_EQ(rig.count_requests(), 1u);
  // Read from the file, since this stored time is what a restarted agent measures the six hours
  // from.
  const double audited_at = rig.times_file()[kCompany].get<double>();

  // One second short of the interval, where no audit may run yet. The clock is set from audited_at
  // so that the boundary is exact.
  rig.clock->set(audited_at + VoucherSync::SELF_AUDIT_COOLDOWN_S - 1);
  rig.run();
  EXPECT_EQ(rig.count_requests(), 1u);
  rig.start();  // a restart within the six hours reads the time back
  rig.run();
  EXPECT_EQ(rig.count_requests(), 1u);

  // The boundary itself counts as due, and the new audit replaces the stored time with its own.
  rig.clock->set(audited_at + VoucherSync::SELF_AUDIT_COOLDOWN_S);
  rig.run();
  EXPECT_EQ(rig.count_requests(), 2u);
  EXPECT_EQ(rig.times_file()[kCompany], audited_at + VoucherSync::SELF_AUDIT_COOLDOWN_S);
}

TEST(VoucherSelfAudit, ATimeLaterThanNowInTheFileIsDroppedAtLoad) {
  AuditRig rig;
  // One day ahead of the rig's today. If such a time were believed, the audit would be held off
  // for 30 hours, the day and then the six hours.
  testing::stamp_self_audit(rig.dir.path(), kCompany, testing::kToday + 86400);
  // The file is read when the sync is set up, so the stamp written above has no effect without
  // this start.
  rig.start();
  rig.run();
  EXPECT_EQ(rig.count_requests(), 1u);
  EXPECT_EQ(rig.times_file()[kCompany], rig.clock->now());
}

TEST(VoucherSelfAudit, ASkippedAuditStillWaitsItsSixHours) {
  AuditRig rig;
  rig.make_self_audit_due();
  // The run's count plan asks the twelve months first; the audit's first month is not answered.
  rig.books.fail_call(kTotalsId, 13, FakeAnswer{500, "busy"});
  rig.run();
  EXPECT_EQ(rig.count_requests(), 0u);  // a partial Tally count is never compared
  EXPECT_EQ(rig.cloud.count(routes::kAudit), 0u);
  // 12 for the plan and 12 for the audit: the failed month is not asked again, and the eleven
  // after it are still read.
  EXPECT_EQ(rig.tally_requests(kTotalsId).size(), 24u);
  // Stamped although there was no verdict, so a Tally that keeps failing is not asked for all its
  // months again on each run.
  EXPECT_EQ(rig.times_file()[kCompany], rig.clock->now());
  rig.run();
  EXPECT_EQ(rig.count_requests(), 0u);
}

TEST(VoucherSelfAudit, OnlyASuccessfulRunAudits) {
  AuditRig rig;
  rig.make_self_audit_due();
  // Two companies open and Tally names neither active: no company to sync.
  rig.books.set_companies({testing::BookCompany{kCompany, testing::kCompanyGuid}, testing::BookCompany{"Other Co", "g2"}});
  // With two companies open and no answer about the active one, the run has nothing to choose by.
  // It ends idle, and an audit that is due stays undone.
  rig.books.set_active_probes(std::nullopt, std::nullopt);
  rig.run();
  EXPECT_EQ(rig.sync().last_sync_status(), "idle");
  EXPECT_EQ(rig.count_requests(), 0u);
  EXPECT_TRUE(rig.tally_requests(kTotalsId).empty());
}

// Run status aside, the audit can also be called directly. The company's identity and the time of
// last progress are then not established by a run, so both flags must fall to false and not keep a
// value from the run before.
TEST(VoucherSelfAudit, CalledOutsideARunTheFlagsOnlyARunCanProveGoFalse) {
  AuditRig rig;
  rig.run();
  rig.cloud.hold_voucher(kCompany, "gone-1", "Receipt", "2025-08-01");
  const ordered_json verdict = rig.sync().run_self_audit(kCompany, kPeriodFrom, kPeriodTo);
  EXPECT_EQ(verdict["overall_status"], "EXTRA");
  const auto sent = rig.bodies(routes::kVoucherReconcile);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["voucher_type"], "Receipt");
  ordered_json expected = all_proven();
  expected["fingerprint_matched"] = false;
  expected["connector_fresh"] = false;
  EXPECT_EQ(sent[0]["safety"], expected);
  // An unreadable period end is reported as a skip with its reason. Taken as zero vouchers in
  // Tally it would make the types the cloud holds look extra.
  EXPECT_EQ(rig.sync().run_self_audit(kCompany, "2025-04-01", "no date"),
            (ordered_json{{"skipped", true}, {"reason", "tally_read_incomplete"}}));
}

}  // namespace
}  // namespace tally_agent
