/*
 * Checks the XML helpers and the Tally answer readers: which elements and text they pick, and
 * whether they cope with extreme nesting. Small hand-written documents pin down matching and
 * order, while deeply_nested puts a very deep chain ahead of the useful data. Most readers are
 * called directly on that text; the company list is read through a fake Tally.
 */
#include "tally_agent/tally/tally_read_xml.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tally_agent/tally/tally_client_fixture.hpp"
#include "tally_agent/tally/tally_companies.hpp"
#include "tally_agent/tally/tally_company_profile.hpp"
#include "tally_agent/tally/tally_masters.hpp"
#include "tally_agent/tally/tally_periods.hpp"

namespace tally_agent {
namespace {

// The root, the outer and the inner element spell the name in three different cases, so three
// matches show that case is ignored at every depth tried.
TEST(ReadXml, ElementsAndDeepTextInDocumentOrder) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string("<company><COMPANY n='1'><x><Company n='2'/></x></COMPANY><y><name/><NAME> v </NAME></y>"
                              "</company>"));
  const auto root = doc.document_element();
  const auto found = read_xml::elements(root, "COMPANY");
  ASSERT_EQ(found.size(), 3u);  // the node itself first, then below it in document order
  EXPECT_EQ(found[0], root);
  EXPECT_STREQ(found[1].attribute("n").value(), "1");
  EXPECT_STREQ(found[2].attribute("n").value(), "2");
  EXPECT_EQ(read_xml::elements(root.child("y"), "COMPANY").size(), 0u);
  // The empty name element is skipped and the blanks around v are trimmed. Without a match the
  // result is nullopt, not an empty string.
  EXPECT_EQ(read_xml::deep_text(root, "NAME"), "v");  // the first one with text
  EXPECT_EQ(read_xml::deep_text(root, "MISSING"), std::nullopt);
  EXPECT_TRUE(read_xml::elements(pugi::xml_node(), "COMPANY").empty());
}

// An answer nested far deeper than any thread's stack could follow by recursion, around a
// company that every reader should still find.
std::string deeply_nested(const std::string& inner, int depth = 300000) {
  std::string out = "<ENVELOPE><BODY><DATA><COLLECTION>";
  // Each level costs 7 characters, 3 to open and 4 to close, so the default depth needs about 2.1
  // million; the 64 covers the closing tags.
  out.reserve(out.size() + inner.size() + static_cast<std::size_t>(depth) * 7 + 64);
  for (int i = 0; i < depth; ++i) out += "<A>";
  for (int i = 0; i < depth; ++i) out += "</A>";
  // The inner text follows the closed chain, so a walk in document order goes all the way down and
  // back up before it meets it.
  return out + inner + "</COLLECTION></DATA></BODY></ENVELOPE>";
}

TEST(ReadXml, ReadersWalkAnAnswerNestedHundredsOfThousandsDeep) {
  const std::string company =
      "<COMPANY NAME=\"Shree\"><NAME>Shree</NAME><BOOKSFROM>20250401</BOOKSFROM><DPFROM>20250601</DPFROM>"
      "<DPTO>20250630</DPTO><ALTMSTID>42</ALTMSTID><PAN>AAAPL1234C</PAN></COMPANY>";
  const std::string answer = deeply_nested(company);

  // The books begin in April and the current period in June, so the dates checked here and below
  // show which field each reader used.
  const auto caps = TallyCompanies::parse_company_caps_xml(answer, "Shree");
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ((*caps)["period"]["from"], "2025-04-01");

  EXPECT_EQ(TallyCompanies::parse_company_counter(answer, "Shree", "ALTMSTID"), 42);

  const auto period = TallyPeriods::parse_current_period_xml(answer, std::string("Shree"));
  ASSERT_TRUE(period.has_value());
  EXPECT_EQ(period->from, "2025-06-01");

  const auto profile = TallyCompanyProfile::parse_company_profile(answer, "Shree");
  EXPECT_EQ(profile["pan"], "AAAPL1234C");

  const std::string ledgers = deeply_nested("<LEDGER><NAME>Cash</NAME><PARENT>Cash-in-Hand</PARENT></LEDGER>");
  const auto list = TallyMasters::parse_master_list(ledgers, "LEDGER");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Cash");
}

TEST(ReadXml, CompanyListOfNamesOnlyNestedDeepIsRead) {
  // Without a COMPANY element the list reader looks at every element of the answer.
  testing::ClientHarness h;
  const std::string answer = deeply_nested("<NAME>Shree</NAME><NAME>Other</NAME>");
  h.tally.on_id("CompanyList", [&](const testing::TallyEnvelope&) { return testing::FakeAnswer{200, answer}; });
  TallyCompanies companies(*h.client);
  EXPECT_EQ(companies.get_companies(), (std::vector<CompanyListEntry>{{"Shree", ""}, {"Other", ""}}));
}

}  // namespace
}  // namespace tally_agent
