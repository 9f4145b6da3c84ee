// The file format of sync.db: tables, additive column migrations, indexes and the one-time
// reset of history completeness markers. Every step is idempotent.
#include <array>
#include <set>

#include "tally_agent/common/log.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/store/db_internal.hpp"

namespace tally_agent {

namespace {

// Columns marked as added in place stand in their table; columns that only ever come from a
// migration are not here, so in a fresh file they follow in migration order.
constexpr std::string_view kCreateTables = R"SQL(
CREATE TABLE IF NOT EXISTS sync_state (
  company TEXT PRIMARY KEY,
  last_sync_time TEXT,
  last_alter_id INTEGER DEFAULT 0,
  voucher_count INTEGER DEFAULT 0,
  last_deletion_scan TEXT,
  last_master_sync TEXT
);
CREATE TABLE IF NOT EXISTS voucher_sync (
  guid TEXT PRIMARY KEY,
  company TEXT NOT NULL,
  alter_id INTEGER,
  voucher_number TEXT,
  voucher_type TEXT,
  date TEXT,
  party TEXT,
  amount REAL,
  hash TEXT,
  synced_at TEXT,
  deleted INTEGER DEFAULT 0,
  last_push_at TEXT,
  push_status TEXT DEFAULT 'pending',
  push_error TEXT
);
CREATE TABLE IF NOT EXISTS offline_queue (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  company TEXT NOT NULL,
  voucher_guid TEXT NOT NULL,
  payload TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT '',
  retry_count INTEGER DEFAULT 0,
  last_error TEXT,
  UNIQUE(company, voucher_guid)
);
CREATE TABLE IF NOT EXISTS offline_queue_dlq (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  original_queue_id INTEGER,
  company TEXT NOT NULL,
  voucher_guid TEXT NOT NULL,
  payload TEXT NOT NULL,
  reason TEXT,
  error TEXT,
  dead_lettered_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS audit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp TEXT NOT NULL,
  event TEXT NOT NULL,
  company TEXT,
  voucher_guid TEXT,
  details TEXT,
  success INTEGER DEFAULT 1
);
CREATE TABLE IF NOT EXISTS stock_items (
  company TEXT NOT NULL,
  name TEXT NOT NULL,
  name_norm TEXT NOT NULL,
  base_unit TEXT,
  base_unit_norm TEXT,
  guid TEXT,
  PRIMARY KEY (company, name_norm)
);
CREATE TABLE IF NOT EXISTS units (
  company TEXT NOT NULL,
  name TEXT NOT NULL,
  name_norm TEXT NOT NULL,
  is_simple INTEGER DEFAULT 1,
  guid TEXT,
  PRIMARY KEY (company, name_norm)
);
CREATE TABLE IF NOT EXISTS local_jobs (
  request_id TEXT PRIMARY KEY,
  idempotency_key TEXT,
  firm_id TEXT NOT NULL DEFAULT '',
  company_id TEXT NOT NULL DEFAULT '',
  action TEXT NOT NULL DEFAULT 'VOUCHER_POST',
  payload_json TEXT,
  payload_hash TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  result_json TEXT,
  error_code TEXT,
  error_json TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS result_outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  request_id TEXT NOT NULL,
  idempotency_key TEXT,
  firm_id TEXT NOT NULL DEFAULT '',
  company_id TEXT NOT NULL DEFAULT '',
  result_json TEXT NOT NULL,
  sent INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'PENDING',
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error_code TEXT,
  last_error_json TEXT,
  next_retry_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS generic_sync_state (
  key TEXT PRIMARY KEY,
  value TEXT,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS voucher_sync_watermarks (
  company TEXT NOT NULL,
  voucher_type TEXT NOT NULL,
  last_date TEXT NOT NULL,
  last_alter_id INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (company, voucher_type)
);
CREATE TABLE IF NOT EXISTS voucher_sync_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  company TEXT NOT NULL,
  sync_type TEXT NOT NULL,
  started_at TEXT NOT NULL,
  finished_at TEXT,
  status TEXT NOT NULL,
  vouchers_found INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS voucher_backfill_checkpoints (
  company TEXT NOT NULL,
  voucher_type TEXT NOT NULL,
  range_start TEXT NOT NULL,
  range_end TEXT NOT NULL,
  next_end TEXT NOT NULL,
  window_days INTEGER NOT NULL,
  windows_done INTEGER NOT NULL DEFAULT 0,
  vouchers_uploaded INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (company, voucher_type)
);
CREATE TABLE IF NOT EXISTS voucher_sync_chunks (
  chunk_id TEXT PRIMARY KEY,
  company TEXT NOT NULL,
  voucher_type TEXT NOT NULL,
  "current_date" TEXT NOT NULL,
  payload_checksum TEXT NOT NULL,
  voucher_count INTEGER NOT NULL,
  min_alter_id INTEGER NOT NULL DEFAULT 0,
  max_alter_id INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  prepared_at TEXT NOT NULL,
  acknowledged_at TEXT,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS command_journal (
  command_id TEXT PRIMARY KEY,
  idempotency_key TEXT NOT NULL UNIQUE,
  operation_type TEXT NOT NULL,
  company_name TEXT NOT NULL,
  company_fingerprint TEXT,
  source_id TEXT,
  payload_hash TEXT NOT NULL,
  payload_json TEXT,
  state TEXT NOT NULL,
  outcome_code TEXT,
  retry_allowed INTEGER NOT NULL DEFAULT 0,
  dispatched_at TEXT,
  response_received_at TEXT,
  verified_at TEXT,
  completed_at TEXT,
  tally_master_id TEXT,
  tally_guid TEXT,
  tally_alter_id TEXT,
  result_json TEXT,
  error_json TEXT,
  cloud_acknowledged INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)SQL";

// One column to add to an existing table. All three parts are pasted into an ALTER TABLE
// statement, because SQLite takes no bound parameters for identifiers or type clauses, so they
// must stay compile-time literals and never come from input.
struct Migration {
  std::string_view table;
  std::string_view column;
  std::string_view type_clause;
};

// Columns that an older file may lack. In a fresh file most entries find their column already
// there and are skipped, while backfill_from and the command_journal columns are really added.
// SQLite refuses to add a NOT NULL column without a non-null default, so each NOT NULL entry
// carries one, and old rows then read that default: an old result_outbox row gets status 'PENDING'
// and attempts 0. The array size must match the list: too small does not compile, too large leaves
// blank entries that the loop would turn into SQL without a table name.
constexpr std::array<Migration, 32> kMigrations = {{
    {"sync_state", "last_master_sync", "TEXT"},
    {"voucher_sync_watermarks", "backfill_from", "TEXT"},
    {"voucher_sync", "party", "TEXT"},
    {"voucher_sync", "last_push_at", "TEXT"},
    {"voucher_sync", "push_status", "TEXT DEFAULT 'pending'"},
    {"voucher_sync", "push_error", "TEXT"},
    {"result_outbox", "status", "TEXT NOT NULL DEFAULT 'PENDING'"},
    {"result_outbox", "attempts", "INTEGER NOT NULL DEFAULT 0"},
    {"result_outbox", "last_error_code", "TEXT"},
    {"result_outbox", "last_error_json", "TEXT"},
    {"result_outbox", "next_retry_at", "TEXT"},
    {"result_outbox", "updated_at", "TEXT NOT NULL DEFAULT ''"},
    {"offline_queue", "updated_at", "TEXT NOT NULL DEFAULT ''"},
    {"result_outbox", "firm_id", "TEXT NOT NULL DEFAULT ''"},
    {"result_outbox", "company_id", "TEXT NOT NULL DEFAULT ''"},
    {"local_jobs", "error_json", "TEXT"},
    {"command_journal", "identity_json", "TEXT"},
    {"command_journal", "reconciliation_json", "TEXT"},
    {"command_journal", "reconcile_owner", "TEXT"},
    {"command_journal", "reconcile_lease_until", "TEXT"},
    {"command_journal", "reconcile_attempts", "INTEGER NOT NULL DEFAULT 0"},
    {"command_journal", "last_reconcile_at", "TEXT"},
    {"command_journal", "next_reconcile_at", "TEXT"},
    {"command_journal", "target_type", "TEXT"},
    {"command_journal", "target_name", "TEXT"},
    {"command_journal", "desired_state_json", "TEXT"},
    {"command_journal", "prewrite_state_json", "TEXT"},
    {"command_journal", "verification_json", "TEXT"},
    {"command_journal", "failure_count", "INTEGER NOT NULL DEFAULT 0"},
    {"command_journal", "last_failure_code", "TEXT"},
    {"command_journal", "quarantined_at", "TEXT"},
    {"command_journal", "quarantine_reason", "TEXT"},
}};

// Kept apart from the tables because some of these indexes cover columns that an old file gains
// only through the migrations, such as party, push_status and next_retry_at. IF NOT EXISTS
// compares the name alone, so changing the column list of an index here does nothing to a file
// that already has that name; a new definition needs a new name or an explicit drop.
constexpr std::string_view kCreateIndexes = R"SQL(
CREATE INDEX IF NOT EXISTS idx_voucher_company ON voucher_sync(company);
CREATE INDEX IF NOT EXISTS idx_voucher_alter ON voucher_sync(alter_id);
CREATE INDEX IF NOT EXISTS idx_voucher_sync_company_party_date ON voucher_sync(company, party, date);
CREATE INDEX IF NOT EXISTS idx_voucher_sync_push_status ON voucher_sync(push_status);
CREATE INDEX IF NOT EXISTS idx_queue_retry ON offline_queue(retry_count);
CREATE INDEX IF NOT EXISTS idx_audit_time ON audit_log(timestamp);
CREATE INDEX IF NOT EXISTS idx_local_jobs_idem ON local_jobs(idempotency_key);
CREATE INDEX IF NOT EXISTS idx_result_outbox_unsent ON result_outbox(sent, status, next_retry_at, created_at);
CREATE INDEX IF NOT EXISTS idx_voucher_sync_chunks_scope ON voucher_sync_chunks(company, voucher_type, status, updated_at);
CREATE INDEX IF NOT EXISTS ix_command_journal_state ON command_journal(state);
CREATE INDEX IF NOT EXISTS ix_command_journal_cloud_ack ON command_journal(cloud_acknowledged, state);
)SQL";

// Key of the generic_sync_state row that marks the reset as done. Only the presence of the row is
// tested, not its value. A different text here would make every store run the reset once more.
constexpr std::string_view kResetKey = "backfill_from_reset_v125";

}  // namespace

// Brings a file to the current layout in a fixed order: tables, missing columns, the marker reset,
// then indexes. The reset reads generic_sync_state and writes backfill_from, so it needs the first
// two steps. An error in the tables, columns or indexes leaves this method as an exception, with
// the statements before it already in effect; the next run passes over what exists and goes on
// from there.
void Database::run_schema() {
  auto& c = conn();
  // Statement by statement in autocommit: a file that already has everything sees no write
  // at all, so a read-only store still opens for reading.
  c.exec_script(kCreateTables);
  // The column list is read afresh for each entry, so entries do not depend on each other. A file
  // whose voucher_sync lacks only party gets that one column, and the other three voucher_sync
  // entries are skipped.
  for (const auto& migration : kMigrations) {
    std::set<std::string> columns;
    for (const auto& row : c.query("PRAGMA table_info(" + std::string(migration.table) + ")")) {
      if (auto name = row.text("name")) columns.insert(*name);
    }
    // SQLite has no IF NOT EXISTS for ADD COLUMN and reports a duplicate column as an error, so
    // this test is what makes a second run harmless.
    if (columns.count(std::string(migration.column)) != 0) continue;
    // The new column goes to the end of the table. The order of columns therefore differs between
    // an old file and a fresh one, and rows should be read by column name, not by position.
    c.exec_script("ALTER TABLE " + std::string(migration.table) + " ADD COLUMN " + std::string(migration.column) +
                  " " + std::string(migration.type_clause));
  }
  // Failures derived from std::exception are handled inside this call, so a reset that cannot be
  // done does not keep the indexes from being created.
  one_time_backfill_reset();
  c.exec_script(kCreateIndexes);
}

// Sets backfill_from to NULL for every company and voucher type, once per store, and leaves
// last_date and last_alter_id as they are. The update and its marker row share one transaction: if
// the marker were written alone, the reset would be lost, and if the update were kept alone, a
// later run would wipe markers set since. On a fresh file it clears nothing but still records the
// marker.
void Database::one_time_backfill_reset() {
  auto& log = log::get_logger(db_detail::kLoggerName);
  // A failure here, for instance a read-only store that has no marker row yet, is logged as a
  // warning and goes no further. Without the marker row the next run tries again.
  try {
    auto& c = conn();
    // Returns before any transaction is opened, so a store that was reset earlier is only read
    // here.
    if (!c.query("SELECT 1 FROM generic_sync_state WHERE key = ?", {kResetKey}).empty()) return;
    // Lives outside the lambda because the count is logged once the transaction call has returned
    // without throwing.
    int cleared = 0;
    transaction([&] {
      // With no WHERE clause the count covers all watermark rows, also those already NULL: three
      // rows of which one has a marker give 3.
      cleared = c.execute("UPDATE voucher_sync_watermarks SET backfill_from = NULL");
      c.execute("INSERT OR REPLACE INTO generic_sync_state (key, value, updated_at) VALUES (?, ?, ?)",
                {kResetKey, "done", now_utc()});
    });
    log.info("DB: one-time v1.2.5 backfill_from reset cleared %s markers for history re-verification", cleared);
  } catch (const std::exception& error) {
    log.warning("DB: v1.2.5 backfill_from reset skipped: %s", std::string(error.what()));
  }
}

}  // namespace tally_agent
