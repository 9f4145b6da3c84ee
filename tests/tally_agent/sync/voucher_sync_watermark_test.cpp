// The watermark never passes a voucher the cloud lacks: backfills that read by date leave it
// to the change counter read before them or to the read by alter id, the read by alter id
// finds the next voucher beyond an empty range also without the counter, and a run of
// backfill, gap repair and repair of a cloud that lost vouchers ends with the cloud holding
// every posted voucher at its latest alteration.
#include "tally_agent/sync/voucher_sync.hpp"

#include <atomic>
#include <limits>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "tally_agent/common/log.hpp"
#include "tally_agent/sync/voucher_sync_rig.hpp"

namespace tally_agent {
namespace {

using testing::book_voucher;
using testing::BookVoucher;
using testing::kCompany;
using testing::kIncrementalId;
using testing::kTypeWindowId;
using testing::ScriptedResponse;
using testing::SyncRig;
using testing::TallyEnvelope;
namespace routes = testing::cloud_routes;

std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

const std::vector<std::string> kEightTypes = {"Sales",      "Receipt", "Contra",  "Credit Note",
                                              "Debit Note", "Journal", "Payment", "Purchase"};

// A person's books: vouchers with alter ids from the company's one change counter, which an
// alteration moves on as Tally does.
struct Books {
  explicit Books(SyncRig& r) : rig(r) {}
  void add(const std::string& guid, const std::string& date, const std::string& type, bool cancelled = false) {
    std::lock_guard lock(mu);
    ++counter;
    BookVoucher v = book_voucher(guid, date, type, counter);
    v.cancelled = cancelled;
    if (!cancelled) latest[guid] = counter;
    rig.books.add_voucher(v);
    rig.books.set_voucher_counter(kCompany, counter);
  }
  // The voucher gets the next alter id (and, when given, another date).
  void alter(const std::string& guid, const std::string& date = "") {
    std::lock_guard lock(mu);
    for (auto v : rig.books.vouchers()) {
      if (v.guid != guid) continue;
      v.alter_id = ++counter;
      v.narration = "altered to " + std::to_string(counter);
      if (!date.empty()) v.date = date;
      rig.books.replace_voucher(v);
      latest[guid] = counter;
    }
    rig.books.set_voucher_counter(kCompany, counter);
  }
  std::map<std::string, std::int64_t> posted() {
    std::lock_guard lock(mu);
    return latest;
  }
  SyncRig& rig;
  std::mutex mu;
  std::int64_t counter = 0;
  std::map<std::string, std::int64_t> latest;  // GUID -> its alter id now
};

bool for_type(const TallyEnvelope& e, const std::string& type) {
  return e.raw.find("$VOUCHERTYPENAME = \"" + type + "\"") != std::string::npos;
}

// The light look-ahead reads (the alter-id collection without exploded lists).
std::size_t look_aheads(const SyncRig& rig) {
  std::size_t n = 0;
  for (const auto& r : rig.tally_requests(kIncrementalId)) n += r.envelope.raw.find("<EXPLODEFLAG>No") != std::string::npos;
  return n;
}

// The (lower, upper) alter-id bounds of every read by alter id, in order.
std::vector<std::pair<std::int64_t, std::int64_t>> alter_ranges(const SyncRig& rig) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const auto& r : rig.tally_requests(kIncrementalId)) {
    const std::string& raw = r.envelope.raw;
    out.emplace_back(std::stoll(raw.substr(raw.find("$ALTERID &gt; ") + 14)),
                     std::stoll(raw.substr(raw.find("$ALTERID &lt;= ") + 15)));
  }
  return out;
}
using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

