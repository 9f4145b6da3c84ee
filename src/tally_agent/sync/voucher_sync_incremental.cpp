// A watermarked type after its history is covered: the gap check that lets Tally's complete
// count prove a history gap empty, and the read of the vouchers created or altered since the
// watermark in alter-id ranges of 500, which without Tally's change counter looks ahead past an
// empty range for the type's next voucher.
#include <algorithm>
#include <exception>
#include <limits>

#include "tally_agent/common/log.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/sync/voucher_sync.hpp"
#include "tally_agent/tally/governance/sync_telemetry.hpp"

namespace tally_agent {

namespace {

log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

std::string alter_label(std::int64_t alter_id) { return "alter:" + std::to_string(alter_id); }

}  // namespace

bool VoucherSync::history_gap_is_empty(const std::string& company, const std::string& voucher_type,
                                       const std::string& gap_start, const std::string& gap_end) {
  const auto key = std::make_tuple(company, gap_start, gap_end);
  const double now = clocks_.monotonic->now();
  auto it = history_gap_counts_.find(key);
  if (it == history_gap_counts_.end() || now - it->second.first > HISTORY_GAP_COUNT_MAX_AGE_S) {
    TypeCountResult counted;
    try {
      counted = vouchers_.count_vouchers_by_type(company, gap_start, gap_end);
    } catch (const std::exception& e) {
      logger().info("VoucherSync: history-gap count failed company=%s %s..%s (%s) - sweeping", company, gap_start,
                    gap_end, e.what());
      return false;
    }
    if (!counted.read_complete) {
      logger().info("VoucherSync: history-gap count incomplete company=%s %s..%s - sweeping", company, gap_start,
                    gap_end);
      return false;
    }
    it = history_gap_counts_.insert_or_assign(key, std::make_pair(now, counted.counts)).first;
  }
  const auto& counts = it->second.second;
  const auto found = counts.find(voucher_type);
  return found == counts.end() || found->second == 0;
}

std::optional<std::int64_t> VoucherSync::voucher_counter_for_run(const std::string& company) {
  if (!run_voucher_counter_) {
    try {
      run_voucher_counter_ = vouchers_.get_voucher_alter_id(company);
    } catch (const std::exception&) {
      run_voucher_counter_ = std::optional<std::int64_t>();
    }
  }
  return *run_voucher_counter_;
}

std::optional<std::int64_t> VoucherSync::look_beyond_empty_range(const std::string& company,
                                                                 const std::string& voucher_type,
                                                                 std::int64_t current, int& requests) {
  for (std::int64_t width = 2 * BATCH_ALTER_STEP; requests < MAX_BATCHES && !stopping_; width *= 2) {
    width = std::min(width, LOOK_AHEAD_MAX_IDS);
    if (tally_cooling()) {
      logger().info("VoucherSync: Tally is slow - incremental read stops at alter_id=%s type=%s (resumes from here)",
                    current, voucher_type);
      return std::nullopt;
    }
    ++requests;
    const auto found = vouchers_.read_voucher_alter_ids(company, current, current + width, voucher_type);
    if (!found) return std::nullopt;
    std::optional<std::int64_t> first_posted;
    std::optional<std::int64_t> last_seen;
    for (const auto& r : *found) {
      if (r.alter_id <= current || r.alter_id > current + width) continue;
      last_seen = std::max(last_seen.value_or(r.alter_id), r.alter_id);
      if (!vouchers::is_non_posted_voucher(r)) first_posted = std::min(first_posted.value_or(r.alter_id), r.alter_id);
    }
    if (first_posted || last_seen) {
      const std::int64_t next = first_posted ? *first_posted - 1 : *last_seen;
      logger().info("VoucherSync: no change counter - looked ahead company=%s type=%s alter_id=%s->%s next_voucher=%s "
                    "resumes_from=%s",
                    company, voucher_type, current, current + width, first_posted, next);
      return next;
    }
    if (width >= LOOK_AHEAD_MAX_IDS) break;
  }
  logger().info("VoucherSync: no change counter and no voucher within %s alter ids company=%s type=%s alter_id=%s",
                LOOK_AHEAD_MAX_IDS, company, voucher_type, current);
  return std::nullopt;
}

std::int64_t VoucherSync::run_incremental_sync(const std::string& company, const std::string& voucher_type,
                                               std::int64_t min_alter_id) {
  logger().info("VoucherSync: Running incremental sync company=%s type=%s min_alter_id=%s", company, voucher_type,
                min_alter_id);
  with_progress([](nlohmann::ordered_json& p) { p["phase"] = "incremental"; });
  const std::string current_date = today();
  std::int64_t current = min_alter_id;
  std::int64_t total = 0;
  // Alter ids come from one counter for the whole company, so the next voucher of this type can
  // lie beyond a range that was read whole. Every id up to the counter was given out before the
  // counter was read, which is before any range of this run, so a range read whole up to it is
  // final: while the counter lies beyond, the read steps over such a range and moves the
  // watermark past it, and the next run does not read it again. Without the counter an empty
  // range proves nothing by itself, so a light read further ahead finds the next voucher.
  const std::optional<std::int64_t> counter = voucher_counter_for_run(company);
  const auto later_changes_beyond = [&](std::int64_t upper) { return counter && *counter > upper; };

  int requests = 0;  // ranges and look-ahead reads of this type in this run
  while (requests < MAX_BATCHES && !stopping_) {
    if (requests > 0 && tally_cooling()) {
      logger().info("VoucherSync: Tally is slow - incremental read stops at alter_id=%s type=%s (resumes from here)",
                    current, voucher_type);
      break;
    }
    if (current > std::numeric_limits<std::int64_t>::max() - LOOK_AHEAD_MAX_IDS) {
      // An alter id no book reaches: reading on from it would overflow.
      logger().error("VoucherSync: alter id %s of type=%s company=%s is beyond any book - incremental read stops",
                     current, voucher_type, company);
      break;
    }
    const int batch = requests++;
    const std::int64_t upper = current + BATCH_ALTER_STEP;
    telemetry_.begin_window();
    auto records = vouchers_.read_vouchers_incremental(company, current, upper, voucher_type);
    if (!records) {
      telemetry_.end_window({voucher_type, alter_label(current), alter_label(upper), 0, 0, "read_failed"});
      logger().error("VoucherSync: Error fetching incremental batch company=%s type=%s alter_id=%s->%s: %s", company,
                     voucher_type, current, upper, "Tally did not answer or the answer could not be read");
      break;
    }
    if (records->empty()) {
      telemetry_.end_window({voucher_type, alter_label(current), alter_label(upper), 0, 0, "empty"});
      logger().info("VoucherSync: Incremental empty window company=%s type=%s alter_id=%s->%s batch=%s total=%s",
                    company, voucher_type, current, upper, batch, total);
      if (later_changes_beyond(upper)) {
        logger().info("VoucherSync: incremental range empty below the change counter company=%s type=%s "
                      "alter_id=%s->%s counter=%s - stepping on",
                      company, voucher_type, current, upper, counter);
        db_.set_voucher_watermark(company, voucher_type, current_date, upper);
        current = upper;
        continue;
      }
      if (counter) break;  // nothing beyond what the counter had given out
      const auto next = look_beyond_empty_range(company, voucher_type, current, requests);
      if (!next) break;
      if (*next > current) db_.set_voucher_watermark(company, voucher_type, current_date, *next);
      current = std::max(current, *next);
      continue;
    }

    const auto count = static_cast<std::int64_t>(records->size());
    std::int64_t highest = 0;
    long long lines = 0;
    for (const auto& r : *records) {
      highest = std::max(highest, r.alter_id);
      lines += static_cast<long long>(r.ledger_entries.size() + r.inventory_entries.size());
    }
    const std::int64_t accepted = upload_and_watermark(company, *records, current_date, voucher_type, WatermarkRule{});
    total += accepted;
    telemetry_.end_window({voucher_type, alter_label(current), alter_label(highest), count, lines,
                           accepted == count ? "ok" : "upload_incomplete"});
    logger().info("VoucherSync type=%s alter_id=%s..%s fetched=%s saved=%s total=%s batch=%s", voucher_type, current,
                  highest, count, accepted, total, batch);
    records.reset();
    if (accepted < count) {
      // A later range's acknowledged chunks would lift the watermark past what the cloud lacks.
      logger().warning("VoucherSync: incremental upload incomplete company=%s type=%s alter_id=%s..%s uploaded=%s "
                       "expected=%s — read stops, next run resumes from the watermark",
                       company, voucher_type, current, highest, accepted, count);
      break;
    }
    if (highest <= current) break;
    if (count >= BATCH_ALTER_STEP) {
      current = highest;
      continue;
    }
    // Fewer than a full range: the range was read whole.
    if (!later_changes_beyond(upper)) break;
    db_.set_voucher_watermark(company, voucher_type, current_date, upper);
    current = upper;
  }
  return total;
}

}  // namespace tally_agent
