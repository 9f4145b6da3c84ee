// What a voucher sync run plans before it reads a type: its range, its voucher types, Tally's
// per-type counts and watermarks seeded from the cloud.
#include "tally_agent/sync/voucher_sync.hpp"

#include <gtest/gtest.h>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/sync/voucher_sync_rig.hpp"

namespace tally_agent {
namespace {

using testing::book_voucher;
using testing::BookCompany;
using testing::FakeAnswer;
using testing::kCompany;
using testing::kIncrementalId;
using testing::kTotalsId;
using testing::kTypeWindowId;
using testing::ScriptedResponse;
using testing::SyncRig;
namespace routes = testing::cloud_routes;

// Eight is also the smallest number of types for which a run asks for Tally's counts, so tests
// that need a count plan use this list and the seven-type case cuts one off. The order matches the
// standard list that a run falls back on.
const std::vector<std::string> kEightTypes = {"Contra",  "Credit Note", "Debit Note", "Journal",
                                              "Payment", "Purchase",    "Receipt",    "Sales"};

// The (from, to) of every window read of the type, in order.
std::vector<std::pair<std::string, std::string>> windows_read(const SyncRig& rig, const std::string& type) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : rig.tally_requests(kTypeWindowId)) {
    // The type is recognised by the filter text inside the request. The closing quote is part of
    // the match, so a longer type name that starts the same way is not counted. Requests are kept
    // in the order they arrived, and the dates come back in Tally's own form, such as 30-Sep-2025.
    if (r.envelope.raw.find("$VOUCHERTYPENAME = \"" + type + "\"") == std::string::npos) continue;
    out.emplace_back(r.envelope.static_variables.at("SVFROMDATE"), r.envelope.static_variables.at("SVTODATE"));
  }
  return out;
}

// Windows are read from the newest to the oldest, so the end of the first one is the end of the
// range and the start of the last one is its beginning. Here that gives 30 September and 1 July,
// the cloud's quarter, although Tally's period begins on 1 April. The diagnostics keep both
// periods beside the window that was used.
TEST(VoucherSyncPlan, TheCloudsPeriodWinsOverTallysAndTheMismatchIsReported) {
  SyncRig rig;
  rig.books.set_voucher_types(kEightTypes);
  rig.books.add_voucher(book_voucher("s-1", "2025-08-05", "Sales", 1));
  rig.sync().set_backend_period(std::string("2025-07-01"), std::string("2025-09-30"));
  rig.run();
  const auto windows = windows_read(rig, "Sales");
  ASSERT_FALSE(windows.empty());
  EXPECT_EQ(windows.front().second, "30-Sep-2025");
  EXPECT_EQ(windows.back().first, "01-Jul-2025");
  EXPECT_EQ(rig.backfill_from("Sales"), "2025-07-01");
  const auto diag = rig.sync().sync_progress()["voucher_sync"];
  EXPECT_EQ(diag["period_source"], "backend_company_period");
  EXPECT_EQ(diag["period_mismatch"], true);
  EXPECT_EQ(diag["tally_period"]["from"], "2025-04-01");
  EXPECT_EQ(diag["backend_period"]["to"], "2025-09-30");
  EXPECT_EQ(diag["voucher_window"]["from"], "2025-07-01");

  // A cloud period given backwards is kept as none: Tally's period is used again.
  rig.sync().set_backend_period(std::string("2025-09-30"), std::string("2025-07-01"));
  // The first run left Sales with its history covered, and a covered type is read by alter id
  // without windows. Dropping the watermarks forces a new backfill, and clearing the requests
  // keeps the first run's windows out of the next check.
  rig.db().clear_voucher_watermarks();
  rig.tally.clear_requests();
  rig.run();
  EXPECT_EQ(windows_read(rig, "Sales").front().second, "31-Mar-2026");
  EXPECT_EQ(rig.sync().sync_progress()["voucher_sync"]["period_source"], "tally_active_period");
  EXPECT_EQ(rig.sync().sync_progress()["voucher_sync"]["period_mismatch"], false);
}