TEST(VoucherSyncWatermark, AVoucherAlteredDuringTheFirstBackfillReachesTheCloudAtItsLatestAlteration) {
  SyncRig rig;
  Books books(rig);
  rig.books.set_voucher_types(kEightTypes);  // Tally's counts plan the run: no early stop
  for (int m = 0; m < 12; ++m) books.add("s-" + std::to_string(m), "2025-" + two(4 + m % 9) + "-" + two(10 + m % 9), "Sales");
  books.add("newest", "2026-03-20", "Sales");
  // Once the newest weeks are read, the newest sale is altered, and then an old one, whose
  // window is still to come: the backfill uploads that one with the highest alter id.
  std::atomic<int> windows{0};
  rig.tally.on_request([&](const TallyEnvelope& e) {
    if (e.id == kTypeWindowId && ++windows == 5) {
      books.alter("newest");
      books.alter("s-0");
    }
  });
  rig.run();
  const std::int64_t before = 13;  // the change counter when the backfill began
  EXPECT_EQ(rig.watermark("Sales"), before);
  EXPECT_EQ(rig.cloud.held_alter_ids(kCompany).at("newest"), before);  // its first version
  EXPECT_EQ(rig.cloud.held_alter_ids(kCompany).at("s-0"), 15);

  rig.tally.on_request(nullptr);
  rig.run();
  EXPECT_EQ(rig.cloud.held_alter_ids(kCompany), books.posted());
  EXPECT_EQ(rig.watermark("Sales"), 15);
}

TEST(VoucherSyncWatermark, AGapRepairsUploadsLeaveTheWatermarkWhereTheReadByAlterIdCanReachIt) {
  SyncRig rig;
  Books books(rig);
  rig.books.set_voucher_types({"Sales"});
  for (int i = 0; i < 1000; ++i) books.add("base-" + std::to_string(i), "2025-11-" + two(1 + i % 28), "Sales");
  books.add("old", "2025-05-05", "Sales");
  // The cloud holds everything up to alter id 1000; the history before October is unknown.
  rig.db().set_voucher_watermark(kCompany, "Sales", "2025-12-01", 1000);
  rig.db().set_voucher_backfill_from(kCompany, "Sales", "2025-10-01");
  for (int i = 0; i < 1000; ++i) rig.cloud.hold_voucher(kCompany, "base-" + std::to_string(i), "Sales", "2025-11-01");
  // 3,000 changes since: the old voucher last, with the highest alter id.
  for (int i = 0; i < 3000; ++i) books.add("new-" + std::to_string(i), "2025-12-" + two(1 + i % 28), "Sales");
  books.alter("old");
  const std::int64_t old_id = books.posted().at("old");
  ASSERT_EQ(old_id, 4002);
  // Tally slows down as soon as the read by alter id has read its first range.
  std::atomic<bool> cooled{false};
  rig.tally.on_request([&](const TallyEnvelope& e) {
    if (e.id == kIncrementalId && !cooled.exchange(true)) rig.services->runtime.pressure.note_tally_away("test");
  });
  rig.run();
  EXPECT_EQ(rig.cloud.held_alter_ids(kCompany).at("old"), old_id);  // the gap repair's upload
  EXPECT_EQ(rig.backfill_from("Sales"), "2025-04-01");
  EXPECT_EQ(rig.watermark("Sales"), 1500);  // as far as the read by alter id got

  rig.tally.on_request(nullptr);
  rig.start();  // Tally is itself again
  rig.run();
  EXPECT_EQ(rig.cloud.held_alter_ids(kCompany).size(), 4001u);
  for (const auto& [guid, alter_id] : books.posted()) {
    if (guid.rfind("base-", 0) == 0) continue;  // held before, without alter ids
    EXPECT_EQ(rig.cloud.held_alter_ids(kCompany).at(guid), alter_id) << guid;
  }
  EXPECT_EQ(rig.watermark("Sales"), old_id);
}

