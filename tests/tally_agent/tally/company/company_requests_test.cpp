/*
 * Parses the company request texts with pugixml and checks the envelope, the fields asked for and
 * the way a company name is put in. The fixed requests and the raw templates are read as they
 * stand, placeholders included; the builder functions are then run with a name full of markup, and
 * the parsed result must give that name back unchanged.
 */
#include "tally_agent/tally/company/company_requests.hpp"

#include <gtest/gtest.h>
#include <pugixml.hpp>

namespace tally_agent {
namespace {

// Reads the first match of the XPath. An absent element gives "<missing>", so a comparison can
// tell it from one that is present but empty.
std::string text_at(const pugi::xml_document& doc, const char* xpath) {
  const auto node = doc.select_node(xpath).node();
  return node ? node.text().as_string() : "<missing>";
}

TEST(CompanyRequests, EveryRequestIsAnExportWithItsId) {
  struct Case { std::string_view xml; const char* type; const char* id; };
  const Case cases[] = {
      {XML_GET_COMPANY_LIST, "Collection", "CompanyList"},
      {XML_GET_ACTIVE_COMPANY, "Function", "$$CurrentCompany"},
      {XML_GET_SVCURRENTCOMPANY, "Object", "Company"},
      {XML_GET_COMPANY_CAPS, "Collection", "WexelCompanyCaps"},
      {XML_GET_CURRENT_PERIOD, "Collection", "WexelCurrentPeriod"},
      {COMPANY_PROFILE_XML_TEMPLATE, "Collection", "WexelCompanyProfile"},
      {GSTIN_COMPANY_PROBE_XML, "OBJECT", "{company_name}"},
      {GSTIN_TAXUNIT_PROBE_XML, "Collection", "WexelTaxUnits"},
  };
  for (const auto& c : cases) {
    pugi::xml_document doc;
    // The length is passed along because a string_view need not end in a null character.
    ASSERT_TRUE(doc.load_buffer(c.xml.data(), c.xml.size())) << c.id;
    EXPECT_EQ(text_at(doc, "/ENVELOPE/HEADER/VERSION"), "1");
    EXPECT_EQ(text_at(doc, "/ENVELOPE/HEADER/TALLYREQUEST"), "Export");
    EXPECT_EQ(text_at(doc, "/ENVELOPE/HEADER/TYPE"), c.type);
    EXPECT_EQ(text_at(doc, "/ENVELOPE/HEADER/ID"), c.id);
    EXPECT_TRUE(doc.select_node("/ENVELOPE/BODY").node());
  }
}

TEST(CompanyRequests, CapsAndPeriodFieldsInOrder) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_buffer(XML_GET_COMPANY_CAPS.data(), XML_GET_COMPANY_CAPS.size()));
  std::vector<std::string> fetches;
  for (auto f : doc.select_nodes("//COLLECTION[@NAME='WexelCompanyCaps']/FETCH")) fetches.push_back(f.node().text().as_string());
  EXPECT_EQ(fetches, (std::vector<std::string>{"NAME", "BOOKSFROM", "STARTINGFROM", "ISGSTON", "ISINVENTORYON",
                                               "ISINTEGRATED", "ISBILLWISEON", "ISLOCKED"}));
  EXPECT_EQ(text_at(doc, "//COLLECTION[@NAME='WexelVoucherTypes']/TYPE"), "VoucherType");

  pugi::xml_document period;
  ASSERT_TRUE(period.load_buffer(XML_GET_CURRENT_PERIOD.data(), XML_GET_CURRENT_PERIOD.size()));
  std::vector<std::string> children;
  // Each child is recorded as name=text, so an added, dropped or reordered child fails the
  // comparison, not just a changed value.
  for (auto c : period.select_node("//COLLECTION").node().children()) children.push_back(std::string(c.name()) + "=" + c.text().as_string());
  EXPECT_EQ(children, (std::vector<std::string>{"TYPE=Company", "FETCH=NAME", "FETCH=STARTINGFROM", "FETCH=BOOKSFROM",
                                                "COMPUTE=DPFrom : ##SVFromDate", "COMPUTE=DPTo : ##SVToDate"}));
}

TEST(CompanyRequests, CompanyNameReachesTallyOnlyEscaped) {
  // Holds the five characters XML escapes, and also the placeholder itself: a substitution that
  // scanned its own output again would replace that part a second time.
  const std::string name = "A & B <\"Exports\"> 'Ltd' {company_name} $$x";
  pugi::xml_document profile, probe, taxunit;
  const std::string p = company_profile_request(name), g = gstin_company_probe_request(name),
                    t = gstin_taxunit_probe_request(name);
  // The raw text is checked as well, since quotes left unescaped in element text would parse to
  // the same name and go unnoticed below.
  EXPECT_NE(p.find("<SVCURRENTCOMPANY>A &amp; B &lt;&quot;Exports&quot;&gt; &apos;Ltd&apos; {company_name} $$x</SVCURRENTCOMPANY>"),
            std::string::npos);
  ASSERT_TRUE(profile.load_string(p.c_str()));
  ASSERT_TRUE(probe.load_string(g.c_str()));
  ASSERT_TRUE(taxunit.load_string(t.c_str()));
  EXPECT_EQ(text_at(profile, "//STATICVARIABLES/SVCURRENTCOMPANY"), name);
  EXPECT_EQ(std::string(profile.select_node("//STATICVARIABLES").node().first_child().name()), "SVCURRENTCOMPANY");
  // The path also demands the TYPE attribute; without it the result would be "<missing>".
  EXPECT_EQ(text_at(probe, "/ENVELOPE/HEADER/ID[@TYPE='Name']"), name);
  EXPECT_EQ(text_at(probe, "//FETCHLIST/FETCH"), "GSTREGNUMBER");
  EXPECT_EQ(text_at(taxunit, "//STATICVARIABLES/SVCURRENTCOMPANY"), name);
  // Here one FETCH carries the whole comma-separated list, unlike the capabilities request with
  // its one element per field.
  EXPECT_EQ(text_at(taxunit, "//COLLECTION/FETCH"), "NAME, GSTREGNUMBER, STATE");
}

}  // namespace
}  // namespace tally_agent
