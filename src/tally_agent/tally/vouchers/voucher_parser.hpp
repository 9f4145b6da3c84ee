// Turns Tally's voucher exports (and the normalised slim report) into voucher records, and
// holds the one rule by which any Tally answer is judged parseable or not.
// Stateless: every function and VoucherParser itself may be used from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/tally/vouchers/voucher_record.hpp"

namespace tally_agent::vouchers {

// Whether a Tally answer parses: pugixml reports no fault, the text holds exactly one
// top-level element, and nothing but blanks, the XML declaration, comments or processing
// instructions stands before or after it. A truncated answer, text outside the element, a
// second top-level element and an answer without any element do not parse. Answers the
// fault's description, or nothing when `doc` now holds the answer.
// The in-place form parses inside `buffer`, which must outlive `doc`.
// The document keeps an element's own text in the element itself (pugixml's embedded
// character data, which halves the nodes of a voucher export): read it with element_text()
// or child_value(), not by walking character-data children.
std::optional<std::string> load_answer_in_place(pugi::xml_document& doc, std::string& buffer);
std::optional<std::string> load_answer(pugi::xml_document& doc, std::string_view text);

// The answer cleaning every parse of a Tally answer goes through: sanitize_xml itself.
inline std::string clean_answer(std::string_view text) { return sanitize_xml(text); }

// An element's own text as parsed (the character data before its first child element),
// untrimmed; empty for a null node.
std::string element_text(const pugi::xml_node& node);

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
