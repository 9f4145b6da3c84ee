// A posted voucher's own identity, read from the Import the connector sent: what the read-back
// looks a voucher up by when Tally never named it (the Import was rejected, or the answer never
// came). Its GUID (the GUID element, else the REMOTEID attribute) and its type, number and date.
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tally_agent/tally/vouchers/voucher_record.hpp"

namespace tally_agent {

struct VoucherOwnIdentity {
  std::string guid;            // empty when the Import names none usable
  std::string voucher_type;    // the three below only together, else all empty
  std::string voucher_number;
  std::string date;            // YYYYMMDD

  bool has_natural_key() const { return !voucher_type.empty(); }
  bool usable() const { return !guid.empty() || has_natural_key(); }
  // {"guid", "voucher_type", "voucher_number", "date"}, absent parts as null.
  nlohmann::ordered_json to_json() const;
};

// The identity of the one voucher an Import carries; nothing when the text does not parse,
// holds no voucher or more than one, or names no usable identity. A GUID other than letters,
// digits and hyphens, and a type or number holding a double quote, are left out: they could
// rewrite the lookup's formula.
std::optional<VoucherOwnIdentity> voucher_identity_from_import(std::string_view import_xml);

// The lookup formula: "$GUID = \"...\"" and/or "($VOUCHERTYPENAME = \"...\" AND
// $VOUCHERNUMBER = \"...\")" joined by " OR ", names escaped for XML; the natural key's lookup
// runs in the window of the voucher's own date, so it is never a number of another day.
std::string own_identity_filter(const VoucherOwnIdentity& identity);

// A date with its hyphens removed ("2025-04-01" -> "20250401").
std::string date_without_hyphens(std::string_view date);

// Whether a voucher Tally returned is the one the identity names: the same GUID, or the same
// type and number (canonical text) on the same date.
bool names_voucher(const VoucherOwnIdentity& identity, const vouchers::VoucherRecord& voucher);

}  // namespace tally_agent
