// The connector's local store `sync.db`: command journal, upload-chunk journal and watermarks,
// job ledger and result outbox, offline queue, masters cache, sync state and audit log.
// One Database per run, owned by the orchestrator and shared by reference; every call is
// thread-safe (one connection under a re-entrant lock). Row operations throw DbError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/store/sqlite_wrapper.hpp"

namespace tally_agent {

using DbError = sqlite::Error;
using DbErrorKind = sqlite::ErrorKind;
using DbRow = sqlite::Row;
using DbValue = sqlite::Value;
using DbParams = sqlite::Params;
// Payloads, results and error details handed to the store; a JSON string is stored as its
// text unchanged, any other value as its JSON text.
using DbJson = nlohmann::ordered_json;

struct DatabaseOptions {
  int busy_timeout_ms = 5000;
  double quarantine_retry_wait_s = 0.2;
};

// ---- argument records ----

struct LocalJobRecord {
  std::string request_id{};
  std::string firm_id{};
  std::string company_id{};
  std::string idempotency_key{};
  std::string status = "running";
  std::optional<DbJson> payload{};
  std::string action = "VOUCHER_POST";
  std::string payload_hash{};
  std::optional<DbJson> result{};
  std::optional<std::string> error_code{};
  std::optional<DbJson> error_detail{};
};

struct BackfillCheckpoint {
  std::string range_start{};
  std::string range_end{};
  std::string next_end{};
  std::int64_t window_days = 0;
  std::int64_t windows_done = 0;
  std::int64_t vouchers_uploaded = 0;
};

struct VoucherSyncChunk {
  std::string chunk_id{};
  std::string company{};
  std::string voucher_type{};
  std::string current_date{};
  std::string payload_checksum{};
  std::int64_t voucher_count = 0;
  std::int64_t min_alter_id = 0;
  std::int64_t max_alter_id = 0;
};

struct VoucherSyncChunkStats {
  std::int64_t prepared = 0;
  std::int64_t acknowledged = 0;
  std::int64_t total = 0;
  nlohmann::ordered_json to_json() const;
};

// A write intent; an empty required field is refused.
struct CommandIntent {
  std::string command_id{};
  std::string idempotency_key{};
  std::string operation_type{};
  std::string company_name{};
  std::string payload_hash{};
  std::optional<std::string> company_fingerprint{};
  std::optional<std::string> source_id{};
  std::optional<std::string> payload_json{};
  std::optional<std::string> target_type{};
  std::optional<std::string> target_name{};
  std::optional<std::string> desired_state_json{};
  std::optional<std::string> created_at{};
};

struct CommandCompletion {
  std::string outcome_code{};
  bool retry_allowed = false;
  std::optional<std::string> tally_master_id{};
  std::optional<std::string> tally_guid{};
  std::optional<std::string> tally_alter_id{};
  std::optional<std::string> result_json{};
};

struct CommandJournalMetrics {
  bool available = true;
  std::int64_t unresolved = 0;
  std::int64_t verifying = 0;
  std::int64_t outcome_unknown = 0;
  std::int64_t completed_unacknowledged = 0;
  std::int64_t needs_review = 0;
  // Completed rows whose acknowledgement the cloud refused for good: never retried, so the
  // cloud may not know their outcome; counted so they never drop out of sight.
  std::int64_t completed_ack_refused = 0;
  nlohmann::ordered_json to_json() const;
};

struct StockItemRecord {
  std::string name{};
  std::optional<std::string> unit{};
  std::optional<std::string> guid{};
};

struct UnitRecord {
  std::string name{};
  bool is_simple = true;
  std::optional<std::string> guid{};
};

struct VoucherSyncRecord {
  std::string guid{};
  std::string company{};
  std::string hash{};
  std::optional<std::int64_t> alter_id{};
  std::optional<std::string> number{};
  std::optional<std::string> type{};
  std::optional<std::string> date{};
  std::optional<std::string> party{};
  std::optional<double> amount{};
};

struct StoreStats {
  std::int64_t synced_vouchers = 0;
  std::int64_t queued = 0;
  std::int64_t companies = 0;
  nlohmann::ordered_json to_json() const;
};

struct DbStats {
  std::int64_t offline_queue_count = 0;
  std::int64_t offline_dlq_count = 0;
  std::int64_t outbox_pending_count = 0;
  std::int64_t local_jobs_count = 0;
  nlohmann::ordered_json to_json() const;
};

// The states the journal writes.
namespace journal_state {
inline constexpr std::string_view kPrepared = "PREPARED";
inline constexpr std::string_view kDispatched = "DISPATCHED";
inline constexpr std::string_view kResponseReceived = "RESPONSE_RECEIVED";
inline constexpr std::string_view kVerifying = "VERIFYING";
inline constexpr std::string_view kOutcomeUnknown = "OUTCOME_UNKNOWN";
inline constexpr std::string_view kCompleted = "COMPLETED";
inline constexpr std::string_view kFailedBeforeDispatch = "FAILED_BEFORE_DISPATCH";
}  // namespace journal_state

class Database {
 public:
  // Creates the folder, opens the file (rebuilding a corrupt one) and brings it to the current
  // schema. Throws DbError when the file cannot be opened or a rebuild fails; a busy,
  // read-only or failing file is reported as such and never set aside.
  explicit Database(std::filesystem::path db_path, Clocks clocks = {}, DatabaseOptions options = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::filesystem::path& db_p() const { return db_p_; }

  // The store's lock; code that reads through query() across several calls holds it.
  std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock(mutex_); }

