// The incremental read by alter id and the history-gap repair of watermarked voucher types.
#include "tally_agent/sync/voucher_sync.hpp"

#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

#include "tally_agent/common/log.hpp"
#include "tally_agent/sync/voucher_sync_rig.hpp"

namespace tally_agent {
namespace {

using testing::book_voucher;
using testing::BookVoucher;
using testing::FakeAnswer;
using testing::kCompany;
using testing::kIncrementalId;
using testing::kTotalsId;
using testing::kTypeWindowId;
using testing::ScriptedResponse;
using testing::SyncRig;
namespace routes = testing::cloud_routes;

// A type whose history is covered, with its watermark at `alter_id`.
void covered(SyncRig& rig, const std::string& type, std::int64_t alter_id) {
  rig.db().set_voucher_watermark(kCompany, type, "2025-12-01", alter_id);
  rig.db().set_voucher_backfill_from(kCompany, type, "2025-04-01");
}

// Sales with consecutive alter ids from `first`, dated in the covered year.
std::vector<BookVoucher> sales_ids(std::int64_t first, int n) {
  std::vector<BookVoucher> out;
  for (int i = 0; i < n; ++i) {
    const std::int64_t id = first + i;
    out.push_back(book_voucher("a-" + std::to_string(id), "2025-12-" + std::string(i % 28 < 9 ? "0" : "") +
                                                              std::to_string(1 + i % 28),
                               "Sales", id));
  }
  return out;
}

// The (lower, upper) alter-id bounds of every incremental read, in order.
std::vector<std::pair<std::int64_t, std::int64_t>> ranges_read(const SyncRig& rig) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const auto& r : rig.tally_requests(kIncrementalId)) {
    const std::string& raw = r.envelope.raw;
    const auto lo = raw.find("$ALTERID &gt; ");
    const auto hi = raw.find("$ALTERID &lt;= ");
    out.emplace_back(std::stoll(raw.substr(lo + 14)), std::stoll(raw.substr(hi + 15)));
  }
  return out;
}

using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;
std::pair<std::int64_t, std::int64_t> range(std::int64_t lo, std::int64_t hi) { return {lo, hi}; }

TEST(VoucherSyncIncremental, AFullBatchOfFiveHundredReadsOnAndABatchOf499EndsTheRead) {
  SyncRig rig;
  rig.books.set_voucher_types({"Sales"});
  covered(rig, "Sales", 100);
  rig.books.add_vouchers(sales_ids(101, 999));  // 101..1099: 500 in (100, 600], 499 in (600, 1100]
  rig.books.set_voucher_counter(kCompany, 1099);
  rig.run();
  EXPECT_EQ(ranges_read(rig), (Ranges{{100, 600}, {600, 1100}}));
  EXPECT_EQ(rig.uploaded_guids().size(), 999u);
  EXPECT_EQ(rig.watermark("Sales"), 1099);
  EXPECT_TRUE(rig.tally_requests(kTypeWindowId).empty());  // no history re-read
  std::vector<std::size_t> chunks;
  for (const auto& body : rig.uploads()) chunks.push_back(body["vouchers"].size());
  EXPECT_EQ(chunks, (std::vector<std::size_t>{200, 200, 100, 200, 200, 99}));
  EXPECT_EQ(rig.sync().sync_progress()["phase"], "complete");
}

TEST(VoucherSyncIncremental, TheReadStepsOverEmptyRangesWhileTheChangeCounterLiesBeyond) {
  SyncRig rig;
  rig.books.set_voucher_types({"Sales", "Receipt"});
  covered(rig, "Sales", 100);
  covered(rig, "Receipt", 1290);
  // Other types' changes took the company's alter ids far past the next sale.
  rig.books.add_voucher(book_voucher("late-sale", "2025-12-20", "Sales", 1250));
  rig.books.add_voucher(book_voucher("receipt", "2025-12-21", "Receipt", 1300));
  rig.books.set_voucher_counter(kCompany, 1300);
  rig.run();
  const auto ranges = ranges_read(rig);
  ASSERT_EQ(ranges.size(), 4u);
  EXPECT_EQ(ranges[0], range(100, 600));
  EXPECT_EQ(ranges[1], range(600, 1100));
  EXPECT_EQ(ranges[2], range(1100, 1600));  // found 1250, counter 1300 inside
  EXPECT_EQ(ranges[3], range(1290, 1790));  // Receipt
  EXPECT_EQ(rig.uploaded_guids(), (std::vector<std::string>{"late-sale", "receipt"}));
  EXPECT_EQ(rig.watermark("Sales"), 1250);
  // The counter is read once for the run and before any range: every id up to it was given out
  // before the ranges were read, so a range read whole below it can be passed for good.
  const auto all = rig.tally.requests();
  const auto counter_at = std::find_if(all.begin(), all.end(), [](const auto& r) { return r.envelope.id == "WexelVoucherAlterId"; });
  const auto first_range = std::find_if(all.begin(), all.end(), [](const auto& r) { return r.envelope.id == kIncrementalId; });
  EXPECT_LT(counter_at - all.begin(), first_range - all.begin());
  EXPECT_EQ(rig.tally_requests("WexelVoucherAlterId").size(), 1u);

  // A range proven empty below the counter is not read again: the next run starts past it.
  rig.tally.clear_requests();
  rig.books.add_voucher(book_voucher("next-sale", "2025-12-22", "Sales", 1301));
  rig.books.set_voucher_counter(kCompany, 1301);
  rig.run();
  EXPECT_EQ(ranges_read(rig).front(), range(1250, 1750));
  EXPECT_EQ(rig.watermark("Sales"), 1301);
}

