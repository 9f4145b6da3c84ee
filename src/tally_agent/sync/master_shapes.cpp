/*
 * Reshapes a flat row read from Tally into the nested records used for comparing masters.
 * normalize_tally_master() gives the basic record of a master, and normalize_tally_master_detail()
 * gives further fields that depend on its type. Both pick the shape by the master type's exact
 * text and read the row through the same helpers, so an absent field becomes null rather than an
 * error. The row is never changed, and no state is kept between calls.
 */
#include "tally_agent/sync/master_shapes.hpp"

#include <charconv>
#include <string>

#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/sync/json_truth.hpp"

namespace tally_agent {

namespace {

using nlohmann::ordered_json;

// The row's value under `key` as it was read, null when the row lacks it.
ordered_json as_read(const ordered_json& row, const char* key) { return json_member_or_null(row, key); }

// Only null and blank text are missing; false and the number 0 are values and stay.
bool missing(const ordered_json& value) {
  return value.is_null() || (value.is_string() && trim_text(value.get_ref<const std::string&>()).empty());
}

// `first`, else `second` when the first is absent or blank.
ordered_json first_present(const ordered_json& row, const char* first, const char* second) {
  ordered_json value = as_read(row, first);
  return missing(value) ? as_read(row, second) : value;
}

// A number of the row (a text with thousands separators too), absent or unreadable as 0.0.
double as_number(const ordered_json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return safe_float(value.get_ref<const std::string&>(), 0.0);
  return 0.0;
}

// A whole text that reads as the number zero ("0", "0.00", " 0 ").
bool zero_text(const std::string& text) {
  const std::string t = trim_text(text);
  if (t.empty()) return false;
  // Starts at a value other than zero so that only a successful parse can yield zero. The parse
  // must also reach the end of the text: "0.00" passes, while "0 kg" stops early and does not
  // count.
  double value = 1.0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  return ec == std::errc() && end == t.data() + t.size() && value == 0.0;
}

// Null for a value the cloud must not compare: absent, empty, or zero.
ordered_json empty_as_null(const ordered_json& value) {
  if (value.is_null()) return nullptr;
  // Zero becomes null whether it is a number or a text: 0 and "0.00" both give null, while "18" is
  // returned unchanged, still as a text.
  if (value.is_number()) return value.get<double>() == 0.0 ? ordered_json(nullptr) : value;
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    return trim_text(text).empty() || zero_text(text) ? ordered_json(nullptr) : value;
  }
  if (value.is_array() || value.is_object()) return value.empty() ? ordered_json(nullptr) : value;
  // Booleans arrive here, so false is kept and not taken for an empty value.
  return value;
}

// The three keys are present in each identity, with null for what the row lacks.
ordered_json identity(const ordered_json& row) {
  return {{"tally_guid", as_read(row, "guid")},
          {"master_id", as_read(row, "master_id")},
          {"alter_id", as_read(row, "alter_id")}};
}

ordered_json opening_balance(const ordered_json& row) {
  // The flag decides, not the number: without it the amount is null even if the row holds one,
  // which keeps an unknown balance apart from a balance of zero.
  const bool available = json_truthy(as_read(row, "opening_balance_available"));
  if (!available) {
    return {{"amount", nullptr}, {"dr_cr", nullptr}, {"available", false}, {"source", nullptr}};
  }
  // The amount keeps its sign next to the side: -1500 gives amount -1500 with "Cr", and 1500 gives
  // "Dr". A zero balance is available but has no side.
  const double amount = as_number(as_read(row, "opening_balance"));
  // The side as the comparison engine labels Tally's signed opening balance.
  const ordered_json side = amount < 0 ? ordered_json("Cr") : amount > 0 ? ordered_json("Dr") : ordered_json(nullptr);
  return {{"amount", amount}, {"dr_cr", side}, {"available", true}, {"source", "TALLY_LEDGER_MASTER"}};
}

}  // namespace

