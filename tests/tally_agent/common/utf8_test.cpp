/*
 * Checks counting, cutting, labelling, encoding and decoding of UTF-8 on text with one- to
 * four-byte characters and on malformed bytes. Encoding appends to a string the caller owns, and
 * decoding reads at a byte offset that the call itself moves forward.
 */
#include "tally_agent/common/utf8.hpp"

#include <gtest/gtest.h>

namespace tally_agent {
namespace {

TEST(Utf8, CountingAndCuttingByCharacters) {
  const std::string text = "a\xC3\xA9\xE2\x82\xB9\xF0\x9F\x98\x80z";  // a é ₹ 😀 z
  EXPECT_EQ(utf8_char_count(text), 5u);
  EXPECT_EQ(utf8_prefix(text, 0), "");
  EXPECT_EQ(utf8_prefix(text, 1), "a");
  EXPECT_EQ(utf8_prefix(text, 2), "a\xC3\xA9");
  EXPECT_EQ(utf8_prefix(text, 3), "a\xC3\xA9\xE2\x82\xB9");
  EXPECT_EQ(utf8_prefix(text, 4), "a\xC3\xA9\xE2\x82\xB9\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_prefix(text, 5), text);
  EXPECT_EQ(utf8_prefix(text, 50), text);
  EXPECT_EQ(utf8_prefix("", 3), "");
  // A stray continuation byte belongs to the character before it.
  EXPECT_EQ(utf8_prefix("a\x80\x80" "b", 1), "a\x80\x80");
  EXPECT_EQ(utf8_char_count("a\x80\x80" "b"), 2u);
}

TEST(Utf8, CodePointLabelsHaveAtLeastFourHexDigits) {
  EXPECT_EQ(code_point_label(U'\x04'), "U+0004");
  EXPECT_EQ(code_point_label(U'\uFFFE'), "U+FFFE");
  EXPECT_EQ(code_point_label(U'\U0001F600'), "U+1F600");
}

TEST(Utf8, EncodingAndLenientDecoding) {
  std::string out;
  for (const char32_t cp : {char32_t{0x41}, char32_t{0xE9}, char32_t{0x20B9}, char32_t{0x1F600}}) append_utf8(out, cp);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xB9\xF0\x9F\x98\x80");
  const std::string bad = "\xC0\xAF\xED\xA0\x80\xE2\x82";
  std::size_t i = 0;
  // 0xC0 leads no valid sequence, so the decoder gives U+FFFD and moves on by one byte. The 0xAF
  // at offset 1 is left for the next call.
  EXPECT_EQ(next_code_point(bad, i), 0xFFFDu);
  EXPECT_EQ(i, 1u);
  i = 2;
  EXPECT_EQ(next_code_point(bad, i), 0xFFFDu);  // a surrogate
  i = 5;
  // Offsets 5 and 6 hold the first two bytes of a three-byte character.
  EXPECT_EQ(next_code_point(bad, i), 0xFFFDu);  // cut off
  EXPECT_EQ(i, 6u);
}

}  // namespace
}  // namespace tally_agent
