// Voucher watermarks, backfill checkpoints and the upload-chunk journal.
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/store/db.hpp"

namespace tally_agent {
namespace {

using testing::TempDir;

// The same arrangement as for the masters tests: a new store file per test and a clock that moves
// only when told, so times such as updated_at are exact.
class SyncStoreTest : public ::testing::Test {
 protected:
  SyncStoreTest() : clock_(std::make_shared<ManualClock>(1'800'000'000.0)), db_(dir_ / "sync.db", Clocks::manual(clock_)) {}

  // Chunks made here differ only in id and checksum. The rest is fixed, among it a voucher count
  // of 200 and a highest alter id of 90, so a test can change one field and know what it clashes
  // with.
  static VoucherSyncChunk chunk(const std::string& id, const std::string& checksum = "sum") {
    return {id, "Acme", "Sales", "2026-04-07", checksum, 200, 10, 90};
  }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_;
  Database db_;
};

TEST_F(SyncStoreTest, WatermarkAlterIdNeverGoesBack) {
  // One advance, followed by what the row must hold after it.
  struct Step {
    std::string date;
    std::int64_t alter_id;
    std::string want_date;
    std::int64_t want_alter_id;
  };
  // The steps run in order against one row, so each expectation depends on the steps before it. In
  // the third, 20 is below the stored 150, so the date is refused along with the alter id. In the
  // fourth, 150 equals 150 and the date moves on to 2026-04-09.
  const std::vector<Step> steps = {
      {"2026-04-01", 100, "2026-04-01", 100},  // first advance creates the row
      {"2026-04-05", 150, "2026-04-05", 150},  // forward
      {"2025-04-01", 20, "2026-04-05", 150},   // older year backfilled: both stay
      {"2026-04-09", 150, "2026-04-09", 150},  // equal alter id takes the new date
      {"2026-04-10", 151, "2026-04-10", 151},
  };
  for (const auto& step : steps) {
    db_.set_voucher_watermark("Acme", "Sales", step.date, step.alter_id);
    auto mark = db_.get_voucher_watermark("Acme", "Sales");
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->text("last_date"), step.want_date) << step.date;
    EXPECT_EQ(mark->integer("last_alter_id"), step.want_alter_id) << step.date;
    // Advancing the watermark must not claim that history is complete, so the backfill marker
    // stays NULL.
    EXPECT_TRUE(mark->is_null("backfill_from"));
  }
  EXPECT_FALSE(db_.get_voucher_watermark("Acme", "Purchase"));
}

TEST_F(SyncStoreTest, CompletenessMarkerAndRemoval) {
  // Without a watermark row, setting the marker creates one. Its last_date is the marker's own
  // date and its alter id is 0, so no voucher counts as taken yet.
  db_.set_voucher_backfill_from("Acme", "Receipt", "2024-04-01");
  auto created = db_.get_voucher_watermark("Acme", "Receipt");
  EXPECT_EQ(created->text("last_date"), "2024-04-01");
  EXPECT_EQ(created->integer("last_alter_id"), 0);
  EXPECT_EQ(created->text("backfill_from"), "2024-04-01");

  db_.set_voucher_watermark("Acme", "Receipt", "2026-05-01", 70);
  // With a row already present, only the marker changes. Overwriting last_date or the alter id 70
  // here would throw the forward position back.
  db_.set_voucher_backfill_from("Acme", "Receipt", "2023-04-01");
  auto kept = db_.get_voucher_watermark("Acme", "Receipt");
  EXPECT_EQ(kept->text("last_date"), "2026-05-01");
  EXPECT_EQ(kept->integer("last_alter_id"), 70);
  EXPECT_EQ(kept->text("backfill_from"), "2023-04-01");

  // Clearing answers the number of rows touched and empties the marker alone. The watermark stays,
  // and a type without a row answers 0.
  EXPECT_EQ(db_.clear_voucher_backfill_from("Acme", "Receipt"), 1);
  EXPECT_TRUE(db_.get_voucher_watermark("Acme", "Receipt")->is_null("backfill_from"));
  EXPECT_EQ(db_.get_voucher_watermark("Acme", "Receipt")->integer("last_alter_id"), 70);
  EXPECT_EQ(db_.clear_voucher_backfill_from("Acme", "Nothing"), 0);

  // Together with the Receipt row from above this makes three watermarks, two for Acme and one for
  // Other Co.
  db_.set_voucher_watermark("Acme", "Sales", "2026-01-01", 1);
  db_.set_voucher_watermark("Other Co", "Sales", "2026-01-01", 1);
  EXPECT_EQ(db_.get_all_voucher_watermarks().size(), 3u);
  auto acme = db_.get_all_voucher_watermarks(std::string("Acme"));
  ASSERT_EQ(acme.size(), 2u);
  // A listed row carries all five columns: company, voucher type, last date, last alter id and
  // backfill marker.
  EXPECT_EQ(acme[0].size(), 5u);
  EXPECT_EQ(db_.clear_voucher_watermarks(std::string("Other Co")), 1);
  EXPECT_EQ(db_.clear_voucher_watermarks(std::string("")), 2);
  EXPECT_TRUE(db_.get_all_voucher_watermarks().empty());
  db_.set_voucher_watermark("Acme", "Sales", "2026-01-01", 1);
  EXPECT_EQ(db_.clear_voucher_watermarks(), 1);
}

// Forgetting a company's position takes its backfill cursor too, and leaves other companies'.
TEST_F(SyncStoreTest, ResetVoucherSyncPositionTakesWatermarksAndCheckpointsTogether) {
  for (const char* company : {"Acme", "Other Co"}) {
    db_.set_voucher_watermark(company, "Sales", "2026-01-01", 5);
    db_.save_voucher_backfill_checkpoint(company, "Sales", {"2025-04-01", "2026-03-31", "2026-03-24", 7, 1, 40});
  }
  // The answer is 1 although a watermark and a checkpoint both go, so it is not the total of
  // deleted rows.
  EXPECT_EQ(db_.reset_voucher_sync_position(std::string("Acme")), 1);
  EXPECT_FALSE(db_.get_voucher_watermark("Acme", "Sales"));
  EXPECT_FALSE(db_.get_voucher_backfill_checkpoint("Acme", "Sales"));
  EXPECT_TRUE(db_.get_voucher_backfill_checkpoint("Other Co", "Sales"));
  // Without a company the reset covers whatever is left, which here is Other Co's position.
  EXPECT_EQ(db_.reset_voucher_sync_position(), 1);
  EXPECT_FALSE(db_.get_voucher_backfill_checkpoint("Other Co", "Sales"));
  EXPECT_TRUE(db_.get_all_voucher_watermarks().empty());
}

TEST_F(SyncStoreTest, BackfillCheckpointIsReplacedBySave) {
  EXPECT_FALSE(db_.get_voucher_backfill_checkpoint("Acme", "Sales"));
  db_.save_voucher_backfill_checkpoint("Acme", "Sales", {"2025-04-01", "2026-03-31", "2026-03-24", 7, 1, 40});
  clock_->advance(5);
  // A save replaces the whole checkpoint. The cursor next_end moves back in time, from 2026-03-24
  // to 2026-03-17, while the counters grow, and updated_at takes the time of the later save.
  db_.save_voucher_backfill_checkpoint("Acme", "Sales", {"2025-04-01", "2026-03-31", "2026-03-17", 7, 2, 95});
  auto row = db_.get_voucher_backfill_checkpoint("Acme", "Sales");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text("next_end"), "2026-03-17");
  EXPECT_EQ(row->integer("windows_done"), 2);
  EXPECT_EQ(row->integer("vouchers_uploaded"), 95);
  EXPECT_EQ(row->text("updated_at"), "2027-01-15T08:00:05+00:00");
  // Clearing twice does no harm: the second call finds nothing and answers 0.
  EXPECT_EQ(db_.clear_voucher_backfill_checkpoint("Acme", "Sales"), 1);
  EXPECT_EQ(db_.clear_voucher_backfill_checkpoint("Acme", "Sales"), 0);
}

TEST_F(SyncStoreTest, OneChunkThroughItsWholeCycle) {
  auto prepared = db_.prepare_voucher_sync_chunk(chunk("c1"));
  EXPECT_EQ(prepared.text("status"), "PREPARED");
  EXPECT_EQ(prepared.text("current_date"), "2026-04-07");
  EXPECT_EQ(prepared.integer("attempts"), 0);
  EXPECT_EQ(db_.record_voucher_sync_chunk_attempt("c1"), 1);
  // An attempt on an unknown id answers 0 and does not throw.
  EXPECT_EQ(db_.record_voucher_sync_chunk_attempt("unknown"), 0);
  EXPECT_EQ(db_.get_voucher_sync_chunk("c1")->integer("attempts"), 1);

  // The checksum must match the stored one. A receipt for other content is refused, and the chunk
  // stays PREPARED so that it can still be sent.
  EXPECT_FALSE(db_.acknowledge_voucher_sync_chunk("c1", "other-sum"));
  EXPECT_EQ(db_.get_voucher_sync_chunk("c1")->text("status"), "PREPARED");
  EXPECT_TRUE(db_.acknowledge_voucher_sync_chunk("c1", "sum"));
  auto acked = db_.get_voucher_sync_chunk("c1");
  EXPECT_EQ(acked->text("status"), "ACKNOWLEDGED");
  clock_->advance(9);
  // Acknowledging again with the right checksum succeeds, so a repeated receipt does no harm. The
  // first acknowledged_at is kept although the clock has moved nine seconds.
  EXPECT_TRUE(db_.acknowledge_voucher_sync_chunk("c1", "sum"));
  EXPECT_EQ(db_.get_voucher_sync_chunk("c1")->text("acknowledged_at"), acked->text("acknowledged_at"));
  EXPECT_FALSE(db_.acknowledge_voucher_sync_chunk("unknown", "sum"));

  // Re-preparing an acknowledged chunk answers it as it is, so the caller skips the upload.
  EXPECT_EQ(db_.prepare_voucher_sync_chunk(chunk("c1")).text("status"), "ACKNOWLEDGED");
}

TEST_F(SyncStoreTest, ChunkIdentityClashIsRefusedAndChangesNothing) {
  db_.prepare_voucher_sync_chunk(chunk("c1"));
  auto stored = db_.get_voucher_sync_chunk("c1");
  // Each copy departs from the stored chunk in a single field. All but the first keep the checksum
  // "sum", so a matching checksum alone is not enough to count as the same chunk.
  std::vector<VoucherSyncChunk> clashes(5, chunk("c1"));
  clashes[0].payload_checksum = "different";
  clashes[1].voucher_count = 199;
  clashes[2].max_alter_id = 91;
  clashes[3].current_date = "2026-04-14";
  clashes[4].company = "Acme Two";
  for (const auto& clash : clashes) {
    try {
      db_.prepare_voucher_sync_chunk(clash);
      ADD_FAILURE() << "clash accepted";
    } catch (const DbError& error) {
      EXPECT_EQ(error.kind(), DbErrorKind::IdentityCollision);
      EXPECT_STREQ(error.what(), "voucher sync chunk identity collision or journal corruption: chunk_id=c1");
    }
  }
  // The rows are compared as a whole, so a refused prepare may not have changed even one column.
  EXPECT_EQ(*db_.get_voucher_sync_chunk("c1"), *stored);
}

TEST_F(SyncStoreTest, PreparedLimitRefusesOnlyNewChunks) {
  // The default limit is 1000 PREPARED rows, and ids c0 to c999 fill it exactly.
  for (int i = 0; i < 1000; ++i) db_.prepare_voucher_sync_chunk(chunk("c" + std::to_string(i)));
  try {
    db_.prepare_voucher_sync_chunk(chunk("c1000"));
    ADD_FAILURE() << "1001st chunk accepted";
  } catch (const DbError& error) {
    EXPECT_EQ(error.kind(), DbErrorKind::JournalLimit);
    EXPECT_STREQ(error.what(),
                 "voucher sync chunk journal is at its PREPARED limit; background sync deferred until "
                 "acknowledgement recovery");
  }
  EXPECT_FALSE(db_.get_voucher_sync_chunk("c1000"));
  // c17 already has a row, so preparing it again adds nothing and passes even at the limit.
  // Otherwise a full journal could not be worked off.
  EXPECT_EQ(db_.prepare_voucher_sync_chunk(chunk("c17")).text("chunk_id"), "c17");
  // The limit counts PREPARED rows only. Acknowledging c17 leaves 999, which makes room for c1000.
  ASSERT_TRUE(db_.acknowledge_voucher_sync_chunk("c17", "sum"));
  EXPECT_EQ(db_.prepare_voucher_sync_chunk(chunk("c1000")).text("status"), "PREPARED");

  // A limit below one counts as one.
  TempDir other;
  // A second store in its own folder starts with no chunks, so the smallest limit can be tested
  // from zero.
  Database small(other / "sync.db", Clocks::manual(clock_));
  small.prepare_voucher_sync_chunk(chunk("a"), 0);
  EXPECT_THROW(small.prepare_voucher_sync_chunk(chunk("b"), -5), DbError);
}

TEST_F(SyncStoreTest, PruningKeepsTheNewestAcknowledgedAndEveryPrepared) {
  // Chunks c100 to c109 are acknowledged one second apart, which gives them a clear order of age.
  // c110 and c111 stay PREPARED.
  for (int i = 0; i < 12; ++i) {
    const std::string id = "c" + std::to_string(100 + i);
    db_.prepare_voucher_sync_chunk(chunk(id));
    if (i < 10) {
      clock_->advance(1);
      db_.acknowledge_voucher_sync_chunk(id, "sum");
    }
  }
  struct Case {
    int keep;
    int want_removed;
    int want_acknowledged;
  };
  // The cases run one after another on the same ten acknowledged rows. Keeping 20 removes none,
  // keeping 7 removes 3, repeating it removes none, and -3 counts as 0 and removes the last 7. The
  // two PREPARED rows stay throughout.
  for (const Case& c : std::vector<Case>{{20, 0, 10}, {7, 3, 7}, {7, 0, 7}, {-3, 7, 0}}) {
    EXPECT_EQ(db_.prune_voucher_sync_chunks(c.keep), c.want_removed) << c.keep;
    auto stats = db_.voucher_sync_chunk_stats();
    EXPECT_EQ(stats.acknowledged, c.want_acknowledged) << c.keep;
    EXPECT_EQ(stats.prepared, 2) << c.keep;
    EXPECT_EQ(stats.total, c.want_acknowledged + 2) << c.keep;
  }
  EXPECT_TRUE(db_.get_voucher_sync_chunk("c110"));
  EXPECT_EQ(db_.voucher_sync_chunk_stats().to_json().dump(), R"({"prepared":2,"acknowledged":0,"total":2})");
}

TEST_F(SyncStoreTest, PruningDropsTheOldestAcknowledgedFirst) {
  for (int i = 0; i < 5; ++i) {
    const std::string id = "k" + std::to_string(i);
    db_.prepare_voucher_sync_chunk(chunk(id));
    clock_->advance(1);
    db_.acknowledge_voucher_sync_chunk(id, "sum");
  }
  // Counts alone would not show which rows went. With k0 to k4 acknowledged in that order and two
  // kept, k0, k1 and k2 must be the ones removed.
  EXPECT_EQ(db_.prune_voucher_sync_chunks(2), 3);
  EXPECT_FALSE(db_.get_voucher_sync_chunk("k2"));
  EXPECT_TRUE(db_.get_voucher_sync_chunk("k3"));
  EXPECT_TRUE(db_.get_voucher_sync_chunk("k4"));
}

TEST_F(SyncStoreTest, PreparedRowsAtOrBelowTheirTypesWatermarkAreRetired) {
  // A chunk to prepare, whether it gets acknowledged, and whether it must outlive the retirement.
  struct Row {
    std::string id, company, type;
    std::int64_t max_alter_id;
    bool acknowledged;
    bool kept;
  };
  const std::vector<Row> rows = {
      {"below", "Acme", "Sales", 90, false, false},       // superseded by the watermark 120
      {"equal", "Acme", "Sales", 120, false, false},      // its highest voucher is the watermark
      {"above", "Acme", "Sales", 121, false, true},       // holds a voucher the cloud never took
      {"acked", "Acme", "Sales", 50, true, true},         // acknowledged rows are pruning's
      {"other-type", "Acme", "Receipt", 10, false, true},  // Receipt has only an alter id of 0
      {"no-mark", "Acme", "Journal", 10, false, true},     // no watermark row at all
      {"other-company", "Beta", "Sales", 10, false, true},
  };
  for (const auto& r : rows) {
    // The same number is used for both alter ids, as for a chunk of one voucher, so only its
    // relation to the watermark decides.
    db_.prepare_voucher_sync_chunk({r.id, r.company, r.type, "2026-04-07", "sum", 1, r.max_alter_id, r.max_alter_id});
    if (r.acknowledged) db_.acknowledge_voucher_sync_chunk(r.id, "sum");
  }
  db_.set_voucher_watermark("Acme", "Sales", "2026-04-07", 120);
  // Setting the marker creates the Receipt row with alter id 0. The chunk's 10 is above that, so a
  // row that exists only for its marker retires nothing.
  db_.set_voucher_backfill_from("Acme", "Receipt", "2025-04-01");

  // Only 90 and 120 are at or below Sales' 120 and still PREPARED. The second pass finds nothing
  // more to retire.
  EXPECT_EQ(db_.retire_superseded_voucher_sync_chunks(), 2);
  for (const auto& r : rows) EXPECT_EQ(db_.get_voucher_sync_chunk(r.id).has_value(), r.kept) << r.id;
  EXPECT_EQ(db_.retire_superseded_voucher_sync_chunks(), 0);

  // A limit filled with superseded rows opens again once they are retired.
  for (int i = 0; i < 3; ++i) {
    db_.prepare_voucher_sync_chunk({"old" + std::to_string(i), "Acme", "Sales", "2026-03-01", "sum", 1, 5, 5}, 10);
  }
  // Four PREPARED rows survived the first retirement: above, other-type, no-mark and
  // other-company. With three old ones that makes seven, so a limit of 7 is reached, and Beta's
  // row counts towards it as well. Retiring the old rows, whose alter id 5 is below 120, brings it
  // back to four.
  EXPECT_THROW(db_.prepare_voucher_sync_chunk({"new", "Acme", "Sales", "2026-04-08", "sum", 1, 130, 130}, 7), DbError);
  db_.retire_superseded_voucher_sync_chunks();
  EXPECT_NO_THROW(db_.prepare_voucher_sync_chunk({"new", "Acme", "Sales", "2026-04-08", "sum", 1, 130, 130}, 7));
}

}  // namespace
}  // namespace tally_agent
