/*
 * Feeds scripted Tally answers to the company profile read and checks the JSON built from them.
 * Parsing is tested directly on XML text; the other tests go through get_company_profile, which
 * asks for the profile and, when that brings no usable GSTIN, turns to a company probe and a
 * tax-unit read. Answers and faults have to be registered on the harness before the read starts.
 * The resulting identity_status, gst_status and source fields record which path produced the
 * values, so most tests check them next to the data.
 */
#include "tally_agent/tally/tally_company_profile.hpp"

#include <gtest/gtest.h>

#include "tally_agent/common/log.hpp"
#include "tally_agent/tally/tally_client_fixture.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;
using testing::ClientHarness;
using testing::FakeAnswer;
using testing::TallyEnvelope;

// An empty inner string still gives a well-formed answer, just without records; the probe cases
// use that for "no tax units".
std::string envelope(const std::string& inner) {
  return "<ENVELOPE><BODY><DATA><COLLECTION>" + inner + "</COLLECTION></DATA></BODY></ENVELOPE>";
}

// The harness has to be declared before the reader: members are built in declaration order, and
// reads is initialised from h.client.
struct ProfileTally {
  ClientHarness h;
  TallyCompanyProfile reads{*h.client};
  void profile(std::string inner) {
    // The finished XML is captured by value, so the handler does not depend on the argument after
    // this method returns.
    h.tally.on_id("WexelCompanyProfile", [xml = envelope(inner)](const TallyEnvelope&) { return FakeAnswer{200, xml}; });
  }
  void company_probe(std::string inner) {
    // Matched on the request type rather than an ID, unlike the two other answers.
    h.tally.on_type("OBJECT", [xml = envelope(inner)](const TallyEnvelope&) { return FakeAnswer{200, xml}; });
  }
  void taxunits(std::string inner) {
    h.tally.on_id("WexelTaxUnits", [xml = envelope(inner)](const TallyEnvelope&) { return FakeAnswer{200, xml}; });
  }
};