TEST(VoucherSyncWatermark, AFirstBackfillWithoutTheChangeCounterTakesItsWatermarkFromAReadByAlterIdFromTheStart) {
  SyncRig rig;
  rig.set_counter(std::nullopt);
  rig.books.set_voucher_types(kEightTypes);
  for (int i = 1; i <= 30; ++i) rig.books.add_voucher(book_voucher("s-" + std::to_string(i), "2025-06-" + two(i % 28 + 1), "Sales", i));
  std::atomic<int> windows{0};
  rig.tally.on_request([&](const TallyEnvelope& e) {
    // An old sale is altered while the newest weeks are read: only a read by alter id finds it.
    if (e.id == kTypeWindowId && ++windows == 3) {
      BookVoucher altered = book_voucher("s-30", "2026-03-25", "Sales", 31);
      altered.narration = "moved to a week already read";
      rig.books.replace_voucher(altered);
    }
  });
  rig.run();
  EXPECT_EQ(rig.backfill_from("Sales"), "2025-04-01");
  EXPECT_EQ(rig.watermark("Sales"), 31);
  EXPECT_EQ(alter_ranges(rig).front(), std::make_pair(std::int64_t{0}, std::int64_t{500}));
  EXPECT_EQ(rig.cloud.held_alter_ids(kCompany).at("s-30"), 31);
  EXPECT_EQ(rig.cloud.held_alter_ids(kCompany).size(), 30u);

  // From then on the type is read by alter id from its watermark.
  rig.cloud.clear_requests();
  rig.tally.clear_requests();
  rig.run();
  EXPECT_EQ(alter_ranges(rig).front(), std::make_pair(std::int64_t{31}, std::int64_t{531}));
  EXPECT_EQ(rig.cloud.count(routes::kSync), 0u);
}

TEST(VoucherSyncWatermark, WithoutTheChangeCounterTheNextVoucherBeyondEmptyRangesArrivesInOneRun) {
  SyncRig rig;
  rig.set_counter(std::nullopt);
  rig.books.set_voucher_types({"Sales"});
  rig.db().set_voucher_watermark(kCompany, "Sales", "2025-12-01", 100);
  rig.db().set_voucher_backfill_from(kCompany, "Sales", "2025-04-01");
  BookVoucher voided = book_voucher("voided", "2025-12-02", "Sales", 1200);
  voided.cancelled = true;
  rig.books.add_voucher(voided);
  rig.books.add_voucher(book_voucher("altered", "2025-06-03", "Sales", 3000));
  rig.run();
  EXPECT_EQ(rig.uploaded_guids(), (std::vector<std::string>{"altered"}));
  EXPECT_EQ(rig.watermark("Sales"), 3000);
  EXPECT_EQ(alter_ranges(rig), (Ranges{{100, 600},     // empty
                                       {100, 1100},    // nothing ahead
                                       {100, 2100},    // only the voided voucher: final up to it
                                       {1200, 1700},   // empty
                                       {1200, 2200},   // nothing ahead
                                       {1200, 3200},   // the next sale: the read goes on below it
                                       {2999, 3499}}));
  EXPECT_EQ(look_aheads(rig), 4u);

  // Nothing within a run's reach: the watermark stays, and no read goes further.
  SyncRig idle;
  idle.set_counter(std::nullopt);
  idle.books.set_voucher_types({"Sales"});
  idle.db().set_voucher_watermark(kCompany, "Sales", "2025-12-01", 100);
  idle.db().set_voucher_backfill_from(kCompany, "Sales", "2025-04-01");
  idle.books.add_voucher(book_voucher("far", "2025-06-03", "Sales", 100 + VoucherSync::LOOK_AHEAD_MAX_IDS + 1));
  idle.run();
  EXPECT_TRUE(idle.uploaded_guids().empty());
  EXPECT_EQ(idle.watermark("Sales"), 100);
  EXPECT_EQ(alter_ranges(idle).back(), std::make_pair(std::int64_t{100}, 100 + VoucherSync::LOOK_AHEAD_MAX_IDS));
  EXPECT_EQ(look_aheads(idle), 7u);  // 1,000 to 32,000 ids, then the whole 50,000
}

TEST(VoucherSyncWatermark, AnAlterIdNoBookReachesStopsTheReadInsteadOfOverflowing) {
  SyncRig rig;
  rig.books.set_voucher_types({"Sales"});
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max() - 10;
  rig.db().set_voucher_watermark(kCompany, "Sales", "2025-12-01", huge);
  rig.db().set_voucher_backfill_from(kCompany, "Sales", "2025-04-01");
  log::ScopedCapture log;
  rig.run();
  EXPECT_TRUE(rig.tally_requests(kIncrementalId).empty());
  EXPECT_TRUE(log->contains("is beyond any book - incremental read stops"));
  EXPECT_EQ(rig.sync().last_sync_status(), "success");
}

