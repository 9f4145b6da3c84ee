// Escaping of values placed into Tally requests, cleaning of Tally's answers before parsing,
// and tolerant readers of element text, numbers and flags in those answers.
// Pure functions without state; every call is re-entrant and thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <pugixml.hpp>

#include "tally_agent/common/text.hpp"

namespace tally_agent {

// The text with "&" -> "&amp;" first, then "<", ">", '"' and "'" -> their entities.
std::string xml_escape(std::string_view text);
std::string xml_escape(const std::string& text);
std::string xml_escape(const char* text);
std::string xml_escape(const std::optional<std::string>& text);

// The first character of the UTF-8 text that XML 1.0 cannot hold, neither literally nor as a
// reference: a C0 control other than tab, LF and CR, a surrogate, U+FFFE or U+FFFF. A
// character is read by its UTF-8 shape, so an overlong form counts as what it spells; a stray
// byte that starts no UTF-8 sequence is an encoding matter and not judged here. Nothing when
// XML can carry the whole text. Every value bound for a Tally request is judged by this before it is sent:
// escaping cannot make such a character well-formed.
std::optional<char32_t> first_char_xml_cannot_carry(std::string_view text);
bool xml_can_carry(std::string_view text);

// One pass over a request template that puts each fragment in place of its "{name}" token.
// Fragments are inserted verbatim and never rescanned, so a "{", "$" or "#" inside a value
// (or the TDL of the template) stays as it is; tokens without a fragment stay untouched.
// Callers pass values already escaped with xml_escape.
std::string fill_placeholders(std::string_view request_template,
                              std::initializer_list<std::pair<std::string_view, std::string_view>> fragments);

// Removes character references to code points XML does not allow (decimal or hexadecimal; a
// number too large to represent counts as not allowed) and literal C0/C1 controls other than
// tab, LF and CR, literal surrogates and U+FFFE/U+FFFF. A reference that a removal forms out
// of the text around it goes too, so the result holds none of them.
// The input is the UTF-8 text of an answer; a character is read by its UTF-8 shape, so an
// overlong form of a removed character goes too, and a stray byte stays as it is. Linear,
// and plain stretches of the answer are copied without a second look: every parse of a
// Tally answer goes through here.
std::string sanitize_xml(std::string_view text);

// The number of a character reference whose digits start at `pos`: decimal digits, or
// hexadecimal ones when `hexadecimal`, read up to the first other character (`end`). A
// number beyond U+10FFFF, however long, reads as 0x110000.
struct ReferenceNumber {
  std::size_t end = 0;
  std::uint32_t value = 0;
};
ReferenceNumber read_reference_number(std::string_view text, std::size_t pos, bool hexadecimal);

// The element's own text (the character data before its first child element) trimmed;
// `fallback` when the element is null or has no own text.
std::string safe_text(const pugi::xml_node& element, std::string_view fallback = "");

// A number read from the text with every comma removed and white space trimmed; `fallback`
// for nothing, an empty text, a text that is not a number, or a non-finite number.
double safe_float(std::optional<std::string_view> value, double fallback = 0.0);
double safe_float(const pugi::xml_node& element, double fallback = 0.0);

// The trimmed text read as a number and truncated toward zero (commas are not removed, so
// "1,234" gives the fallback); `fallback` as for safe_float and when out of range.
std::int64_t safe_int(std::optional<std::string_view> value, std::int64_t fallback = 0);
std::int64_t safe_int(const pugi::xml_node& element, std::int64_t fallback = 0);

// Trimmed text found under `element` by `path` (XPath-style relative path; a bare tag names
// a direct child). A bare tag falls back to a case-insensitive direct child, then to the
// first element in document order with that tag (its namespace prefix ignored, so "PAN"
// finds <UDF:PAN>) and non-blank text. `fallback` when nothing is found or the lookup fails.
std::optional<std::string> xml_text(const pugi::xml_node& element, std::string_view path,
                                    std::optional<std::string> fallback = std::nullopt);

// Calls `stop_at` on `root` (when it is an element) and on every element below it, in
// document order, until it answers true; answers that element, or a null node. An element for
// which `skip` answers true is passed over with everything inside it.
template <typename StopAt, typename Skip>
pugi::xml_node walk_elements_except(const pugi::xml_node& root, StopAt stop_at, Skip skip) {
  pugi::xml_node node = root;
  while (node) {
    const bool element = node.type() == pugi::node_element;
    const bool skipped = element && skip(node);
    if (element && !skipped && stop_at(node)) return node;
    if (!skipped && node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node && node != root && !node.next_sibling()) node = node.parent();
    if (!node || node == root) break;
    node = node.next_sibling();
  }
  return pugi::xml_node();
}

template <typename StopAt>
pugi::xml_node walk_elements(const pugi::xml_node& root, StopAt stop_at) {
  return walk_elements_except(root, stop_at, [](const pugi::xml_node&) { return false; });
}

// Whether the element is the header block that Tally puts before an export's data (CMPINFO,
// any letter case): its COMPANY, GROUP, LEDGER, VOUCHER, ... elements hold counts, not masters
// or vouchers.
bool is_answer_header(const pugi::xml_node& element);

// walk_elements over a Tally answer: header blocks and everything inside them are passed over,
// so a reader that takes its elements at any depth never takes one of the header's.
template <typename StopAt>
pugi::xml_node walk_answer_elements(const pugi::xml_node& root, StopAt stop_at) {
  return walk_elements_except(root, stop_at, is_answer_header);
}

// The first non-null node, else a null node.
pugi::xml_node first_elem(std::initializer_list<pugi::xml_node> nodes);

// Nothing for an absent or blank value; true for yes/y/true/1 (trimmed, any case); else false.
std::optional<bool> xml_bool(std::optional<std::string_view> value);

}  // namespace tally_agent
