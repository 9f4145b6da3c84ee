// Keeps the cloud's copy of the active company's vouchers current. Each trigger that passes
// the throttle starts one background run (thread VoucherSyncThread, never two at once): it
// plans the range and the voucher types, backfills never-read types by date windows (newest
// first, checkpointed), repairs a watermarked type's history gap and reads it on by alter id;
// every upload is journaled as chunks before the cloud call and the type's watermark moves
// only after the cloud's acknowledgement is stored. After a successful run it audits itself
// against the cloud's counts at most every six hours per company, and it offers the read-only
// verification uploads the cloud's jobs ask for. One per connector run, always held by
// shared pointer: a run holds the object and, through it, the run's Tally client, cloud client
// and store, so a run that outlives its orchestrator never uses a service that is gone (stop
// ends it at its next safe point). trigger_sync, set_backend_period, stop, the status reads,
// run_self_audit and the verification uploads are thread-safe (the status comes as copies
// taken under one lock; the audit and uploads share only the Tally client, the cloud client
// and the store with a run); the rest runs on the worker alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/sync/on_demand_worker.hpp"
#include "tally_agent/sync/self_audit.hpp"
#include "tally_agent/sync/voucher_sync_audit_times.hpp"
#include "tally_agent/sync/voucher_sync_dates.hpp"
#include "tally_agent/sync/voucher_sync_markers.hpp"
#include "tally_agent/sync/voucher_sync_type_state.hpp"
#include "tally_agent/tally/tally_companies.hpp"
#include "tally_agent/tally/tally_masters.hpp"
#include "tally_agent/tally/tally_vouchers.hpp"

namespace tally_agent {

class CloudClient;
class SyncTelemetry;

struct VoucherSyncOptions {
  Clocks clocks{};
  // Default: the process telemetry, which the Tally client feeds; must outlive the object.
  SyncTelemetry* telemetry = nullptr;
  std::optional<std::filesystem::path> empty_types_file{};  // default: beside the store
  std::optional<std::filesystem::path> self_audit_file{};   // default: beside the store
};

enum class InitialProbeResult { PROVEN_EMPTY, DATA_FOUND, UNTRUSTED };

// The range one run covers, as ISO dates.
struct SyncRange {
  std::string start;
  std::string end;
  std::string source;  // backend_company_period, tally_active_period or fallback_last_180_days
};

// What the connector heartbeat reads, all taken at one instant.
struct VoucherSyncStatus {
  std::string last_sync_status;                // idle, running, success, failed, cancelled, ...
  std::optional<std::string> last_sync_at;     // local ISO time of the last success
  std::optional<std::string> last_error;
  nlohmann::ordered_json sync_progress;        // the progress record, diagnostic record inside
  double last_sync_time = 0;                   // epoch seconds of the last success; 0 before
  bool initial_sync_done = false;
};

class VoucherSync : public std::enable_shared_from_this<VoucherSync> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  static constexpr double HARD_DEADLINE_S = 900;     // no Tally answer nor acknowledged progress
  static constexpr double NO_PROGRESS_S = 3600;      // no acknowledged progress
  static constexpr double THROTTLE_S = 300;          // between an unforced start and the last success
  static constexpr double EMPTY_BACKFILL_COOLDOWN_S = 600;
  static constexpr double COUNT_PLAN_MAX_AGE_S = 3600;
  static constexpr double HISTORY_GAP_COUNT_MAX_AGE_S = 600;
  static constexpr std::int64_t BATCH_ALTER_STEP = 500;
  static constexpr int MAX_BATCHES = 100;  // alter-id reads per type and run
  static constexpr std::int64_t LOOK_AHEAD_MAX_IDS = BATCH_ALTER_STEP * MAX_BATCHES;
  static constexpr int EMPTY_WINDOWS_EARLY_STOP = 8;
  static constexpr double UPLOAD_SLOW_S = 10;
  static constexpr double UPLOAD_PAUSE_MAX_S = 120;
  static constexpr int FALLBACK_DAYS = 180;
  static constexpr double SELF_AUDIT_COOLDOWN_S = 21600;  // per company, attempted or done