// The injected errors keep Tally's period from being read, and no cloud period is set. Counting
// back 180 days from 5 January 2026 gives 9 July 2025, which is 181 days with both ends. Cut into
// weeks from the start, 25 full windows end on 30 December, so the newest window, read first, is
// the short rest from 31 December to 5 January.
TEST(VoucherSyncPlan, WithoutAnyPeriodTheRunCoversTheLast180Days) {
  SyncRig rig;
  rig.books.set_voucher_types(kEightTypes);
  rig.books.add_voucher(book_voucher("s-1", "2025-12-24", "Sales", 1));
  rig.tally.inject(testing::Fault{testing::FaultKind::Status, 500}, 2, "WexelCompanyCaps");
  log::ScopedCapture log;
  rig.run();
  const auto windows = windows_read(rig, "Sales");
  ASSERT_FALSE(windows.empty());
  EXPECT_EQ(windows.front(), std::make_pair(std::string("31-Dec-2025"), std::string("05-Jan-2026")));
  EXPECT_EQ(windows.back().first, "09-Jul-2025");
  EXPECT_EQ(rig.backfill_from("Sales"), "2025-07-09");
  const auto diag = rig.sync().sync_progress()["voucher_sync"];
  EXPECT_EQ(diag["period_source"], "fallback_last_180_days");
  EXPECT_EQ(diag["voucher_window"]["to"], "2026-01-05");
  EXPECT_TRUE(log->contains("VoucherSync: Could not resolve Tally period for initial backfill"));
  EXPECT_EQ(rig.sync().sync_progress()["fallback_ranges"], 0);
}

// The only voucher lies a year before the company's period, so the primary range comes back empty
// and the same dates are tried one year either way. With the clock at 5 January 2026, the range
// from November 2026 still lies ahead and is left out, so one fallback range is counted.
TEST(VoucherSyncPlan, AnEmptyTallyPeriodTriesTheAdjacentYearsThatHaveBegun) {
  SyncRig rig;
  BookCompany company{kCompany, testing::kCompanyGuid};
  company.dp_from = "20251101";
  company.dp_to = "20251210";
  rig.books.set_companies({company});
  rig.books.set_voucher_types({"Sales"});
  rig.books.add_voucher(book_voucher("last-year", "2024-11-20", "Sales", 3));
  log::ScopedCapture log;
  rig.run();
  EXPECT_EQ(rig.uploaded_guids(), (std::vector<std::string>{"last-year"}));
  EXPECT_EQ(rig.sync().sync_progress()["fallback_ranges"], 1);  // next year's range has not begun
  EXPECT_TRUE(log->contains("VoucherSync: zero-count fallback range company=Shree Traders type=Sales "
                            "primary=2025-11-01..2025-12-10 fallback=2024-11-01..2024-12-10"));
  // The marker is the start of the primary range, not of the fallback range in which the voucher
  // was found.
  EXPECT_EQ(rig.backfill_from("Sales"), "2025-11-01");
}

// Both ends count: 1 to 31 July is 31 days and takes one read, while 1 July to 1 August is 32 days
// and is cut into weeks, four full ones and a rest of four days, hence five reads.
TEST(VoucherSyncPlan, ARangeOfUpTo31DaysIsProbedWholeAndALongerOneIsSweptByWindows) {
  struct Case {
    std::string to;
    std::size_t windows;  // type-window reads of the empty type
    bool marked_empty;
  };
  for (const Case& c : {Case{"2025-07-31", 1, true}, Case{"2025-08-01", 5, true}}) {
    SyncRig rig;
    rig.books.set_voucher_types({"Journal"});
    rig.sync().set_backend_period(std::string("2025-07-01"), c.to);
    rig.run();
    const auto windows = windows_read(rig, "Journal");
    ASSERT_EQ(windows.size(), c.windows) << c.to;
    if (c.windows == 1) {
      EXPECT_EQ(windows[0].second, "31-Jul-2025");  // the whole month in one read
    }
    // The cloud's period needs no adjacent-year probe; both ways the type ends marked empty.
    const auto markers = read_json_object_file(rig.dir.path() / "sync.empty_types.json");
    EXPECT_EQ(markers && markers->contains("Shree Traders|Journal"), c.marked_empty) << c.to;
  }
}

