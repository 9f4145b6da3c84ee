// The shapes in which Tally's masters reach the cloud's comparison engine: one list row of a
// master type as its identity record, and one deep read as its detail record. Used by the
// master verification uploads and by the command bridge's identity and detail fetches. Pure
// functions; thread-safe.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace tally_agent {

// One row of a Tally master list (the list reads' record) as the comparison engine's master:
// by type "Ledger", "StockItem", "Unit", "Currency", "VoucherType", anything else (groups
// among them) as name and parent; always ending with `identity` {tally_guid, master_id,
// alter_id}, null where the row lacks one.
nlohmann::ordered_json normalize_tally_master(std::string_view master_type, const nlohmann::ordered_json& row);

// One deep read (get_master_detail's record; a missing row counts as empty) as the detail the
// comparison engine compares. Fields it cannot compare reliably (empty, zero or absent) go as
// null, so the cloud skips them instead of reporting a mismatch. "Ledger", "StockItem",
// "VoucherType" and "Group" have fields; any other type gives an empty object.
nlohmann::ordered_json normalize_tally_master_detail(std::string_view master_type, const nlohmann::ordered_json& row);

}  // namespace tally_agent
