// A voucher sync run end to end: fake Tally books, fake cloud, a real store.
#include "tally_agent/sync/voucher_sync.hpp"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/foundation/security.hpp"
#include "tally_agent/sync/voucher_sync_chunk.hpp"
#include "tally_agent/sync/voucher_sync_rig.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;
using testing::book_voucher;
using testing::BookVoucher;
using testing::FakeAnswer;
using testing::kCompany;
using testing::kExplicitId;
using testing::kTypeWindowId;
using testing::ScriptedResponse;
using testing::SyncRig;
namespace routes = testing::cloud_routes;

const std::vector<std::string> kEightTypes = {"Contra",  "Credit Note", "Debit Note", "Journal",
                                              "Payment", "Purchase",    "Receipt",    "Sales"};

std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// The window requests of one type, as (from, to) in the order they were sent.
std::vector<std::pair<std::string, std::string>> windows_read(const SyncRig& rig, const std::string& type) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : rig.tally_requests(kTypeWindowId)) {
    if (r.envelope.raw.find("$VOUCHERTYPENAME = \"" + type + "\"") == std::string::npos) continue;
    out.emplace_back(r.envelope.static_variables.at("SVFROMDATE"), r.envelope.static_variables.at("SVTODATE"));
  }
  return out;
}

// The chunk id a reader of the upload can compute from what it received.
std::string recomputed_chunk_id(const ordered_json& body, const std::string& type, const std::string& date) {
  std::vector<std::string> texts;
  for (const auto& v : body["vouchers"]) texts.push_back(json_text::canonical(v));
  std::sort(texts.begin(), texts.end());
  std::string payload = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) payload += (i ? "," : "") + texts[i];
  payload += "]";
  const std::string checksum = sha256_hex(payload);
  return sha256_hex(body["company"].get<std::string>() + '\x1f' + type + '\x1f' + date + '\x1f' + checksum);
}

TEST(VoucherSyncRun, AFinancialYearOfSeveralTypesArrivesOnceInChunksNewestWindowFirst) {
  SyncRig rig;
  rig.books.set_voucher_types(kEightTypes);
  std::vector<BookVoucher> book;
  // 450 sales in the week 2025-06-10 .. 2025-06-16, listed by Tally in no particular order.
  for (int i = 0; i < 450; ++i) {
    const int alter_id = 1000 + (i * 7919) % 450;
    book.push_back(book_voucher("s-" + std::to_string(alter_id), "2025-06-" + two(10 + i % 7), "Sales", alter_id));
  }
  for (int i = 0; i < 30; ++i) {  // receipts over the whole year
    book.push_back(book_voucher("r-" + std::to_string(i), "2025-" + two(4 + i % 9) + "-" + two(1 + i % 28), "Receipt",
                                2000 + i));
  }
  for (int i = 0; i < 10; ++i) {  // payments, four of them cancelled
    BookVoucher v = book_voucher("p-" + std::to_string(i), "2025-11-" + two(3 + i), "Payment", 3000 + i);
    v.cancelled = i < 4;
    book.push_back(v);
  }
  rig.books.add_vouchers(book);
  rig.books.set_voucher_counter(kCompany, 3009);

  rig.run();
  EXPECT_EQ(rig.sync().last_sync_status(), "success");

  // Every posted voucher once; no cancelled one.
  auto guids = rig.uploaded_guids();
  EXPECT_EQ(guids.size(), 450u + 30u + 6u);
  std::sort(guids.begin(), guids.end());
  EXPECT_EQ(std::adjacent_find(guids.begin(), guids.end()), guids.end());
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(std::binary_search(guids.begin(), guids.end(), "p-" + std::to_string(i)));

  // The sales week went up as 200, 200 and 50, in alter-id order, under v-sync-<chunk id>.
  const auto sent = rig.cloud.requests_to(routes::kSync);
  std::vector<std::size_t> sales_chunks;
  std::int64_t last_alter_id = 0;
  for (const auto& request : sent) {
    const auto body = *testing::FakeCloud::json_body(request);
    const std::string type = body["vouchers"][0]["voucher_type"].get<std::string>();
    std::int64_t previous = -1;
    for (const auto& v : body["vouchers"]) {
      EXPECT_GT(v["alter_id"].get<std::int64_t>(), previous);
      previous = v["alter_id"].get<std::int64_t>();
      EXPECT_EQ(v["voucher_type"], type);
    }
    EXPECT_EQ(body["sync_type"], "vouchers_batch");
    EXPECT_EQ(body["action"], "upsert");
    const std::string chunk_id = body["chunk_id"].get<std::string>();
    EXPECT_EQ(request.header("X-Idempotency-Key"), "v-sync-" + chunk_id);
    if (type == "Sales") {
      sales_chunks.push_back(body["vouchers"].size());
      EXPECT_GT(body["vouchers"][0]["alter_id"].get<std::int64_t>(), last_alter_id);
      last_alter_id = body["vouchers"].back()["alter_id"].get<std::int64_t>();
      EXPECT_EQ(chunk_id, recomputed_chunk_id(body, "Sales", "2025-06-16"));
    }
  }
  EXPECT_EQ(sales_chunks, (std::vector<std::size_t>{200, 200, 50}));

  // Newest window first: the single day 31 March, then the week before it.
  const auto sales_windows = windows_read(rig, "Sales");
  ASSERT_EQ(sales_windows.size(), 53u);
  EXPECT_EQ(sales_windows[0], std::make_pair(std::string("31-Mar-2026"), std::string("31-Mar-2026")));
  EXPECT_EQ(sales_windows[1], std::make_pair(std::string("24-Mar-2026"), std::string("30-Mar-2026")));
  EXPECT_EQ(sales_windows.back(), std::make_pair(std::string("01-Apr-2025"), std::string("07-Apr-2025")));
  // The trusted counts proved the other five types empty without a single voucher read.
  EXPECT_TRUE(windows_read(rig, "Journal").empty());

  for (const char* type : {"Sales", "Receipt", "Payment"}) {
    EXPECT_EQ(rig.backfill_from(type), "2025-04-01") << type;
    EXPECT_FALSE(rig.db().get_voucher_backfill_checkpoint(kCompany, type)) << type;
  }
  EXPECT_EQ(rig.watermark("Sales"), 1449);
  const auto progress = rig.sync().sync_progress();
  EXPECT_EQ(progress["phase"], "complete");
  EXPECT_EQ(progress["vouchers_uploaded"], 486);
  EXPECT_EQ(progress["count_plan_trusted"], true);
  EXPECT_EQ(progress["last_chunk"]["chunk_id"].get<std::string>().size(), 12u);

  // A second run finds nothing new and sends nothing again.
  rig.run();
  EXPECT_EQ(rig.sync().last_sync_status(), "success");
  EXPECT_EQ(rig.uploaded_guids().size(), 486u);
}

}  // namespace
}  // namespace tally_agent
