// The date-window backfill of one voucher type: windows newest first, each read, proved empty
// or uploaded, then checkpointed, so a stop, a pause or a crash resumes at the first unfinished
// window; every early end leaves the range marked as not read to the end.
#include <algorithm>
#include <cmath>
#include <exception>

#include "tally_agent/common/log.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/sync/voucher_sync.hpp"
#include "tally_agent/sync/voucher_sync_records.hpp"
#include "tally_agent/tally/governance/sync_telemetry.hpp"
#include "tally_agent/tally/governance/voucher_scan_guard.hpp"

namespace tally_agent {

namespace {

log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

// Rounds to the nearest millisecond and raises anything below zero to 0, so 0.0126 s becomes 13
// and a negative reading never reaches the telemetry or the progress figures.
long long whole_ms(double seconds) { return std::max(0LL, static_cast<long long>(std::llround(seconds * 1000.0))); }

// Adds the ledger and inventory entries of each record. The sum goes only to the telemetry of the
// window and must be taken before the records are released.
long long record_lines(const std::vector<vouchers::VoucherRecord>& records) {
  long long lines = 0;
  for (const auto& r : records) lines += static_cast<long long>(r.ledger_entries.size() + r.inventory_entries.size());
  return lines;
}

}  // namespace

// The return value counts the vouchers accepted in this call alone. Totals carried over from a
// checkpoint go to the logs and into the next checkpoint, not to the caller. A result of 0 does
// not tell an empty range from a sweep cut short; last_backfill_read_complete_ holds that answer.
std::int64_t VoucherSync::run_initial_full_sync(const std::string& company, const std::string& start_date,
                                                const std::string& end_date, const std::string& voucher_type,
                                                bool allow_empty_early_stop, BackfillCover* cover) {
  logger().info("VoucherSync: Running initial type-wise sync company=%s type=%s from=%s to=%s", company, voucher_type,
                start_date, end_date);
  // A configured 0 means 7 days, and anything else is held within 1 to 31, so 45 becomes 31 and -3
  // becomes 1. date_windows applies the same rule, which keeps the width stored in the checkpoint
  // equal to the width the windows were cut with.
  const int window_days = std::clamp(config_.voucher_sync_window_days == 0 ? 7 : config_.voucher_sync_window_days, 1, 31);
  const bool recent_first = config_.voucher_sync_recent_first;
  bool read_incomplete = false;
  std::vector<VoucherWindow> windows;
  if (auto cut = date_windows(start_date, end_date, window_days)) {
    windows = std::move(*cut);
  } else {
    // Never counted as read to the end: a range that is no date range proves nothing empty.
    logger().warning("VoucherSync: backfill range is not a date range company=%s type=%s from=%s to=%s", company,
                     voucher_type, start_date, end_date);
    read_incomplete = true;
  }
  // With the newest window first, the finished windows always form one block at the recent end of
  // the range. That is why a single date, next_end, is enough to describe what is left.
  if (recent_first) std::reverse(windows.begin(), windows.end());

  std::int64_t run_done = 0;
  std::int64_t run_uploaded = 0;
  bool resumed = false;
  // Checkpoints are read, written and cleared only in newest-first order, because next_end can
  // only express work left on the older side.
  if (recent_first && !read_incomplete) {
    try {
      const auto cp = db_.get_voucher_backfill_checkpoint(company, voucher_type);
      // A checkpoint counts only for exactly this range and width. Windows are cut from start_date
      // onwards, so another start or width moves the boundaries and next_end could fall in the
      // middle of a window.
      if (cp && cp->text("range_start") == start_date && cp->text("range_end") == end_date &&
          cp->integer("window_days") == window_days) {
        const std::string next_end = cp->text("next_end").value_or("");
        // ISO dates sort as text in date order. For 2024-04-01 to 2024-04-20 in 7-day windows,
        // finishing 15 to 20 April stores next_end 2024-04-14; a resume drops that window and
        // starts with 8 to 14 April. Once the oldest window is done next_end lies before
        // start_date, so no window remains and the run goes on to clear the checkpoint.
        std::erase_if(windows, [&](const VoucherWindow& w) { return w.to > next_end; });
        run_done = cp->integer("windows_done").value_or(0);
        run_uploaded = cp->integer("vouchers_uploaded").value_or(0);
        resumed = true;
        logger().info("VoucherSync: resuming checkpoint company=%s type=%s next_end=%s windows_done=%s "
                      "vouchers_uploaded=%s remaining=%s",
                      company, voucher_type, next_end, run_done, run_uploaded, windows.size());
      }
    } catch (const std::exception& e) {
      // A failed checkpoint read is only logged, and the sweep goes ahead.
      logger().warning("VoucherSync: checkpoint read failed company=%s type=%s err=%s", company, voucher_type, e.what());
    }
  }

  // HOLD stays in force for each upload of this sweep unless the caller passes a cover that can
  // give a mark.
  WatermarkRule rule{WatermarkRule::Kind::HOLD};
  if (cover) {
    // The start counter has to be folded into the cover before the cover is asked for its mark,
    // and both happen before the first window is read.
    note_backfill_start(company, voucher_type, {start_date, end_date, window_days}, resumed, *cover);
    if (const auto mark = cover->mark()) rule = {WatermarkRule::Kind::UP_TO, *mark};
  }

  // Counts only the windows left for this run, while run_done also carries those of earlier runs.
  // With three windows and one finished earlier, planned is 2 and run_done starts at 1.
  const auto planned = static_cast<std::int64_t>(windows.size());
  with_progress([&](nlohmann::ordered_json& p) {
    p["phase"] = "backfill";
    p["windows_planned"] = planned;
    p["windows_remaining"] = planned;
    p["windows_done"] = 0;
    p["resumed_from_checkpoint"] = resumed;
    p["zero_windows"] = 0;
    p["nonzero_windows"] = 0;
    p["last_window_count"] = 0;
    p["fallback_windows"] = 0;
  });

  std::int64_t windows_done = 0;
  // A finished window, empty or uploaded: checkpointed before anything may end the sweep.
  const auto save_checkpoint = [&](const VoucherWindow& window, std::int64_t uploaded) {
    // Progress is acknowledged in both orders. An oldest-first sweep returns right after this, so
    // its windows_done and percentage stay as they were set at the start.
    mark_acknowledged_progress();
    if (!recent_first) return;
    ++run_done;
    run_uploaded += std::max<std::int64_t>(0, uploaded);
    ++windows_done;
    const std::string now = local_now();
    with_progress([&](nlohmann::ordered_json& p) {
      p["windows_done"] = windows_done;
      p["windows_remaining"] = std::max<std::int64_t>(0, planned - windows_done);
      p["last_progress_at"] = now;
      p["usable_recent_data_ready"] = windows_done >= 1;
      p["bootstrap_percent"] = voucher_sync_records::bootstrap_percent(windows_done, planned);
    });
    try {
      // next_end is the day before this window begins, so a window from 2024-04-15 stores
      // 2024-04-14. The parse result can be dereferenced unchecked because date_windows wrote
      // window.from as an ISO date itself.
      db_.save_voucher_backfill_checkpoint(
          company, voucher_type,
          {start_date, end_date, add_days(*parse_sync_date(window.from), -1), window_days, run_done, run_uploaded});
    } catch (const std::exception& e) {
      // A failed write does not end the sweep. Each checkpoint carries the full totals and
      // position, so the next successful one makes up for it; a crash before then means reading
      // this window again.
      logger().warning("VoucherSync: checkpoint write failed company=%s type=%s window=%s err=%s", company, voucher_type,
                       window.from + " -> " + window.to, e.what());
    }
  };
  // Serves the three stops tested before anything of the window is read, so `w` stays the first
  // unfinished window. It only records the stop; the caller must still break out of the loop.
  const auto stop_at_boundary = [&](const char* tag, const char* reason, const VoucherWindow& w) {
    logger().warning("%s company=%s type=%s next_window=%s..%s", tag, company, voucher_type, w.from, w.to);
    with_progress([&](nlohmann::ordered_json& p) { p["waiting_reason"] = reason; });
    read_incomplete = true;
  };

  // One guard lives for one call, so its state starts afresh with each sweep.
  VoucherScanGuard guard;
  std::int64_t uploaded_total = 0;
  std::int64_t fetched_total = 0;
  std::vector<std::string> empty_labels;
  std::vector<std::string> filled_labels;
  int fallback_windows = 0;
  int empty_run = 0;
  for (const VoucherWindow& w : windows) {
    const std::string label = w.from + " -> " + w.to;
    // Stops are tested only here, between windows. A request that arrives during a read or an
    // upload waits until that window has been dealt with.
    if (cancel_requested()) {
      stop_at_boundary("VOUCHER_SYNC_CANCELLED_AT_BOUNDARY", "CANCELLED_AT_SAFE_WINDOW_BOUNDARY", w);
      break;
    }
    if (tally_.write_settle().tally_foreground_work_waiting()) {
      stop_at_boundary("VOUCHER_SYNC_YIELDED_FOR_FOREGROUND", "FOREGROUND_WORK_WAITING", w);
      break;
    }
    if (tally_cooling()) {
      stop_at_boundary("VOUCHER_SYNC_PAUSED_TALLY_SLOW", "TALLY_SLOW", w);
      break;
    }

    guard.next_window();
    const double delay = guard.throttle_delay();
    if (delay > 0) clocks_.sleeper->sleep_for(delay);
    telemetry_.note("pause_ms", static_cast<double>(whole_ms(delay)));
    // From here on, each way out of the iteration by break, continue or its normal end calls
    // end_window once with an outcome. A new exit has to do the same.
    telemetry_.begin_window();

    if (guard.should_check_switch()) {
      try {
        const auto active = companies_.get_active_company(true);
        // A missing answer is not treated as a switch; the sweep ends only when a company is
        // reported and is_switch finds it to differ.
        if (active && VoucherScanGuard::is_switch(*active, company)) {
          logger().warning("VoucherSync: active company changed '%s' -> '%s' mid-scan — backing off to avoid a Tally "
                           "memory-access crash during company switch",
                           company, *active);
          read_incomplete = true;
          telemetry_.end_window({voucher_type, w.from, w.to, 0, 0, "company_switched"});
          break;
        }
      } catch (const std::exception&) {
        // A flaky company read never stops a scan.
      }
    }

    with_progress([&](nlohmann::ordered_json& p) {
      p["current_type"] = voucher_type;
      p["current_window"] = label;
      // The nulls clear the figures of the window before, so its counts do not stand beside the
      // new dates. The cleared zero_reason also matters after the loop, where a null decides
      // whether the general reason is filled in.
      voucher_sync_records::merge_diagnostic(
          p, {{"status", "fetching"}, {"voucher_type", voucher_type}, {"from_date", w.from}, {"to_date", w.to},
              {"raw_xml_len", nullptr}, {"actual_voucher_node_count", nullptr}, {"last_raw_has_voucher", nullptr},
              {"parsed_count", nullptr}, {"uploaded_count", nullptr}, {"zero_reason", nullptr}});
    });
    logger().info("VoucherSync: Fetching voucher window company=%s type=%s from=%s to=%s", company, voucher_type, w.from,
                  w.to);

    const double read_started = clocks_.monotonic->now();
    auto list = vouchers_.get_vouchers_by_type_window(company, w.from, w.to, voucher_type);
    const long long export_ms = whole_ms(clocks_.monotonic->now() - read_started);
    // No list means the read failed, while an empty list means it succeeded and returned nothing.
    // A failure ends the sweep instead of skipping the window, because next_end cannot record a
    // gap between finished windows.
    if (!list) {
      read_incomplete = true;
      logger().warning("VoucherSync: window READ FAILED company=%s type=%s window=%s - no fallback sent (Tally may still "
                       "be working on it); backfill will NOT be marked complete",
                       company, voucher_type, label);
      telemetry_.end_window({voucher_type, w.from, w.to, 0, 0, "read_failed"});
      break;
    }
    // An empty answer is not believed at once: the same dates are read again with an explicit date
    // filter. The window counts as empty only if that second read also succeeds with nothing. If
    // it finds vouchers, they replace the list and take the normal upload path.
    if (list->empty()) {
      auto rescued = fetch_vouchers_with_explicit_date_filter(company, w.from, w.to, voucher_type);
      if (!rescued) {
        read_incomplete = true;
        logger().warning("VoucherSync: window read failed with no usable fallback company=%s type=%s window=%s - "
                         "backfill will NOT be marked complete",
                         company, voucher_type, label);
        telemetry_.end_window({voucher_type, w.from, w.to, 0, 0, "read_failed"});
        break;
      }
      if (!rescued->empty()) {
        list = std::move(rescued);
        ++fallback_windows;
        with_progress([&](nlohmann::ordered_json& p) { p["fallback_windows"] = fallback_windows; });
        logger().warning("VoucherSync: explicit date-filter fallback succeeded company=%s type=%s window=%s count=%s",
                         company, voucher_type, label, list->size());
      }
    }

    const auto count = static_cast<std::int64_t>(list->size());
    fetched_total += count;
    with_progress([&](nlohmann::ordered_json& p) {
      p["vouchers_fetched"] = p["vouchers_fetched"].get<std::int64_t>() + count;
      voucher_sync_records::merge_diagnostic(p, {{"parsed_count", count}});
    });

    if (count == 0) {
      empty_labels.push_back(label);
      ++empty_run;
      with_progress([&](nlohmann::ordered_json& p) { p["zero_windows"] = empty_labels.size(); });
      logger().warning("VoucherSync: zero voucher window company=%s type=%s window=%s zero_windows=%s nonzero_windows=%s "
                       "fetched_total=%s",
                       company, voucher_type, label, empty_labels.size(), filled_labels.size(), fetched_total);
      // The guard decides whether a probe is sent. Nothing is taken back from it here, so the
      // window is checkpointed as empty either way.
      if (guard.allow_probe()) raw_zero_window_probe(company, w, voucher_type);
      save_checkpoint(w, 0);
      telemetry_.end_window({voucher_type, w.from, w.to, 0, 0, "empty"});
      // empty_run counts consecutive empty windows, and one filled window sets it back to 0.
      // Stopping here leaves older windows unread, so the range is marked incomplete and the
      // checkpoint is kept. A later newest-first run over the same range continues with the next
      // older window and a fresh count.
      if (allow_empty_early_stop && empty_run >= EMPTY_WINDOWS_EARLY_STOP) {
        logger().info("VoucherSync: %s empty windows in a row for type=%s — stopping this type's scan early (range not "
                      "fully read)",
                      empty_run, voucher_type);
        read_incomplete = true;
        break;
      }
      continue;
    }

    empty_run = 0;
    filled_labels.push_back(label + " (" + std::to_string(count) + ")");
    with_progress([&](nlohmann::ordered_json& p) { p["nonzero_windows"] = filled_labels.size(); });
    logger().info("VoucherSync type=%s window=%s..%s fetched=%s fetched_total=%s", voucher_type, w.from, w.to, count,
                  fetched_total);
    const long long lines = record_lines(*list);
    const double upload_started = clocks_.monotonic->now();
    const std::int64_t accepted = upload_and_watermark(company, *list, w.to, voucher_type, rule);
    const long long upload_ms = whole_ms(clocks_.monotonic->now() - upload_started);
    uploaded_total += accepted;
    // The status here says only whether anything was accepted. With 7 of 10 accepted it reads
    // "uploaded", while the telemetry below reports "upload_incomplete" and the sweep ends.
    update_diagnostic({{"status", accepted > 0 ? "uploaded" : "upload_zero"},
                       {"uploaded_count", accepted},
                       {"zero_reason", accepted > 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json("upload_zero")}});
    logger().info("VoucherSync type=%s window=%s..%s fetched=%s saved=%s", voucher_type, w.from, w.to, count, accepted);
    // Releases the records of the window as soon as they are uploaded. The code below must use
    // only `count` and `lines`, which were taken beforehand.
    list.reset();
    telemetry_.end_window({voucher_type, w.from, w.to, count, lines, accepted == count ? "ok" : "upload_incomplete"});
    // After a partial upload the checkpoint still points at this window, so the next run reads and
    // sends all of it again, including the vouchers already accepted. Moving past it would lose
    // the rest.
    if (accepted < count) {
      logger().error("VoucherSync: window upload incomplete company=%s type=%s window=%s uploaded=%s expected=%s — "
                     "checkpoint not advanced",
                     company, voucher_type, label, accepted, count);
      read_incomplete = true;
      break;
    }
    save_checkpoint(w, accepted);
    with_progress([&](nlohmann::ordered_json& p) {
      p["last_window_timing"] = {{"export_ms", export_ms}, {"upload_ms", upload_ms}, {"voucher_count", count}};
    });
  }

  // Set on each call that gets this far, whatever the outcome, so it describes the latest sweep
  // only.
  last_backfill_read_complete_ = !read_incomplete;
  // Only a sweep that got through all its windows drops the checkpoint. After any early end it
  // must stay, or the next run would start again at the newest window.
  if (!read_incomplete && recent_first) {
    try {
      db_.clear_voucher_backfill_checkpoint(company, voucher_type);
    } catch (const std::exception& e) {
      logger().warning("VoucherSync: completed checkpoint cleanup failed company=%s type=%s err=%s", company,
                       voucher_type, e.what());
    }
  }
  if (read_incomplete) {
    logger().warning("VoucherSync: backfill READ INCOMPLETE company=%s type=%s — completeness NOT stamped (will retry)",
                     company, voucher_type);
  }
  // Bounded by the list size, so fewer than five filled windows never move the iterator past the
  // end.
  const std::vector<std::string> samples(filled_labels.begin(),
                                         filled_labels.begin() + std::min<std::size_t>(5, filled_labels.size()));
  logger().info("VoucherSync: type-wise window summary company=%s type=%s windows=%s zero=%s nonzero=%s fallback=%s "
                "fetched=%s uploaded=%s nonzero_samples=%s",
                company, voucher_type, windows.size(), empty_labels.size(), filled_labels.size(), fallback_windows,
                fetched_total, uploaded_total, samples);

  if (fetched_total == 0) {
    with_progress([&](nlohmann::ordered_json& p) {
      // The general reason only fills a null, so a more specific one written since the last window
      // began is kept.
      if (p["voucher_sync"]["zero_reason"].is_null()) {
        voucher_sync_records::merge_diagnostic(
            p, {{"status", "zero_period"}, {"voucher_type", voucher_type}, {"from_date", start_date},
                {"to_date", end_date}, {"parsed_count", 0}, {"uploaded_count", 0},
                {"zero_reason", "period_has_no_vouchers"}});
      }
    });
    logger().info("VoucherSync: Initial type-wise sync found no vouchers company=%s type=%s from=%s to=%s windows=%s "
                  "(no seed watermark written)",
                  company, voucher_type, start_date, end_date, windows.size());
    return 0;
  }
  logger().info("VoucherSync: Initial type-wise sync completed company=%s type=%s fetched=%s uploaded=%s "
                "zero_windows=%s nonzero_windows=%s fallback_windows=%s",
                company, voucher_type, fetched_total, uploaded_total, empty_labels.size(), filled_labels.size(),
                fallback_windows);
  return uploaded_total;
}

// A fresh start takes the current counter and stores it under company, type and range; a resumed
// run reads that stored value back. Either way the result is merged into the caller's cover.
void VoucherSync::note_backfill_start(const std::string& company, const std::string& voucher_type,
                                      const BackfillRange& range, bool resumed, BackfillCover& cover) {
  std::optional<std::int64_t> counter;
  if (resumed) {
    // Windows read in an earlier run: only the counter of that first start bounds them.
    try {
      counter = type_state_.backfill_start_counter(company, voucher_type, range);
    } catch (const std::exception& e) {
      logger().warning("VoucherSync: backfill start counter read failed company=%s type=%s err=%s", company,
                       voucher_type, e.what());
    }
  } else {
    counter = voucher_counter_for_run(company);
    try {
      // A failed write costs this run nothing, since the counter is still in hand; only a later
      // resume depends on the stored value.
      type_state_.save_backfill_start_counter(company, voucher_type, range, counter);
    } catch (const std::exception& e) {
      logger().warning("VoucherSync: backfill start counter write failed company=%s type=%s err=%s", company,
                       voucher_type, e.what());
    }
  }
  if (!counter) {
    // This method never sets the flag back, so one start without a counter marks the whole cover,
    // even if later calls supply theirs.
    cover.unknown = true;
    return;
  }
  // The lowest counter wins when several calls share a cover: 900 followed by 850 leaves 850. The
  // first one is taken as it is.
  cover.counter = cover.counter ? std::min(*cover.counter, *counter) : *counter;
}

}  // namespace tally_agent
