#include "tally_agent/common/xml_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace tally_agent {
namespace {

TEST(XmlEscape, EscapesAmpersandFirstAndAllFiveCharacters) {
  EXPECT_EQ(xml_escape(std::string_view("A&B <C> \"D\" 'E'")),
            "A&amp;B &lt;C&gt; &quot;D&quot; &apos;E&apos;");
  EXPECT_EQ(xml_escape(std::string_view("&amp;")), "&amp;amp;");
  EXPECT_EQ(xml_escape(std::optional<std::string>()), "");
  EXPECT_EQ(xml_escape(std::string_view("Shree ₹ Traders")), "Shree ₹ Traders");
}

// What escaping cannot mend: a character XML 1.0 cannot hold at all. Each case names the
// first such character, or nothing.
TEST(XmlCanCarry, RefusesTheCharactersXmlCannotHold) {
  struct Case {
    std::string text;
    std::optional<char32_t> first;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"Shree & <Sons> \"'", std::nullopt},
      {"tab\tline\nreturn\r", std::nullopt},
      {"Shree \u20b9 Traders \U0001F600 \uFFFD", std::nullopt},
      {"\x7f and \u0085 (allowed, only discouraged)", std::nullopt},
      {"A\x04" "B", U'\x04'},
      {std::string("A\0B", 3), U'\0'},
      {"\x1f\x01", U'\x1f'},
      {"\x0b", U'\x0b'},
      {"\x0c", U'\x0c'},
      {"A\xEF\xBF\xBE", U'\uFFFE'},
      {"A\xEF\xBF\xBF", static_cast<char32_t>(0xFFFF)},
      {"A\xED\xA0\x80", static_cast<char32_t>(0xD800)},  // a surrogate spelt in UTF-8
      {"A\xC0\x84", U'\x04'},                           // an overlong U+0004
      {"A\xFF\x80" "B", std::nullopt},                  // stray bytes: an encoding matter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(first_char_xml_cannot_carry(c.text), c.first);
    EXPECT_EQ(xml_can_carry(c.text), !c.first.has_value());
  }
  // Escaping leaves such a character as it is: the escaped text is no better.
  EXPECT_FALSE(xml_can_carry(xml_escape(std::string_view("A\x04" "B"))));
}

TEST(SanitizeXml, KeepsAllowedReferencesAndDropsTheRest) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"a&#38;b", "a&#38;b"},
      {"a&#4;b", "ab"},
      {"a&#x1F;b", "ab"},
      {"a&#X1f;b", "ab"},
      {"a&#xD800;b", "ab"},
      {"a&#12345678901234567890;b", "ab"},
      {"a&#x110000;b", "ab"},
      {"a&#133;b", "a&#133;b"},
      {"a&#x10FFFF;b", "a&#x10FFFF;b"},
      {"a&#9;&#10;&#13;b", "a&#9;&#10;&#13;b"},
      {"a\xC2\x85" "b", "ab"},          // literal U+0085
      {"a\x7F\x01\x08\x0B\x0C\x1F" "b", "ab"},
      {"a\t\n\rb", "a\t\n\rb"},
      {"a\xED\xA0\x80" "b", "ab"},      // literal surrogate
      {"a\xEF\xBF\xBE\xEF\xBF\xBF" "b", "ab"},
      {"a\xEF\xBF\xBD" "b", "a\xEF\xBF\xBD" "b"},
      {"&#;&#x;&#12", "&#;&#x;&#12"},
      {"&#x&#4;1;", ""},                // decimal pass first, then hexadecimal
      // A removal that joins the text around it into a new reference removes that too.
      {"&&#4;#4;", ""},
      {"&&&#4;#4;#4;x", "x"},
      {"&#&#x4;x4;", ""},
      {std::string("a&#5\0" "5296;b", 11), "ab"},  // a NUL between the digits of a surrogate
      {"a\xC2&#x1F;\x85" "b", "ab"},            // the two bytes of U+0085 joined
      {"&#5\xC2\x85" "5296;", ""},
      {"&#x&#1;41;", "&#x41;"},             // a join that forms an allowed reference keeps it
      {"&#5\x01;", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_xml(c.in), c.out) << c.in;
}