ordered_json normalize_tally_master(std::string_view master_type, const ordered_json& row) {
  const ordered_json name = as_read(row, "name");
  if (master_type == "Ledger") {
    return {{"master_type", "Ledger"},
            {"name", name},
            {"under", as_read(row, "parent")},
            {"statutory", {{"gstin", as_read(row, "gstin")}}},
            {"opening_balance", opening_balance(row)},
            {"settings", {{"bill_wise_enabled", as_read(row, "is_billwise_on")}}},
            {"identity", identity(row)}};
  }
  // The parent group may stand under either of two keys; "group" is read when "parent" is null or
  // blank.
  if (master_type == "StockItem") {
    return {{"master_type", "StockItem"},
            {"name", name},
            {"under", first_present(row, "parent", "group")},
            {"base_unit", as_read(row, "unit")},
            {"gst", {{"hsn", as_read(row, "hsn")}, {"gst_rate", as_read(row, "gst_rate")}}},
            {"identity", identity(row)}};
  }
  if (master_type == "Unit") {
    return {{"master_type", "Unit"},
            {"name", name},
            {"symbol", as_read(row, "symbol")},
            {"decimal_places", as_read(row, "decimal_places")},
            {"identity", identity(row)}};
  }
  if (master_type == "Currency") {
    return {{"master_type", "Currency"}, {"name", name}, {"symbol", as_read(row, "symbol")}, {"identity", identity(row)}};
  }
  if (master_type == "VoucherType") {
    return {{"master_type", "VoucherType"},
            {"name", name},
            {"parent_type", first_present(row, "parent", "parent_type")},
            {"identity", identity(row)}};
  }
  // Types without a shape of their own, Group among them, get this common one, with the type's
  // text passed through as given.
  return {{"master_type", std::string(master_type)},
          {"name", name},
          {"under", as_read(row, "parent")},
          {"identity", identity(row)}};
}

// Descriptive fields pass through empty_as_null(), whereas switches such as "inventory_affected"
// are copied as read, so that a false setting is not lost as null.
ordered_json normalize_tally_master_detail(std::string_view master_type, const ordered_json& row) {
  if (master_type == "Ledger") {
    // As with the opening balance, the amount is null unless the row marks it available. No side
    // is derived here; the sign of the amount is the only hint.
    const bool closing = json_truthy(as_read(row, "closing_balance_available"));
    return {{"statutory",
             {{"pan", empty_as_null(as_read(row, "pan"))},
              {"state", empty_as_null(as_read(row, "state"))},
              {"registration_type", empty_as_null(as_read(row, "registration_type"))}}},
            {"settings",
             {{"cost_centre_enabled", as_read(row, "cost_centre_enabled")},
              {"inventory_affected", as_read(row, "inventory_affected")}}},
            {"closing_balance",
             {{"amount", closing ? ordered_json(as_number(as_read(row, "closing_balance"))) : ordered_json(nullptr)},
              {"available", closing}}}};
  }
  // The basic record copies "hsn" and "gst_rate" as read, but here empty and zero values become
  // null: a rate of 0 is 0 there and null here.
  if (master_type == "StockItem") {
    return {{"gst",
             {{"hsn", empty_as_null(as_read(row, "hsn"))},
              {"gst_rate", empty_as_null(as_read(row, "gst_rate"))},
              {"taxability", empty_as_null(as_read(row, "taxability"))}}},
            {"valuation_method", empty_as_null(as_read(row, "valuation_method"))}};
  }
  if (master_type == "VoucherType") {
    return {{"numbering",
             {{"method", empty_as_null(as_read(row, "numbering_method"))},
              {"prevent_duplicate_numbers", as_read(row, "prevent_duplicate")},
              {"prefix", empty_as_null(as_read(row, "prefix"))},
              {"suffix", empty_as_null(as_read(row, "suffix"))}}}};
  }
  if (master_type == "Group") return {{"behaves_like_sub_ledger", as_read(row, "behaves_like_sub_ledger")}};
  // Types without details, such as Unit and Currency, give an empty object and not null, so a
  // caller can treat the result as an object in each case.
  return ordered_json::object();
}

}  // namespace tally_agent
