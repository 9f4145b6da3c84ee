// Small lookups over parsed Tally answers shared by the company, period, profile, master and
// voucher reads: elements by tag at any depth, case-insensitive children and attributes, and
// the text forms those reads compare. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "tally_agent/common/text.hpp"
#include "tally_agent/common/utf8.hpp"

namespace tally_agent::read_xml {

using tally_agent::ascii_lower;
using tally_agent::ascii_upper;
using tally_agent::utf8_prefix;

// `node` itself (when it matches) and every element below it whose tag equals `tag_upper`
// after upper-casing, in document order; the answer's CMPINFO header blocks are passed over
// (their COMPANY, LEDGER, VOUCHER, ... elements are counts, never records).
std::vector<pugi::xml_node> elements(const pugi::xml_node& node, std::string_view tag_upper);

// The first direct child element whose tag equals `tag` in any letter case.
pugi::xml_node child(const pugi::xml_node& node, std::string_view tag);

// The trimmed own text of that child; nothing when the child is missing or its text blank.
std::optional<std::string> child_text(const pugi::xml_node& node, std::string_view tag);

// The trimmed value of the attribute (any letter case); nothing when missing or blank.
std::optional<std::string> attr_text(const pugi::xml_node& node, std::string_view name);

// The trimmed own text of the first element at any depth below `node` (outside header
// blocks) with that tag (any case) whose text is not blank; nothing otherwise.
std::optional<std::string> deep_text(const pugi::xml_node& node, std::string_view tag);

// The answer parsed after sanitising into `doc`; false when it does not parse (never throws).
bool parse_answer(std::string_view answer, pugi::xml_document& doc, std::string* error = nullptr);

}  // namespace tally_agent::read_xml