// The cleaning rules written the plain way, one whole-text pass per rule, with no shortcuts,
// applied again until nothing changes (a removal can join a new reference): what the fast
// cleaning must agree with byte for byte.
std::string clean_once(std::string text) {
  for (const bool hex : {false, true}) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t j = i + 2;
      bool matched = text.compare(i, 2, "&#") == 0;
      if (matched && hex) {
        matched = j < text.size() && (text[j] == 'x' || text[j] == 'X');
        ++j;
      }
      const std::size_t digits = j;
      unsigned long long value = 0;
      while (matched && j < text.size() && std::isxdigit(static_cast<unsigned char>(text[j])) &&
             (hex || std::isdigit(static_cast<unsigned char>(text[j])))) {
        value = std::min(value * (hex ? 16 : 10) + std::stoull(std::string(1, text[j]), nullptr, 16), 0x7FFFFFFFull);
        ++j;
      }
      matched = matched && j > digits && j < text.size() && text[j] == ';';
      if (!matched) {
        out += text[i++];
        continue;
      }
      const bool allowed = value == 9 || value == 10 || value == 13 || (value >= 0x20 && value <= 0xD7FF) ||
                           (value >= 0xE000 && value <= 0xFFFD) || (value >= 0x10000 && value <= 0x10FFFF);
      if (allowed) out += text.substr(i, j + 1 - i);
      i = j + 1;
    }
    text = out;
  }
  // Literal characters, each read by its UTF-8 shape (lead byte and continuation bytes).
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = lead < 0x80 ? 1 : lead >= 0xC0 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3
                    : lead >= 0xF0 && lead < 0xF8 ? 4 : 0;
    unsigned long cp = len == 1 ? lead : len == 2 ? lead & 0x1F : len == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) len = 0;
      else cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (len == 0) {  // not a character: kept as the byte it is
      out += text[i++];
      continue;
    }
    const bool forbidden = cp <= 8 || cp == 0xB || cp == 0xC || (cp >= 0xE && cp <= 0x1F) ||
                           (cp >= 0x7F && cp <= 0x9F) || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE ||
                           cp == 0xFFFF;
    if (!forbidden) out += text.substr(i, len);
    i += len;
  }
  return out;
}

std::string reference_clean(const std::string& text) {
  std::string before = text, after = clean_once(text);
  while (after != before) before = std::exchange(after, clean_once(after));
  return after;
}

TEST(SanitizeXml, AgreesWithThePlainRulesOnAnyText) {
  const std::string cases[] = {
      "",
      "<A>&#4; Primary</A><B>&#x4;&#04;x</B>",
      "<A>&#38;&#x26;&#133;&#xD800;&#99999999999999999999;&#;&#x;&#12</A>",
      "<A>&#x&#4;1F;</A>",  // a reference that only appears once another is gone
      "<A>&&#4;#4;&#5\0" "5296;&#&#x&#4;4;x4;</A>",  // references joined by removals, nested
      "&#4;<A>\x01\x7f\t\r\n</A>\x0b",
      "<A>\xC2\x85\xC2\xA0\xED\xA0\x80\xEF\xBF\xBE\xEF\xBF\xBD\xC0\x80\xE0\x80\x80\xE0\xA4\x85</A>",
      "<A>\xF0\x8F\xBF\xBF\xF0\x9F\x98\x80\xFF\xC2</A>",
      "no markup at all &#5; here",
      "a long stretch of plain text first, then &#4; and <B>\x01 after a tag</B>&#x&#4;41; at the end",
  };
  for (const auto& text : cases) EXPECT_EQ(sanitize_xml(text), reference_clean(text)) << text;
  // Random texts over the bytes that matter, with runs of plain text long enough to be
  // passed over a block at a time.
  const std::string alphabet[] = {"<", ">", "&", "#", "x", "X", "4", "1", "F", "9", ";", "a", " ", "\x04", "\x7f",
                                  "\xC2", "\x85", "\xA0", "\xED", "\xEF", "\xBF", "\xBE", "\xE0", "\xF0",
                                  "\x80", "\t", "plain text of some length", "&#x", "&#", "&#4;", "&#x1F;"};
  constexpr unsigned kLetters = sizeof alphabet / sizeof alphabet[0];
  unsigned seed = 12345;
  const auto next = [&seed] { return (seed = seed * 1103515245 + 12345) >> 16; };
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    const unsigned length = next() % 60;
    for (unsigned k = 0; k < length; ++k) text += alphabet[next() % kLetters];
    ASSERT_EQ(sanitize_xml(text), reference_clean(text)) << ::testing::PrintToString(text);
  }
}