  // The settings are copied (the sync reads only tuning fields, fixed for a connector run).
  static std::shared_ptr<VoucherSync> create(const Config& config, std::shared_ptr<TallyClient> tally,
                                             std::shared_ptr<CloudClient> cloud, std::shared_ptr<Database> db,
                                             VoucherSyncOptions options = {});
  VoucherSync(Passkey, const Config& config, std::shared_ptr<TallyClient> tally, std::shared_ptr<CloudClient> cloud,
              std::shared_ptr<Database> db, VoucherSyncOptions options);
  ~VoucherSync();
  VoucherSync(const VoucherSync&) = delete;
  VoucherSync& operator=(const VoucherSync&) = delete;

  // Starts a run unless one is alive (a stalled one is asked to stop instead) or, unforced,
  // the last success is less than THROTTLE_S old. Never throws; returns at once.
  void trigger_sync(bool force = false);
  // The period the cloud chose, for the next run; both bounds must be dates in order, else
  // both are cleared.
  void set_backend_period(const std::optional<std::string>& period_from, const std::optional<std::string>& period_to);
  // Ends the current run at its next safe point and cuts its waits short; no later run starts.
  // Returns at once.
  void stop();
  // Waits until no run is alive or `timeout_s` passed; answers whether none is.
  bool wait_idle(double timeout_s) const { return worker_.wait_idle(timeout_s); }
  bool worker_alive() const { return worker_.alive(); }

  VoucherSyncStatus status() const;
  std::string last_sync_status() const;
  std::optional<std::string> last_sync_at() const;
  std::optional<std::string> last_error() const;
  nlohmann::ordered_json sync_progress() const;
  double last_sync_time() const;
  bool initial_sync_done() const;
  PeriodBounds backend_period() const;

  // How long the slow-server pause after a cloud call of `call_s` seconds lasts.
  static double server_backoff_seconds(double call_s);

  // ---- self-audit and verification uploads (voucher_sync_audit*.cpp); none throws ----
  // Tally's per-type counts of the period against the cloud's: reopens the history of the
  // types the cloud holds too few of, sends the exact GUID sets of the types it holds too many
  // of (with the safety flags the cloud's removal plan depends on) and reports the verdict.
  // Answers the verdict record, or {skipped: true, reason}. Called outside a run, the flags
  // only a run can prove (fingerprint_matched, connector_fresh) go as false.
  nlohmann::ordered_json run_self_audit(const std::string& company, const std::string& period_from,
                                        const std::string& period_to);
  // Tally's voucher statistics of the period (per type, per type and month, master counts) to
  // the cloud's verification: {submitted: true, result, tally_stats} only when the cloud
  // answered 200, else {skipped: true, reason[, tally_stats]}.
  nlohmann::ordered_json fetch_and_submit_verification(const std::string& company, const std::string& period_from,
                                                       const std::string& period_to);
  // Tally's masters of one type ("Group", "Ledger", "StockItem", "Unit", "Currency",
  // "VoucherType") to the cloud's identity comparison; an empty read is never sent.
  // {submitted: true, count, result} only on a 200, else {skipped: true, reason}.
  nlohmann::ordered_json fetch_and_submit_master_verification(const std::string& company,
                                                              const std::string& master_type);
  // One master's deep fields to the cloud's detail comparison: {submitted: true, result} only
  // on a 200, else {skipped: true, reason}.
  nlohmann::ordered_json fetch_and_submit_master_detail(const std::string& company, const std::string& master_type,
                                                        const std::string& master_name);

 private:
  // ---- trigger and status (voucher_sync.cpp) ----
  struct StallAges {
    double idle = 0;    // since the later of acknowledged progress and the worker's last Tally answer
    double no_ack = 0;  // since the later of the run start and acknowledged progress
  };
  // Nothing before the first run start.
  std::optional<StallAges> stall_ages() const;
  bool stalled_check();
  void mark_acknowledged_progress();
  void set_status(const std::string& status);
  template <typename Fn>
  void with_progress(Fn&& fn) {
    std::lock_guard<std::mutex> lock(status_mu_);
    fn(progress_);
  }
  void update_diagnostic(const nlohmann::ordered_json& patch);
  std::string local_now() const;
  std::string today() const;

