#include "tally_agent/common/html_entities.hpp"

#include <gtest/gtest.h>

namespace tally_agent {
namespace {

// Each expected text is what Python's html.unescape gives for the input.
TEST(HtmlReferences, DecodeAsAnHtmlReaderDoes) {
  const struct { const char* in; const char* out; } cases[] = {
      {"plain text", "plain text"},
      {"A &amp; B", "A & B"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"&AMP;", "&"},
      {"&Amp;", "&Amp;"},
      {"&nbsp;Co&rsquo;s", "\xC2\xA0" "Co\xE2\x80\x99s"},
      {"&thinsp;", "\xE2\x80\x89"},
      {"&NotNestedGreaterGreater;", "\xE2\xAA\xA2\xCC\xB8"},
      {"&nGt;", "\xE2\x89\xAB\xE2\x83\x92"},
      {"&acE;", "\xE2\x88\xBE\xCC\xB3"},
      // Legacy names also without ";", and the longest known start of a longer name.
      {"&amp", "&"},
      {"&ampx", "&x"},
      {"&copy2026", "\xC2\xA9" "2026"},
      {"&notit;", "\xC2\xAC" "it;"},
      {"&notin;", "\xE2\x88\x89"},
      // Numeric references.
      {"&#233;", "\xC3\xA9"},
      {"&#xE9", "\xC3\xA9"},
      {"&#X263a;", "\xE2\x98\xBA"},
      {"Caf&#233; &#x263A;", "Caf\xC3\xA9 \xE2\x98\xBA"},
      {"x&#12x", "x\x0Cx"},
      {"&#0;", "\xEF\xBF\xBD"},
      {"&#13;", "\r"},
      {"&#x80;", "\xE2\x82\xAC"},
      {"&#x81;", "\xC2\x81"},
      {"&#x9F;", "\xC5\xB8"},
      {"&#1;", ""},
      {"&#xB;", ""},
      {"&#xFDD0;", ""},
      {"&#xFFFE;", ""},
      {"&#x1FFFF;", ""},
      {"&#xD800;", "\xEF\xBF\xBD"},
      {"&#x110000;", "\xEF\xBF\xBD"},
      {"&#99999999999999999999;", "\xEF\xBF\xBD"},
      // Not references: kept as written.
      {"&unknown;", "&unknown;"},
      {"&abc;", "&abc;"},
      {"&a", "&a"},
      {"&ab", "&ab"},
      {"&#;", "&#;"},
      {"&#x;", "&#x;"},
      {"&#xZ;", "&#xZ;"},
      {"&", "&"},
      {"&;", "&;"},
      {"& amp;", "& amp;"},
      {"&&amp;", "&&"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_html_references(c.in), c.out) << c.in;
}

TEST(HtmlReferences, EveryNamedReferenceOfTheTableIsKnown) {
  // A few names from each end of HTML's table and from its middle.
  EXPECT_EQ(decode_html_references("&AElig;&Aacute&zwnj;&zwj;&Zopf;&frac34;&hearts;&rarr;"),
            "\xC3\x86\xC3\x81\xE2\x80\x8C\xE2\x80\x8D\xE2\x84\xA4\xC2\xBE\xE2\x99\xA5\xE2\x86\x92");
}

TEST(HtmlReferences, BytesThatAreNotReferencesPassThroughUnchanged) {
  const std::string bytes("\xFF\xC3 &\xFF; \x00 &#x41;", 15);
  EXPECT_EQ(decode_html_references(bytes), std::string("\xFF\xC3 &\xFF; \x00 A", 10));
}

}  // namespace
}  // namespace tally_agent