// The neighbour comes first, contains the requested name and has fields the right company lacks,
// so neither position, a partial match nor completeness may decide.
TEST(TallyCompanyProfileSelect, ExactNameBeatsAFullerNeighbour) {
  const std::string answer = envelope(
      "<COMPANY><NAME>Shree Traders Pune</NAME><CMPLEGALNAME>Pune Ltd</CMPLEGALNAME><EMAIL>a@b.c</EMAIL>"
      "<PHONENUMBER>020 1234</PHONENUMBER><STATENAME>Maharashtra</STATENAME><PINCODE>411001</PINCODE></COMPANY>"
      "<COMPANY><NAME>Shree Traders</NAME><EMAIL> Accounts@Shree.IN </EMAIL><MOBILENO>+91 98450-12345</MOBILENO>"
      "<INCOMETAXNUMBER>abcde1234f</INCOMETAXNUMBER><BOOKSFROM>20250401</BOOKSFROM><STARTINGFROM>20240401</STARTINGFROM>"
      "<ADDRESS.LIST><ADDRESS>1 Main Rd</ADDRESS><ADDRESS>Block A</ADDRESS><ADDRESS>Floor 2</ADDRESS>"
      "<ADDRESS>Ignored</ADDRESS></ADDRESS.LIST><STATENAME>Karnataka</STATENAME><PINCODE>560001</PINCODE>"
      "<COUNTRYNAME>India</COUNTRYNAME><BASECURRENCY><ORIGINALNAME>INR</ORIGINALNAME></BASECURRENCY></COMPANY>");
  const auto p = TallyCompanyProfile::parse_company_profile(answer, "Shree Traders");
  EXPECT_EQ(p["name"], "Shree Traders");
  EXPECT_EQ(p["identity_status"], "MATCHED_EXACT");
  EXPECT_EQ(p["display_name"], "Shree Traders");
  // The null formal_name and phone show that gaps are not filled from the neighbour, which has
  // both.
  EXPECT_EQ(p["formal_name"], nullptr);
  // Contact values are cleaned up: the email is trimmed and lowercased, the mobile loses its blank
  // and dash but keeps the plus sign, and the PAN is uppercased.
  EXPECT_EQ(p["email"], "accounts@shree.in");
  EXPECT_EQ(p["mobile"], "+919845012345");
  EXPECT_EQ(p["phone"], nullptr);
  EXPECT_EQ(p["pan"], "ABCDE1234F");
  EXPECT_EQ(p["compliance"]["pan"], "ABCDE1234F");
  EXPECT_EQ(p["books_from"], "2025-04-01");
  EXPECT_EQ(p["financial_year_from"], "2024-04-01");
  EXPECT_EQ(p["base_currency"], "INR");
  // Only the first three address lines are kept. The formatted text puts the pincode before the
  // country although the keys run the other way, and ordered_json compares members in order, so
  // the key order is pinned too.
  EXPECT_EQ(p["address"], (ordered_json{{"line1", "1 Main Rd"}, {"line2", "Block A"}, {"line3", "Floor 2"},
                                        {"state", "Karnataka"}, {"country", "India"}, {"pincode", "560001"},
                                        {"formatted", "1 Main Rd, Block A, Floor 2, Karnataka, 560001, India"}}));
  EXPECT_EQ(p["source"], "COMPANY_PROFILE_TDL");
  // The length covers the whole answer, including the neighbour's record.
  EXPECT_EQ(p["raw_xml_length"], answer.size());

  // Case and extra blanks are ignored in the second matching step, but the returned name keeps
  // Tally's spelling.
  const auto normalized = TallyCompanyProfile::parse_company_profile(answer, " shree   TRADERS ");
  EXPECT_EQ(normalized["identity_status"], "MATCHED_NORMALIZED");
  EXPECT_EQ(normalized["name"], "Shree Traders");

  // Without any matching name a company is still returned, so only identity_status tells the
  // caller that "Elsewhere" is not the "Shree" it asked for.
  const auto other = TallyCompanyProfile::parse_company_profile(
      envelope("<COMPANY><NAME>Elsewhere</NAME><CMPLEGALNAME>Elsewhere Pvt Ltd</CMPLEGALNAME></COMPANY>"), "Shree");
  EXPECT_EQ(other["identity_status"], "FALLBACK_SCORE");
  EXPECT_EQ(other["name"], "Elsewhere");
  EXPECT_EQ(other["display_name"], "Elsewhere Pvt Ltd");
  EXPECT_EQ(other["mailing_name"], "Elsewhere Pvt Ltd");
  // The parser throws on broken XML; get_company_profile turns the same kind of answer into a
  // fallback profile.
  EXPECT_ANY_THROW(TallyCompanyProfile::parse_company_profile("<ENVELOPE><COMPANY>", "Shree"));
}

// The first two digits of a GSTIN are the state code. Here 27 disagrees with Karnataka's 29, yet
// number and status stay as they are and only the log mentions it.
TEST(TallyCompanyProfileGstin, ProfileGstinStandsAndAStateMismatchIsOnlyLogged) {
  ProfileTally t;
  t.profile("<COMPANY><NAME>Shree</NAME><PARTYGSTIN>27abcde1234f1z5</PARTYGSTIN><STATENAME> Karnataka </STATENAME></COMPANY>");
  log::ScopedCapture capture;
  const auto p = t.reads.get_company_profile("Shree");
  EXPECT_EQ(p["gstin"], "27ABCDE1234F1Z5");
  EXPECT_EQ(p["gst_status"], "FOUND_IN_PROFILE");
  EXPECT_FALSE(p.contains("gstin_source"));
  // A usable number in the profile makes the tax-unit read unnecessary, and gstin_source is set
  // only when a probe supplied the number.
  EXPECT_EQ(t.h.tally.requests_with_id("WexelTaxUnits").size(), 0u);
  EXPECT_TRUE(capture->contains("GSTIN_STATE_MISMATCH company=Shree state=Karnataka gstin=27*************"));
  EXPECT_TRUE(capture->contains("Expected prefix 29, found 27"));
  // Characters 3 to 12 of a GSTIN are the holder's PAN, so no log line may contain them.
  for (const auto& line : capture->messages()) EXPECT_EQ(line.find("ABCDE1234F"), std::string::npos) << line;
}

