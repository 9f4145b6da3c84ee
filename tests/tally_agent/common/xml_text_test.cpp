#include "tally_agent/common/xml_text.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tally_agent {
namespace {

TEST(XmlEscape, EscapesAmpersandFirstAndAllFiveCharacters) {
  EXPECT_EQ(xml_escape(std::string_view("A&B <C> \"D\" 'E'")),
            "A&amp;B &lt;C&gt; &quot;D&quot; &apos;E&apos;");
  EXPECT_EQ(xml_escape(std::string_view("&amp;")), "&amp;amp;");
  EXPECT_EQ(xml_escape(std::optional<std::string>()), "");
  EXPECT_EQ(xml_escape(std::string_view("Shree ₹ Traders")), "Shree ₹ Traders");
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
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_xml(c.in), c.out) << c.in;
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
  EXPECT_DOUBLE_EQ(_safe_float(std::string_view("-11,000.50")), -11000.50);
  EXPECT_DOUBLE_EQ(_safe_float(std::string_view(" 12.5 ")), 12.5);
  EXPECT_DOUBLE_EQ(_safe_float(std::string_view("+3")), 3.0);
  EXPECT_DOUBLE_EQ(_safe_float(std::string_view("1e3")), 1000.0);
  for (const char* bad : {"(-)11,000.50", "500.00/Nos", "", "abc", "nan", "NaN", "inf", "-inf",
                          "infinity", "1e999", "--1", "+-1", "0x10"}) {
    EXPECT_DOUBLE_EQ(_safe_float(std::string_view(bad), 7.5), 7.5) << bad;
  }
  EXPECT_DOUBLE_EQ(_safe_float(std::nullopt), 0.0);

  EXPECT_EQ(_safe_int(std::string_view("12.9")), 12);
  EXPECT_EQ(_safe_int(std::string_view("-3.7")), -3);
  EXPECT_EQ(_safe_int(std::string_view(" 42 ")), 42);
  for (const char* bad : {"1,234", "nan", "inf", "", "x", "1e30"}) {
    EXPECT_EQ(_safe_int(std::string_view(bad), 9), 9) << bad;
  }
  EXPECT_EQ(_safe_int(std::nullopt), 0);
}

TEST(SafeText, OwnTextBeforeFirstChildOrDefault) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string("<R><A> hello <B>x</B> tail</A><E/><N>5,000.25</N></R>"));
  const auto r = doc.child("R");
  EXPECT_EQ(_safe_text(r.child("A")), "hello");
  EXPECT_EQ(_safe_text(r.child("E"), "dflt"), "dflt");
  EXPECT_EQ(_safe_text(r.child("MISSING"), "dflt"), "dflt");
  EXPECT_DOUBLE_EQ(_safe_float(r.child("N")), 5000.25);
  EXPECT_EQ(_safe_int(r.child("MISSING"), 4), 4);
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