// A cloud watermark is taken over only when it carries a real alter id. Sales starts after 500 and
// finds its new voucher 510 by the incremental read, with its history taken as covered from the
// start of the period. Receipt reports 0, so it goes through the normal backfill by windows, which
// finds r-1.
TEST(VoucherSyncPlan, ACompanyWithoutWatermarksResumesFromTheCloudsWatermarks) {
  SyncRig rig;
  rig.books.set_voucher_types({"Sales", "Receipt"});
  rig.books.add_voucher(book_voucher("s-new", "2025-12-01", "Sales", 510));
  rig.books.add_voucher(book_voucher("r-1", "2026-03-20", "Receipt", 20));
  rig.cloud.set_answer(routes::kWatermarks,
                       ScriptedResponse::json(200, R"({"watermarks":{"Sales":{"max_alter_id":500,"count":40},)"
                                                   R"("Receipt":{"max_alter_id":0,"count":0}}})"));
  rig.run();
  ASSERT_EQ(rig.cloud.count(routes::kWatermarks), 1u);
  // Sales resumed at once by alter id from the cloud's 500; Receipt was not seeded.
  EXPECT_TRUE(windows_read(rig, "Sales").empty());
  EXPECT_EQ(rig.watermark("Sales"), 510);
  EXPECT_EQ(rig.backfill_from("Sales"), "2025-04-01");
  EXPECT_FALSE(windows_read(rig, "Receipt").empty());
  EXPECT_EQ(rig.uploaded_guids().size(), 2u);

  // Once the company has rows of its own the cloud is not asked again.
  rig.run();
  EXPECT_EQ(rig.cloud.count(routes::kWatermarks), 1u);
}

// The cloud's watermarks only save work. When the request is dropped, the type is read by windows
// as if nothing had been offered, and the run still ends as a success.
TEST(VoucherSyncPlan, AFailedCloudSeedLeavesEveryTypeToTheBackfill) {
  SyncRig rig;
  rig.books.set_voucher_types({"Sales"});
  rig.books.add_voucher(book_voucher("s-1", "2026-03-31", "Sales", 5));
  rig.cloud.set_answer(routes::kWatermarks, ScriptedResponse::dropped());
  rig.run();
  EXPECT_FALSE(windows_read(rig, "Sales").empty());
  EXPECT_EQ(rig.uploaded_guids(), (std::vector<std::string>{"s-1"}));
  EXPECT_EQ(rig.sync().last_sync_status(), "success");
}

// The requests are never cleared here, so the totals add up over the runs: 12 for the months of
// the year, still 12 when the plan is reused, 24 after the counter moves and 36 when it is
// unknown. The counter alone decides, as the vouchers in the books stay the same throughout.
TEST(VoucherSyncPlan, ACompleteCountIsReusedWhileTheChangeCounterStaysTheSame) {
  SyncRig rig;
  rig.books.set_voucher_types(kEightTypes);
  rig.books.add_voucher(book_voucher("s-1", "2025-06-02", "Sales", 10));
  rig.set_counter(10);
  rig.run();
  const auto counted = rig.tally_requests(kTotalsId).size();
  EXPECT_EQ(counted, 12u);
  EXPECT_EQ(rig.sync().sync_progress()["count_plan_reused"], false);
  EXPECT_EQ(rig.sync().sync_progress()["estimated_total"], 1);

  // Once the empty types' cooldown is over they need the plan again: the same counter reuses it.
  rig.clock->advance(601);
  log::ScopedCapture log;
  rig.run();
  EXPECT_EQ(rig.tally_requests(kTotalsId).size(), counted);
  EXPECT_EQ(rig.sync().sync_progress()["count_plan_reused"], true);
  EXPECT_TRUE(log->contains("count plan reused, no count requests company=Shree Traders"));

  rig.set_counter(11);  // a voucher changed: count again
  rig.clock->advance(601);
  rig.run();
  EXPECT_EQ(rig.tally_requests(kTotalsId).size(), 2 * counted);
  EXPECT_EQ(rig.sync().sync_progress()["count_plan_reused"], false);

  rig.set_counter(std::nullopt);  // an unknown counter disables the cache
  rig.clock->advance(601);
  rig.run();
  EXPECT_EQ(rig.tally_requests(kTotalsId).size(), 3 * counted);
}

