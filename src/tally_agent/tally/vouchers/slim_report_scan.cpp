#include "tally_agent/tally/vouchers/slim_report_scan.hpp"

#include "tally_agent/common/text.hpp"

namespace tally_agent::vouchers::slim_scan {
namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool name_at(std::string_view text, std::size_t pos, std::string_view tag, Case letter_case) {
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
    if (!name_at(text, lt + 2, tag, letter_case)) continue;
    std::size_t pos = lt + 2 + tag.size();
    while (pos < text.size() && is_blank(text[pos])) ++pos;
    if (pos < text.size() && text[pos] == '>') return std::make_pair(lt, pos + 1);
  }
  return std::nullopt;
}

}  // namespace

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

std::optional<Element> find_element(std::string_view text, std::string_view tag, std::size_t from, Case letter_case,
                                    bool attributes) {
  for (std::size_t lt = text.find('<', from); lt != std::string_view::npos; lt = text.find('<', lt + 1)) {
    if (!name_at(text, lt + 1, tag, letter_case)) continue;
    const std::size_t after = lt + 1 + tag.size();
    if (after >= text.size()) return std::nullopt;
    std::size_t content_begin = 0;
    if (text[after] == '>') {
      content_begin = after + 1;
    } else if (attributes && is_blank(text[after])) {
      const std::size_t gt = text.find('>', after);
      if (gt == std::string_view::npos) return std::nullopt;
      if (text[gt - 1] == '/') continue;
      content_begin = gt + 1;
    } else {
      continue;
    }
    // No closing tag after this opening one means none after any later one either.
    const auto close = find_close(text, tag, content_begin, letter_case);
    if (!close) return std::nullopt;
    return Element{lt, content_begin, close->first, close->second};
  }
  return std::nullopt;
}

}  // namespace tally_agent::vouchers::slim_scan
