// One voucher sync run on the worker: journal upkeep, the active company, the plan, and the
// voucher types one after another, each either backfilled (never read) or repaired and read on
// by alter id (watermarked).
#include <algorithm>
#include <exception>

#include "tally_agent/common/company_key.hpp"
#include "tally_agent/common/exception_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/random_id.hpp"
#include "tally_agent/foundation/boot_diagnostics.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/sync/voucher_sync.hpp"
#include "tally_agent/sync/voucher_sync_records.hpp"
#include "tally_agent/tally/governance/sync_telemetry.hpp"

namespace tally_agent {

namespace {

log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

// 32 hex digits; only a label of the run's progress, so one that could not be made is empty.
std::string new_run_id() { return random_hex(32).value_or(""); }

}  // namespace

// Cancellation is cooperative: run_body polls these flags before each type and once more after the
// loop.
bool VoucherSync::cancel_requested() const { return cancel_ || stopping_; }

// A pressure state that cannot be read counts as not cooling, so a failure here does not pause the
// run.
bool VoucherSync::tally_cooling() {
  try {
    return tally_.runtime().pressure.cooling();
  } catch (const std::exception&) {
    return false;
  }
}

// Worker entry: resets the shared status, runs run_body and turns whatever it throws into a
// "failed" status. Status and progress are written under status_mu_, while the sync itself runs
// without that lock held here.
void VoucherSync::run() {
  {
    std::lock_guard<std::mutex> lock(status_mu_);
    worker_thread_ = std::this_thread::get_id();
  }
  diag::boot_trace("VOUCHER_WORKER_ENTERED");
  diag::thread_health("VoucherSyncThread", "ENTERED_WORKER");
  const std::string run_id = new_run_id();
  const std::string now = local_now();
  {
    // Status, error and progress change under one lock, so a reader taking it does not see
    // "running" beside the previous run's counters.
    std::lock_guard<std::mutex> lock(status_mu_);
    last_sync_status_ = "running";
    last_error_.reset();
    voucher_sync_records::reset_for_run(progress_, run_id, now);
  }
  telemetry_.begin_run("voucher");
  try {
    run_body();
  } catch (...) {
    const std::string error = exception_text(std::current_exception());
    {
      std::lock_guard<std::mutex> lock(status_mu_);
      last_sync_status_ = "failed";
      last_error_ = error;
      progress_["phase"] = "failed";
      // Patches the status alone; the other diagnostic fields keep the last values recorded before
      // the failure.
      voucher_sync_records::merge_diagnostic(progress_, {{"status", "failed"}});
    }
    logger().error("VoucherSync: Fatal error during orchestration: %s", error);
  }
  // Reached whether run_body returned or threw, which pairs it with begin_run and hands over the
  // final status.
  telemetry_.end_run(last_sync_status());
}

// Best effort: a standard exception ends the upkeep with a warning and the sync goes on. A failing
// step also skips the ones after it.
void VoucherSync::journal_upkeep() {
  try {
    int keep = config_.voucher_sync_chunk_keep_acknowledged;
    // A configured 0 or negative count means 5000, not "keep nothing".
    if (keep <= 0) keep = 5000;
    const int pruned = db_.prune_voucher_sync_chunks(keep);
    if (pruned > 0) logger().info("VoucherSync: pruned acknowledged chunk history rows=%s", pruned);
    const int retired = db_.retire_superseded_voucher_sync_chunks();
    if (retired > 0) {
      logger().info("VoucherSync: retired chunk intents already passed by their type's watermark rows=%s", retired);
    }
    // Taken after pruning and retiring, so the published numbers reflect both.
    const auto stats = db_.voucher_sync_chunk_stats();
    with_progress([&](nlohmann::ordered_json& p) { p["chunk_journal"] = stats.to_json(); });
  } catch (const std::exception& e) {
    logger().warning("VoucherSync: chunk journal maintenance failed: %s", e.what());
  }
}

// Body of one run. It settles company, types and range, then sends each type down one of two paths
// by its stored alter id. Cancelled, paused and company-less runs return early, and only a run
// that gets through the types reaches the success block and the audit.
void VoucherSync::run_body() {
  // These values belong to a single run. The fingerprint, for one, is set again only when an audit
  // is due, so without the reset an earlier run's could remain.
  run_voucher_counter_.reset();
  run_books_from_.reset();
  run_fingerprint_.reset();
  journal_upkeep();

  diag::boot_trace("VOUCHER_WORKER_GET_ACTIVE_COMPANY_START");
  const auto company = companies_.get_active_company(true);
  diag::boot_trace("VOUCHER_WORKER_GET_ACTIVE_COMPANY_OK", company.value_or("None"));
  // Without a company there is nothing to scope a read to. The run ends idle with a zero_reason
  // and leaves the last sync time untouched.
  if (!company) {
    set_status("idle");
    update_diagnostic(
        {{"status", "idle"}, {"parsed_count", 0}, {"uploaded_count", 0}, {"zero_reason", "company_scope_unresolved"}});
    return;
  }

  logger().info("VoucherSync: Starting sync for %s", *company);
  const double started = clocks_.monotonic->now();
  const std::vector<std::string> types = voucher_type_names(*company);
  const SyncRange range = initial_backfill_range(*company);
  logger().info("VoucherSync: Planning type-wise sync company=%s types=%s from=%s to=%s source=%s", *company,
                nlohmann::ordered_json(types), range.start, range.end, range.source);
  // Only a run that may end in an audit reads the identity its reconcile is later held to.
  if (self_audit_due(*company)) run_fingerprint_ = open_company_fingerprint(*company, run_books_from_);

  // Left empty when no count plan is needed or none can be trusted; sync_new_type then probes each
  // type itself.
  std::optional<std::map<std::string, std::int64_t>> trusted;
  if (count_plan_needed(*company, types)) trusted = trusted_count_plan(*company, range);
  // Has to stay ahead of the loop, which reads each type's watermark to choose its path.
  seed_cloud_watermarks(*company, range);

  std::int64_t total = 0;
  bool paused = false;
  for (const std::string& type : types) {
    // Both checks sit between types and break instead of returning, so the work already done is
    // kept and the code after the loop settles the final status.
    if (cancel_requested()) {
      set_status("cancelled");
      logger().warning("VoucherSync: cooperative cancellation accepted before type=%s company=%s", type, *company);
      break;
    }
    if (tally_cooling()) {
      paused = true;
      logger().info("VoucherSync: Tally is slow - pausing before type=%s company=%s", type, *company);
      break;
    }
    const auto mark = db_.get_voucher_watermark(*company, type);
    // A missing watermark and one without last_alter_id both become 0 and take the new-type path.
    // A nonzero id therefore implies that mark holds a value, which makes the mark-> access below
    // valid.
    const std::int64_t alter_id = mark ? mark->integer("last_alter_id").value_or(0) : 0;
    // Loaded before either path runs, because mark_history_covered uses it to decide whether a
    // repair has to be closed.
    repair_tag_ = type_state_.repair_tag(*company, type);
    if (alter_id == 0) {
      total += sync_new_type(*company, type, range, trusted);
    } else {
      total += sync_watermarked_type(*company, type, range, alter_id, mark->text("backfill_from"));
    }
  }

  // Asked again because the flag may have been raised during the last type, after the loop's final
  // check. Cancellation also wins over a pause.
  if (cancel_requested()) {
    std::lock_guard<std::mutex> lock(status_mu_);
    last_sync_status_ = "cancelled";
    progress_["phase"] = "cancelled";
    return;
  }
  if (paused) {
    {
      std::lock_guard<std::mutex> lock(status_mu_);
      last_sync_status_ = "paused_tally_slow";
      progress_["phase"] = "paused_tally_slow";
    }
    logger().info("VoucherSync: paused for Tally after %s vouchers", total);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(status_mu_);
    last_sync_status_ = "success";
    progress_["phase"] = "complete";
    // A recorded zero_reason keeps the diagnostic's own status, although the run as a whole still
    // counts as a success.
    if (progress_["voucher_sync"]["zero_reason"].is_null()) progress_["voucher_sync"]["status"] = "success";
    last_sync_at_ = local_now();
    // Wall time here, since this is a point in time; the duration logged below uses the monotonic
    // clock, which clock adjustments do not distort.
    last_sync_time_ = clocks_.wall->now();
    initial_sync_done_ = true;
  }
  logger().info("VoucherSync: Finished. Synced %s vouchers in %.1fs.", total, clocks_.monotonic->now() - started);
  // Called after the lock is released. An exception escaping from here would still reach run() and
  // turn the finished run into "failed".
  maybe_self_audit(*company, range);
}

// Handles a type without a watermark, cheapest check first: the empty marker's cooldown, then the
// trusted count or a probe, then the full sweep with its fallback ranges. Returns the vouchers
// added up over the sweeps and the closing alter-id read.
std::int64_t VoucherSync::sync_new_type(const std::string& company, const std::string& type, const SyncRange& range,
                                        const std::optional<std::map<std::string, std::int64_t>>& trusted) {
  const auto marked = empty_markers_.marked_at(company, type);
  const double now = clocks_.wall->now();
  // The comparison is strict, so a marker exactly as old as the cooldown no longer holds the type
  // back.
  if (marked && now - *marked < EMPTY_BACKFILL_COOLDOWN_S) {
    logger().debug("VoucherSync: skip empty-type backfill (cooldown %.0fs) company=%s type=%s",
                   EMPTY_BACKFILL_COOLDOWN_S, company, type);
    return 0;
  }
  // With a trusted count above 0 no probe runs, and this start value stands for the proof that
  // vouchers exist.
  InitialProbeResult outcome = InitialProbeResult::DATA_FOUND;
  if (trusted) {
    const auto it = trusted->find(fold_name(type));
    // A type the trusted plan does not list is treated like one listed with 0. The lookup uses the
    // folded name, so the plan's keys must be folded the same way.
    if (it == trusted->end() || it->second == 0) {
      logger().info("VoucherSync: trusted count proves type empty; no per-type scan company=%s type=%s", company, type);
      empty_markers_.mark(company, type, now);
      return 0;
    }
  } else {
    outcome = initial_scan_probe(company, range.start, range.end, type, range.source);
    // Any other outcome goes on to the sweep; only proof of emptiness may skip it.
    if (outcome == InitialProbeResult::PROVEN_EMPTY) {
      if (!marked) {
        logger().info("VoucherSync: type proven empty across primary+fallback ranges — skipping ~52-window sweep; "
                      "re-scan cooldown %.0fs company=%s type=%s",
                      EMPTY_BACKFILL_COOLDOWN_S, company, type);
      }
      empty_markers_.mark(company, type, now);
      return 0;
    }
  }

  // Cleared before the sweep, so one that breaks off leaves no empty marker behind. The local copy
  // in marked survives and still decides below whether emptiness is logged.
  empty_markers_.clear(company, type);
  with_progress([](nlohmann::ordered_json& p) { p["is_backfill"] = true; });
  // Leading empty weeks must not end the sweep of a type known to hold vouchers.
  const bool early_stop = outcome != InitialProbeResult::DATA_FOUND;
  BackfillCover cover;
  std::int64_t uploaded = run_initial_full_sync(company, range.start, range.end, type, early_stop, &cover);
  std::int64_t total = uploaded;
  // Fallbacks are tried only after a complete read that found nothing, and only for a range taken
  // from Tally's active period. A partial zero proves nothing about the range.
  if (uploaded == 0 && last_backfill_read_complete_ && range.source == "tally_active_period") {
    for (const auto& fallback : zero_count_backfill_fallback_ranges(range.start, range.end,
                                                                    *parse_sync_date(today()))) {
      logger().warning("VoucherSync: zero-count fallback range company=%s type=%s primary=%s..%s fallback=%s..%s source=%s",
                       company, type, range.start, range.end, fallback.start, fallback.end, fallback.label);
      with_progress([](nlohmann::ordered_json& p) { p["fallback_ranges"] = p["fallback_ranges"].get<std::int64_t>() + 1; });
      uploaded = run_initial_full_sync(company, fallback.start, fallback.end, type, early_stop, &cover);
      total += uploaded;
      // The first fallback range that yields vouchers ends the search. From here on, uploaded is
      // the count of the last sweep, while total holds the sum.
      if (uploaded > 0) break;
    }
  }

  // Zero is believed only after a complete read. A partial zero sets no marker, so the cooldown
  // does not keep the next run from trying again.
  if (uploaded == 0 && last_backfill_read_complete_) {
    if (!marked) {
      logger().info("VoucherSync: type EMPTY over whole range; will skip re-scan for %.0fs company=%s type=%s",
                    EMPTY_BACKFILL_COOLDOWN_S, company, type);
    }
    // Takes the time anew, since a sweep can be long and the cooldown should count from its end.
    empty_markers_.mark(company, type, clocks_.wall->now());
  } else if (uploaded > 0) {
    empty_markers_.clear(company, type);
    if (last_backfill_read_complete_) mark_history_covered(company, type, range.start);
  } else {
    logger().info("VoucherSync: partial zero not marked EMPTY company=%s type=%s", company, type);
  }
  if (total > 0 && !cover.mark() && last_backfill_read_complete_) {
    // Nothing bounds what a backfill without the change counter covered: the watermark comes
    // from reading the type by alter id from the start, which sends its vouchers once more.
    // (A backfill that stopped short leaves the type unread; it resumes first.)
    logger().warning("VoucherSync: no voucher change counter before the backfill company=%s type=%s - the alter-id "
                     "read starts from 0",
                     company, type);
    with_progress([](nlohmann::ordered_json& p) { p["is_backfill"] = false; });
    total += run_incremental_sync(company, type, 0);
  }
  return total;
}

// Stores how far back the history is covered, then closes an open repair. In this order a failed
// store leaves the repair open. Call it only once the range is fully read or known to be empty.
void VoucherSync::mark_history_covered(const std::string& company, const std::string& voucher_type,
                                       const std::string& range_start) {
  db_.set_voucher_backfill_from(company, voucher_type, range_start);
  if (repair_tag_) {
    type_state_.close_repair(company, voucher_type);
    logger().info("VoucherSync: repair complete company=%s type=%s from=%s", company, voucher_type, range_start);
    repair_tag_.reset();
  }
}

// Handles a type that has a watermark: first closes a gap in its older history, then reads on by
// alter id. The second step runs even if the gap sweep stopped short, so an unfinished repair does
// not hold back newer changes.
std::int64_t VoucherSync::sync_watermarked_type(const std::string& company, const std::string& type,
                                                const SyncRange& range, std::int64_t min_alter_id,
                                                const std::optional<std::string>& backfill_from) {
  auto gap = plan_history_backfill(range.start, range.end, backfill_from);
  if (gap) {
    // The marker may be written YYYYMMDD; the gap is read and checkpointed in ISO form.
    gap->second = iso_sync_date(gap->second).value_or(gap->second);
    // A gap known to be empty is marked covered without a sweep, and the reset skips the repair
    // block below.
    if (history_gap_is_empty(company, type, gap->first, gap->second)) {
      logger().info("VoucherSync: HISTORY-GAP empty in Tally company=%s type=%s %s..%s - no sweep, marked covered",
                    company, type, gap->first, gap->second);
      mark_history_covered(company, type, range.start);
      gap.reset();
    }
  }
  std::int64_t total = 0;
  if (gap) {
    logger().warning("VoucherSync: HISTORY-GAP repair company=%s type=%s %s..%s covered_from=%s", company, type,
                     gap->first, gap->second, backfill_from);
    with_progress([](nlohmann::ordered_json& p) { p["is_backfill"] = true; });
    // The repair's uploads leave the watermark alone: the read by alter id below, from where
    // the watermark stood, is what may raise it.
    total += run_initial_full_sync(company, gap->first, gap->second, type, false);
    // An incomplete sweep leaves the stored start and any repair tag unchanged, so a later run can
    // plan the gap again.
    if (last_backfill_read_complete_) mark_history_covered(company, type, range.start);
  }
  with_progress([](nlohmann::ordered_json& p) { p["is_backfill"] = false; });
  total += run_incremental_sync(company, type, min_alter_id);
  return total;
}

}  // namespace tally_agent
