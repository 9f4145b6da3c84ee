/*
 * Builds the two JSON records a voucher sync reports and changes them in place. The progress
 * record embeds the diagnostic one under "voucher_sync"; a merge updates that nested record first
 * and then copies a few of its values up to the progress level. No state is kept here, so callers
 * that share a record between threads must hold their own lock.
 */
#include "tally_agent/sync/voucher_sync_records.hpp"

#include "tally_agent/common/decimal_round.hpp"

namespace tally_agent::voucher_sync_records {

using nlohmann::ordered_json;

ordered_json initial_diagnostic() {
  ordered_json d = ordered_json::object();
  d["status"] = "idle";
  // ordered_json keeps insertion order, so the order of this list and of the assignments around it
  // is the order in the output. Null means not known yet, as distinct from a measured 0.
  for (const char* key : {"voucher_type", "from_date", "to_date", "raw_xml_len", "actual_voucher_node_count",
                          "last_raw_has_voucher", "parsed_count", "uploaded_count", "zero_reason", "period_source"}) {
    d[key] = nullptr;
  }
  d["period_mismatch"] = false;
  const ordered_json no_period = {{"from", nullptr}, {"to", nullptr}};
  d["backend_period"] = no_period;
  d["tally_period"] = no_period;
  d["voucher_window"] = no_period;
  return d;
}

ordered_json initial_progress() {
  ordered_json p = ordered_json::object();
  p["run_id"] = nullptr;
  p["phase"] = "idle";
  p["started_at"] = nullptr;
  p["last_progress_at"] = nullptr;
  p["windows_planned"] = 0;
  p["windows_done"] = 0;
  p["windows_remaining"] = 0;
  p["resumed_from_checkpoint"] = false;
  p["vouchers_fetched"] = 0;
  p["vouchers_uploaded"] = 0;
  p["vouchers_synced"] = 0;
  p["chunks_acknowledged"] = 0;
  p["upload_bytes"] = 0;
  p["last_chunk"] = nullptr;
  p["usable_recent_data_ready"] = false;
  p["bootstrap_percent"] = 0.0;
  p["waiting_reason"] = nullptr;
  p["last_batch_size"] = 0;
  p["is_backfill"] = false;
  p["current_type"] = nullptr;
  p["current_window"] = nullptr;
  p["zero_windows"] = 0;
  p["nonzero_windows"] = 0;
  p["fallback_windows"] = 0;
  p["last_window_count"] = 0;
  p["last_window_timing"] = nullptr;
  p["fallback_ranges"] = 0;
  p["chunk_journal"] = nullptr;
  p["count_plan_trusted"] = false;
  p["estimated_total"] = 0;
  p["count_plan_reused"] = false;
  p["last_raw_xml_len"] = nullptr;
  p["actual_voucher_node_count"] = nullptr;
  p["last_raw_has_voucher"] = nullptr;
  p["zero_reason"] = nullptr;
  p["voucher_sync"] = initial_diagnostic();
  return p;
}

void reset_for_run(ordered_json& progress, const std::string& run_id, const std::string& now) {
  progress["run_id"] = run_id;
  progress["phase"] = "planning";
  progress["started_at"] = now;
  progress["last_progress_at"] = now;
  for (const char* key : {"windows_planned", "windows_done", "windows_remaining", "vouchers_fetched",
                          "vouchers_uploaded", "vouchers_synced", "chunks_acknowledged", "upload_bytes"}) {
    progress[key] = 0;
  }
  progress["resumed_from_checkpoint"] = false;
  progress["last_chunk"] = nullptr;
  progress["usable_recent_data_ready"] = false;
  progress["bootstrap_percent"] = 0.0;
  progress["waiting_reason"] = nullptr;
}

void merge_diagnostic(ordered_json& progress, const ordered_json& patch) {
  // Works on a copy and falls back to a fresh record when the key is missing or not an object, so
  // the merge below has an object to write into.
  ordered_json diag = progress.contains("voucher_sync") && progress["voucher_sync"].is_object()
                          ? progress["voucher_sync"]
                          : initial_diagnostic();
  // The merge is shallow: a nested value such as "tally_period" is replaced whole, and a null in
  // the patch overwrites instead of deleting the key.
  for (auto it = patch.begin(); it != patch.end(); ++it) diag[it.key()] = it.value();
  progress["voucher_sync"] = std::move(diag);
  // The contains checks are needed because operator[] on a const json must not be given a missing
  // key. A key absent from the patch leaves its mirror as it was.
  if (patch.contains("raw_xml_len")) progress["last_raw_xml_len"] = patch["raw_xml_len"];
  if (patch.contains("actual_voucher_node_count")) {
    const ordered_json& nodes = patch["actual_voucher_node_count"];
    progress["actual_voucher_node_count"] = nodes;
    // Three outcomes: 3 nodes give true, 0 gives false, and a null or other non-number gives null,
    // for unknown.
    progress["last_raw_has_voucher"] = nodes.is_number() ? ordered_json(nodes.get<double>() > 0) : ordered_json(nullptr);
  }
  if (patch.contains("parsed_count")) {
    const ordered_json& parsed = patch["parsed_count"];
    progress["last_window_count"] = parsed.is_null() ? ordered_json(0) : parsed;
  }
  if (patch.contains("zero_reason")) progress["zero_reason"] = patch["zero_reason"];
}

double bootstrap_percent(std::int64_t done, std::int64_t planned) {
  // 7 of 52 windows give 13.4615, returned as 13.46. A planned count of 0 or less divides by 1,
  // and nothing caps the result: 3 of 2 gives 150.
  const double ratio = 100.0 * static_cast<double>(done) / static_cast<double>(planned > 0 ? planned : 1);
  return round_to_decimals(ratio, 2);
}

}  // namespace tally_agent::voucher_sync_records