TEST(SanitizeXml, CleanedAnswerParses) {
  const std::string raw = "<ENVELOPE><NAME>A&#4;B\x01</NAME></ENVELOPE>";
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(sanitize_xml(raw).c_str()));
  EXPECT_EQ(std::string(doc.child("ENVELOPE").child_value("NAME")), "AB");
}

TEST(TrimText, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_text("\xC2\xA0  abc \t\n\xE3\x80\x80"), "abc");
  EXPECT_EQ(trim_text("   "), "");
  EXPECT_EQ(trim_text("a b"), "a b");
  EXPECT_EQ(trim_text("\xE2\x82\xB9"), "\xE2\x82\xB9");
}

TEST(SafeNumbers, ReadTallyFiguresTolerantly) {
  EXPECT_DOUBLE_EQ(safe_float(std::string_view("-11,000.50")), -11000.50);
  EXPECT_DOUBLE_EQ(safe_float(std::string_view(" 12.5 ")), 12.5);
  EXPECT_DOUBLE_EQ(safe_float(std::string_view("+3")), 3.0);
  EXPECT_DOUBLE_EQ(safe_float(std::string_view("1e3")), 1000.0);
  for (const char* bad : {"(-)11,000.50", "500.00/Nos", "", "abc", "nan", "NaN", "inf", "-inf",
                          "infinity", "1e999", "--1", "+-1", "0x10"}) {
    EXPECT_DOUBLE_EQ(safe_float(std::string_view(bad), 7.5), 7.5) << bad;
  }
  EXPECT_DOUBLE_EQ(safe_float(std::nullopt), 0.0);

  EXPECT_EQ(safe_int(std::string_view("12.9")), 12);
  EXPECT_EQ(safe_int(std::string_view("-3.7")), -3);
  EXPECT_EQ(safe_int(std::string_view(" 42 ")), 42);
  for (const char* bad : {"1,234", "nan", "inf", "", "x", "1e30"}) {
    EXPECT_EQ(safe_int(std::string_view(bad), 9), 9) << bad;
  }
  EXPECT_EQ(safe_int(std::nullopt), 0);
}

TEST(SafeText, OwnTextBeforeFirstChildOrDefault) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string("<R><A> hello <B>x</B> tail</A><E/><N>5,000.25</N></R>"));
  const auto r = doc.child("R");
  EXPECT_EQ(safe_text(r.child("A")), "hello");
  EXPECT_EQ(safe_text(r.child("E"), "dflt"), "dflt");
  EXPECT_EQ(safe_text(r.child("MISSING"), "dflt"), "dflt");
  EXPECT_DOUBLE_EQ(safe_float(r.child("N")), 5000.25);
  EXPECT_EQ(safe_int(r.child("MISSING"), 4), 4);
}

