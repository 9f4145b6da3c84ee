// The voucher record: the one shape in which the connector holds a voucher read from Tally,
// and its JSON form, which is the wire format of the sync upload (keys in fixed order).
// Plain values owned by whoever holds them; the functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tally_agent::vouchers {

struct BillAllocation {
  std::string name;
  std::string bill_type;
  double amount = 0.0;
  std::string credit_period;

  nlohmann::ordered_json to_json() const;
  bool operator==(const BillAllocation&) const = default;
};

struct LedgerEntry {
  std::string ledger_name;
  double amount = 0.0;
  std::string is_deemed_positive;
  std::string is_party_ledger;
  std::vector<BillAllocation> bill_allocations;

  nlohmann::ordered_json to_json() const;
  bool operator==(const LedgerEntry&) const = default;
};

struct InventoryEntry {
  std::string stock_item_name;
  double rate = 0.0;
  double amount = 0.0;
  std::string actual_qty;
  std::string billed_qty;

  nlohmann::ordered_json to_json() const;
  bool operator==(const InventoryEntry&) const = default;
};

struct VoucherRecord {
  std::string company;
  std::string guid;
  std::int64_t master_id = 0;
  std::int64_t alter_id = 0;
  std::optional<std::string> date;  // YYYY-MM-DD, or Tally's own text when not eight digits
  std::string voucher_type;
  std::string voucher_number;
  std::string is_cancelled;  // Tally's flag texts, trimmed, normally "Yes"/"No"
  std::string is_optional;
  std::string is_deleted;
  std::string party_ledger_name;
  std::string reference;
  std::string narration;
  double total_amount = 0.0;
  std::vector<LedgerEntry> ledger_entries;
  std::vector<InventoryEntry> inventory_entries;
  // Ledger lines without name, amount or bill allocation that were left out.
  std::int64_t empty_placeholder_lines_dropped = 0;

  // company, guid, master_id, alter_id, date, voucher_type, voucher_number, is_cancelled,
  // is_optional, is_deleted, party_ledger_name, reference, narration, total_amount,
  // ledger_entries, inventory_entries, raw_summary.
  nlohmann::ordered_json to_json() const;
  bool operator==(const VoucherRecord&) const = default;
};

// Tally's yes flag: the text, trimmed and lower-cased, is "1", "yes" or "true".
bool flag_set(std::string_view flag);

// No identity at all: no GUID, no date, no type, and alter id and master id both 0.
bool is_empty_voucher_shell(const VoucherRecord& record);

// Cancelled, optional or deleted: any of the three flags, trimmed and lower-cased, is
// "1", "yes" or "true".
bool is_non_posted_voucher(const VoucherRecord& record);

}  // namespace tally_agent::vouchers
