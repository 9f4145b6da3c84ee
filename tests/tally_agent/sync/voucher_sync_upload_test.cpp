// The chunked upload: chunk sizes, the journal's limit and its retired rows, chunks found
// acknowledged already, and the pause after a slow cloud answer.
#include "tally_agent/sync/voucher_sync.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "tally_agent/common/digest.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/sync/voucher_sync_rig.hpp"

namespace tally_agent {
namespace {

using testing::book_voucher;
using testing::BookVoucher;
using testing::kCompany;
using testing::SyncRig;
namespace routes = testing::cloud_routes;

// Builds n vouchers of one type on one date, numbered from 1 to n. Sharing a date, they can't be
// split by date windows, so the chunk size alone divides them. After a complete upload the
// watermark stands at n, which the tests below use as their check.
std::vector<BookVoucher> last_day_sales(int n) {
  std::vector<BookVoucher> out;
  for (int i = 1; i <= n; ++i) out.push_back(book_voucher("d-" + std::to_string(i), "2026-03-31", "Sales", i));
  return out;
}

// Lists the number of vouchers in each upload, in the order in which the rig returns the uploads.
std::vector<std::size_t> chunk_sizes(const SyncRig& rig) {
  std::vector<std::size_t> out;
  for (const auto& body : rig.uploads()) out.push_back(body["vouchers"].size());
  return out;
}

// Each case uploads the same 60 vouchers. A batch size of 10 or -5 is raised to 25 and gives 25,
// 25 and 10. Zero isn't raised to 25 but stands for 50, giving 50 and 10. With 200 or 1000, all 60
// fit into one chunk.
TEST(VoucherSyncUpload, TheChunkSizeIsTheBatchSizeHeldBetween25And500) {
  struct Case {
    int batch_size;
    std::vector<std::size_t> chunks;
  };
  const std::vector<Case> cases = {
      {10, {25, 25, 10}}, {0, {50, 10}}, {200, {60}}, {1000, {60}}, {-5, {25, 25, 10}},
  };
  for (const auto& c : cases) {
    Config config;
    config.batch_size = c.batch_size;
    SyncRig rig(config);
    rig.books.set_voucher_types({"Sales"});
    rig.books.add_vouchers(last_day_sales(60));
    rig.run();
    EXPECT_EQ(chunk_sizes(rig), c.chunks) << c.batch_size;
    // The reported batch size is the 60 vouchers read together, not the size of a chunk: it stays
    // 60 even where the last chunk holds 10.
    EXPECT_EQ(rig.sync().sync_progress()["last_batch_size"], 60) << c.batch_size;
  }
}

// Two texts are rebuilt from the body that was sent. The list in sending order must appear in it
// byte for byte, and the same records in sorted order must hash to the checksum in the journal.
TEST(VoucherSyncUpload, EachRecordGoesToTheCloudAsTheCanonicalTextItsChunkIdentityWasBuiltFrom) {
  SyncRig rig;
  rig.books.set_voucher_types({"Sales"});
  auto book = last_day_sales(3);
  // Text outside ASCII would show any difference in escaping between the canonical form and the
  // body that goes out.
  book[1].narration = "\xE2\x82\xB9 500 \xE0\xA4\xAC\xE0\xA4\xBF\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB0\xE0\xA5\x80";
  rig.books.add_vouchers(book);
  rig.run();
  const auto sent = rig.cloud.requests_to(routes::kSync);
  ASSERT_EQ(sent.size(), 1u);
  const auto body = *testing::FakeCloud::json_body(sent[0]);
  std::string list = "[";
  std::vector<std::string> texts;
  for (const auto& v : body["vouchers"]) {
    texts.push_back(json_text::canonical(v));
    // The list starts with its bracket, so a length above 1 means that a record is already in it
    // and a comma is due.
    list += (list.size() > 1 ? "," : "") + texts.back();
  }
  list += "]";
  // The neighbouring keys are part of the search, so the canonical list must be the complete value
  // of vouchers and not a piece of a longer one.
  EXPECT_NE(sent[0].body.find("\"vouchers\":" + list + ",\"action\":"), std::string::npos) << sent[0].body;
  // Sorting makes the checksum independent of the order in which Tally returned the vouchers.
  // Hashing the list in sending order could give another value for the same content.
  std::sort(texts.begin(), texts.end());
  std::string payload = "[";
  for (const auto& t : texts) payload += (payload.size() > 1 ? "," : "") + t;
  payload += "]";
  const auto row = rig.db().get_voucher_sync_chunk(body["chunk_id"].get<std::string>());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text("payload_checksum"), sha256_hex(payload));
}

// The second run reads the same 30 vouchers and arrives at the same chunk, which the journal
// already holds as acknowledged. It counts the chunk as done and restores the watermark without a
// request.
TEST(VoucherSyncUpload, AChunkFoundAcknowledgedIsNotSentAgainButStillRaisesTheWatermark) {
  SyncRig rig;
  rig.books.set_voucher_types({"Sales"});
  rig.books.add_vouchers(last_day_sales(30));
  rig.run();
  ASSERT_EQ(rig.cloud.count(routes::kSync), 1u);
  const auto bytes = rig.sync().sync_progress()["upload_bytes"];
  EXPECT_GT(bytes.get<std::int64_t>(), 0);

  // The watermark and the backfill's cursor are lost: the window is read again.
  EXPECT_EQ(rig.db().clear_voucher_watermarks(kCompany), 1);
  // The cursor has to go as well as the watermark; otherwise the backfill would count as done up
  // to its checkpoint and might not read the window again.
  rig.db().clear_voucher_backfill_checkpoint(kCompany, "Sales");
  log::ScopedCapture log;
  rig.run();
  EXPECT_EQ(rig.cloud.count(routes::kSync), 1u);
  EXPECT_TRUE(log->contains("VoucherSync: chunk already acknowledged; skipping upload chunk="));
  EXPECT_EQ(rig.watermark("Sales"), 30);
  const auto progress = rig.sync().sync_progress();
  EXPECT_EQ(progress["chunks_acknowledged"], 1);
  // No bytes were sent this time, yet the total equals that of the first run: a skipped chunk
  // still counts with its size.
  EXPECT_EQ(progress["upload_bytes"], bytes);
  EXPECT_EQ(progress["vouchers_uploaded"], 30);
  EXPECT_EQ(progress["last_chunk"]["status"], "ACKNOWLEDGED");
}

// The limit counts prepared rows of all companies together, so two rows of Other Co are enough to
// block this company's upload until they are retired.
TEST(VoucherSyncUpload, AFullJournalDefersTheUploadAndSupersededRowsAreRetired) {
  Config config;
  config.voucher_sync_chunk_max_prepared = 2;
  SyncRig rig(config);
  rig.books.set_voucher_types({"Sales"});
  rig.books.add_vouchers(last_day_sales(10));
  // Two intents of another company that were never acknowledged fill the limit.
  for (const char* id : {"orphan-1", "orphan-2"}) {
    rig.db().prepare_voucher_sync_chunk({id, "Other Co", "Sales", "2025-12-01", "sum", 5, 40, 50});
  }
  log::ScopedCapture log;
  rig.run();
  // Without a stored intent nothing is sent, and the watermark stays unset, so the next run reads
  // these vouchers again.
  EXPECT_EQ(rig.cloud.count(routes::kSync), 0u);
  EXPECT_TRUE(log->contains("VoucherSync: chunk intent could not be persisted chunk="));
  EXPECT_TRUE(log->contains("PREPARED limit"));
  EXPECT_FALSE(rig.db().get_voucher_watermark(kCompany, "Sales"));
  EXPECT_EQ(rig.sync().sync_progress()["chunk_journal"]["prepared"], 2);

  // Later uploads of that company went past every voucher the two rows hold.
  rig.db().set_voucher_watermark("Other Co", "Sales", "2025-12-20", 50);
  rig.run();
  EXPECT_EQ(rig.cloud.count(routes::kSync), 1u);
  EXPECT_FALSE(rig.db().get_voucher_sync_chunk("orphan-1"));
  // Zero covers both sides: the two old rows are gone, and this run's own intent has moved on to
  // acknowledged.
  EXPECT_EQ(rig.sync().sync_progress()["chunk_journal"]["prepared"], 0);
  EXPECT_EQ(rig.watermark("Sales"), 10);
}

// A 200 counts as stored unless its body says otherwise: stored or ok is false, or received is
// lower than the 7 vouchers sent. An empty object or plain text denies nothing and is accepted.
TEST(VoucherSyncUpload, A200WhoseBodyDeniesStoringLeavesTheChunkUnacknowledgedAndSendsItAgain) {
  struct Case {
    testing::ScriptedResponse answer;
    bool acknowledged;
  };
  using testing::ScriptedResponse;
  const std::vector<Case> cases = {
      {ScriptedResponse::json(200, R"({"stored":false})"), false},
      {ScriptedResponse::json(200, R"({"ok":false,"detail":"ingest queue full"})"), false},
      {ScriptedResponse::json(200, R"({"ok":true,"received":3})"), false},
      {ScriptedResponse::json(200, R"({"ok":true,"received":7,"stored":true})"), true},
      {ScriptedResponse::json(200, "{}"), true},
      {ScriptedResponse::text(200, "OK"), true},
  };
  for (const auto& c : cases) {
    SyncRig rig;
    rig.books.set_voucher_types({"Sales"});
    rig.books.add_vouchers(last_day_sales(7));
    // One answer is scripted, so it serves the first run alone; the repeated upload gets the fake
    // cloud's usual answer, which acknowledges it.
    rig.cloud.script(routes::kSync, {c.answer});
    rig.run();
    const auto first = rig.uploads();
    ASSERT_EQ(first.size(), 1u) << c.answer.body;
    const std::string chunk_id = first[0]["chunk_id"].get<std::string>();
    EXPECT_EQ(rig.db().get_voucher_sync_chunk(chunk_id)->text("status"), c.acknowledged ? "ACKNOWLEDGED" : "PREPARED")
        << c.answer.body;
    EXPECT_EQ(rig.sync().sync_progress()["vouchers_uploaded"], c.acknowledged ? 7 : 0) << c.answer.body;
    // The watermark must not pass vouchers the cloud denied storing, as a later run would then
    // skip them.
    EXPECT_EQ(rig.watermark("Sales"), c.acknowledged ? 7 : 0) << c.answer.body;

    // A chunk the cloud did not store goes again under its own id; a stored one never does.
    rig.run();
    const auto all = rig.uploads();
    ASSERT_EQ(all.size(), c.acknowledged ? 1u : 2u) << c.answer.body;
    EXPECT_EQ(all.back()["chunk_id"], chunk_id) << c.answer.body;
    EXPECT_EQ(rig.db().get_voucher_sync_chunk(chunk_id)->text("status"), "ACKNOWLEDGED") << c.answer.body;
    EXPECT_EQ(rig.watermark("Sales"), 7) << c.answer.body;
  }
}

// Up to and including 10 seconds there is no pause; above that the pause equals the time taken,
// with 120 as the ceiling, so 10.5 gives 10.5 and 300 gives 120. The function is called directly,
// and the test itself waits for nothing.
TEST(VoucherSyncUpload, ASlowCloudAnswerMakesTheUploadWaitAsLongAtMostTwoMinutes) {
  struct Case {
    double took, pause;
  };
  for (const Case c : {Case{15, 15}, Case{300, 120}, Case{10, 0}, Case{10.5, 10.5}, Case{0.2, 0}}) {
    EXPECT_DOUBLE_EQ(VoucherSync::server_backoff_seconds(c.took), c.pause) << c.took;
  }
}

// 100 vouchers in chunks of 25 leave 4 acknowledged rows, two more than the limit, because pruning
// came before the run's own uploads. The next run removes the surplus two and, with nothing new to
// send, ends with 2.
TEST(VoucherSyncUpload, OldAcknowledgedHistoryIsPrunedAtTheRunsStart) {
  Config config;
  config.voucher_sync_chunk_keep_acknowledged = 2;
  config.batch_size = 25;
  SyncRig rig(config);
  rig.books.set_voucher_types({"Sales"});
  rig.books.add_vouchers(last_day_sales(100));
  rig.run();
  EXPECT_EQ(rig.db().voucher_sync_chunk_stats().acknowledged, 4);
  log::ScopedCapture log;
  rig.run();
  EXPECT_TRUE(log->contains("VoucherSync: pruned acknowledged chunk history rows=2"));
  EXPECT_EQ(rig.sync().sync_progress()["chunk_journal"]["acknowledged"], 2);
}

}  // namespace
}  // namespace tally_agent