TEST(XmlText, PathThenCaseInsensitiveChildThenDeepSearch) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(
      "<R><Name> direct </Name><DEEP><X><guid> g-1 </guid></X></DEEP>"
      "<P><Q>pq</Q></P><Empty/><Sub><Empty>deep text</Empty></Sub></R>"));
  const auto r = doc.child("R");
  EXPECT_EQ(xml_text(r, "Name"), "direct");
  EXPECT_EQ(xml_text(r, "NAME"), "direct");
  EXPECT_EQ(xml_text(r, "GUID"), "g-1");
  EXPECT_EQ(xml_text(r, "P/Q"), "pq");
  EXPECT_EQ(xml_text(r, ".//guid"), "g-1");
  EXPECT_EQ(xml_text(r, "P/MISSING", "d"), "d");
  EXPECT_EQ(xml_text(r, "Empty", "d"), "d");  // direct child without text decides
  EXPECT_EQ(xml_text(r, "NOTHERE"), std::nullopt);
  EXPECT_EQ(xml_text(r, "bad[[", "d"), "d");
  EXPECT_EQ(xml_text(pugi::xml_node(), "Name", "d"), "d");
}

TEST(XmlText, DeepSearchIgnoresANamespacePrefix) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(
      "<COMPANY xmlns:UDF=\"TallyUDF\"><NAME>Shree</NAME><UDF:PAN> AAAPL1234C </UDF:PAN>"
      "<LIST><UDF:GSTIN.LIST><UDF:GSTIN>27AAAPL1234C1Z5</UDF:GSTIN></UDF:GSTIN.LIST></LIST>"
      "<UDF:EMPTY/><DEEP><EMPTY>deeper</EMPTY></DEEP></COMPANY>"));
  const auto company = doc.child("COMPANY");
  EXPECT_EQ(xml_text(company, "PAN"), "AAAPL1234C");
  EXPECT_EQ(xml_text(company, "pan"), "AAAPL1234C");
  EXPECT_EQ(xml_text(company, "GSTIN"), "27AAAPL1234C1Z5");
  // A prefixed child is not the plain tag's direct child, so its blank text does not decide.
  EXPECT_EQ(xml_text(company, "EMPTY"), "deeper");
  EXPECT_EQ(xml_text(company, "UDF:PAN"), "AAAPL1234C");  // the full name as a path
  EXPECT_EQ(xml_text(company, "NAME"), "Shree");
}

TEST(XmlBoolAndFirstElem, Basics) {
  EXPECT_EQ(xml_bool(std::nullopt), std::nullopt);
  EXPECT_EQ(xml_bool(std::string_view("  ")), std::nullopt);
  EXPECT_EQ(xml_bool(std::string_view("Y")), true);
  EXPECT_EQ(xml_bool(std::string_view(" True ")), true);
  EXPECT_EQ(xml_bool(std::string_view("1")), true);
  EXPECT_EQ(xml_bool(std::string_view("No")), false);
  EXPECT_EQ(xml_bool(std::string_view("0")), false);

  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string("<R><A/><B>x</B></R>"));
  const auto r = doc.child("R");
  EXPECT_EQ(first_elem({r.child("NONE"), r.child("A"), r.child("B")}), r.child("A"));
  EXPECT_FALSE(first_elem({r.child("NONE")}));
}

}  // namespace
}  // namespace tally_agent

namespace tally_agent {
namespace {

TEST(FillPlaceholders, ReplacesNamedTokensOnceAndVerbatim) {
  EXPECT_EQ(fill_placeholders("<A>{company}</A><B>{x}</B>{company}", {{"company", "{x}$$#"}}),
            "<A>{x}$$#</A><B>{x}</B>{x}$$#");
  EXPECT_EQ(fill_placeholders("{{a}} {a", {{"a", "1"}}), "{1} {a");
  EXPECT_EQ(fill_placeholders("##SVFromDate {}", {}), "##SVFromDate {}");
}

}  // namespace
}  // namespace tally_agent