TEST(VoucherSyncWatermark, BackfillGapRepairAndRepairOfACloudThatLostVouchersEndWithEveryVoucherAtItsLatestAlteration) {
  SyncRig rig;
  Books books(rig);
  // Eight types, so Tally's counts plan the run; Sales and Receipt hold vouchers.
  rig.books.set_voucher_types(kEightTypes);
  for (int i = 0; i < 120; ++i) books.add("s-" + std::to_string(i), "2025-" + two(4 + i % 9) + "-" + two(1 + i % 28), "Sales");
  for (int i = 0; i < 40; ++i) books.add("r-" + std::to_string(i), "2026-0" + std::to_string(1 + i % 3) + "-" + two(1 + i % 28), "Receipt");
  books.add("voided", "2025-08-08", "Sales", true);

  // First run: the Sales backfill (newest week first) sees the newest sale, of 27 December,
  // altered once its week is read, and the cloud refuses the fifth chunk, so the backfill
  // stops short of the year.
  std::atomic<int> sales_windows{0};
  rig.tally.on_request([&](const TallyEnvelope& e) {
    if (e.id == kTypeWindowId && for_type(e, "Sales") && ++sales_windows == 16) books.alter("s-26");
  });
  rig.cloud.script(routes::kSync, {ScriptedResponse::json(200, "{}"), ScriptedResponse::json(200, "{}"),
                                   ScriptedResponse::json(200, "{}"), ScriptedResponse::json(200, "{}"),
                                   ScriptedResponse::json(422, R"({"detail":"refused"})")});
  rig.run();
  EXPECT_FALSE(rig.backfill_from("Sales"));
  ASSERT_TRUE(rig.db().get_voucher_backfill_checkpoint(kCompany, "Sales"));

  // Second run: the gap repair resumes the backfill; meanwhile an old sale is altered and
  // another moved to a week the repair has already passed.
  std::atomic<int> repair_windows{0};
  rig.tally.on_request([&](const TallyEnvelope& e) {
    if (e.id == kTypeWindowId && for_type(e, "Sales") && ++repair_windows == 2) {
      books.alter("s-3");
      books.alter("s-40", "2026-03-30");
    }
  });
  rig.run();
  EXPECT_EQ(rig.backfill_from("Sales"), "2025-04-01");
  EXPECT_EQ(rig.backfill_from("Receipt"), "2025-04-01");
  rig.tally.on_request(nullptr);
  rig.run();
  EXPECT_EQ(rig.cloud.held_alter_ids(kCompany), books.posted());

  // The cloud loses three sales and a receipt but remembers every key it answered.
  for (const char* guid : {"s-7", "s-55", "s-118", "r-3"}) rig.cloud.forget_voucher(kCompany, guid);
  books.alter("r-20");
  rig.clock->advance(VoucherSync::SELF_AUDIT_COOLDOWN_S);
  rig.run();  // its audit finds both types short
  EXPECT_FALSE(rig.backfill_from("Sales"));
  EXPECT_FALSE(rig.backfill_from("Receipt"));
  rig.run();  // the repair
  EXPECT_EQ(rig.backfill_from("Sales"), "2025-04-01");
  EXPECT_EQ(rig.cloud.held_alter_ids(kCompany), books.posted());

  // The next audit finds the cloud complete.
  rig.cloud.clear_requests();
  rig.clock->advance(VoucherSync::SELF_AUDIT_COOLDOWN_S);
  rig.run();
  const auto reports = rig.cloud.requests_to(routes::kAudit);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ((*testing::FakeCloud::json_body(reports[0]))["audit"]["overall_status"], "OK");
  EXPECT_EQ(rig.cloud.count(routes::kSync), 0u);
}

}  // namespace
}  // namespace tally_agent
