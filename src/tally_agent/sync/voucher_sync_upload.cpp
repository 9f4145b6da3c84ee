// The one road of every voucher to the cloud: ordered records cut into chunks, each journaled
// PREPARED before its cloud call and ACKNOWLEDGED after it, and the type's watermark moved (as
// the caller's rule allows) only once that acknowledgement is stored.
#include <algorithm>
#include <cmath>
#include <exception>

#include "tally_agent/cloud/cloud_client.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/sync/voucher_sync.hpp"
#include "tally_agent/sync/voucher_sync_chunk.hpp"
#include "tally_agent/tally/governance/sync_telemetry.hpp"

namespace tally_agent {

namespace {

log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

}  // namespace

// Answers the chunk's journal row, or nothing when it could not be stored, which makes
// upload_and_watermark stop before any cloud call. The inner try handles a full journal; whatever
// it rethrows, and whatever the second attempt throws, lands in the outer catch.
std::optional<DbRow> VoucherSync::prepare_chunk(const VoucherSyncChunk& chunk, int max_prepared) {
  try {
    try {
      return db_.prepare_voucher_sync_chunk(chunk, max_prepared);
    } catch (const DbError& e) {
      if (e.kind() != DbErrorKind::JournalLimit) throw;
      // Rows passed by their type's watermark may be all that fills the limit.
      if (db_.retire_superseded_voucher_sync_chunks() == 0) throw;
      logger().info("VoucherSync: PREPARED limit reached; retired chunk intents already passed by their watermark");
      // Tried once more only: a limit hit again here goes to the outer catch instead of looping.
      return db_.prepare_voucher_sync_chunk(chunk, max_prepared);
    }
  } catch (const std::exception& e) {
    logger().error("VoucherSync: chunk intent could not be persisted chunk=%s err=%s — nothing uploaded",
                   chunk.chunk_id, e.what());
    return std::nullopt;
  }
}

// Answers how many vouchers sit in chunks known to be acknowledged, in this run or an earlier one.
// A value below records.size() means the loop stopped early and the remaining records were not
// handled.
std::int64_t VoucherSync::upload_and_watermark(const std::string& company,
                                               const std::vector<vouchers::VoucherRecord>& records,
                                               const std::string& current_date, const std::string& voucher_type,
                                               const WatermarkRule& rule) {
  int batch = config_.batch_size == 0 ? 50 : config_.batch_size;
  // Keeps a chunk between 25 and 500 vouchers: a setting of 10 gives 25, 2000 gives 500, and 0 has
  // already become 50.
  batch = std::clamp(batch, 25, 500);
  const int max_prepared = config_.voucher_sync_chunk_max_prepared <= 0 ? 1000 : config_.voucher_sync_chunk_max_prepared;

  const OrderedVouchers ordered = order_vouchers(records);
  const std::size_t n = records.size();
  std::int64_t accepted = 0;
  std::int64_t running_max = 0;
  for (std::size_t offset = 0; offset < n; offset += static_cast<std::size_t>(batch)) {
    // The last chunk takes what is left: 120 records at 50 a chunk give 50, 50 and 20.
    const std::size_t end = std::min(n, offset + static_cast<std::size_t>(batch));
    // These are views into ordered.canonical, so ordered must stay alive and unchanged until the
    // cloud call and the byte count below are done.
    std::vector<std::string_view> texts;
    texts.reserve(end - offset);
    for (std::size_t i = offset; i < end; ++i) texts.push_back(ordered.canonical[ordered.order[i]]);
    // Taken from the chunk's two ends without a scan, so lo and hi bound the chunk only as long as
    // order_vouchers sorts by alter_id.
    const std::int64_t lo = records[ordered.order[offset]].alter_id;
    const std::int64_t hi = records[ordered.order[end - 1]].alter_id;
    // The repair tag is part of the identity. Without it, a repair sending the same texts would
    // find the old ACKNOWLEDGED row below and skip the upload.
    const VoucherChunkIdentity id =
        chunk_identity_of_texts(company, voucher_type, current_date, texts, lo, hi, repair_tag_.value_or(""));
    const std::int64_t count = id.voucher_count;

    const auto row = prepare_chunk(id.journal_row(), max_prepared);
    // Every failure in this loop breaks rather than continues: a later chunk could otherwise move
    // the watermark past vouchers that were not delivered.
    if (!row) break;
    // Raised before the upload, yet harmless on failure, since each break leaves before the
    // watermark is written.
    running_max = std::max(running_max, hi);

    // An earlier run got this far with the same chunk. Only the upload is skipped; the chunk still
    // counts as accepted and still moves the watermark, which that run may not have managed.
    if (row->text("status") == "ACKNOWLEDGED") {
      logger().info("VoucherSync: chunk already acknowledged; skipping upload chunk=%s count=%s", id.chunk_id, count);
    } else {
      try {
        // The attempt is stored before the call, so the journal shows it even if the process dies
        // during the upload.
        db_.record_voucher_sync_chunk_attempt(id.chunk_id);
      } catch (const std::exception& e) {
        logger().error("VoucherSync: chunk attempt could not be persisted chunk=%s err=%s — nothing uploaded",
                       id.chunk_id, e.what());
        break;
      }
      const double started = clocks_.monotonic->now();
      // The canonical texts that made the chunk's identity are what the cloud receives.
      const VoucherBatchResult result = cloud_.sync_voucher_chunk(company, texts, id.chunk_id);
      const double took = std::max(0.0, clocks_.monotonic->now() - started);
      telemetry_.note("upload_ms", std::round(took * 1000.0));
      telemetry_.note("chunks", 1);
      // The pause depends on the time taken alone, so a slow upload that was rejected waits as
      // well.
      if (const double pause = server_backoff_seconds(took); pause > 0) {
        logger().info("VSYNC_SERVER_SLOW company=%s type=%s chunk=%d took the server %.1fs to store - this background "
                      "upload waits %.0fs (the server's other work goes first)",
                      company, voucher_type, count, took, pause);
        clocks_.sleeper->sleep_for(pause);
      }
      if (!result.delivered()) {
        // uploaded_count covers the chunks before this one; their acknowledgements and watermark
        // stand.
        update_diagnostic({{"status", "upload_rejected"},
                           {"voucher_type", voucher_type},
                           {"uploaded_count", accepted},
                           {"zero_reason", "upload_rejected"}});
        logger().error("VoucherSync: Batch upload failed for %s. Status: %s", company, result.status);
        break;
      }
      bool recorded = false;
      try {
        // A throw and an answer of false end the same way: recorded stays false and the loop
        // stops.
        recorded = db_.acknowledge_voucher_sync_chunk(id.chunk_id, id.payload_checksum);
      } catch (const std::exception& e) {
        logger().error("VoucherSync: local chunk acknowledgement failed chunk=%s err=%s", id.chunk_id, e.what());
      }
      if (!recorded) {
        logger().error("VoucherSync: backend accepted chunk=%s but durable acknowledgement was not recorded — watermark "
                       "not advanced; same id will retry",
                       id.chunk_id);
        break;
      }
    }

    accepted += count;
    mark_acknowledged_progress();
    // With HIGHEST_ACKNOWLEDGED, chunks ending at alter_id 40, 90 and 120 store each mark in turn,
    // so a failure in the third leaves 90. A rule of neither kind leaves the watermark alone.
    if (rule.kind == WatermarkRule::Kind::HIGHEST_ACKNOWLEDGED) {
      db_.set_voucher_watermark(company, voucher_type, current_date, running_max);
    } else if (rule.kind == WatermarkRule::Kind::UP_TO) {
      db_.set_voucher_watermark(company, voucher_type, current_date, rule.mark);
    }
    // The size of the texts as one JSON array: two brackets, a comma between neighbours, then the
    // texts. Three texts of 10, 20 and 30 bytes make 2 + 2 + 60 = 64.
    std::int64_t bytes = 2 + (count > 0 ? count - 1 : 0);
    for (const auto& t : texts) bytes += static_cast<std::int64_t>(t.size());
    telemetry_.note("upload_bytes", static_cast<double>(bytes));
    with_progress([&](nlohmann::ordered_json& p) {
      p["chunks_acknowledged"] = p["chunks_acknowledged"].get<std::int64_t>() + 1;
      p["upload_bytes"] = p["upload_bytes"].get<std::int64_t>() + bytes;
      p["last_chunk"] = {{"chunk_id", id.chunk_id.substr(0, 12)},
                         {"voucher_count", count},
                         {"payload_bytes", bytes},
                         {"status", "ACKNOWLEDGED"}};
    });
  }

  const std::string now = accepted > 0 ? local_now() : std::string();
  with_progress([&](nlohmann::ordered_json& p) {
    p["vouchers_synced"] = p["vouchers_synced"].get<std::int64_t>() + accepted;
    p["vouchers_uploaded"] = p["vouchers_uploaded"].get<std::int64_t>() + accepted;
    if (accepted > 0) p["last_progress_at"] = now;
    // The number of records handed to this call, not the chunk size, and set even when nothing was
    // accepted.
    p["last_batch_size"] = static_cast<std::int64_t>(n);
  });
  return accepted;
}

}  // namespace tally_agent
