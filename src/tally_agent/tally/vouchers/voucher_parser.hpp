// Turns Tally's voucher exports (and the normalised slim report) into voucher records.
// Stateless: every function and VoucherParser itself may be used from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "tally_agent/common/xml_answer.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/tally/vouchers/voucher_record.hpp"

namespace tally_agent::vouchers {

// The parse rule of every Tally answer (nothing outside or after the root element) and the
// reading of an element's own text, as the voucher readers use them.
using tally_agent::element_text;
using tally_agent::load_answer;
using tally_agent::load_answer_in_place;

struct VoucherParseResult {
  std::vector<VoucherRecord> vouchers;
  // "Invalid XML from Tally: <fault>" when the cleaned answer does not parse.
  std::optional<std::string> error;
  bool ok() const { return !error.has_value(); }
};

// Every VOUCHER element at any depth, in document order, as a record of `company`; empty
// shells are left out, and non-posted vouchers too unless `include_non_posted`. An empty
// or blank answer gives an empty list. The answer is cleaned with sanitize_xml first.
VoucherParseResult parse_vouchers_xml(std::string_view answer, std::string_view company,
                                      bool include_non_posted = false);

// The record of one VOUCHER element (read from its direct children).
VoucherRecord parse_single_voucher(const pugi::xml_node& voucher, std::string_view company);

class VoucherParser {
 public:
  VoucherParseResult parse_many(std::string_view answer, std::string_view company,
                                bool include_non_posted = false) const {
    return parse_vouchers_xml(answer, company, include_non_posted);
  }
  VoucherRecord parse_one(const pugi::xml_node& voucher, std::string_view company) const {
    return parse_single_voucher(voucher, company);
  }
};

}  // namespace tally_agent::vouchers
