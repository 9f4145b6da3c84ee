// Durable progress of the voucher sync: per-type watermarks that never move back, the
// backfill cursor, and the two-phase chunk journal (PREPARED before upload, ACKNOWLEDGED after).
#include <algorithm>

#include "tally_agent/store/db.hpp"

namespace tally_agent {

namespace {

constexpr std::string_view kLimitText =
    "voucher sync chunk journal is at its PREPARED limit; background sync deferred until acknowledgement recovery";
// Prefix for two failures: a journaled chunk whose fields differ from the request, and a row that
// is absent right after its insert. The chunk id is appended.
constexpr std::string_view kCollisionText = "voucher sync chunk identity collision or journal corruption: chunk_id=";

}  // namespace

// ---- watermarks ----

std::optional<DbRow> Database::get_voucher_watermark(std::string_view company, std::string_view voucher_type) {
  // The primary key allows at most one row for the pair. A missing row and a row whose
  // backfill_from is NULL are different answers: the first has no position at all, the second has
  // one without a backfill marker.
  return first(query(
      "SELECT last_date, last_alter_id, backfill_from FROM voucher_sync_watermarks "
      "WHERE company = ? AND voucher_type = ?",
      {company, voucher_type}));
}

// Creates or advances the position of one voucher type. With 2024-03-10 and id 50 stored, a call
// with 2024-03-12 and id 40 changes neither value. A call with 2024-03-05 and id 50 does replace
// the date, since an equal id passes the test: the id decides, not the calendar. backfill_from is
// not touched on an existing row and starts as NULL on a new one.
void Database::set_voucher_watermark(std::string_view company, std::string_view voucher_type,
                                     std::string_view last_date, std::int64_t last_alter_id) {
  // SET expressions see the row's old values, so the date follows the alter id and the alter
  // id only rises.
  execute(
      "INSERT INTO voucher_sync_watermarks (company, voucher_type, last_date, last_alter_id) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(company, voucher_type) DO UPDATE SET "
      "last_date = CASE WHEN excluded.last_alter_id >= last_alter_id THEN excluded.last_date ELSE last_date END, "
      "last_alter_id = MAX(last_alter_id, excluded.last_alter_id)",
      {company, voucher_type, last_date, last_alter_id});
}

void Database::set_voucher_backfill_from(std::string_view company, std::string_view voucher_type,
                                         std::string_view date) {
  // last_date may not be NULL, so a row created here borrows the backfill date and gets alter id
  // 0. Any later watermark with an id of 0 or more then replaces that date. On an existing row
  // only backfill_from changes, and unlike the alter id it may move in either direction.
  execute(
      "INSERT INTO voucher_sync_watermarks (company, voucher_type, last_date, last_alter_id, backfill_from) "
      "VALUES (?, ?, ?, 0, ?) ON CONFLICT(company, voucher_type) DO UPDATE SET backfill_from = excluded.backfill_from",
      {company, voucher_type, date, date});
}

// Clears the marker but keeps the row, so last_date and last_alter_id survive. The pair is the
// primary key, so at most one row is affected.
int Database::clear_voucher_backfill_from(std::string_view company, std::string_view voucher_type) {
  return execute("UPDATE voucher_sync_watermarks SET backfill_from = NULL WHERE company = ? AND voucher_type = ?",
                 {company, voucher_type});
}

// An absent company and an empty one mean the same: the rows of all companies are deleted. A
// caller that wants one company must make sure the name is not empty.
int Database::clear_voucher_watermarks(const std::optional<std::string>& company) {
  if (company && !company->empty()) {
    return execute("DELETE FROM voucher_sync_watermarks WHERE company = ?", {*company});
  }
  return execute("DELETE FROM voucher_sync_watermarks");
}

std::vector<DbRow> Database::get_all_voucher_watermarks(const std::optional<std::string>& company) {
  constexpr std::string_view kColumns =
      "SELECT company, voucher_type, last_date, last_alter_id, backfill_from FROM voucher_sync_watermarks";
  // The same rule as for clearing: no company or an empty one selects every company. No ORDER BY
  // is given, so callers must not rely on the order of the rows.
  if (company && !company->empty()) return query(std::string(kColumns) + " WHERE company = ?", {*company});
  return query(kColumns);
}

// ---- backfill checkpoints ----

std::optional<DbRow> Database::get_voucher_backfill_checkpoint(std::string_view company,
                                                               std::string_view voucher_type) {
  return first(query("SELECT * FROM voucher_backfill_checkpoints WHERE company = ? AND voucher_type = ?",
                     {company, voucher_type}));
}

// Overwrites the whole cursor with the given one. The counters are totals, not increments: saving
// windows_done 3 and then 5 leaves 5. Nothing here stops a value from going down, so the caller
// has to pass the full current state each time.
void Database::save_voucher_backfill_checkpoint(std::string_view company, std::string_view voucher_type,
                                                const BackfillCheckpoint& checkpoint) {
  execute(
      "INSERT INTO voucher_backfill_checkpoints (company, voucher_type, range_start, range_end, next_end, "
      "window_days, windows_done, vouchers_uploaded, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(company, voucher_type) DO UPDATE SET range_start = excluded.range_start, "
      "range_end = excluded.range_end, next_end = excluded.next_end, window_days = excluded.window_days, "
      "windows_done = excluded.windows_done, vouchers_uploaded = excluded.vouchers_uploaded, "
      "updated_at = excluded.updated_at",
      {company, voucher_type, checkpoint.range_start, checkpoint.range_end, checkpoint.next_end,
       checkpoint.window_days, checkpoint.windows_done, checkpoint.vouchers_uploaded, now_utc()});
}

int Database::clear_voucher_backfill_checkpoint(std::string_view company, std::string_view voucher_type) {
  return execute("DELETE FROM voucher_backfill_checkpoints WHERE company = ? AND voucher_type = ?",
                 {company, voucher_type});
}

// Forgets watermarks and backfill cursors together, in one transaction, so that a cursor cannot
// outlive the position it belongs to. The result counts watermark rows only: 4 watermarks and 2
// checkpoints removed give 4. The chunk journal is left alone.
int Database::reset_voucher_sync_position(const std::optional<std::string>& company) {
  return transaction([&] {
    const int removed = clear_voucher_watermarks(company);
    // This test must agree with the one in clear_voucher_watermarks; otherwise one table would be
    // emptied for all companies and the other for just one.
    if (company && !company->empty()) {
      execute("DELETE FROM voucher_backfill_checkpoints WHERE company = ?", {*company});
    } else {
      execute("DELETE FROM voucher_backfill_checkpoints");
    }
    return removed;
  });
}

// ---- chunk journal ----

DbRow Database::prepare_voucher_sync_chunk(const VoucherSyncChunk& chunk, int max_prepared) {
  // One write transaction from the lookup to the insert, so the limit and the identity hold
  // against another connection too.
  auto stored = transaction([&] { return prepare_chunk_row(chunk, max_prepared); });
  // A known chunk id must describe the same content as before: a stored voucher_count of 20
  // against a requested 21 is a collision. status and attempts are left out on purpose of
  // identity, so preparing a chunk again that is already ACKNOWLEDGED succeeds, and the caller can
  // see that from the returned row.
  const bool same = stored.text("company") == chunk.company && stored.text("voucher_type") == chunk.voucher_type &&
                    stored.text("current_date") == chunk.current_date &&
                    stored.text("payload_checksum") == chunk.payload_checksum &&
                    stored.integer("voucher_count").value_or(0) == chunk.voucher_count &&
                    stored.integer("min_alter_id").value_or(0) == chunk.min_alter_id &&
                    stored.integer("max_alter_id").value_or(0) == chunk.max_alter_id;
  if (!same) throw DbError(DbErrorKind::IdentityCollision, std::string(kCollisionText) + chunk.chunk_id);
  return stored;
}

// Looks the chunk up, inserts it if new and reads it back. It relies on the transaction opened by
// prepare_voucher_sync_chunk; without that, another connection could insert between the count and
// the insert. The lookup comes first so that a chunk already journaled can be retried even when
// the journal is full.
DbRow Database::prepare_chunk_row(const VoucherSyncChunk& chunk, int max_prepared) {
  // Zero or a negative limit acts as 1; otherwise no new chunk could ever be prepared.
  const int limit = std::max(1, max_prepared);
  if (!get_voucher_sync_chunk(chunk.chunk_id)) {
    // The limit is shared by all companies and voucher types. With a limit of 3, two PREPARED rows
    // let a third in, and three make the call throw before anything is written.
    auto count = query("SELECT count(*) AS n FROM voucher_sync_chunks WHERE status = 'PREPARED'");
    if (count.front().integer("n").value_or(0) >= limit) {
      throw DbError(DbErrorKind::JournalLimit, std::string(kLimitText));
    }
    const std::string now = now_utc();
    // "current_date" is quoted because CURRENT_DATE is an SQL keyword. OR IGNORE skips a row that
    // breaks a uniqueness or NOT NULL rule without raising an error, which is why the row is read
    // back below.
    execute(
        "INSERT OR IGNORE INTO voucher_sync_chunks (chunk_id, company, voucher_type, \"current_date\", "
        "payload_checksum, voucher_count, min_alter_id, max_alter_id, status, attempts, prepared_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'PREPARED', 0, ?, ?)",
        {chunk.chunk_id, chunk.company, chunk.voucher_type, chunk.current_date, chunk.payload_checksum,
         chunk.voucher_count, chunk.min_alter_id, chunk.max_alter_id, now, now});
  }
  auto stored = get_voucher_sync_chunk(chunk.chunk_id);
  // Reached when the insert was ignored and no row carries this id, so an ignored insert does not
  // pass for a prepared chunk.
  if (!stored) throw DbError(DbErrorKind::IdentityCollision, std::string(kCollisionText) + chunk.chunk_id);
  return std::move(*stored);
}

// Counts an attempt whatever the status of the chunk is. An unknown id matches no row and raises
// no error, so the result is the only sign of it.
int Database::record_voucher_sync_chunk_attempt(std::string_view chunk_id) {
  return execute("UPDATE voucher_sync_chunks SET attempts = attempts + 1, updated_at = ? WHERE chunk_id = ?",
                 {now_utc(), chunk_id});
}

bool Database::acknowledge_voucher_sync_chunk(std::string_view chunk_id, std::string_view payload_checksum) {
  auto held = lock();
  const std::string now = now_utc();
  // The checksum must match as well as the id, so an acknowledgement for a different payload
  // changes nothing and gives false, as does an unknown id. Repeating an acknowledgement gives
  // true again: COALESCE keeps the first non-empty acknowledged_at and only updated_at moves.
  return execute(
             "UPDATE voucher_sync_chunks SET status = 'ACKNOWLEDGED', "
             "acknowledged_at = COALESCE(NULLIF(acknowledged_at, ''), ?), updated_at = ? "
             "WHERE chunk_id = ? AND payload_checksum = ? AND status IN ('PREPARED', 'ACKNOWLEDGED')",
             {now, now, chunk_id, payload_checksum}) == 1;
}

std::optional<DbRow> Database::get_voucher_sync_chunk(std::string_view chunk_id) {
  return first(query("SELECT * FROM voucher_sync_chunks WHERE chunk_id = ?", {chunk_id}));
}

// Deletes old ACKNOWLEDGED rows and never a PREPARED one, since those still await their answer. A
// negative count acts as 0 and removes all acknowledged rows.
int Database::prune_voucher_sync_chunks(int keep_acknowledged) {
  const int keep = std::max(0, keep_acknowledged);
  if (keep == 0) return execute("DELETE FROM voucher_sync_chunks WHERE status = 'ACKNOWLEDGED'");
  // Keeps the newest rows by acknowledgement time: with 5 acknowledged and keep 2, three go. The
  // chunk_id at the end of the sort settles equal times, so the choice is definite.
  return execute(
      "DELETE FROM voucher_sync_chunks WHERE status = 'ACKNOWLEDGED' AND chunk_id NOT IN ("
      "SELECT chunk_id FROM voucher_sync_chunks WHERE status = 'ACKNOWLEDGED' "
      "ORDER BY acknowledged_at DESC, updated_at DESC, chunk_id DESC LIMIT ?)",
      {keep});
}

// Drops PREPARED chunks that the watermark of the same company and voucher type has already
// reached, which frees places under the PREPARED limit. With a watermark of 120, a chunk whose
// max_alter_id is 120 goes and one with 121 stays. The test for an id above 0 shields chunks with
// max_alter_id 0 from rows that set_voucher_backfill_from created with alter id 0.
int Database::retire_superseded_voucher_sync_chunks() {
  return execute(
      "DELETE FROM voucher_sync_chunks WHERE status = 'PREPARED' AND EXISTS ("
      "SELECT 1 FROM voucher_sync_watermarks w WHERE w.company = voucher_sync_chunks.company "
      "AND w.voucher_type = voucher_sync_chunks.voucher_type AND w.last_alter_id > 0 "
      "AND voucher_sync_chunks.max_alter_id <= w.last_alter_id)");
}

VoucherSyncChunkStats Database::voucher_sync_chunk_stats() {
  // An aggregate without GROUP BY yields one row even for an empty table, so front() is valid. SUM
  // over no rows is NULL, hence the COALESCE. A comparison counts as 1 or 0; rows with any other
  // status appear only in total.
  auto rows = query(
      "SELECT COALESCE(SUM(status = 'PREPARED'), 0) AS prepared, "
      "COALESCE(SUM(status = 'ACKNOWLEDGED'), 0) AS acknowledged, count(*) AS total FROM voucher_sync_chunks");
  const auto& row = rows.front();
  return {row.integer("prepared").value_or(0), row.integer("acknowledged").value_or(0),
          row.integer("total").value_or(0)};
}

nlohmann::ordered_json VoucherSyncChunkStats::to_json() const {
  return {{"prepared", prepared}, {"acknowledged", acknowledged}, {"total", total}};
}

}  // namespace tally_agent
