// The voucher sync's self-audit after a successful run: Tally's per-type counts against the
// cloud's, the history of short types reopened for the next run's repair (under a repair tag
// of its own), the exact GUID sets of extra types sent for the cloud's removal plan with safety
// flags computed from evidence, and the verdict reported to the cloud.
#include <exception>
#include <stdexcept>

#include "tally_agent/cloud/cloud_client.hpp"
#include "tally_agent/common/exception_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/numbers.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/sync/company_fingerprint.hpp"
#include "tally_agent/sync/voucher_sync.hpp"
#include "tally_agent/sync/voucher_sync_dates.hpp"

namespace tally_agent {

namespace {

using nlohmann::ordered_json;

log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

ordered_json skipped(const char* reason) { return {{"skipped", true}, {"reason", reason}}; }

// A missing key, a value that isn't text and an empty text all come back as nothing, so callers
// have one case to handle. The is_object test also lets a null value be passed in, which is what
// an absent period turns into.
std::optional<std::string> caps_text(const CompanyCapabilities& caps, const char* key) {
  if (!caps.is_object() || !caps.contains(key) || !caps[key].is_string()) return std::nullopt;
  const std::string value = caps[key].get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

// The cloud's per-type counts, or nothing with the reason in `why`: only a 200 whose counts
// are all whole numbers from 0 to what a book can hold can be judged against Tally's.
std::optional<std::map<std::string, std::int64_t>> cloud_counts(CloudClient& cloud, const std::string& company,
                                                                const std::string& from, const std::string& to,
                                                                std::string& why) {
  // Failures come back through `why` in three steps: the call itself, a status other than 200,
  // then an answer that is not an object. Exceptions are not caught here; self_audit turns them
  // into the same text.
  const CloudCall call = cloud.get_app_voucher_counts(company, from, to);
  if (call.failed()) {
    why = call.error;
    return std::nullopt;
  }
  if (call.status != 200) {
    why = "HTTP " + std::to_string(call.status);
    return std::nullopt;
  }
  std::map<std::string, std::int64_t> out;
  if (!call.answer || !call.answer->is_object()) {
    why = "the answer carries no counts";
    return std::nullopt;
  }
  // One unusable count rejects the whole map. Leaving that type out instead would make it look as
  // if the cloud had no vouchers of it.
  for (auto it = call.answer->begin(); it != call.answer->end(); ++it) {
    const ordered_json& count = it.value();
    std::optional<std::int64_t> whole;
    if (count.is_number_unsigned()) {
      // The limit is tested before the cast because an unsigned value above INT64_MAX does not fit
      // the signed type. Such a count leaves `whole` empty and is refused below.
      if (count.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        whole = static_cast<std::int64_t>(count.get<std::uint64_t>());
      }
    } else if (count.is_number_integer()) {
      whole = count.get<std::int64_t>();
    } else if (count.is_number_float()) {
      // A float passes only if cutting off its fraction changes nothing: 12.0 becomes 12, while
      // 12.5 is cut to 12, no longer equals the original and is refused.
      const auto truncated = whole_part(count.get<double>());
      if (truncated && static_cast<double>(*truncated) == count.get<double>()) whole = truncated;
    }
    if (!whole || *whole < 0 || *whole > MAX_VOUCHER_COUNT) {
      why = "the count of " + it.key() + " is not a whole number of vouchers";
      return std::nullopt;
    }
    out[it.key()] = *whole;
  }
  return out;
}

}  // namespace

// The times are loaded on first use, not at construction, and the clock reading of that moment is
// the limit past which stored times are dropped. All later calls share the same object, so a stamp
// is seen by the next due check.
SelfAuditTimes& VoucherSync::self_audit_times() {
  if (!self_audit_times_) self_audit_times_.emplace(self_audit_file_, clocks_.wall->now());
  return *self_audit_times_;
}

// A company with no recorded time is due at once. An exception while loading or reading the times
// answers "not due", so the audit is put off and the sync that asked is not disturbed.
bool VoucherSync::self_audit_due(const std::string& company) {
  try {
    const auto last = self_audit_times().last(company);
    return !last || clocks_.wall->now() - *last >= SELF_AUDIT_COOLDOWN_S;
  } catch (const std::exception&) {
    return false;
  }
}

// The fingerprint needs both the start of the books and the GUID of the company as Tally has it
// loaded now. If either is missing, or the read throws, the result is nothing, which
// reconcile_safety counts as not matched.
std::optional<std::string> VoucherSync::open_company_fingerprint(const std::string& company,
                                                                 const std::optional<std::string>& books_from) {
  try {
    if (!books_from) return std::nullopt;
    const auto loaded = tally_.read_loaded_companies();
    const auto guid = resolve_company_guid(loaded, company);
    if (!guid) return std::nullopt;
    return calculate_company_fingerprint(company, *books_from, std::nullopt, std::nullopt, *guid);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void VoucherSync::maybe_self_audit(const std::string& company, const SyncRange& range) {
  try {
    // Leaving here writes no stamp, so a cancelled run does not use up the company's turn and the
    // next run may audit it.
    if (cancel_requested() || !self_audit_due(company)) return;
    std::string from = range.start;
    std::string to = range.end;
    // Carries the fingerprint held for this run, so that reconcile_safety can later compare it
    // with one calculated afresh. The books' start is filled in below if the capabilities give it.
    AuditRun run{run_fingerprint_, std::nullopt};
    if (const auto caps = companies_.fetch_company_caps(company, true)) {
      const ordered_json period = caps->contains("period") ? (*caps)["period"] : ordered_json();
      const auto period_from = iso_sync_date(caps_text(period, "from").value_or(""));
      const auto period_to = iso_sync_date(caps_text(period, "to").value_or(""));
      // The capabilities' period replaces the run's range only as a pair: both ends must parse and
      // be in order. With a valid start but no end, both dates of the run's range stay, so the two
      // sources are never mixed.
      if (period_from && period_to && *period_from <= *period_to) {
        from = *period_from;
        to = *period_to;
      }
      run.books_from = caps_text(*caps, "books_from");
    }
    // This inner handler lets control reach the stamp below even when the audit throws. With the
    // outer one alone, a failing audit would skip the stamp and be repeated on every run.
    try {
      self_audit(company, from, to, &run);
    } catch (...) {
      logger().warning("VoucherSync: self-audit wrapper error company=%s err=%s", company,
                       exception_text(std::current_exception()));
    }
    // Attempted counts as done: the heavy count waits its six hours either way.
    self_audit_times().stamp(company, clocks_.wall->now());
  } catch (...) {
    logger().warning("VoucherSync: self-audit wrapper error company=%s err=%s", company,
                     exception_text(std::current_exception()));
  }
}

// An audit asked for directly neither looks at the spacing nor stamps a time. Having no run behind
// it, it can prove neither the fingerprint nor the connector's freshness, so both flags go out as
// false for any extra type.
ordered_json VoucherSync::run_self_audit(const std::string& company, const std::string& period_from,
                                         const std::string& period_to) {
  return self_audit(company, period_from, period_to, nullptr);
}

// Both sides are read in full before anything is changed: an incomplete Tally count or missing
// cloud counts end the audit with a skip reason. Only then are short types reopened, extra types
// enumerated and the verdict reported, in that order.
ordered_json VoucherSync::self_audit(const std::string& company, const std::string& period_from,
                                     const std::string& period_to, const AuditRun* run) {
  TypeCountResult tally_counts;
  try {
    tally_counts = vouchers_.count_vouchers_by_type(company, period_from, period_to);
  } catch (...) {
    logger().warning("SELF_AUDIT skipped (tally count failed) company=%s err=%s", company,
                     exception_text(std::current_exception()));
    return skipped("tally_count_failed");
  }
  if (!tally_counts.read_complete) {
    logger().warning("SELF_AUDIT skipped (tally read incomplete) company=%s", company);
    return skipped("tally_read_incomplete");
  }

  std::string why;
  std::optional<std::map<std::string, std::int64_t>> app_counts;
  try {
    app_counts = cloud_counts(cloud_, company, period_from, period_to, why);
  } catch (...) {
    // The thrown text goes into `why` and `app_counts` stays empty, so an exception ends in the
    // same skip as a refused answer.
    why = exception_text(std::current_exception());
  }
  if (!app_counts) {
    // No judgement without the cloud's side: an empty map would call every type short.
    logger().warning("SELF_AUDIT skipped (cloud counts unavailable) company=%s err=%s", company, why);
    return skipped("cloud_counts_unavailable");
  }

  const CompletenessVerdict verdict = evaluate_completeness(tally_counts.counts, *app_counts);
  for (const CompletenessItem& item : verdict.items) {
    if (item.status != "SHORT") continue;
    // The handler sits inside the loop, so a type whose reset fails is logged and the remaining
    // short types are still reopened. If clearing throws, no repair is opened for that type.
    try {
      const int rows = db_.clear_voucher_backfill_from(company, item.voucher_type);
      // The cloud lost rows it may still hold the idempotency keys of: the repair's uploads go
      // under keys of their own.
      type_state_.open_repair(company, item.voucher_type);
      logger().warning(
          "SELF_AUDIT SHORT company=%s type=%s tally=%s app=%s → cleared backfill_from (rows=%s) → re-repair next cycle",
          company, item.voucher_type, item.tally_count, item.app_count, rows);
    } catch (...) {
      logger().warning("SELF_AUDIT clear backfill_from failed company=%s type=%s err=%s", company, item.voucher_type,
                       exception_text(std::current_exception()));
    }
  }
  for (const CompletenessItem& item : verdict.items) {
    // No handler is needed here because reconcile_extra_type catches its own failures; one type
    // that cannot be submitted stops neither the others nor the report.
    if (item.status == "EXTRA") reconcile_extra_type(company, period_from, period_to, item, run);
  }

  // The record is what the caller gets back even if the upload fails. A failed report is only
  // logged and does not undo the types already reopened.
  const ordered_json record = verdict.to_json();
  try {
    const CloudCall call = cloud_.submit_sync_audit(company, period_from, period_to, record);
    if (call.failed()) {
      logger().warning("SELF_AUDIT report failed company=%s err=%s", company, call.error);
    } else if (call.status != 200) {
      logger().warning("SELF_AUDIT report failed company=%s err=%s", company, "HTTP " + std::to_string(call.status));
    }
  } catch (...) {
    logger().warning("SELF_AUDIT report failed company=%s err=%s", company, exception_text(std::current_exception()));
  }
  logger().info("SELF_AUDIT company=%s status=%s completeness=%.2f%% short=%s extra=%s", company,
                verdict.overall_status, verdict.completeness_percent, verdict.short_types, verdict.extra_types);
  return record;
}

// Sends the full list of GUIDs Tally holds for one type, so the cloud can work out which of its
// own are surplus. Failures are thrown inside and logged by the single handler at the end.
void VoucherSync::reconcile_extra_type(const std::string& company, const std::string& period_from,
                                       const std::string& period_to, const CompletenessItem& item,
                                       const AuditRun* run) {
  const std::string& type = item.voucher_type;
  try {
    // Tested before each type's enumeration. The cancel flag counts only for an audit hosted by a
    // run; one asked for directly stops only when the whole voucher sync is stopping.
    if (stopping_ || (run && cancel_)) throw std::runtime_error("the voucher sync is stopping");
    const IdentityEnumeration enumeration = vouchers_.enumerate_voucher_identities(company, period_from, period_to, type);
    if (!enumeration.read_complete) {
      // A partial set would let the cloud remove vouchers Tally still holds.
      logger().warning("SELF_AUDIT EXTRA enum incomplete company=%s type=%s → not submitting", company, type);
      return;
    }
    ordered_json active = ordered_json::array();
    for (const auto& [guid, identity] : enumeration.active) active.push_back(guid);
    ordered_json cancelled = ordered_json::array();
    for (const auto& [guid, voided_type] : enumeration.cancelled) cancelled.push_back(guid);
    // The flags are worked out after the enumeration and before the upload, so the fingerprint and
    // circuit state they report were checked once the sets had been read.
    const ordered_json safety = reconcile_safety(company, period_from, period_to, item.tally_count, enumeration, run);
    const CloudCall call = cloud_.submit_voucher_reconciliation(company, period_from, period_to, type, active, cancelled,
                                                                true, safety);
    if (call.failed()) throw std::runtime_error(call.error);
    if (call.status != 200) throw std::runtime_error("HTTP " + std::to_string(call.status));
    logger().warning("SELF_AUDIT EXTRA company=%s type=%s tally=%s app=%s → submitted enumeration for deletion-reconcile",
                     company, type, item.tally_count, item.app_count);
  } catch (...) {
    logger().warning("SELF_AUDIT EXTRA enum/submit failed company=%s type=%s err=%s", company, type,
                     exception_text(std::current_exception()));
  }
}

// Every flag is proven from what this audit saw; what cannot be proven goes as false, so no
// removal the cloud plans rests on a claim nobody checked.
ordered_json VoucherSync::reconcile_safety(const std::string& company, const std::string& period_from,
                                           const std::string& period_to, std::int64_t tally_count,
                                           const IdentityEnumeration& enumeration, const AuditRun* run) {
  const auto planned = TallyVouchers::iter_voucher_windows(period_from, period_to).size();
  // The number of windows read must equal the number the period splits into. If 12 are planned and
  // 11 were read, both flags built on this are false, even when no window was recorded as
  // unanswered or unparsed.
  const bool every_window = enumeration.read_complete && enumeration.windows == static_cast<int>(planned);
  // Compares vouchers counted with GUIDs kept. If 500 active vouchers were counted but the set
  // holds 499, one of them is not represented, and the cloud could take it for removed.
  const bool sets_whole = enumeration.active_count == static_cast<std::int64_t>(enumeration.active.size()) &&
                          enumeration.cancelled_count == static_cast<std::int64_t>(enumeration.cancelled.size());
  bool fingerprint_matched = false;
  if (run && run->start_fingerprint) {
    // Calculated again now and not taken from the run, so a different company or changed books
    // opened in Tally since then shows up as a mismatch. Nothing on either side counts as no
    // match.
    const auto now = open_company_fingerprint(company, run->books_from);
    fingerprint_matched = now && *now == *run->start_fingerprint;
  }
  bool circuit_closed = false;
  try {
    circuit_closed = tally_.runtime().circuit.state() == circuit_state::CLOSED;
  } catch (const std::exception&) {
    circuit_closed = false;
  }
  // count_verified sets the enumeration against the earlier per-type count: with 120 counted first
  // and 121 enumerated after, Tally changed between the two reads and the flag is false.
  return {{"count_verified", enumeration.active_count == tally_count},
          {"fingerprint_matched", fingerprint_matched},
          {"circuit_closed", circuit_closed},
          {"no_timeout", every_window && enumeration.windows_unanswered == 0},
          {"no_partial_response", every_window && enumeration.windows_unparsed == 0 && sets_whole},
          {"connector_fresh", run != nullptr && run_fresh()}};
}

// The run that hosts the audit ended well and is neither stopping nor stalled by the same
// limits the trigger's stall check applies.
bool VoucherSync::run_fresh() const {
  if (cancel_requested() || last_sync_status() != "success") return false;
  // No ages to judge by means not fresh. Both comparisons are strict, so an age that has just
  // reached its limit already counts as stalled.
  const auto ages = stall_ages();
  return ages && ages->idle < HARD_DEADLINE_S && ages->no_ack < NO_PROGRESS_S;
}

}  // namespace tally_agent