TEST(TallyCompanyProfileGstin, ProbesFillAPlaceholderWithoutTakingANeighboursNumber) {
  struct Case {
    std::string company_probe;
    std::string taxunits;
    std::optional<std::string> gstin;
    std::string status;
  };
  // In order: a name equal after folding case and blanks; a single company without a name; a named
  // neighbour, rejected in favour of the first of two tax units; two foreign companies, passed
  // over for the tax unit bearing the company's own name; and a neighbour with no tax units, which
  // leaves nothing to take.
  const std::vector<Case> cases = {
      {"<COMPANY NAME=\"Shree  traders\"><GSTREGNUMBER>29aaaaa0000a1z5</GSTREGNUMBER></COMPANY>", "",
       "29AAAAA0000A1Z5", "FOUND_SCOPED"},
      {"<COMPANY><GSTREGNUMBER>29BBBBB0000B1Z5</GSTREGNUMBER></COMPANY>", "", "29BBBBB0000B1Z5",
       "FOUND_UNAMBIGUOUS_FALLBACK"},
      {"<COMPANY NAME=\"Neighbour\"><GSTREGNUMBER>27CCCCC0000C1Z5</GSTREGNUMBER></COMPANY>",
       "<TAXUNIT NAME=\"Unit A\"><GSTREGNUMBER>29DDDDD0000D1Z5</GSTREGNUMBER></TAXUNIT>"
       "<TAXUNIT NAME=\"Unit B\"><GSTREGNUMBER>29EEEEE0000E1Z5</GSTREGNUMBER></TAXUNIT>",
       "29DDDDD0000D1Z5", "FOUND_TAXUNIT_SCOPED"},
      {"<COMPANY NAME=\"A\"><GSTREGNUMBER>29X</GSTREGNUMBER></COMPANY><COMPANY NAME=\"B\"><GSTREGNUMBER>29Y</GSTREGNUMBER></COMPANY>",
       "<TAXUNIT><NAME>Other</NAME><GSTREGNUMBER>NA</GSTREGNUMBER></TAXUNIT>"
       "<TAXUNIT><NAME>Shree Traders</NAME><GSTREGNUMBER>29FFFFF0000F1Z5</GSTREGNUMBER></TAXUNIT>",
       "29FFFFF0000F1Z5", "FOUND_TAXUNIT_EXACT"},
      {"<COMPANY NAME=\"Neighbour\"><GSTREGNUMBER>27CCCCC0000C1Z5</GSTREGNUMBER></COMPANY>", "", std::nullopt,
       "NOT_FOUND_CLEAN"},
  };
  for (const auto& c : cases) {
    ProfileTally t;
    t.profile("<COMPANY><NAME>Shree Traders</NAME><PARTYGSTIN>NA</PARTYGSTIN></COMPANY>");
    t.company_probe(c.company_probe);
    t.taxunits(c.taxunits);
    const auto p = t.reads.get_company_profile("Shree Traders");
    // The third and fifth cases print the same probe text on failure; the expected status tells
    // them apart.
    EXPECT_EQ(p["gst_status"], c.status) << c.company_probe;
    if (c.gstin) {
      EXPECT_EQ(p["gstin"], *c.gstin);
      EXPECT_EQ(p["compliance"]["gstin"], *c.gstin);
      // The source is the same whichever probe answered; gst_status makes the distinction.
      EXPECT_EQ(p["gstin_source"], "TAXUNIT_PROBE");
    } else {
      EXPECT_EQ(p["gstin"], "NA");  // the placeholder stays as Tally gave it
      EXPECT_FALSE(p.contains("gstin_source"));
    }
  }
}

