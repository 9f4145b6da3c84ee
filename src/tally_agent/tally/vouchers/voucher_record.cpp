/*
 * Turns voucher records into JSON and sorts out empty and non-posted ones. A voucher's object is
 * built from the inside out: its lists go through json_list, which calls each entry's own to_json.
 * ordered_json keeps insertion order, so the order of the assignments is the key order on the
 * wire. The two record predicates read only fields already filled in, so parse_vouchers_xml calls
 * them after reading a voucher.
 */
#include "tally_agent/tally/vouchers/voucher_record.hpp"

#include <string_view>

#include "tally_agent/tally/vouchers/slim_report_scan.hpp"

namespace tally_agent::vouchers {
namespace {

template <typename Entry>
nlohmann::ordered_json json_list(const std::vector<Entry>& entries) {
  // Made an array up front, so an empty list is written as [] and not null.
  auto list = nlohmann::ordered_json::array();
  for (const auto& entry : entries) list.push_back(entry.to_json());
  return list;
}

}  // namespace

nlohmann::ordered_json BillAllocation::to_json() const {
  nlohmann::ordered_json out;
  out["name"] = name;
  out["bill_type"] = bill_type;
  out["amount"] = amount;
  out["credit_period"] = credit_period;
  return out;
}

nlohmann::ordered_json LedgerEntry::to_json() const {
  nlohmann::ordered_json out;
  out["ledger_name"] = ledger_name;
  out["amount"] = amount;
  out["is_deemed_positive"] = is_deemed_positive;
  out["is_party_ledger"] = is_party_ledger;
  out["bill_allocations"] = json_list(bill_allocations);
  return out;
}

nlohmann::ordered_json InventoryEntry::to_json() const {
  nlohmann::ordered_json out;
  out["stock_item_name"] = stock_item_name;
  out["rate"] = rate;
  out["amount"] = amount;
  out["actual_qty"] = actual_qty;
  out["billed_qty"] = billed_qty;
  return out;
}

nlohmann::ordered_json VoucherRecord::to_json() const {
  nlohmann::ordered_json out;
  out["company"] = company;
  out["guid"] = guid;
  out["master_id"] = master_id;
  out["alter_id"] = alter_id;
  // A missing date keeps its key, with null as the value.
  out["date"] = date ? nlohmann::ordered_json(*date) : nlohmann::ordered_json(nullptr);
  out["voucher_type"] = voucher_type;
  out["voucher_number"] = voucher_number;
  out["is_cancelled"] = is_cancelled;
  out["is_optional"] = is_optional;
  out["is_deleted"] = is_deleted;
  out["party_ledger_name"] = party_ledger_name;
  out["reference"] = reference;
  out["narration"] = narration;
  out["total_amount"] = total_amount;
  out["ledger_entries"] = json_list(ledger_entries);
  out["inventory_entries"] = json_list(inventory_entries);
  nlohmann::ordered_json summary;
  // Counts the kept lines only; dropped placeholders are reported apart, and only when there are
  // some.
  summary["ledger_entry_count"] = static_cast<std::int64_t>(ledger_entries.size());
  summary["inventory_entry_count"] = static_cast<std::int64_t>(inventory_entries.size());
  if (empty_placeholder_lines_dropped > 0)
    summary["empty_placeholder_lines_dropped"] = empty_placeholder_lines_dropped;
  out["raw_summary"] = std::move(summary);
  return out;
}

bool flag_set(std::string_view flag) {
  std::string value(slim_scan::trim_blanks(flag));
  // Setting bit 0x20 lower-cases an ASCII letter: 'Y' (0x59) becomes 'y' (0x79).
  for (char& c : value)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  return value == "1" || value == "yes" || value == "true";
}

bool is_empty_voucher_shell(const VoucherRecord& record) {
  // Lines and amounts play no part, so a record with ledger entries but no identity is still a
  // shell.
  return record.guid.empty() && (!record.date || record.date->empty()) && record.voucher_type.empty() &&
         record.alter_id == 0 && record.master_id == 0;
}

bool is_non_posted_voucher(const VoucherRecord& record) {
  // An empty flag is not set, so a voucher lacking all three counts as posted.
  return flag_set(record.is_cancelled) || flag_set(record.is_optional) || flag_set(record.is_deleted);
}

}  // namespace tally_agent::vouchers