  // Probe and self-heal: true when healthy, false after a rebuild (or a failed one). Never throws.
  bool ensure_healthy();
  void close();

  // Runs `body` in one transaction under the lock (nested calls become savepoints); commits
  // when it returns, rolls back and rethrows when it throws.
  template <typename Body>
  auto transaction(Body&& body) {
    auto held = lock();
    begin_transaction();
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
        body();
        commit_transaction();
      } else {
        auto out = body();
        commit_transaction();
        return out;
      }
    } catch (...) {
      rollback_transaction();
      throw;
    }
  }

  // One statement under the lock; outside a transaction it commits by itself.
  std::vector<DbRow> query(std::string_view sql, const DbParams& params = {});
  int execute(std::string_view sql, const DbParams& params = {});

  static bool is_corruption_error(const std::exception& error);

  // ---- job ledger, result outbox, offline queue ----
  void upsert_local_job(const LocalJobRecord& job);
  std::optional<DbRow> get_local_job_by_idempotency(std::string_view idempotency_key);
  std::optional<DbRow> get_local_job_by_request_id(std::string_view request_id);
  void set_local_job_result(std::string_view request_id, std::string_view status = "done",
                            const std::optional<DbJson>& result = std::nullopt,
                            const std::optional<std::string>& error_code = std::nullopt);
  int cleanup_old_local_jobs(int keep_days = 30);

  std::int64_t enqueue_result_outbox(std::string_view request_id, std::string_view idempotency_key = "",
                                     const std::optional<DbJson>& result = std::nullopt,
                                     std::string_view firm_id = "", std::string_view company_id = "");
  std::int64_t add_result_outbox_item(std::string_view request_id, std::string_view idempotency_key = "",
                                      const std::optional<DbJson>& result = std::nullopt,
                                      std::string_view firm_id = "", std::string_view company_id = "") {
    return enqueue_result_outbox(request_id, idempotency_key, result, firm_id, company_id);
  }
  std::vector<DbRow> get_unsent_result_outbox(int limit = 20);
  std::vector<DbRow> list_pending_outbox_items(int limit = 20) { return get_unsent_result_outbox(limit); }
  void mark_result_outbox_sent(std::int64_t outbox_id);
  void mark_outbox_sent(std::int64_t outbox_id) { mark_result_outbox_sent(outbox_id); }
  void increment_result_outbox_attempt(std::int64_t outbox_id, std::string_view error_code,
                                       const std::optional<DbJson>& error_detail, double retry_delay_s = 30);
  void mark_outbox_retry(std::int64_t outbox_id, std::string_view error_code, std::string_view error_text,
                         std::string_view next_retry_at);
  void mark_result_outbox_dlq(std::int64_t outbox_id, std::string_view reason, const std::optional<DbJson>& detail);
  void mark_outbox_dlq(std::int64_t outbox_id, std::string_view error_code, std::string_view error_text);

  void queue_failed_sync(std::string_view company, std::string_view voucher_guid, const DbJson& payload,
                         const std::optional<std::string>& error = std::nullopt);
  void add_to_queue(std::string_view company, std::string_view voucher_guid, const DbJson& payload) {
    queue_failed_sync(company, voucher_guid, payload);
  }
  std::vector<DbRow> get_queued_items(int limit = 100);
  std::vector<DbRow> list_pending_items(int limit = 100) { return get_queued_items(limit); }
  void remove_from_queue(std::int64_t item_id);
  void increment_queue_retry(std::int64_t item_id, const std::optional<std::string>& error);
  void update_queue_item_error(std::int64_t item_id, const std::optional<std::string>& error) {
    increment_queue_retry(item_id, error);
  }
  void dead_letter_queue_item(std::int64_t item_id, std::string_view reason, std::string_view error);
  int cleanup_stale_queue(int max_retries = 10, double max_age_hours = 24);

  // ---- voucher watermarks, backfill checkpoints, upload chunks ----
  std::optional<DbRow> get_voucher_watermark(std::string_view company, std::string_view voucher_type);
  void set_voucher_watermark(std::string_view company, std::string_view voucher_type, std::string_view last_date,
                             std::int64_t last_alter_id);
  void set_voucher_backfill_from(std::string_view company, std::string_view voucher_type, std::string_view date);
  int clear_voucher_backfill_from(std::string_view company, std::string_view voucher_type);
  int clear_voucher_watermarks(const std::optional<std::string>& company = std::nullopt);
  std::vector<DbRow> get_all_voucher_watermarks(const std::optional<std::string>& company = std::nullopt);
  std::optional<DbRow> get_voucher_backfill_checkpoint(std::string_view company, std::string_view voucher_type);
  void save_voucher_backfill_checkpoint(std::string_view company, std::string_view voucher_type,
                                        const BackfillCheckpoint& checkpoint);
  int clear_voucher_backfill_checkpoint(std::string_view company, std::string_view voucher_type);
  // Forgets where the voucher sync stands, for one company (empty or absent: every company):
  // its watermarks and its backfill checkpoints in one transaction, so the next run starts
  // over rather than resuming an old backfill cursor. Answers the watermark rows removed.
  int reset_voucher_sync_position(const std::optional<std::string>& company = std::nullopt);
  // Throws DbError JournalLimit or IdentityCollision with the journal's own texts.
  DbRow prepare_voucher_sync_chunk(const VoucherSyncChunk& chunk, int max_prepared = 1000);
  int record_voucher_sync_chunk_attempt(std::string_view chunk_id);
  bool acknowledge_voucher_sync_chunk(std::string_view chunk_id, std::string_view payload_checksum);
  std::optional<DbRow> get_voucher_sync_chunk(std::string_view chunk_id);
  int prune_voucher_sync_chunks(int keep_acknowledged = 5000);
  // Deletes the PREPARED rows whose highest alter id is at or below their type's watermark
  // (above 0): later acknowledged uploads went past every voucher they hold, and a row that
  // never comes again would otherwise hold a place under the PREPARED limit for good. The
  // records themselves are re-read from Tally by the backfill checkpoints, never from a row.
  // Answers the number deleted.
  int retire_superseded_voucher_sync_chunks();
  VoucherSyncChunkStats voucher_sync_chunk_stats();

  // ---- command journal ----
  std::optional<DbRow> get_command(std::string_view command_id);
  std::optional<DbRow> get_command_by_idempotency_key(std::string_view idempotency_key);
  std::optional<DbRow> create_or_get_command(const CommandIntent& intent);
  // The one dispatch claim: PREPARED to DISPATCHED, true only for the caller that moved the
  // row. Its commit is synced to disk (synchronous=FULL for that commit alone) before this
  // returns, so a crash or power cut after the write was sent can never leave the row looking
  // unsent. Inside an open transaction the enclosing commit decides instead.
  bool claim_command_for_dispatch(std::string_view command_id);
  // A claimed row whose write provably never reached the wire (refused before the send):
  // DISPATCHED to FAILED_BEFORE_DISPATCH with retry allowed, `dispatched_at` cleared,
  // `completed_at` now and `error_json` the refusal. Any other state is left alone.
  std::optional<DbRow> mark_command_not_sent(std::string_view command_id, std::string_view outcome_code,
                                             const std::optional<std::string>& error_json = std::nullopt);
  // Re-arms a row that failed before dispatch and allows a retry, so that a new delivery of
  // the same intent runs every check again: FAILED_BEFORE_DISPATCH with retry allowed, never
  // dispatched and not quarantined, back to PREPARED with its outcome, retry flag, completion
  // time and cloud acknowledgement cleared. Any other row is left alone.
  std::optional<DbRow> rearm_command_for_retry(std::string_view command_id);
  std::optional<DbRow> mark_command_dispatched(std::string_view command_id);
  std::optional<DbRow> mark_command_response_received(std::string_view command_id,
                                                      const std::optional<std::string>& result_json = std::nullopt);
  std::optional<DbRow> mark_command_verifying(std::string_view command_id);
  std::optional<DbRow> complete_command(std::string_view command_id, const CommandCompletion& completion);
  // `tally_alter_id` of the completion is not written: nothing was sent.
  std::optional<DbRow> complete_command_without_dispatch(std::string_view command_id,
                                                         const CommandCompletion& completion);
  std::optional<DbRow> mark_command_failed_before_dispatch(std::string_view command_id, std::string_view outcome_code,
                                                           bool retry_allowed);
  std::optional<DbRow> mark_command_outcome_unknown(std::string_view command_id, std::string_view outcome_code,
                                                    bool retry_allowed = false,
                                                    const std::optional<std::string>& error_json = std::nullopt);
  std::optional<DbRow> resolve_command_safe_to_retry(std::string_view command_id, std::string_view outcome_code,
                                                     bool retry_allowed = true,
                                                     const std::optional<std::string>& reason_code = std::nullopt,
                                                     const std::optional<std::string>& result_json = std::nullopt);
  std::optional<DbRow> set_command_prewrite_state(std::string_view command_id, std::string_view prewrite_state_json);
  std::optional<DbRow> set_command_verification(std::string_view command_id, std::string_view verification_json);
  std::optional<DbRow> set_command_identity(std::string_view command_id, std::string_view identity_json);
  std::optional<DbRow> update_reconciliation_evidence(std::string_view command_id, std::string_view evidence_json,
                                                      const std::optional<std::string>& reason_code = std::nullopt,
                                                      const std::optional<std::string>& next_reconcile_at = std::nullopt);
  std::optional<DbRow> record_command_failure(std::string_view command_id, std::string_view failure_code);
  std::optional<DbRow> quarantine_command(std::string_view command_id, std::string_view reason);
  std::optional<DbRow> release_quarantine(std::string_view command_id);
  bool is_command_quarantined(std::string_view command_id);
  std::vector<DbRow> list_quarantined_commands(int limit = 200);
  bool claim_command_for_reconciliation(std::string_view command_id, std::string_view owner,
                                        std::string_view lease_until);
  void release_reconciliation_lease(std::string_view command_id,
                                    const std::optional<std::string>& next_reconcile_at = std::nullopt);
  CommandJournalMetrics command_journal_metrics();
  std::vector<DbRow> list_unresolved_commands(std::string_view operation_type, const std::vector<std::string>& states,
                                              int limit = 100);
  std::vector<DbRow> list_unacknowledged_completed_commands(int limit = 100);
  bool mark_command_cloud_acknowledged(std::string_view command_id);
  // The cloud refused the acknowledgement of a COMPLETED, unacknowledged row for good: the row
  // is set apart (`cloud_acknowledged` 2) so that the outbox stops retrying it and it no longer
  // counts as unacknowledged. Atomic like the acknowledgement; true only for the caller that
  // marked it.
  bool mark_command_cloud_ack_refused(std::string_view command_id);

  // ---- masters cache, sync state, voucher hashes, runs, audit, statistics ----
  void upsert_stock_items(std::string_view company, const std::vector<StockItemRecord>& items);
  void upsert_units(std::string_view company, const std::vector<UnitRecord>& units);
  std::optional<DbRow> get_stock_item(std::string_view company, std::string_view name_norm);
  std::optional<DbRow> get_unit(std::string_view company, std::string_view name_norm);

  std::int64_t get_last_alter_id(std::string_view company);
  void update_sync_state(std::string_view company, std::int64_t alter_id, std::int64_t count);
  std::optional<std::string> get_last_deletion_scan(std::string_view company);
  void set_last_deletion_scan(std::string_view company);
  std::optional<std::string> get_last_master_sync(std::string_view company);
  void set_last_master_sync(std::string_view company);
  std::optional<std::string> get_sync_state(std::string_view key);
  void set_sync_state(std::string_view key, std::string_view value);

  std::optional<std::string> get_voucher_hash(std::string_view guid);
  bool is_voucher_changed(std::string_view guid, std::string_view new_hash);
  void mark_voucher_synced(const VoucherSyncRecord& voucher);
  void mark_voucher_deleted(std::string_view guid);
  std::set<std::string> get_known_guids(std::string_view company);

  std::int64_t start_sync_run(std::string_view company, std::string_view sync_type);
  void finish_sync_run(std::int64_t run_id, std::string_view status, std::int64_t vouchers_found = 0);
  void log_audit(std::string_view event, const std::optional<std::string>& company = std::nullopt,
                 const std::optional<std::string>& voucher_guid = std::nullopt,
                 const std::optional<std::string>& details = std::nullopt, bool success = true);
  void log_sync_batch(std::string_view company, std::int64_t fetched, std::int64_t posted, std::int64_t failed,
                      std::int64_t response_code = 200, std::string_view sync_type = "voucher");

  StoreStats get_stats();
  DbStats get_db_stats();
  // {"companies": [...], "total_vouchers", "total_queued", "last_sync", "last_master_sync"}
  nlohmann::ordered_json get_status_summary();

  // The normalised master name: trimmed, upper case, every white-space character removed.
  static std::string normalize_name(std::string_view name);

 private:
  void open_connection();
  void drop_connection();
  bool probe_is_corrupt();  // throws a non-corruption DbError as it is
  void quarantine_files();
  void rebuild();
  void run_schema();
  void one_time_backfill_reset();
  sqlite::Connection& conn();
  DbRow prepare_chunk_row(const VoucherSyncChunk& chunk, int max_prepared);

  void begin_transaction();
  void commit_transaction();
  void rollback_transaction();

  std::string now_utc() const;
  std::string now_local() const;
  std::string utc_at(double epoch_seconds) const;
  std::optional<DbRow> first(std::vector<DbRow> rows);
  // Writes `fields` and updated_at = `now` only when the row's state is allowed (any state
  // when none is named); answers the row as it is afterwards.
  std::optional<DbRow> guarded_update(std::string_view command_id, const std::string& now,
                                      const std::vector<std::pair<std::string, DbValue>>& fields,
                                      const std::vector<std::string_view>& allowed_states);

  std::filesystem::path db_p_;
  Clocks clocks_;
  DatabaseOptions options_;
  mutable std::recursive_mutex mutex_;
  std::unique_ptr<sqlite::Connection> conn_;
  int tx_depth_ = 0;
};

}  // namespace tally_agent
