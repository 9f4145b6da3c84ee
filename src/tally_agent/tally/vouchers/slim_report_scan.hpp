// Text scanning over Tally requests and answers: finds elements by tag without parsing, for
// rewrites that must leave every other byte as it came (slim report, party-ledger remap) and
// for checks over large answers. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tally_agent::vouchers::slim_scan {

enum class Case { Exact, Any };

struct Element {
  std::size_t begin = 0;          // the "<" of the opening tag
  std::size_t content_begin = 0;  // just after the opening tag
  std::size_t content_end = 0;    // the "<" of the nearest closing tag
  std::size_t end = 0;            // just after the closing tag
};

bool is_blank(char c);
// Trimmed by the connector's one rule (trim_view of common/text.hpp).
std::string_view trim_blanks(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
bool icontains(std::string_view haystack, std::string_view needle);

// The next element named `tag` whose opening tag starts at or after `from`: the tag name
// followed by ">" (or, when `attributes` is true, by a blank and attributes up to the next
// ">", before any further "<"), the content reaching to the nearest closing tag of that name.
// Self-closing tags have no content and are passed over. Nothing when there is no further
// such element.
std::optional<Element> find_element(std::string_view text, std::string_view tag, std::size_t from, Case letter_case,
                                    bool attributes);

// The opening tag alone, as find_element finds it: `begin` and `content_begin` set, the rest
// left 0. Each search stops at the next "<", so walking every opening tag of a text is linear.
std::optional<Element> find_opening(std::string_view text, std::string_view tag, std::size_t from, Case letter_case,
                                    bool attributes);

// The position after the closing tag of `tag` (blanks allowed before its ">") that starts at
// `lt`, or npos when none starts there.
std::size_t closing_tag_end(std::string_view text, std::size_t lt, std::string_view tag, Case letter_case);

// Where the next opening tag named `tag` (followed by ">" only) starts, or npos.
std::size_t find_open_tag(std::string_view text, std::string_view tag, std::size_t from, Case letter_case);

}  // namespace tally_agent::vouchers::slim_scan
