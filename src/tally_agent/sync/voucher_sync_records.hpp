// The voucher sync's progress record and its diagnostic record as the connector heartbeat
// sends them (keys in their wire order), and the rules that move their values: the reset at a
// run's start, the diagnostic merge with its mirrors, the bootstrap percentage. Pure functions
// over records the caller owns and guards; thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace tally_agent::voucher_sync_records {

// The diagnostic record before anything was diagnosed (status "idle").
nlohmann::ordered_json initial_diagnostic();
// The progress record before the first run (phase "idle", counters 0), holding
// initial_diagnostic() under "voucher_sync".
nlohmann::ordered_json initial_progress();

// A run's start: new run id, phase "planning", both times `now`, the window, voucher, chunk
// and readiness counters back to their start values; the other keys kept.
void reset_for_run(nlohmann::ordered_json& progress, const std::string& run_id, const std::string& now);

// Merges `patch` into the diagnostic record under progress["voucher_sync"] and mirrors
// raw_xml_len, actual_voucher_node_count (also as last_raw_has_voucher), parsed_count (as
// last_window_count, null as 0) and zero_reason into the progress record.
void merge_diagnostic(nlohmann::ordered_json& progress, const nlohmann::ordered_json& patch);

// 100 x done / planned (a planned count of 0 counts as 1), rounded to 2 decimals.
double bootstrap_percent(std::int64_t done, std::int64_t planned);

}  // namespace tally_agent::voucher_sync_records
