/*
 * Builds the voucher-type clause appended to a request's filter formula.
 */
#include "tally_agent/tally/vouchers/voucher_requests.hpp"

#include "tally_agent/common/xml_text.hpp"

namespace tally_agent {

std::optional<std::string> voucher_type_condition(std::optional<std::string_view> voucher_type) {
  // No type gives an empty clause, not nullopt, which is kept for a refused name.
  if (!voucher_type) return std::string();
  if (voucher_type->find('"') != std::string_view::npos) return std::nullopt;
  const std::string escaped = trim_text(xml_escape(*voucher_type));
  if (escaped.empty()) return std::string();
  return " AND $VOUCHERTYPENAME = \"" + escaped + "\"";
}

}  // namespace tally_agent
