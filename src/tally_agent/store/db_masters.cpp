// Masters cache, per-company sync state and key/value state, voucher hashes, sync runs,
// audit log and the counts shown by status displays and the heartbeat.
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/store/db_internal.hpp"

namespace tally_agent {

// ---- masters cache ----

void Database::upsert_stock_items(std::string_view company, const std::vector<StockItemRecord>& items) {
  // The whole batch shares one transaction, so it is committed once rather than row by row. Items
  // missing from the batch are not removed from the cache.
  transaction([&] {
    for (const auto& item : items) {
      // Trimmed before the test, so a name made only of white space is skipped as well; it would
      // give no usable lookup key.
      const std::string name = trim_text(item.name);
      if (name.empty()) continue;
      const std::string unit = trim_text(item.unit.value_or(""));
      // An item without a unit gets an empty base_unit but a NULL base_unit_norm, so it matches no
      // unit when compared by normalized name.
      std::optional<std::string> unit_norm;
      if (!unit.empty()) unit_norm = normalize_name(unit);
      // Names that normalize alike share one row per company. On a conflict the unit and guid come
      // from the newer record, but the name keeps its first spelling because it is not in the
      // update list. The same holds for duplicates within one batch: the last one supplies the
      // values.
      execute(
          "INSERT INTO stock_items (company, name, name_norm, base_unit, base_unit_norm, guid) "
          "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(company, name_norm) DO UPDATE SET "
          "base_unit = excluded.base_unit, base_unit_norm = excluded.base_unit_norm, guid = excluded.guid",
          {company, name, normalize_name(name), unit, unit_norm, item.guid});
    }
  });
}

// Works like upsert_stock_items: blank names are skipped, and a known unit keeps its first
// spelling while is_simple and guid are refreshed.
void Database::upsert_units(std::string_view company, const std::vector<UnitRecord>& units) {
  transaction([&] {
    for (const auto& unit : units) {
      const std::string name = trim_text(unit.name);
      if (name.empty()) continue;
      execute(
          "INSERT INTO units (company, name, name_norm, is_simple, guid) VALUES (?, ?, ?, ?, ?) "
          "ON CONFLICT(company, name_norm) DO UPDATE SET is_simple = excluded.is_simple, guid = excluded.guid",
          {company, name, normalize_name(name), unit.is_simple, unit.guid});
    }
  });
}

// The key must already have gone through normalize_name, as the upsert does; a raw name can miss
// its row.
std::optional<DbRow> Database::get_stock_item(std::string_view company, std::string_view name_norm) {
  return first(query("SELECT * FROM stock_items WHERE company = ? AND name_norm = ?", {company, name_norm}));
}

// Takes a normalized name too, for instance the base_unit_norm of a stock item.
std::optional<DbRow> Database::get_unit(std::string_view company, std::string_view name_norm) {
  return first(query("SELECT * FROM units WHERE company = ? AND name_norm = ?", {company, name_norm}));
}

// ---- sync state ----

std::int64_t Database::get_last_alter_id(std::string_view company) {
  // Gives 0 both for an unknown company and for a row without a value, which exists when only a
  // scan or master sync time was stored. Callers can thus use 0 as the starting point.
  auto row = first(query("SELECT last_alter_id FROM sync_state WHERE company = ?", {company}));
  return row ? row->integer("last_alter_id").value_or(0) : 0;
}

// Stores the given figures as they are: the count replaces the old one instead of adding to it,
// and a lower alter_id is not held back. The conflict clause leaves the scan and master sync times
// in the same row untouched. last_sync_time is local time while those two are UTC, so they must
// not be compared with it.
void Database::update_sync_state(std::string_view company, std::int64_t alter_id, std::int64_t count) {
  execute(
      "INSERT INTO sync_state (company, last_sync_time, last_alter_id, voucher_count) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(company) DO UPDATE SET last_sync_time = excluded.last_sync_time, "
      "last_alter_id = excluded.last_alter_id, voucher_count = excluded.voucher_count",
      {company, now_local(), alter_id, count});
}

// nullopt stands for both no row and no scan recorded yet.
std::optional<std::string> Database::get_last_deletion_scan(std::string_view company) {
  auto row = first(query("SELECT last_deletion_scan FROM sync_state WHERE company = ?", {company}));
  return row ? row->text("last_deletion_scan") : std::nullopt;
}

// May create the company's row before its first voucher sync, naming only its own column, so the
// order of the first calls does not matter.
void Database::set_last_deletion_scan(std::string_view company) {
  execute(
      "INSERT INTO sync_state (company, last_deletion_scan) VALUES (?, ?) "
      "ON CONFLICT(company) DO UPDATE SET last_deletion_scan = excluded.last_deletion_scan",
      {company, now_utc()});
}

// An empty stored time is reported as nullopt, so callers have a single case for a master sync
// that never ran.
std::optional<std::string> Database::get_last_master_sync(std::string_view company) {
  auto row = first(query("SELECT last_master_sync FROM sync_state WHERE company = ?", {company}));
  auto value = row ? row->text("last_master_sync") : std::nullopt;
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Updates its own column only, so voucher progress in the shared row survives.
void Database::set_last_master_sync(std::string_view company) {
  execute(
      "INSERT INTO sync_state (company, last_master_sync) VALUES (?, ?) "
      "ON CONFLICT(company) DO UPDATE SET last_master_sync = excluded.last_master_sync",
      {company, now_utc()});
}

// Keys here stand alone in their own table and are not tied to a company; a caller that needs one
// value per company must put the company into the key.
std::optional<std::string> Database::get_sync_state(std::string_view key) {
  auto row = first(query("SELECT value FROM generic_sync_state WHERE key = ?", {key}));
  return row ? row->text("value") : std::nullopt;
}

// The last write wins, and the earlier value is not kept.
void Database::set_sync_state(std::string_view key, std::string_view value) {
  execute(
      "INSERT INTO generic_sync_state (key, value, updated_at) VALUES (?, ?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      {key, value, now_utc()});
}

// ---- voucher hashes ----

std::optional<std::string> Database::get_voucher_hash(std::string_view guid) {
  auto row = first(query("SELECT hash FROM voucher_sync WHERE guid = ?", {guid}));
  return row ? row->text("hash") : std::nullopt;
}

// A voucher without a stored hash counts as changed, so new vouchers take the same path as edited
// ones.
bool Database::is_voucher_changed(std::string_view guid, std::string_view new_hash) {
  auto stored = get_voucher_hash(guid);
  return !stored || *stored != new_hash;
}

// Records the state that later comparisons go by: once the hash is stored, is_voucher_changed
// gives false for the same content. It should therefore run only after the voucher has been
// handled, or a failed one would be passed over next time.
void Database::mark_voucher_synced(const VoucherSyncRecord& voucher) {
  // A missing party and one made only of white space are both stored as NULL, so there is one form
  // for no party.
  std::optional<std::string> party;
  if (voucher.party) {
    std::string collapsed = collapse_white_space(*voucher.party);
    if (!collapsed.empty()) party = std::move(collapsed);
  }
  // The guid alone identifies a voucher, and a conflict replaces every other column. Setting
  // deleted to 0 brings back a voucher that had been marked deleted. A missing alter_id is stored
  // as 0 and a missing amount as 0.0.
  execute(
      "INSERT INTO voucher_sync (guid, company, alter_id, voucher_number, voucher_type, date, party, amount, hash, "
      "synced_at, deleted) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0) ON CONFLICT(guid) DO UPDATE SET "
      "company = excluded.company, alter_id = excluded.alter_id, voucher_number = excluded.voucher_number, "
      "voucher_type = excluded.voucher_type, date = excluded.date, party = excluded.party, "
      "amount = excluded.amount, hash = excluded.hash, synced_at = excluded.synced_at, deleted = 0",
      {voucher.guid, voucher.company, voucher.alter_id.value_or(0), voucher.number, voucher.type, voucher.date, party,
       voucher.amount.value_or(0.0), voucher.hash, now_utc()});
}

// Only flags the row, so its details and hash remain while get_known_guids and the synced count
// leave it out. An unknown guid changes nothing.
void Database::mark_voucher_deleted(std::string_view guid) {
  execute("UPDATE voucher_sync SET deleted = 1, synced_at = ? WHERE guid = ?", {now_local(), guid});
}

// Holds only vouchers not marked deleted, so one already flagged does not turn up as known again.
std::set<std::string> Database::get_known_guids(std::string_view company) {
  std::set<std::string> guids;
  for (const auto& row : query("SELECT guid FROM voucher_sync WHERE company = ? AND deleted = 0", {company})) {
    if (auto guid = row.text("guid")) guids.insert(*guid);
  }
  return guids;
}

// ---- runs and audit ----

std::int64_t Database::start_sync_run(std::string_view company, std::string_view sync_type) {
  // The row id belongs to the connection and follows its latest insert. Without the lock over both
  // steps, an insert from another thread could slip in and its id would be returned as the run's.
  auto held = lock();
  execute("INSERT INTO voucher_sync_runs (company, sync_type, started_at, status) VALUES (?, ?, ?, 'running')",
          {company, sync_type, now_utc()});
  return conn().last_insert_rowid();
}

// Takes the id from start_sync_run. A run that is never finished, for instance after a crash,
// keeps the status running and has no finish time.
void Database::finish_sync_run(std::int64_t run_id, std::string_view status, std::int64_t vouchers_found) {
  execute("UPDATE voucher_sync_runs SET finished_at = ?, status = ?, vouchers_found = ? WHERE id = ?",
          {now_utc(), status, vouchers_found, run_id});
}

void Database::log_audit(std::string_view event, const std::optional<std::string>& company,
                         const std::optional<std::string>& voucher_guid, const std::optional<std::string>& details,
                         bool success) {
  execute(
      "INSERT INTO audit_log (timestamp, event, company, voucher_guid, details, success) VALUES (?, ?, ?, ?, ?, ?)",
      {now_utc(), event, company, voucher_guid, details, success});
}

// Writes one audit entry per batch, with the type in the event name: a type of full gives
// sync_batch_full. Success depends on the failed count alone: 10 fetched, 8 posted and 2 failed is
// logged as no success, whatever the response code, which is only kept in the details.
void Database::log_sync_batch(std::string_view company, std::int64_t fetched, std::int64_t posted,
                              std::int64_t failed, std::int64_t response_code, std::string_view sync_type) {
  nlohmann::ordered_json details = {{"fetched", fetched},
                                    {"posted", posted},
                                    {"failed", failed},
                                    {"response_code", response_code},
                                    {"sync_type", std::string(sync_type)}};
  log_audit("sync_batch_" + std::string(sync_type), std::string(company), std::nullopt,
            json_text::spaced(details, /*ensure_ascii=*/true), failed == 0);
}

// ---- statistics ----

StoreStats Database::get_stats() {
  // One statement of subqueries always yields one row, even when the tables are empty. The company
  // count includes vouchers marked deleted, so a company with none left alive still counts
  // although it adds nothing to synced_vouchers.
  auto rows = query(
      "SELECT (SELECT count(*) FROM voucher_sync WHERE deleted = 0) AS synced_vouchers, "
      "(SELECT count(*) FROM offline_queue) AS queued, "
      "(SELECT count(DISTINCT company) FROM voucher_sync) AS companies");
  const auto& row = rows.front();
  // The values fill StoreStats by position, so their order must follow its field order; two
  // swapped integers would still compile.
  return {row.integer("synced_vouchers").value_or(0), row.integer("queued").value_or(0),
          row.integer("companies").value_or(0)};
}

nlohmann::ordered_json StoreStats::to_json() const {
  return {{"synced_vouchers", synced_vouchers}, {"queued", queued}, {"companies", companies}};
}

DbStats Database::get_db_stats() {
  // The outbox is counted by PENDING entries only, whereas the other three figures count whole
  // tables.
  auto rows = query(
      "SELECT (SELECT count(*) FROM offline_queue) AS offline_queue_count, "
      "(SELECT count(*) FROM offline_queue_dlq) AS offline_dlq_count, "
      "(SELECT count(*) FROM result_outbox WHERE status = 'PENDING') AS outbox_pending_count, "
      "(SELECT count(*) FROM local_jobs) AS local_jobs_count");
  const auto& row = rows.front();
  // Filled by position as well, so a field added to DbStats needs its value at the same place
  // here.
  return {row.integer("offline_queue_count").value_or(0), row.integer("offline_dlq_count").value_or(0),
          row.integer("outbox_pending_count").value_or(0), row.integer("local_jobs_count").value_or(0)};
}

nlohmann::ordered_json DbStats::to_json() const {
  return {{"offline_queue_count", offline_queue_count},
          {"offline_dlq_count", offline_dlq_count},
          {"outbox_pending_count", outbox_pending_count},
          {"local_jobs_count", local_jobs_count}};
}

nlohmann::ordered_json Database::get_status_summary() {
  // Keeps the company rows and the queue count, which come from two queries, in step with each
  // other.
  auto held = lock();
  nlohmann::ordered_json companies = nlohmann::ordered_json::array();
  std::int64_t total_vouchers = 0;
  std::optional<std::string> last_sync;
  std::optional<std::string> last_master_sync;
  // Keeps the later of two times by comparing them as text, which works only while all values
  // share one format with the largest unit first. Given 2024-01-09 and 2024-01-10 it keeps the
  // second. Missing and empty times are passed over, so the result stays null if no company has
  // one.
  auto greatest = [](std::optional<std::string>& best, const std::optional<std::string>& value) {
    if (value && !value->empty() && (!best || *value > *best)) best = value;
  };
  auto text_or_null = [](const std::optional<std::string>& value) -> nlohmann::ordered_json {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  for (const auto& row : query("SELECT * FROM sync_state ORDER BY company")) {
    // Kept as optionals so that a missing number appears as null for its company, yet adds 0 to
    // the total. A company that has only had a master sync can be shown this way.
    const auto alter_id = row.integer("last_alter_id");
    const auto count = row.integer("voucher_count");
    companies.push_back({{"name", text_or_null(row.text("company"))},
                         {"last_sync", text_or_null(row.text("last_sync_time"))},
                         {"last_alter_id", alter_id ? nlohmann::ordered_json(*alter_id) : nullptr},
                         {"voucher_count", count ? nlohmann::ordered_json(*count) : nullptr},
                         {"last_deletion_scan", text_or_null(row.text("last_deletion_scan"))},
                         {"last_master_sync", text_or_null(row.text("last_master_sync"))}});
    total_vouchers += count.value_or(0);
    greatest(last_sync, row.text("last_sync_time"));
    greatest(last_master_sync, row.text("last_master_sync"));
  }
  auto queued = query("SELECT count(*) AS n FROM offline_queue");
  // total_vouchers adds up the counts saved by update_sync_state, not the rows of voucher_sync, so
  // it can differ from synced_vouchers in get_stats.
  return {{"companies", companies},
          {"total_vouchers", total_vouchers},
          {"total_queued", queued.front().integer("n").value_or(0)},
          {"last_sync", text_or_null(last_sync)},
          {"last_master_sync", text_or_null(last_master_sync)}};
}

}  // namespace tally_agent
