/*
 * Converts between UTF-8 bytes and code points. next_code_point is the strict check that
 * drop_invalid_utf8 builds on, while counting and cutting only look for bytes that start a
 * character and do not validate the text.
 */
#include "tally_agent/common/utf8.hpp"

#include <cstdio>

namespace tally_agent {

// `i` must be below s.size(). Every path moves it forward, so a loop over the text always ends.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) { ++i; return b0; }
  int len = 0;
  char32_t cp = 0;
  // The lead byte gives the sequence length and the top bits of the code point.
  if ((b0 & 0xe0) == 0xc0) { len = 2; cp = b0 & 0x1f; }
  else if ((b0 & 0xf0) == 0xe0) { len = 3; cp = b0 & 0x0f; }
  else if ((b0 & 0xf8) == 0xf0) { len = 4; cp = b0 & 0x07; }
  else { ++i; return 0xfffd; }
  if (i + len > s.size()) { ++i; return 0xfffd; }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is skipped, so that a good character after it is not lost: C3 41 gives
    // U+FFFD, then 'A'.
    if ((b & 0xc0) != 0x80) { ++i; return 0xfffd; }
    cp = (cp << 6) | (b & 0x3f);
  }
  // A value must use its shortest form: C1 81 would otherwise be a second spelling of 'A'.
  // Surrogates and values above U+10FFFF are refused too.
  const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) { ++i; return 0xfffd; }
  i += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // The bits are split 4, 6 and 6: U+20AC becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

std::string utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Stops at the start of the character after the last one wanted: "aéb" cut to 2 stops at byte
    // 3 and keeps "aé". Continuation bytes are not counted.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == max_chars) {
      return std::string(text.substr(0, i));
    }
  }
  return std::string(text);
}

std::string drop_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t cp = next_code_point(text, i);
    // The decoder answers U+FFFD for a bad byte and for a genuine one; only the genuine one spans
    // these three bytes.
    const bool real_replacement = cp == 0xFFFD && text.substr(start, i - start) == "\xEF\xBF\xBD";
    if (cp != 0xFFFD || real_replacement) out.append(text.substr(start, i - start));
  }
  return out;
}

std::string code_point_label(char32_t cp) {
  // Large enough for any 32-bit value: "U+", eight digits and the terminator take 11 bytes.
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(cp));
  return text;
}

}  // namespace tally_agent