  // ---- one run (voucher_sync_run.cpp) ----
  void run();
  void run_body();
  void journal_upkeep();
  std::int64_t sync_new_type(const std::string& company, const std::string& type, const SyncRange& range,
                             const std::optional<std::map<std::string, std::int64_t>>& trusted);
  std::int64_t sync_watermarked_type(const std::string& company, const std::string& type, const SyncRange& range,
                                     std::int64_t min_alter_id, const std::optional<std::string>& backfill_from);
  bool cancel_requested() const;
  bool tally_cooling();

  // ---- planning (voucher_sync_plan.cpp) ----
  std::vector<std::string> voucher_type_names(const std::string& company);
  SyncRange initial_backfill_range(const std::string& company);
  bool count_plan_needed(const std::string& company, const std::vector<std::string>& types);
  std::optional<std::map<std::string, std::int64_t>> trusted_count_plan(const std::string& company,
                                                                        const SyncRange& range);
  void seed_cloud_watermarks(const std::string& company, const SyncRange& range);

  // ---- chunked upload (voucher_sync_upload.cpp) ----
  // How an upload's acknowledged chunks move the type's watermark, which must never pass an
  // alter id below which some voucher may still be missing from the cloud. The incremental
  // read covers every id up to each acknowledged chunk; a backfill reads by date, so its own
  // high mark proves nothing about the ids below it.
  struct WatermarkRule {
    enum class Kind { HIGHEST_ACKNOWLEDGED, UP_TO, HOLD } kind = Kind::HIGHEST_ACKNOWLEDGED;
    std::int64_t mark = 0;  // UP_TO: what each acknowledged chunk raises the watermark to
  };
  std::int64_t upload_and_watermark(const std::string& company, const std::vector<vouchers::VoucherRecord>& records,
                                    const std::string& current_date, const std::string& voucher_type,
                                    const WatermarkRule& rule);
  std::optional<DbRow> prepare_chunk(const VoucherSyncChunk& chunk, int max_prepared);

  // ---- backfill and probes (voucher_sync_backfill.cpp, voucher_sync_probe.cpp) ----
  // What the backfills of a never-read type cover: every voucher whose alter id is at most
  // the voucher change counter read before the first of them began (kept across runs for a
  // resumed one), since any later alteration takes a higher id. Unknown once any of those
  // counters is.
  struct BackfillCover {
    std::optional<std::int64_t> counter;
    bool unknown = false;
    std::optional<std::int64_t> mark() const { return unknown ? std::nullopt : counter; }
  };
  // With `cover` (a never-read type) the acknowledged uploads raise the watermark to its
  // mark; without (a history-gap repair) they leave it to the incremental read.
  std::int64_t run_initial_full_sync(const std::string& company, const std::string& start_date,
                                     const std::string& end_date, const std::string& voucher_type,
                                     bool allow_empty_early_stop = true, BackfillCover* cover = nullptr);
  void note_backfill_start(const std::string& company, const std::string& voucher_type, const BackfillRange& range,
                           bool resumed, BackfillCover& cover);
  // The type's history from `range_start` on is in the cloud: the completeness marker is set
  // and an open repair of the type is done.
  void mark_history_covered(const std::string& company, const std::string& voucher_type,
                            const std::string& range_start);
  InitialProbeResult initial_scan_probe(const std::string& company, const std::string& start_date,
                                        const std::string& end_date, const std::string& voucher_type,
                                        const std::string& range_source);
  InitialProbeResult probe_whole_range(const std::string& company, const std::string& start_date,
                                       const std::string& end_date, const std::string& voucher_type);
  std::optional<std::vector<vouchers::VoucherRecord>> fetch_vouchers_with_explicit_date_filter(
      const std::string& company, const std::string& start_date, const std::string& end_date,
      const std::string& voucher_type);
  void raw_zero_window_probe(const std::string& company, const VoucherWindow& window, const std::string& voucher_type);

