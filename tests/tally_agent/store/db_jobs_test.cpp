// The job ledger, the result outbox and the offline queue.
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/store/db.hpp"

namespace tally_agent {
namespace {

using testing::TempDir;

// Runs the job ledger, the result outbox and the offline queue against a new database file in a
// temporary directory, with time held by a manual clock so that stamps, retry delays and age
// limits can be checked exactly. A test writes through the store's own calls, moves the clock,
// then reads rows back through the getters, or with plain SQL once a row has left the lists. The
// fixture is built anew for each test, so no rows carry over.
class JobsStoreTest : public ::testing::Test {
 protected:
  // 1,800,000,000 seconds is 2027-01-15T08:00:00 UTC, the base of the timestamps expected below.
  JobsStoreTest() : clock_(std::make_shared<ManualClock>(1'800'000'000.0)), db_(dir_ / "sync.db", Clocks::manual(clock_)) {}

  // Members are built in this order and destroyed in reverse, so the directory exists before the
  // database opens in it and outlives the connection.
  TempDir dir_;
  std::shared_ptr<ManualClock> clock_;
  Database db_;
};

TEST_F(JobsStoreTest, JobLedgerKeepsTheFirstPayload) {
  // Status and action are left out on purpose: the checks below pin their defaults.
  LocalJobRecord first{.request_id = "r1", .firm_id = "f1", .idempotency_key = "k1",
                       .payload = DbJson::object(), .payload_hash = "h1"};
  db_.upsert_local_job(first);
  auto row = db_.get_local_job_by_request_id("r1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text("payload_json"), "{}");
  EXPECT_EQ(row->text("status"), "running");
  EXPECT_EQ(row->text("action"), "VOUCHER_POST");
  EXPECT_TRUE(row->is_null("result_json"));

  clock_->advance(5);
  db_.upsert_local_job({.request_id = "r1", .status = "done", .result = DbJson{{"ok", true}, {"n", 2}}});
  clock_->advance(5);
  // Firm, key and payload differ from the first call and must be ignored, while status and error
  // code are taken. No result is given, so the one from the second call has to survive.
  db_.upsert_local_job({.request_id = "r1", .firm_id = "f2", .idempotency_key = "k2", .status = "failed",
                        .payload = DbJson{{"other", 1}}, .error_code = "E1"});
  row = db_.get_local_job_by_request_id("r1");
  EXPECT_EQ(row->text("status"), "failed");
  EXPECT_EQ(row->text("payload_json"), "{}");
  EXPECT_EQ(row->text("firm_id"), "f1");
  EXPECT_EQ(row->text("idempotency_key"), "k1");
  // The stored text has a space after each colon and comma and keeps the keys in the order given;
  // a change of serializer settings would fail here.
  EXPECT_EQ(row->text("result_json"), R"({"ok": true, "n": 2})");
  EXPECT_EQ(row->text("error_code"), "E1");
  EXPECT_EQ(row->text("created_at"), "2027-01-15T08:00:00+00:00");
  EXPECT_EQ(row->text("updated_at"), "2027-01-15T08:00:10+00:00");

  // A JSON string is stored as its bare text, without quotes.
  db_.upsert_local_job({.request_id = "r2", .payload = DbJson("already text")});
  EXPECT_EQ(db_.get_local_job_by_request_id("r2")->text("payload_json"), "already text");
  EXPECT_EQ(db_.get_local_job_by_request_id("r2")->text("idempotency_key"), "");

  db_.set_local_job_result("r2");
  row = db_.get_local_job_by_request_id("r2");
  EXPECT_EQ(row->text("status"), "done");
  // A result left out is stored as the JSON text "null", unlike the SQL NULL of a job that has no
  // result yet.
  EXPECT_EQ(row->text("result_json"), "null");
  EXPECT_TRUE(row->is_null("error_code"));
  EXPECT_FALSE(db_.get_local_job_by_request_id("absent"));
}

TEST_F(JobsStoreTest, NewestJobOfAnIdempotencyKeyAndCleanup) {
  db_.upsert_local_job({.request_id = "old", .idempotency_key = "k", .status = "done"});
  clock_->advance(1);
  db_.upsert_local_job({.request_id = "new", .idempotency_key = "k", .status = "done"});
  EXPECT_EQ(db_.get_local_job_by_idempotency("k")->text("request_id"), "new");
  EXPECT_FALSE(db_.get_local_job_by_idempotency("none"));

  db_.upsert_local_job({.request_id = "stuck", .status = "running"});
  db_.upsert_local_job({.request_id = "waiting", .status = "PENDING"});
  // 31 days pass for the four jobs so far; "recent" is written afterwards and has no age.
  clock_->advance(31 * 86400.0);
  db_.upsert_local_job({.request_id = "recent", .status = "failed"});
  // The two removed are "old" and "new", both done. "stuck" and "waiting" are just as old but
  // unfinished, so they stay.
  EXPECT_EQ(db_.cleanup_old_local_jobs(), 2);
  EXPECT_TRUE(db_.get_local_job_by_request_id("stuck"));
  EXPECT_TRUE(db_.get_local_job_by_request_id("waiting"));
  EXPECT_TRUE(db_.get_local_job_by_request_id("recent"));
  EXPECT_FALSE(db_.get_local_job_by_request_id("old"));
}

TEST_F(JobsStoreTest, OutboxOffersOnlyDueRowsOldestFirst) {
  auto a = db_.enqueue_result_outbox("ra", "ka", DbJson{{"status", "done"}}, "f", "c");
  clock_->advance(1);
  auto b = db_.add_result_outbox_item("rb");
  clock_->advance(1);
  auto c = db_.enqueue_result_outbox("rc");
  // Queries again on each call, so it shows what is due at the clock's present time.
  auto ids = [&] {
    std::vector<std::int64_t> out;
    for (const auto& row : db_.get_unsent_result_outbox()) out.push_back(*row.integer("id"));
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{a, b, c}));
  EXPECT_EQ(db_.get_unsent_result_outbox()[1].text("result_json"), "null");
  EXPECT_EQ(db_.list_pending_outbox_items(2).size(), 2u);

  db_.increment_result_outbox_attempt(a, "HTTP_503", DbJson{{"status", 503}}, 30);
  // No delay is passed here, yet b comes due together with a, whose delay is 30 seconds.
  db_.increment_result_outbox_attempt(b, "HTTP_500", DbJson::object());
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{c}));
  clock_->advance(29.5);
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{c}));
  clock_->advance(0.5);  // exactly at the retry time
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{a, b, c}));
  auto first = db_.get_unsent_result_outbox().front();
  EXPECT_EQ(first.integer("attempts"), 1);
  EXPECT_EQ(first.text("status"), "PENDING");
  EXPECT_EQ(first.text("last_error_json"), R"({"status": 503})");
  // An empty error object is stored as NULL, not as "{}".
  EXPECT_TRUE(db_.get_unsent_result_outbox()[1].is_null("last_error_json"));

  // The retry time is long past, but the row moves to RETRY and the list of unsent rows no longer
  // offers it.
  db_.mark_outbox_retry(b, "GIVE_LATER", "later", "2000-01-01T00:00:00+00:00");
  db_.mark_result_outbox_dlq(c, "PERMANENT", DbJson{{"error", "bad"}});
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{a}));
  db_.mark_outbox_sent(a);
  EXPECT_TRUE(ids().empty());

  auto all = db_.query("SELECT * FROM result_outbox ORDER BY id");
  EXPECT_EQ(all[0].text("status"), "SENT");
  EXPECT_EQ(all[0].integer("sent"), 1);
  EXPECT_EQ(all[1].text("status"), "RETRY");
  EXPECT_EQ(all[1].integer("sent"), 0);
  // One attempt from the increment and one from mark_outbox_retry.
  EXPECT_EQ(all[1].integer("attempts"), 2);
  EXPECT_EQ(all[2].text("status"), "DLQ");
  // The sent flag is also set on a dead-lettered row, so status is what tells delivery from giving
  // up.
  EXPECT_EQ(all[2].integer("sent"), 1);
  EXPECT_EQ(all[2].integer("attempts"), 1);
  EXPECT_EQ(all[2].text("last_error_code"), "PERMANENT");

  auto d = db_.enqueue_result_outbox("rd");
  db_.mark_outbox_dlq(d, "E", "boom");
  EXPECT_EQ(db_.query("SELECT last_error_json FROM result_outbox WHERE id = ?", {d})[0].text("last_error_json"),
            R"({"error": "boom"})");
  EXPECT_EQ(db_.get_db_stats().outbox_pending_count, 0);
}

