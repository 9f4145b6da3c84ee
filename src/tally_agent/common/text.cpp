/*
 * Trims, squeezes and folds UTF-8 text. The white-space functions decode whole code points with
 * next_code_point and test them against one set, but copy or cut the original bytes, so malformed
 * input passes through unchanged. Trimming yields a view into the caller's text, which must
 * outlive it; the functions that return a string own their result.
 */
#include "tally_agent/common/text.hpp"

#include "tally_agent/common/utf8.hpp"

namespace tally_agent {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The white-space code point that ends exactly at `end`, if one does.
bool space_ends_at(std::string_view text, std::size_t end) {
  // Steps back to a possible lead byte, then decodes forward; needs `end` above 0. For E3 80 80
  // (U+3000) it goes back two bytes and the decoding ends at `end`. For a blank followed by a
  // stray 80 it lands on the blank, whose decoding stops one byte short, so the answer is false.
  std::size_t start = end - 1;
  for (int back = 0; back < 3 && start > 0 && is_continuation(text[start]); ++back) --start;
  std::size_t next = start;
  const char32_t cp = next_code_point(text, next);
  return next == end && is_space_code_point(cp);
}

}  // namespace

bool is_space_code_point(char32_t c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return true;
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_view(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    // A malformed byte decodes to U+FFFD, which is not in the set, so it ends the trim.
    if (!is_space_code_point(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The common case first: an ASCII byte that is no blank ends the scan at once.
    const auto last = static_cast<unsigned char>(text[end - 1]);
    if (last < 0x80) {
      if (!is_space_code_point(last)) break;
      --end;
      continue;
    }
    if (!space_ends_at(text, end)) break;
    // The bytes up to `end` are now known to be one white-space character, so walking back to its
    // lead byte drops it whole.
    std::size_t start = end - 1;
    while (start > begin && is_continuation(text[start])) --start;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string trim_text(std::string_view text) { return std::string(trim_view(text)); }

std::string_view without_utf8_bom(std::string_view text) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  // substr stops at the end of the text, so one shorter than the mark compares unequal and comes
  // back whole.
  return text.substr(0, bom.size()) == bom ? text.substr(bom.size()) : text;
}

std::string collapse_white_space(std::string_view text) {
  text = trim_view(text);
  std::string out;
  out.reserve(text.size());
  bool in_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (is_space_code_point(next_code_point(text, i))) {
      in_space = true;
      continue;
    }
    // A run is written only once a kept character follows it. The text is already trimmed, so no
    // blank can come first: "a \t b" gives "a b".
    if (in_space) out.push_back(' ');
    in_space = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::string remove_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    if (!is_space_code_point(next_code_point(text, i))) out.append(text.substr(start, i - start));
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // The two cases of an ASCII letter differ only in bit 0x20 ('A' is 0x41, 'a' is 0x61). Bytes of
  // multi-byte characters lie outside A to Z and stay as they are.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c & ~0x20);
  return out;
}

std::string join_texts(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Empty parts keep their separators: "a", "" and "b" joined with "," give "a,,b".
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace tally_agent