  // ---- self-audit (voucher_sync_audit.cpp) ----
  // What the reconcile's safety flags compare against: the open company when the run started
  // and the company's books-from date as the audit read it.
  struct AuditRun {
    std::optional<std::string> start_fingerprint;
    std::optional<std::string> books_from;
  };
  SelfAuditTimes& self_audit_times();
  bool self_audit_due(const std::string& company);
  // Fingerprint of the one open company of that name (its GUID from the open-company list);
  // nothing when the books-from date, the list or a single match is missing.
  std::optional<std::string> open_company_fingerprint(const std::string& company,
                                                      const std::optional<std::string>& books_from);
  void maybe_self_audit(const std::string& company, const SyncRange& range);
  nlohmann::ordered_json self_audit(const std::string& company, const std::string& period_from,
                                    const std::string& period_to, const AuditRun* run);
  void reconcile_extra_type(const std::string& company, const std::string& period_from, const std::string& period_to,
                            const CompletenessItem& item, const AuditRun* run);
  nlohmann::ordered_json reconcile_safety(const std::string& company, const std::string& period_from,
                                          const std::string& period_to, std::int64_t tally_count,
                                          const IdentityEnumeration& enumeration, const AuditRun* run);
  bool run_fresh() const;

  // ---- incremental read and history gap (voucher_sync_incremental.cpp) ----
  // The company's voucher change counter, read once per run before its first alter-id read.
  std::optional<std::int64_t> voucher_counter_for_run(const std::string& company);
  bool history_gap_is_empty(const std::string& company, const std::string& voucher_type, const std::string& gap_start,
                            const std::string& gap_end);
  std::int64_t run_incremental_sync(const std::string& company, const std::string& voucher_type,
                                    std::int64_t min_alter_id);
  // Without the change counter: where the read goes on after the empty range above `current`
  // (just below the type's next posted voucher, or past the last voucher of any state found,
  // since every id up to a voucher that exists was given out), from light reads of (current,
  // current + width] as the width doubles from two ranges up to LOOK_AHEAD_MAX_IDS. Nothing
  // when none was found or Tally did not answer; each read counts in `requests`.
  std::optional<std::int64_t> look_beyond_empty_range(const std::string& company, const std::string& voucher_type,
                                                      std::int64_t current, int& requests);

  const Config config_;
  const std::shared_ptr<TallyClient> tally_owner_;
  const std::shared_ptr<CloudClient> cloud_owner_;
  const std::shared_ptr<Database> db_owner_;
  TallyClient& tally_;
  CloudClient& cloud_;
  Database& db_;
  Clocks clocks_;
  SyncTelemetry& telemetry_;
  TallyVouchers vouchers_;
  TallyCompanies companies_;
  TallyMasters masters_;

  // Trigger side.
  OnDemandWorker worker_{"VoucherSyncThread"};
  std::atomic<bool> cancel_{false};
  std::atomic<bool> stopping_{false};

  // Guarded by status_mu_: read by the heartbeat and the trigger while the worker writes.
  mutable std::mutex status_mu_;
  std::optional<double> run_start_wall_;
  std::optional<double> last_ack_progress_;  // monotonic; never reset between runs
  std::optional<std::thread::id> worker_thread_;
  PeriodBounds backend_period_;
  std::string last_sync_status_ = "idle";
  std::optional<std::string> last_sync_at_;
  std::optional<std::string> last_error_;
  double last_sync_time_ = 0;
  bool initial_sync_done_ = false;
  nlohmann::ordered_json progress_;

  // Worker only.
  EmptyTypeMarkers empty_markers_;
  VoucherTypeState type_state_;
  std::optional<std::string> repair_tag_;  // the open repair of the type being synced
  struct CountPlanEntry {
    std::optional<std::int64_t> counter;
    double at = 0;  // monotonic
    TypeCountResult plan;
  };
  std::map<std::tuple<std::string, std::string, std::string>, CountPlanEntry> count_plans_;
  std::map<std::tuple<std::string, std::string, std::string>, std::pair<double, std::map<std::string, std::int64_t>>>
      history_gap_counts_;
  bool last_backfill_read_complete_ = true;
  std::optional<std::optional<std::int64_t>> run_voucher_counter_;  // outer: read in this run
  std::filesystem::path self_audit_file_;
  std::optional<SelfAuditTimes> self_audit_times_;  // loaded by the first self-audit step
  std::optional<std::string> run_books_from_;       // the company's books-from date of this run's plan
  std::optional<std::string> run_fingerprint_;      // the open company at this run's start, when an audit was due
};

}  // namespace tally_agent