TEST_F(JobsStoreTest, OfflineQueueRetriesAndDeadLetters) {
  db_.queue_failed_sync("Acme", "g1", DbJson{{"v", 1}}, std::string(1500, 'e'));
  clock_->advance(10);
  // Same company and guid as before: the row is updated in place, with the new payload, the old
  // creation time and the earlier error cleared.
  db_.queue_failed_sync("Acme", "g1", DbJson{{"v", 2}});
  db_.add_to_queue("Acme", "g2", DbJson("raw"));
  auto items = db_.get_queued_items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].text("payload"), R"({"v": 2})");
  EXPECT_EQ(items[0].text("created_at"), "2027-01-15T08:00:00+00:00");
  EXPECT_EQ(items[0].text("updated_at"), "2027-01-15T08:00:10+00:00");
  EXPECT_EQ(items[0].integer("retry_count"), 0);
  EXPECT_TRUE(items[0].is_null("last_error"));
  EXPECT_EQ(items[1].text("payload"), "raw");

  const auto g1 = *items[0].integer("id");
  // The input is 1,201 characters; a cut at 1,000 bytes would give a different size from the 1,002
  // expected.
  db_.increment_queue_retry(g1, std::string("\xe2\x82\xac") + std::string(1200, 'x'));
  auto row = db_.query("SELECT * FROM offline_queue WHERE id = ?", {g1})[0];
  EXPECT_EQ(row.integer("retry_count"), 1);
  EXPECT_EQ(row.text("last_error")->size(), 999u + 3u);  // 1000 characters, the first one three bytes
  db_.update_queue_item_error(g1, std::nullopt);
  // No error is stored as an empty string here, whereas queueing without one leaves NULL.
  EXPECT_EQ(db_.query("SELECT last_error FROM offline_queue WHERE id = ?", {g1})[0].text("last_error"), "");

  for (int i = 0; i < 8; ++i) db_.increment_queue_retry(g1, std::string("again"));
  EXPECT_EQ(db_.get_queued_items().size(), 1u);  // ten retries: no longer offered

  // g1 is no longer offered, so g2 is now the first item.
  const auto g2 = *db_.get_queued_items()[0].integer("id");
  db_.dead_letter_queue_item(g2, "GIVE_UP", "HTTP 400");
  // An unknown id adds nothing to the dead letters, hence the single row below.
  db_.dead_letter_queue_item(9999, "GIVE_UP", "absent");
  auto dlq = db_.query("SELECT * FROM offline_queue_dlq");
  ASSERT_EQ(dlq.size(), 1u);
  EXPECT_EQ(dlq[0].integer("original_queue_id"), g2);
  EXPECT_EQ(dlq[0].text("payload"), "raw");
  EXPECT_EQ(dlq[0].text("reason"), "GIVE_UP");
  EXPECT_EQ(db_.get_db_stats().offline_dlq_count, 1);
  // g1 still counts as queued although it is not offered.
  EXPECT_EQ(db_.get_db_stats().offline_queue_count, 1);

  EXPECT_EQ(db_.cleanup_stale_queue(), 1);  // g1 has ten retries
  EXPECT_EQ(db_.get_stats().queued, 0);
}

// Kolkata is 5:30 ahead of UTC, so ages judged in local time would be off by that much. At cleanup
// "old" is 25 hours old and "young" 2, on either side of the limit.
TEST_F(JobsStoreTest, QueueAgeIsJudgedInUtc) {
  const char* saved = std::getenv("TZ");
  // Copied, because setenv may invalidate the pointer getenv returned.
  std::string old_tz = saved ? saved : "";
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  db_.queue_failed_sync("Acme", "old", DbJson::object());
  clock_->advance(23 * 3600.0);
  db_.queue_failed_sync("Acme", "young", DbJson::object());
  clock_->advance(2 * 3600.0);
  EXPECT_EQ(db_.cleanup_stale_queue(), 1);
  ASSERT_EQ(db_.get_queued_items().size(), 1u);
  EXPECT_EQ(db_.get_queued_items()[0].text("voucher_guid"), "young");
  // A variable that was unset is removed again, not set to an empty string.
  if (saved) setenv("TZ", old_tz.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace tally_agent