TEST(VoucherSyncPlan, NoCountIsAskedForFewerThanEightTypesOrWhenNoTypeNeedsIt) {
  SyncRig rig;
  std::vector<std::string> seven(kEightTypes.begin(), kEightTypes.begin() + 7);
  rig.books.set_voucher_types(seven);
  rig.run();
  EXPECT_TRUE(rig.tally_requests(kTotalsId).empty());

  rig.books.set_voucher_types(kEightTypes);
  // Each type gets both a watermark and a history marker at the start of Tally's period. With the
  // watermark alone there would be a gap before it, and checking that gap can itself ask for
  // counts.
  for (const auto& type : kEightTypes) {
    rig.db().set_voucher_watermark(kCompany, type, "2025-12-01", 5);
    rig.db().set_voucher_backfill_from(kCompany, type, "2025-04-01");
  }
  rig.tally.clear_requests();
  rig.run();
  EXPECT_TRUE(rig.tally_requests(kTotalsId).empty());
}

// A complete count that names only Sales is proof enough that Journal is empty, so Journal is
// marked without one window being read. The mark is on disk, so it also holds for the connector
// started afterwards.
TEST(VoucherSyncPlan, ATypeTheTrustedCountLeavesOutIsMarkedEmptyAndSkippedAcrossARestart) {
  SyncRig rig;
  rig.books.set_voucher_types(kEightTypes);
  rig.books.add_voucher(book_voucher("s-1", "2025-06-02", "Sales", 10));
  rig.run();
  EXPECT_TRUE(windows_read(rig, "Journal").empty());
  const auto markers = read_json_object_file(rig.dir.path() / "sync.empty_types.json");
  ASSERT_TRUE(markers);
  EXPECT_TRUE(markers->contains("Shree Traders|Journal"));
  EXPECT_FALSE(markers->contains("Shree Traders|Sales"));

  rig.start();  // a restart within the cooldown reads the markers back
  rig.tally.clear_requests();
  rig.clock->advance(300);
  rig.run();
  EXPECT_TRUE(rig.tally_requests(kTotalsId).empty());
  EXPECT_TRUE(windows_read(rig, "Journal").empty());

  // Together with the 300 seconds before, this makes 601 since the types were marked, which is
  // past the cooldown.
  rig.clock->advance(301);
  rig.run();
  EXPECT_FALSE(rig.tally_requests(kTotalsId).empty());  // the empty types are checked again
}

// Names are trimmed, blank ones are dropped and case is ignored when comparing. The first spelling
// and its position are kept, so the five entries come down to Sales and Receipt. An empty list
// from Tally does not mean there is nothing to sync: the standard types are used in its place.
TEST(VoucherSyncPlan, VoucherTypeNamesAreTakenOnceEachAndTheStandardEightStandIn) {
  SyncRig rig;
  rig.books.set_voucher_types({"Sales", " sales ", "", "  Receipt ", "SALES"});
  log::ScopedCapture log;
  rig.run();
  EXPECT_TRUE(log->contains(R"(types=["Sales", "Receipt"])"));

  rig.books.set_voucher_types({});
  rig.clock->advance(601);
  log->clear();
  rig.run();
  EXPECT_TRUE(log->contains(
      R"(types=["Contra", "Credit Note", "Debit Note", "Journal", "Payment", "Purchase", "Receipt", "Sales"])"));
}

}  // namespace
}  // namespace tally_agent
