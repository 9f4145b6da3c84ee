#include "tally_agent/common/text.hpp"

#include <gtest/gtest.h>

namespace tally_agent {
namespace {

// The set is Python's str.isspace(): every caller trims by it.
TEST(Text, OneWhiteSpaceSetForEveryTrim) {
  const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x85, 0xA0,
                             0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (const char32_t cp : spaces) EXPECT_TRUE(is_space_code_point(cp)) << std::hex << static_cast<unsigned>(cp);
  for (const char32_t cp : {char32_t{0x00}, char32_t{0x08}, char32_t{'a'}, char32_t{0x200B}, char32_t{0xFEFF},
                            char32_t{0x180E}, char32_t{0x2060}})
    EXPECT_FALSE(is_space_code_point(cp)) << std::hex << static_cast<unsigned>(cp);
}

TEST(Text, TrimKeepsInnerTextAndMalformedBytes) {
  const struct { std::string in; std::string out; } cases[] = {
      {"  abc \t\n", "abc"},
      {"\xC2\xA0  a b \xE3\x80\x80", "a b"},
      {"\x1C\x1F x \xC2\x85", "x"},
      {"\xE2\x80\xA8" "x" "\xE2\x80\x8B", "x\xE2\x80\x8B"},  // zero width space is no white space
      {"   ", ""},
      {"", ""},
      {"\xE2\x82\xB9", "\xE2\x82\xB9"},
      {"\xA0 x \xC2", "\xA0 x \xC2"},       // lone bytes are never taken for white space
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // nor an overlong form of a blank
      {"x \xE2\x80", "x \xE2\x80"},          // a cut-off sequence at the end stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_text(c.in), c.out) << c.in;
    EXPECT_EQ(trim_view(c.in), c.out) << c.in;
  }
}

TEST(Text, CollapseAndRemoveWhiteSpace) {
  EXPECT_EQ(collapse_white_space("  Shree \t\n Traders\xC2\xA0\xC2\xA0" "Co  "), "Shree Traders Co");
  EXPECT_EQ(collapse_white_space("   "), "");
  EXPECT_EQ(remove_white_space(" M/s \xE3\x80\x80 A\tB \xC2"), "M/sAB\xC2");
}

TEST(Text, AsciiCaseFoldingLeavesOtherBytes) {
  EXPECT_EQ(ascii_lower("AbC \xC3\x89 Z"), "abc \xC3\x89 z");
  EXPECT_EQ(ascii_upper("aBc \xC3\xA9 z"), "ABC \xC3\xA9 Z");
}

TEST(Text, JoinPutsTheSeparatorOnlyBetweenParts) {
  EXPECT_EQ(join_texts({}, ", "), "");
  EXPECT_EQ(join_texts({"a"}, ", "), "a");
  EXPECT_EQ(join_texts({"a", "", "c"}, " | "), "a |  | c");
}

}  // namespace
}  // namespace tally_agent