TEST(TallyCompanyProfileFallback, UnansweredProfileStillRunsTheProbes) {
  ProfileTally t;
  // Three failures use up the profile read's three attempts, and the ID keeps them away from the
  // probes.
  t.h.tally.inject(testing::Fault{testing::FaultKind::Status, 500}, 3, "WexelCompanyProfile");
  t.taxunits("<TAXUNIT NAME=\"Main\"><GSTREGNUMBER>29GGGGG0000G1Z5</GSTREGNUMBER></TAXUNIT>");
  const auto p = t.reads.get_company_profile(" Shree ");
  EXPECT_EQ(p["source"], "COMPANY_PROFILE_FALLBACK");
  EXPECT_EQ(p["name"], "Shree");
  EXPECT_EQ(p["display_name"], "Shree");
  EXPECT_EQ(p["raw_xml_length"], 0);
  EXPECT_EQ(p["gstin"], "29GGGGG0000G1Z5");
  EXPECT_EQ(p["gst_status"], "FOUND_TAXUNIT_SCOPED");

  // A 200 answer with broken XML also yields the fallback profile, but without a gst_status. The
  // address object is still there with null in it, so callers can index it.
  ProfileTally broken;
  broken.h.tally.on_id("WexelCompanyProfile",
                       [](const TallyEnvelope&) { return FakeAnswer{200, "<ENVELOPE><COMPANY><NAME>x"}; });
  const auto f = broken.reads.get_company_profile("Shree");
  EXPECT_EQ(f["source"], "COMPANY_PROFILE_FALLBACK");
  EXPECT_FALSE(f.contains("gst_status"));
  EXPECT_EQ(f["address"]["formatted"], nullptr);
}

// The name is escaped on the way out and unescaped before comparison; otherwise "A & B" would not
// match exactly.
TEST(TallyCompanyProfileFallback, CompanyNameReachesTallyEscaped) {
  ProfileTally t;
  t.profile("<COMPANY><NAME>A &amp; B</NAME><GSTIN>29HHHHH0000H1Z5</GSTIN></COMPANY>");
  const auto p = t.reads.get_company_profile("A & B");
  EXPECT_EQ(p["identity_status"], "MATCHED_EXACT");
  const auto sent = t.h.tally.requests_with_id("WexelCompanyProfile");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].envelope.raw.find("<SVCURRENTCOMPANY>A &amp; B</SVCURRENTCOMPANY>"), std::string::npos);
}

TEST(TallyCompanyProfileFallback, EveryReadKeepsItsRetriesAndLabelWhenTallyKeepsFailing) {
  ProfileTally t;
  log::ScopedCapture capture;
  // Thirty faults without an ID outlast the nine requests, so no read gets an answer.
  t.h.tally.inject(testing::Fault{testing::FaultKind::Status, 500}, 30);
  const auto p = t.reads.get_company_profile("Shree");
  EXPECT_EQ(p["source"], "COMPANY_PROFILE_FALLBACK");
  // Failed probes end in the same status as probes that answered without a match.
  EXPECT_EQ(p["gst_status"], "NOT_FOUND_CLEAN");
  EXPECT_EQ(t.h.tally.requests_with_id("WexelCompanyProfile").size(), 3u);
  EXPECT_EQ(t.h.tally.requests_with_id("WexelTaxUnits").size(), 3u);
  EXPECT_EQ(t.h.tally.requests().size(), 9u);  // and three company probes
  // The company probe's ID carries an attribute, so it goes out unlabelled.
  for (const char* label : {"WexelCompanyProfile", "UNKNOWN", "WexelTaxUnits"}) {
    // The blank after the label stops it from matching a longer operation name.
    EXPECT_TRUE(capture->contains(std::string("TALLY_IO_START op=") + label + " ")) << label;
  }
}

}  // namespace
}  // namespace tally_agent
