/*
 * Settles journaled writes with an unknown outcome by comparing them with what Tally holds now.
 * The voucher pass and the master pass each load their rows, copy the wired engine and describe
 * their differences in a PassKind; run_pass then does the same work for both. For each row it
 * claims a lease, reads back, turns the status into a settlement, writes that to the store and
 * releases the lease. A row whose read-back fails or proves nothing stays unresolved.
 */
#include "tally_agent/bridge/reconciliation.hpp"

#include <stdexcept>
#include <vector>

#include "tally_agent/bridge/command_journal.hpp"
#include "tally_agent/bridge/master_write_journal.hpp"
#include "tally_agent/common/json_read.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/time_format.hpp"

namespace tally_agent {

namespace {

namespace cj = command_journal;
namespace mwj = master_write_journal;
using nlohmann::ordered_json;

log::Logger& logger() { return log::get_logger("VedivUvaveviza.PlatformBridge"); }

// Shared by the whole process and atomic, so reconcilers built on different threads still get
// different numbers.
std::atomic<long long> reconciler_count{0};

// A stored JSON text as a map; anything unreadable or not a map reads as empty.
ordered_json stored_map(const std::optional<std::string>& text) {
  if (!text) return ordered_json::object();
  auto parsed = parse_ordered_json(*text);
  return parsed && parsed->is_object() ? std::move(*parsed) : ordered_json::object();
}

// A member that holds a non-empty text, else nothing.
std::optional<std::string> text_member(const ordered_json& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::string> unresolved_states() { return {cj::UNRESOLVED_STATES.begin(), cj::UNRESOLVED_STATES.end()}; }

CommandCompletion completion(std::string_view outcome, const ReadbackVerdict& verdict, bool with_guid) {
  CommandCompletion c;
  c.outcome_code = std::string(outcome);
  // Both settlements that use this completion forbid a retry: the write is in Tally or may be, and
  // sending it again could duplicate it. Only proven absence takes the other path, in run_pass.
  c.retry_allowed = false;
  c.tally_master_id = verdict.master_id;
  if (with_guid) c.tally_guid = verdict.guid;
  c.result_json = cj::canonical_json(verdict.record);
  return c;
}

// How a row's read-back settles it.
enum class Settle { Confirmed, NeedsReview, SafeRetry, Evidence };

Settle voucher_settle(const std::string& status) {
  if (status == "CONFIRMED") return Settle::Confirmed;
  if (status == "NEEDS_REVIEW") return Settle::NeedsReview;
  if (status == "ABSENT_PROVEN") return Settle::SafeRetry;
  // Every other status, an unknown or empty one included, falls through to evidence, so an
  // unexpected answer can never confirm a write or release it for retry.
  return Settle::Evidence;
}

Settle master_settle(const std::string& status) {
  if (status == "MATCHED") return Settle::Confirmed;
  // AMBIGUOUS goes to review here, whereas voucher_settle leaves it as evidence and the row
  // unresolved.
  if (status == "PARTIAL_MATCH" || status == "CONFLICT" || status == "AMBIGUOUS") return Settle::NeedsReview;
  if (status == "ABSENT_PROVEN") return Settle::SafeRetry;
  return Settle::Evidence;
}

}  // namespace

nlohmann::ordered_json ReconcileCounts::to_json() const {
  ordered_json out = {{"loaded", loaded},
                      {"confirmed", confirmed},
                      {"needs_review", needs_review},
                      {"safe_retry", safe_retry},
                      {"unresolved", unresolved}};
  if (deferred) out["deferred"] = *deferred;
  return out;
}

// What tells the voucher pass and the master pass apart.
struct Reconciler::PassKind {
  // PassKind is filled by position, and neighbouring members share types, so a swapped pair would
  // still compile. The format strings must match the arguments run_pass gives: one count for
  // skipped and budget, command id and error text for failed, five counts for summary.
  const char* skipped_line;
  const char* budget_line;
  const char* failed_line;
  const char* summary_line;
  bool check_trouble;
  // May throw a standard exception: run_pass logs it, counts the row unresolved and goes on to the
  // next.
  std::function<ReadbackVerdict(const DbRow&)> read;
  std::function<Settle(const std::string&)> settle;
  std::string confirmed_outcome;
  std::string needs_review_outcome;
  std::string safe_outcome;
  std::string safe_reason;
  bool guid_on_review;  // a needs-review completion records the found GUID too
};

// The counter is raised before it is read, so the first reconciler in the process is number 1.
Reconciler::Reconciler(ReconcilerParts parts) : parts_(std::move(parts)), instance_number_(++reconciler_count) {}

void Reconciler::set_voucher_engine(VoucherReadbackSource engine) {
  // A pass already running keeps the copy it took at its start; the new engine serves from the
  // next pass on.
  std::lock_guard lock(engine_mu_);
  voucher_engine_ = std::move(engine);
}

void Reconciler::set_master_engine(MasterReadbackSource engine) {
  std::lock_guard lock(engine_mu_);
  master_engine_ = std::move(engine);
}

std::string Reconciler::lease_owner() const {
  std::string base = parts_.owner_base ? parts_.owner_base() : std::string();
  // The number keeps two reconcilers of one agent apart: with the base "a7" the first is "a7:1"
  // and the second "a7:2".
  return base + ":" + std::to_string(instance_number_);
}

ReconcileCounts Reconciler::reconcile_unresolved_post_commands(const VoucherReadbackFn& readback_fn) {
  if (!parts_.db) return {};
  const auto rows = parts_.db->list_unresolved_commands(cj::OP_POST_VOUCHER, unresolved_states(), ROWS_PER_TYPE);
  VoucherReadbackSource engine;
  {
    // The engine is copied under the lock and called after it is released, so a slow Tally read
    // never blocks the setters.
    std::lock_guard lock(engine_mu_);
    engine = voucher_engine_;
  }
  PassKind kind{
      "POST_RECONCILE_SKIPPED | %d unresolved - Tally is not answering well; next round",
      "POST_RECONCILE_BUDGET | %d left for the next round",
      "RECONCILE_READBACK_FAILED command_id=%s error=%s",
      "RECONCILE_POST loaded=%d confirmed=%d needs_review=%d safe_retry=%d unresolved=%d",
      !readback_fn,
      [&](const DbRow& row) {
        // The lambda captures locals by reference, which holds only because run_pass finishes
        // before this method returns.
        ordered_json identity = stored_map(row.text("identity_json"));
        // An id the identity holds as an empty text (a post Tally answered without one) is
        // no id: the row's own, when it has one, stands in for it.
        for (const auto& [key, column] : {std::pair{"guid", "tally_guid"}, std::pair{"master_id", "tally_master_id"}}) {
          // Filling happens before either reader is chosen, so a caller's own function sees the
          // completed identity too. With an identity guid of "" and a row tally_guid of "g1", the
          // identity goes on with "g1"; a non-empty identity value is kept.
          if (text_member(identity, key)) continue;
          const auto stored = row.text(column);
          if (stored && !stored->empty()) identity[key] = *stored;
        }
        if (readback_fn) return readback_fn(row, identity);
        // Thrown for each row and caught in run_pass, so an unwired engine leaves the rows
        // unresolved instead of ending the pass.
        if (!engine) throw std::runtime_error("no voucher read-back engine is wired");
        VoucherReadbackQuery query;
        query.company = text_member(identity, "company").value_or(row.text("company_name").value_or(""));
        // An empty stored GUID reads as none, which leaves the registered-books check out for that
        // row.
        query.expected_company_guid = text_member(identity, "expected_company_guid");
        if (!text_member(identity, "guid") && !text_member(identity, "master_id")) {
          // Tally never named this voucher (its answer was a rejection, or never came): the
          // Import the row recorded still says which voucher it was.
          if (const auto xml = text_member(stored_map(row.text("payload_json")), "xml")) {
            query.own_identity = voucher_identity_from_import(*xml);
          }
        }
        // Moved last, because the lookups above still read the identity.
        query.expected_intent = std::move(identity);
        return engine(query);
      },
      voucher_settle,
      std::string(cj::POSTED_CONFIRMED),
      std::string(cj::POSTED_NEEDS_REVIEW),
      std::string(cj::FAILED_SAFE_TO_RETRY),
      "AUTHORITATIVE_ABSENCE_PROVEN",
      true};
  return run_pass(kind, rows);
}

ReconcileCounts Reconciler::reconcile_unresolved_master_commands(const MasterReadbackFn& readback_fn) {
  if (!parts_.db) return {};
  std::vector<DbRow> rows;
  for (const auto op : mwj::MASTER_WRITE_OPERATIONS) {
    // The limit applies to each operation, and the rows are queued operation by operation. When
    // the budget runs out, the operations later in the list are the ones left over.
    auto of_type = parts_.db->list_unresolved_commands(op, unresolved_states(), ROWS_PER_TYPE);
    for (auto& row : of_type) rows.push_back(std::move(row));
  }
  MasterReadbackSource engine;
  {
    std::lock_guard lock(engine_mu_);
    engine = master_engine_;
  }
  PassKind kind{
      "MASTER_RECONCILE_SKIPPED | %d unresolved - Tally is not answering well; next round",
      "MASTER_RECONCILE_BUDGET | %d left for the next round",
      "MASTER_RECONCILE_READBACK_FAILED command_id=%s error=%s",
      "RECONCILE_MASTER loaded=%d confirmed=%d needs_review=%d safe_retry=%d unresolved=%d",
      !readback_fn,
      [&](const DbRow& row) {
        // For ALTER_LEDGER the stored desired state is the to-state alone.
        ordered_json desired = stored_map(row.text("desired_state_json"));
        // A caller's function receives the stored desired state, or an empty object when that text
        // is missing or unreadable.
        if (readback_fn) return readback_fn(row, desired);
        if (!engine) throw std::runtime_error("no master read-back engine is wired");
        MasterReadbackQuery query;
        query.company = row.text("company_name").value_or("");
        query.master_type = row.text("target_type").value_or("");
        query.name = row.text("target_name").value_or("");
        query.expected_company_guid = text_member(stored_map(row.text("identity_json")), "expected_company_guid");
        query.expected_state = std::move(desired);
        return engine(query);
      },
      master_settle,
      std::string(mwj::MASTER_CONFIRMED),
      std::string(mwj::MASTER_NEEDS_REVIEW),
      std::string(mwj::MASTER_ABSENT_SAFE_TO_RETRY),
      "MASTER_ABSENCE_PROVEN",
      false};
  return run_pass(kind, rows);
}

ReconcileCounts Reconciler::run_pass(const PassKind& kind, const std::vector<DbRow>& rows) {
  ReconcileCounts counts;
  counts.loaded = static_cast<long long>(rows.size());
  if (rows.empty()) return counts;
  // Tested before any lease is taken, so a skipped pass leaves the rows untouched and reports all
  // of them as deferred.
  if (kind.check_trouble && parts_.tally_struggling && parts_.tally_struggling()) {
    logger().info(kind.skipped_line, rows.size());
    counts.deferred = counts.loaded;
    return counts;
  }
  Database& db = *parts_.db;
  const double started = parts_.clocks.monotonic->now();
  const std::string owner = lease_owner();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The budget is tested between rows and does not interrupt a read-back, so a pass can overrun
    // by the length of one row. With 10 rows and the time used up at index 4, 6 are deferred.
    // Monotonic time keeps a change of the system clock out of this.
    if (parts_.clocks.monotonic->now() - started > parts_.pass_budget_s) {
      counts.deferred = static_cast<long long>(rows.size() - i);
      logger().info(kind.budget_line, rows.size() - i);
      break;
    }
    const DbRow& row = rows[i];
    const std::string cid = row.text("command_id").value_or("");
    const std::string until = time_format::utc_isoformat(parts_.clocks.wall->now() + LEASE_S);
    // A row that could not be claimed is skipped and enters no count but `loaded`, so the other
    // counts may add up to less: 3 loaded with 1 refused can end as 2 confirmed.
    if (!db.claim_command_for_reconciliation(cid, owner, until)) continue;
    try {
      std::optional<ReadbackVerdict> verdict;
      // The inner try separates a failed read, which costs only this row, from a store failure,
      // which reaches the outer catch and ends the pass.
      try {
        verdict = kind.read(row);
      } catch (const std::exception& error) {
        logger().warning(kind.failed_line, cid, error.what());
        ++counts.unresolved;
      }
      if (verdict) {
        switch (kind.settle(verdict->status)) {
          case Settle::Confirmed:
            db.complete_command(cid, completion(kind.confirmed_outcome, *verdict, true));
            ++counts.confirmed;
            break;
          case Settle::NeedsReview:
            db.complete_command(cid, completion(kind.needs_review_outcome, *verdict, kind.guid_on_review));
            ++counts.needs_review;
            break;
          case Settle::SafeRetry:
            // The one branch that frees a write to be sent again, reached only through
            // ABSENT_PROVEN. The record is stored with it as the proof.
            db.resolve_command_safe_to_retry(cid, kind.safe_outcome, true, kind.safe_reason,
                                             cj::canonical_json(verdict->record));
            ++counts.safe_retry;
            break;
          case Settle::Evidence:
            // Keeps what was seen without completing the row, which is therefore counted as
            // unresolved.
            db.update_reconciliation_evidence(cid, cj::canonical_json(verdict->record));
            ++counts.unresolved;
            break;
        }
      }
    } catch (...) {
      // A store failure while settling still gives the lease back before it goes on.
      db.release_reconciliation_lease(cid);
      // The remaining rows are not tried, and the caller gets the exception instead of counts.
      throw;
    }
    // Reached after a failed read as well, so the row need not wait for its lease to expire before
    // another attempt.
    db.release_reconciliation_lease(cid);
  }
  logger().info(kind.summary_line, counts.loaded, counts.confirmed, counts.needs_review, counts.safe_retry,
                counts.unresolved);
  return counts;
}

}  // namespace tally_agent
