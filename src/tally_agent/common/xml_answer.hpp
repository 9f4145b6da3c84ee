// The one rule by which a Tally answer is judged parseable, and the parse every reader of an
// answer goes through: exactly one top-level element, nothing but blanks, the declaration,
// comments or processing instructions beside it. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace tally_agent {

// Whether the text parses as one answer: pugixml reports no fault, the text holds exactly one
// top-level element, and nothing but blanks, the XML declaration, comments or processing
// instructions stands before or after it. A truncated answer, text outside the element, a
// second top-level element and an answer without any element do not parse. Answers the
// fault's description, or nothing when `doc` now holds the answer.
// The in-place form parses inside `buffer`, which must outlive `doc`.
// The document keeps an element's own text in the element itself (pugixml's embedded
// character data, which halves the nodes of a voucher export): read it with element_text(),
// safe_text() or child_value(), not by walking character-data children.
std::optional<std::string> load_answer_in_place(pugi::xml_document& doc, std::string& buffer);
std::optional<std::string> load_answer(pugi::xml_document& doc, std::string_view text);

// sanitize_xml, then load_answer: how every reader turns Tally's answer text into a tree.
std::optional<std::string> load_clean_answer(pugi::xml_document& doc, std::string_view answer);

// An element's own text as parsed (the character data before its first child element),
// untrimmed; empty for a null node.
std::string element_text(const pugi::xml_node& node);

}  // namespace tally_agent