TEST(VoucherSyncIncremental, AnEmptyRangeEndsTheReadWhenTheCounterSaysNothingLiesBeyond) {
  struct Case {
    std::optional<std::int64_t> counter;
  };
  // (Without any counter the read looks further ahead: VoucherSyncWatermark.)
  for (const Case c : {Case{600}, Case{350}}) {
    SyncRig rig;
    rig.books.set_voucher_types({"Sales"});
    covered(rig, "Sales", 100);
    rig.set_counter(c.counter);
    rig.run();
    EXPECT_EQ(ranges_read(rig), (Ranges{{100, 600}})) << c.counter.value_or(-1);
    EXPECT_EQ(rig.watermark("Sales"), 100);
  }
}

TEST(VoucherSyncIncremental, OneHundredRangesEndTheReadAndTheNextRunGoesOnFromThere) {
  SyncRig rig;
  rig.books.set_voucher_types({"Sales"});
  covered(rig, "Sales", 1);
  rig.set_counter(1'000'000);
  rig.run();
  const auto first = ranges_read(rig);
  ASSERT_EQ(first.size(), 100u);
  EXPECT_EQ(first.back(), range(49501, 50001));
  EXPECT_EQ(rig.watermark("Sales"), 50001);
  rig.tally.clear_requests();
  rig.run();
  EXPECT_EQ(ranges_read(rig).front(), range(50001, 50501));
}

TEST(VoucherSyncIncremental, AFailedOrRefusedBatchIsNeverTakenForARangeWithoutChanges) {
  struct Failure {
    FakeAnswer answer;
    int attempts;  // the client tries an HTTP error three times
  };
  const std::vector<Failure> failures = {
      {FakeAnswer{500, "busy"}, 3},
      {FakeAnswer{200, ""}, 1},
      {FakeAnswer{200, "<ENVELOPE><BODY><DATA><LINEERROR>Could not find Company</LINEERROR></DATA></BODY></ENVELOPE>"}, 1},
      {FakeAnswer{200, "<ENVELOPE><BODY><DATA><VOUCHER><GUID>x"}, 1},
  };
  for (const auto& [failure, attempts] : failures) {
    SyncRig rig;
    rig.books.set_voucher_types({"Sales"});
    covered(rig, "Sales", 100);
    rig.books.add_vouchers(sales_ids(101, 500));
    rig.books.add_voucher(book_voucher("beyond", "2025-12-30", "Sales", 900));
    rig.set_counter(5000);  // changes lie far beyond the failed range
    for (int call = 2; call < 2 + attempts; ++call) rig.books.fail_call(kIncrementalId, call, failure);
    rig.run();
    // The second range failed: no stepping on past it, and the watermark stays at the first.
    EXPECT_EQ(ranges_read(rig).size(), 1u + attempts) << failure.body;
    EXPECT_EQ(ranges_read(rig).back(), range(600, 1100)) << failure.body;
    EXPECT_EQ(rig.watermark("Sales"), 600) << failure.body;
    rig.tally.clear_requests();
    rig.run();
    EXPECT_EQ(ranges_read(rig).front(), range(600, 1100)) << failure.body;
    const auto guids = rig.uploaded_guids();
    EXPECT_NE(std::find(guids.begin(), guids.end(), "beyond"), guids.end()) << failure.body;
    EXPECT_GE(rig.watermark("Sales"), 900) << failure.body;
  }
}

TEST(VoucherSyncIncremental, TheReadStopsAtTheFirstChunkTheCloudDidNotAcknowledge) {
  SyncRig rig;
  rig.books.set_voucher_types({"Sales"});
  covered(rig, "Sales", 100);
  rig.books.add_vouchers(sales_ids(101, 999));
  rig.books.set_voucher_counter(kCompany, 1099);
  rig.cloud.script(routes::kSync, {ScriptedResponse::json(200, "{}"), ScriptedResponse::json(409, "{}")});
  rig.run();
  // Reading on would acknowledge the next range and lift the watermark past the refused chunk.
  EXPECT_EQ(ranges_read(rig), (Ranges{{100, 600}}));
  EXPECT_EQ(rig.cloud.count(routes::kSync), 2u);
  EXPECT_EQ(rig.watermark("Sales"), 300);
  rig.tally.clear_requests();
  rig.run();
  EXPECT_EQ(ranges_read(rig), (Ranges{{300, 800}, {800, 1300}}));
  EXPECT_EQ(rig.watermark("Sales"), 1099);
}

