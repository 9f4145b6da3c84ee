// The cloud job ledger, the result outbox and the offline voucher queue with its dead letters.
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/utf8.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/store/db_internal.hpp"

namespace tally_agent {

using db_detail::json_or_null;
using db_detail::json_text_of;
using db_detail::json_unless_empty;

namespace {
// Upper bound handed to utf8_prefix for last_error, shared by queueing and retrying so both keep
// error text to the same size.
constexpr std::size_t kQueueErrorChars = 1000;
}  // namespace

// ---- job ledger ----

void Database::upsert_local_job(const LocalJobRecord& job) {
  auto held = lock();
  const std::string now = now_utc();
  const auto result = json_or_null(job.result);
  const auto error = json_or_null(job.error_detail);
  // A repeated request_id refreshes only status, result, error and updated_at; the payload, hash,
  // ids, action and created_at of the first insert stay. COALESCE lets a status-only call pass
  // nothing without wiping a stored result: a row holding result R that is upserted again with no
  // result still holds R.
  execute(
      "INSERT INTO local_jobs (request_id, idempotency_key, firm_id, company_id, action, payload_json, "
      "payload_hash, status, result_json, error_code, error_json, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(request_id) DO UPDATE SET status = excluded.status, "
      "result_json = COALESCE(excluded.result_json, result_json), "
      "error_code = COALESCE(excluded.error_code, error_code), "
      "error_json = COALESCE(excluded.error_json, error_json), updated_at = excluded.updated_at",
      {job.request_id, job.idempotency_key, job.firm_id, job.company_id, job.action, json_or_null(job.payload),
       job.payload_hash, job.status, result, job.error_code, error, now, now});
}

// Several requests may share one key, so the newest job wins; rowid settles ties between rows
// created at the same timestamp.
std::optional<DbRow> Database::get_local_job_by_idempotency(std::string_view idempotency_key) {
  return first(query(
      "SELECT * FROM local_jobs WHERE idempotency_key = ? ORDER BY created_at DESC, rowid DESC LIMIT 1",
      {idempotency_key}));
}

std::optional<DbRow> Database::get_local_job_by_request_id(std::string_view request_id) {
  return first(query("SELECT * FROM local_jobs WHERE request_id = ?", {request_id}));
}

void Database::set_local_job_result(std::string_view request_id, std::string_view status,
                                    const std::optional<DbJson>& result, const std::optional<std::string>& error_code) {
  // Unlike the upsert, this overwrites: an absent error code clears the stored one, and an absent
  // result is written as the JSON text null, not SQL NULL. An unknown request_id changes no row
  // and raises nothing here.
  execute("UPDATE local_jobs SET status = ?, result_json = ?, error_code = ?, updated_at = ? WHERE request_id = ?",
          {status, result ? json_text_of(*result) : std::string("null"), error_code, now_utc(), request_id});
}

// Age counts from the last update, not creation, and running or pending jobs are kept however old
// they are. With keep_days 30 the cutoff lies 2,592,000 seconds back.
int Database::cleanup_old_local_jobs(int keep_days) {
  auto held = lock();
  const std::string cutoff = utc_at(clocks_.wall->now() - keep_days * 86400.0);
  return execute(
      "DELETE FROM local_jobs WHERE updated_at < ? AND status NOT IN ('running', 'pending', 'RUNNING', 'PENDING')",
      {cutoff});
}

// ---- result outbox ----

std::int64_t Database::enqueue_result_outbox(std::string_view request_id, std::string_view idempotency_key,
                                             const std::optional<DbJson>& result, std::string_view firm_id,
                                             std::string_view company_id) {
  // Held from the insert to the rowid read: the connection is shared, so another thread's insert
  // in between would make last_insert_rowid answer with the wrong id. The lock is re-entrant, so
  // execute can take it again.
  auto held = lock();
  const std::string now = now_utc();
  execute(
      "INSERT INTO result_outbox (request_id, idempotency_key, firm_id, company_id, result_json, sent, status, "
      "attempts, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 0, 'PENDING', 0, ?, ?)",
      {request_id, idempotency_key, firm_id, company_id, result ? json_text_of(*result) : std::string("null"), now,
       now});
  return conn().last_insert_rowid();
}

// Oldest first among rows that are due: a fresh row has no next_retry_at and qualifies at once, a
// postponed one only when that time has come.
std::vector<DbRow> Database::get_unsent_result_outbox(int limit) {
  return query(
      "SELECT * FROM result_outbox WHERE sent = 0 AND status = 'PENDING' "
      "AND (next_retry_at IS NULL OR next_retry_at <= ?) ORDER BY created_at ASC, id ASC LIMIT ?",
      {now_utc(), limit});
}

void Database::mark_result_outbox_sent(std::int64_t outbox_id) {
  execute("UPDATE result_outbox SET sent = 1, status = 'SENT', updated_at = ? WHERE id = ?", {now_utc(), outbox_id});
}

void Database::increment_result_outbox_attempt(std::int64_t outbox_id, std::string_view error_code,
                                               const std::optional<DbJson>& error_detail, double retry_delay_s) {
  auto held = lock();
  // One clock reading serves both timestamps, so the next try falls exactly retry_delay_s after
  // updated_at. The status is left alone, so a PENDING row comes back from
  // get_unsent_result_outbox once the delay is over.
  const double now = clocks_.wall->now();
  execute(
      "UPDATE result_outbox SET attempts = attempts + 1, last_error_code = ?, last_error_json = ?, "
      "next_retry_at = ?, updated_at = ? WHERE id = ?",
      {error_code, json_unless_empty(error_detail), utc_at(now + retry_delay_s), utc_at(now), outbox_id});
}

void Database::mark_outbox_retry(std::int64_t outbox_id, std::string_view error_code, std::string_view error_text,
                                 std::string_view next_retry_at) {
  execute(
      "UPDATE result_outbox SET attempts = attempts + 1, status = 'RETRY', last_error_code = ?, "
      "last_error_json = ?, next_retry_at = ?, updated_at = ? WHERE id = ?",
      {error_code, error_text, next_retry_at, now_utc(), outbox_id});
}

// Sets sent to 1 although nothing was delivered, which takes the row out of the unsent query; the
// status DLQ is what tells it from a delivered row.
void Database::mark_result_outbox_dlq(std::int64_t outbox_id, std::string_view reason,
                                      const std::optional<DbJson>& detail) {
  execute(
      "UPDATE result_outbox SET status = 'DLQ', sent = 1, attempts = attempts + 1, last_error_code = ?, "
      "last_error_json = ?, updated_at = ? WHERE id = ?",
      {reason, json_unless_empty(detail), now_utc(), outbox_id});
}

void Database::mark_outbox_dlq(std::int64_t outbox_id, std::string_view error_code, std::string_view error_text) {
  // Wrapping the text in an object keeps last_error_json valid JSON, and since the object is never
  // empty, even an empty text is stored rather than turned into NULL.
  mark_result_outbox_dlq(outbox_id, error_code, DbJson{{"error", std::string(error_text)}});
}

// ---- offline queue ----

void Database::queue_failed_sync(std::string_view company, std::string_view voucher_guid, const DbJson& payload,
                                 const std::optional<std::string>& error) {
  auto held = lock();
  const std::string now = now_utc();
  std::optional<std::string> last_error;
  if (error && !error->empty()) last_error = utf8_prefix(*error, kQueueErrorChars);
  // One row per company and voucher: queueing it again replaces the payload and error, even with
  // NULL when no error is given, but keeps created_at and retry_count, so the item's age and used
  // retries carry on.
  execute(
      "INSERT INTO offline_queue (company, voucher_guid, payload, created_at, updated_at, retry_count, last_error) "
      "VALUES (?, ?, ?, ?, ?, 0, ?) ON CONFLICT(company, voucher_guid) DO UPDATE SET "
      "payload = excluded.payload, updated_at = excluded.updated_at, last_error = excluded.last_error",
      {company, voucher_guid, json_text_of(payload), now, now, last_error});
}

// Items with ten or more failed retries are no longer handed out, though their rows remain until
// removed, dead-lettered or cleaned up.
std::vector<DbRow> Database::get_queued_items(int limit) {
  return query("SELECT * FROM offline_queue WHERE retry_count < 10 ORDER BY created_at ASC, id ASC LIMIT ?", {limit});
}

void Database::remove_from_queue(std::int64_t item_id) {
  execute("DELETE FROM offline_queue WHERE id = ?", {item_id});
}

// COALESCE counts a NULL retry_count as 0, since NULL + 1 would stay NULL. A missing error is
// written as empty text.
void Database::increment_queue_retry(std::int64_t item_id, const std::optional<std::string>& error) {
  execute(
      "UPDATE offline_queue SET retry_count = COALESCE(retry_count, 0) + 1, last_error = ?, updated_at = ? "
      "WHERE id = ?",
      {utf8_prefix(error.value_or(""), kQueueErrorChars), now_utc(), item_id});
}

void Database::dead_letter_queue_item(std::int64_t item_id, std::string_view reason, std::string_view error) {
  // Copy and delete commit together, so a failure between them can neither lose the voucher nor
  // leave it in both tables.
  transaction([&] {
    int moved = execute(
        "INSERT INTO offline_queue_dlq (original_queue_id, company, voucher_guid, payload, reason, error, "
        "dead_lettered_at) SELECT id, company, voucher_guid, payload, ?, ?, ? FROM offline_queue WHERE id = ?",
        {reason, error, now_utc(), item_id});
    // Zero rows copied means the id is not in the queue, so there is nothing to delete.
    if (moved > 0) execute("DELETE FROM offline_queue WHERE id = ?", {item_id});
  });
}

int Database::cleanup_stale_queue(int max_retries, double max_age_hours) {
  auto held = lock();
  const std::string cutoff = utc_at(clocks_.wall->now() - max_age_hours * 3600.0);
  // Either limit is enough: with the defaults, an item 25 hours old goes even if it was never
  // retried, and one with 10 retries goes even if it is an hour old.
  int removed = execute("DELETE FROM offline_queue WHERE retry_count >= ? OR created_at < ?", {max_retries, cutoff});
  if (removed > 0) log::get_logger(db_detail::kLoggerName).info("Cleaned up %s stale queue items", removed);
  return removed;
}

}  // namespace tally_agent
