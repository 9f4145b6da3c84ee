/*
 * Finds elements in Tally text by comparing tag names at each "<", without building a tree.
 * find_element takes an opening tag from find_opening and pairs it with the nearest closing tag
 * from find_close, which relies on closing_tag_end. Results are offsets into the caller's text, so
 * callers can cut, copy or resume a search from them.
 */
#include "tally_agent/tally/vouchers/slim_report_scan.hpp"

#include "tally_agent/common/text.hpp"

namespace tally_agent::vouchers::slim_scan {
namespace {

// Folds ASCII letters only, so bytes of multi-byte UTF-8 characters are compared as they are.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool name_at(std::string_view text, std::size_t pos, std::string_view tag, Case letter_case) {
  // The first test keeps the unsigned subtraction from wrapping. A match covers only the length of
  // the tag, so FILTER also matches at FILTERS; callers must check the character that follows.
  if (pos > text.size() || text.size() - pos < tag.size()) return false;
  if (letter_case == Case::Exact) return text.compare(pos, tag.size(), tag) == 0;
  for (std::size_t i = 0; i < tag.size(); ++i)
    if (upper(text[pos + i]) != upper(tag[i])) return false;
  return true;
}

// The "<" of the nearest closing tag of `tag` at or after `from`, and the position after it.
std::optional<std::pair<std::size_t, std::size_t>> find_close(std::string_view text, std::string_view tag,
                                                              std::size_t from, Case letter_case) {
  for (std::size_t lt = text.find("</", from); lt != std::string_view::npos; lt = text.find("</", lt + 2)) {
    const std::size_t end = closing_tag_end(text, lt, tag, letter_case);
    if (end != std::string_view::npos) return std::make_pair(lt, end);
  }
  return std::nullopt;
}

}  // namespace

std::size_t closing_tag_end(std::string_view text, std::size_t lt, std::string_view tag, Case letter_case) {
  // lt must not lie beyond the text, or compare throws out_of_range. With a closing DATE tag at 0
  // and one blank after the name, pos goes from 6 to 7 and the result is 8.
  if (text.compare(lt, 2, "</") != 0 || !name_at(text, lt + 2, tag, letter_case)) return std::string_view::npos;
  std::size_t pos = lt + 2 + tag.size();
  while (pos < text.size() && is_blank(text[pos])) ++pos;
  return pos < text.size() && text[pos] == '>' ? pos + 1 : std::string_view::npos;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_blanks(std::string_view text) { return trim_view(text); }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

bool icontains(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  // Adding on the left avoids an unsigned wrap when the needle is longer than the haystack.
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i)
    if (name_at(haystack, i, needle, Case::Any)) return true;
  return false;
}

std::size_t find_open_tag(std::string_view text, std::string_view tag, std::size_t from, Case letter_case) {
  for (std::size_t lt = text.find('<', from); lt != std::string_view::npos; lt = text.find('<', lt + 1)) {
    const std::size_t after = lt + 1 + tag.size();
    if (after < text.size() && text[after] == '>' && name_at(text, lt + 1, tag, letter_case)) return lt;
  }
  return std::string_view::npos;
}

std::optional<Element> find_opening(std::string_view text, std::string_view tag, std::size_t from, Case letter_case,
                                    bool attributes) {
  for (std::size_t lt = text.find('<', from); lt != std::string_view::npos; lt = text.find('<', lt + 1)) {
    if (!name_at(text, lt + 1, tag, letter_case)) continue;
    const std::size_t after = lt + 1 + tag.size();
    // The text ends right after the name, so no later "<" can open this tag either.
    if (after >= text.size()) return std::nullopt;
    if (text[after] == '>') return Element{lt, after + 1, 0, 0};
    if (!attributes || !is_blank(text[after])) continue;
    // A tag ends before the next "<": looking further would walk the rest of the text again
    // for every such name in it.
    const std::size_t gt = text.find_first_of("<>", after);
    if (gt == std::string_view::npos) return std::nullopt;
    // A "<" means the tag was never finished, and a "/" before the ">" means it closes itself;
    // both are passed over.
    if (text[gt] == '<' || text[gt - 1] == '/') continue;
    return Element{lt, gt + 1, 0, 0};
  }
  return std::nullopt;
}

std::optional<Element> find_element(std::string_view text, std::string_view tag, std::size_t from, Case letter_case,
                                    bool attributes) {
  const auto open = find_opening(text, tag, from, letter_case, attributes);
  if (!open) return std::nullopt;
  // No closing tag after this opening one means none after any later one either.
  const auto close = find_close(text, tag, open->content_begin, letter_case);
  // Nesting is not tracked: when an element holds another of the same name, its content ends at
  // the inner closing tag.
  if (!close) return std::nullopt;
  return Element{open->begin, open->content_begin, close->first, close->second};
}

}  // namespace tally_agent::vouchers::slim_scan