TEST(VoucherSyncIncremental, CoolingBeforeTheSecondBatchStopsTheRead) {
  SyncRig rig;
  rig.books.set_voucher_types({"Sales"});
  covered(rig, "Sales", 100);
  rig.books.add_vouchers(sales_ids(101, 700));
  std::atomic<bool> cooled{false};
  rig.tally.on_request([&](const testing::TallyEnvelope& e) {
    if (e.id == kIncrementalId && !cooled.exchange(true)) rig.services->runtime.pressure.note_tally_away("test");
  });
  log::ScopedCapture log;
  rig.run();
  EXPECT_EQ(ranges_read(rig), (Ranges{{100, 600}}));
  EXPECT_TRUE(log->contains("VoucherSync: Tally is slow - incremental read stops at alter_id=600 type=Sales"));
  EXPECT_EQ(rig.watermark("Sales"), 600);
}

TEST(VoucherSyncIncremental, AHistoryGapThatTallysCountProvesEmptyIsMarkedCoveredWithoutASweep) {
  SyncRig rig;
  rig.books.set_voucher_types({"Sales", "Receipt"});
  rig.db().set_voucher_watermark(kCompany, "Sales", "2025-12-01", 100);
  rig.db().set_voucher_watermark(kCompany, "Receipt", "2025-12-01", 100);
  // Receipts exist in the gap; the count names no sale at all.
  rig.books.add_voucher(book_voucher("r-1", "2025-05-05", "Receipt", 90));
  rig.run();
  EXPECT_EQ(rig.backfill_from("Sales"), "2025-04-01");
  EXPECT_EQ(rig.backfill_from("Receipt"), "2025-04-01");
  // One count served both types; only Receipt's gap was swept.
  const auto totals = rig.tally_requests(kTotalsId).size();
  EXPECT_EQ(totals, 12u);  // one request per month of the year
  bool sales_window = false;
  for (const auto& r : rig.tally_requests(kTypeWindowId)) {
    if (r.envelope.raw.find("\"Sales\"") != std::string::npos) sales_window = true;
  }
  EXPECT_FALSE(sales_window);
  EXPECT_EQ(rig.uploaded_guids(), (std::vector<std::string>{"r-1"}));
}

TEST(VoucherSyncIncremental, AnIncompleteGapCountNeverSkipsTheSweep) {
  SyncRig rig;
  rig.books.set_voucher_types({"Sales"});
  rig.db().set_voucher_watermark(kCompany, "Sales", "2025-12-01", 100);
  rig.books.add_voucher(book_voucher("s-old", "2025-04-02", "Sales", 50));
  rig.books.fail_call(kTotalsId, 3, FakeAnswer{500, "busy"});
  rig.run();
  EXPECT_EQ(rig.uploaded_guids(), (std::vector<std::string>{"s-old"}));
  EXPECT_EQ(rig.backfill_from("Sales"), "2025-04-01");
  EXPECT_EQ(rig.watermark("Sales"), 100);  // an older voucher never drags the watermark back
}

TEST(VoucherSyncIncremental, AGapSweepThatStopsEarlyLeavesTheMarkerForTheNextRun) {
  SyncRig rig;
  rig.books.set_voucher_types({"Sales"});
  rig.db().set_voucher_watermark(kCompany, "Sales", "2025-12-01", 100);
  rig.db().set_voucher_backfill_from(kCompany, "Sales", "2025-10-01");  // history before October unknown
  rig.books.add_voucher(book_voucher("s-old", "2025-06-02", "Sales", 50));
  rig.books.fail_call(kTypeWindowId, 4, FakeAnswer{500, "busy"});
  rig.run();
  EXPECT_EQ(rig.backfill_from("Sales"), "2025-10-01");
  // The gap runs from the range start to the marker; its sweep never went past the failed window.
  const auto first = rig.tally_requests(kTypeWindowId).front();
  EXPECT_EQ(first.envelope.static_variables.at("SVTODATE"), "01-Oct-2025");
  rig.tally.clear_requests();
  rig.run();
  EXPECT_EQ(rig.backfill_from("Sales"), "2025-04-01");
  EXPECT_EQ(rig.uploaded_guids(), (std::vector<std::string>{"s-old"}));
}

}  // namespace
}  // namespace tally_agent
