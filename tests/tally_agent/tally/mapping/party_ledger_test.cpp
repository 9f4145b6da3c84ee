/*
 * Checks how a party name in a posting is matched to the ledgers that already exist, and how the
 * posting's text is rewritten with the match. A name is decoded first, then compared as it stands,
 * and only then by a key that ignores case, punctuation and common abbreviations. The outcome
 * (exact, normalized, ambiguous or none) decides whether the remap edits the XML text, and an edit
 * touches nothing but the contents of party elements. The last tests cover the mode, read from the
 * environment, that decides whether the edited text is sent, only logged, or ignored.
 */
#include "tally_agent/tally/mapping/party_ledger.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/log.hpp"

namespace tally_agent::mapping {
namespace {

// A posting as the cloud sends it: the party's name as the bill was read, in every tag
// that carries it, and CRLF line ends that must reach Tally untouched.
const std::string kPosting =
    "<ENVELOPE>\r\n <HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER>\r\n <BODY><IMPORTDATA>\r\n"
    "  <REQUESTDESC><REPORTNAME>Vouchers</REPORTNAME><STATICVARIABLES><SVCURRENTCOMPANY>Shree Traders"
    "</SVCURRENTCOMPANY></STATICVARIABLES></REQUESTDESC>\r\n"
    "  <REQUESTDATA><TALLYMESSAGE xmlns:UDF=\"TallyUDF\">\r\n"
    "   <VOUCHER VCHTYPE=\"Sales\" ACTION=\"Create\">\r\n"
    "    <DATE>20250401</DATE>\r\n"
    "    <PARTYLEDGERNAME>SHARMA AND SONS</PARTYLEDGERNAME>\r\n"
    "    <PARTYNAME TYPE=\"String\">SHARMA AND SONS</PARTYNAME>\r\n"
    "    <BASEPARTYNAME>  SHARMA AND SONS\r\n  </BASEPARTYNAME>\r\n"
    "    <NARRATION>SHARMA AND SONS</NARRATION>\r\n"
    "    <ALLLEDGERENTRIES.LIST>\r\n"
    "     <LEDGERNAME>SHARMA AND SONS</LEDGERNAME>\r\n"
    "     <ISPARTYLEDGER>Yes</ISPARTYLEDGER>\r\n"
    "     <AMOUNT>-1180.00</AMOUNT>\r\n"
    "    </ALLLEDGERENTRIES.LIST>\r\n"
    "    <ALLLEDGERENTRIES.LIST>\r\n"
    "     <LEDGERNAME>Sales  A/c</LEDGERNAME>\r\n"
    "     <ISPARTYLEDGER>No</ISPARTYLEDGER>\r\n"
    "     <AMOUNT>1180.00</AMOUNT>\r\n"
    "    </ALLLEDGERENTRIES.LIST>\r\n"
    "   </VOUCHER>\r\n  </TALLYMESSAGE></REQUESTDATA>\r\n </IMPORTDATA></BODY>\r\n</ENVELOPE>\r\n";

// The search resumes behind the inserted text, so a replacement that itself contains the searched
// words is not replaced again. The searched text must not be empty: it would be found at every
// position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

// A key is upper case, with "&" as AND, Pvt, Ltd and Co written out, apostrophes dropped and other
// punctuation turned into blanks. Corp is not expanded. "M/s." stays in the key as "M S", so the
// first two rows have different keys and would not match each other.
TEST(LedgerKey, IgnoresSpellingDifferencesButNotDifferentWords) {
  const struct {
    const char* name;
    const char* key;
  } cases[] = {
      {"M/s. Sharma & Sons Pvt. Ltd.", "M S SHARMA AND SONS PRIVATE LIMITED"},
      {"Sharma and Sons Private Limited", "SHARMA AND SONS PRIVATE LIMITED"},
      {"Sharma &amp; Sons", "SHARMA AND SONS"},
      {"  sharma&sons  ", "SHARMA AND SONS"},
      {"D'Souza & Co.", "DSOUZA AND COMPANY"},
      {"ABC Co.", "ABC COMPANY"},
      {"ABC Company", "ABC COMPANY"},
      {"ABC Corp", "ABC CORP"},
      {"Rāma Stores", "R MA STORES"},  // upper-cased first; letters outside A-Z become blanks
      {"Sales  A/c", "SALES A C"},
      {"", ""},
      {"...", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_ledger_name(c.name), c.key) << c.name;
  // A missing name gives the same empty key as an empty one or one made of dots alone.
  EXPECT_EQ(normalize_ledger_name(std::nullopt), "");
}

// Blanks around the name go, an unknown reference stays as written, and a number that is no valid
// character becomes U+FFFD. 1114112 is 0x110000, one past the last code point, 0x10FFFF. In
// "&#65e" the digits end at the "e", so it reads as "A" followed by "e".
TEST(LedgerKey, DecodesCharacterReferences) {
  EXPECT_EQ(decode_name("  A &amp; B &#38; C &#x26; D&nbsp;&lt;x&gt; &unknown; &#0;  "), "A & B & C & D\u00a0<x> &unknown; \uFFFD");
  // Number 128 follows HTML's table, which maps it to the euro sign instead of the control
  // character of that number; the control character 1 is dropped.
  EXPECT_EQ(decode_name("Caf&eacute; &#128; &#1;x"), "Café € x");
  // Numbers past Unicode, however long, and references without their semicolon.
  EXPECT_EQ(decode_name("a&#1114112;b&#x110000;c&#99999999999999999999;d&#65e"), "a\uFFFDb\uFFFDc\uFFFDdAe");
}

// The decoded and trimmed name is tried letter for letter before its key is. A key shared by
// ledgers of different spelling is ambiguous, unless the party's own spelling is one of them.
TEST(ResolveLedger, ExactThenOneSpellingThenAmbiguous) {
  const std::vector<std::string> one = {"Cash", "Sharma & Sons"};
  // Both spellings share the key SHARMA AND SONS. "Sharma and Sons" equals neither, so it is
  // ambiguous, while "SHARMA AND SONS" equals the second and is exact.
  const std::vector<std::string> two = {"Sharma & Sons", "SHARMA AND SONS", "Cash"};
  // Both entries decode to the same name, so they count as one spelling and not as a conflict. The
  // first is returned as the list holds it, with its "&amp;" undecoded.
  const std::vector<std::string> repeated = {"Sharma &amp; Sons", "Sharma & Sons"};
  const struct {
    const char* party;
    const std::vector<std::string>* existing;
    std::optional<std::string> name;
    MatchStatus status;
  } cases[] = {
      {"Sharma & Sons", &one, "Sharma & Sons", MatchStatus::Exact},
      {" Sharma &amp; Sons ", &one, "Sharma & Sons", MatchStatus::Exact},
      {"SHARMA AND SONS", &one, "Sharma & Sons", MatchStatus::Normalized},
      {"Sharma and Sons", &two, std::nullopt, MatchStatus::Ambiguous},
      {"SHARMA AND SONS", &two, "SHARMA AND SONS", MatchStatus::Exact},
      {"Sharma and Sons", &repeated, "Sharma &amp; Sons", MatchStatus::Normalized},
      {"Verma Traders", &one, std::nullopt, MatchStatus::None},
      {"", &one, std::nullopt, MatchStatus::None},
      {"&&", &one, std::nullopt, MatchStatus::None},
  };
  for (const auto& c : cases) {
    const LedgerMatch match = resolve_existing_ledger_name(c.party, *c.existing);
    // The name is absent for None and for Ambiguous alike, so a caller cannot take one of several
    // candidates by mistake.
    EXPECT_EQ(match.name, c.name) << c.party;
    EXPECT_EQ(match.status, c.status) << c.party;
  }
  EXPECT_EQ(match_status_name(MatchStatus::Normalized), "normalized");
}

TEST(PartyRemap, RewritesEveryPartyTagInThePostingText) {
  const auto result = remap_party_ledger_xml(kPosting, {"Cash", "Sharma & Sons"});
  EXPECT_FALSE(result.ambiguous);
  ASSERT_EQ(result.remaps.size(), 1u);
  // The four are PARTYLEDGERNAME, PARTYNAME, BASEPARTYNAME and the LEDGERNAME of the party line.
  // BASEPARTYNAME counts under the same name although blanks and a line break surround it there.
  EXPECT_EQ(result.remaps[0], (RemapEntry{"SHARMA AND SONS", "Sharma & Sons", 4}));
  // Only the four tags' contents change; the narration and every other byte stay.
  std::string expected = replace_all(kPosting, ">SHARMA AND SONS</PARTY", ">Sharma &amp; Sons</PARTY");
  // The replacement above covers PARTYLEDGERNAME and PARTYNAME, whose closing tags both begin with
  // "</PARTY". The ledger line and BASEPARTYNAME need patterns of their own.
  expected = replace_all(expected, "<LEDGERNAME>SHARMA AND SONS<", "<LEDGERNAME>Sharma &amp; Sons<");
  // The padding inside the element is replaced together with the old name.
  expected = replace_all(expected, "<BASEPARTYNAME>  SHARMA AND SONS\r\n  </BASEPARTYNAME>",
                         "<BASEPARTYNAME>Sharma &amp; Sons</BASEPARTYNAME>");
  EXPECT_EQ(result.xml, expected);
  EXPECT_NE(result.xml.find("<NARRATION>SHARMA AND SONS</NARRATION>"), std::string::npos);
  // The keys keep this order, and the names are plain text, not escaped as they are in the XML.
  EXPECT_EQ(result.remaps[0].to_json().dump(), R"({"from":"SHARMA AND SONS","to":"Sharma & Sons","occurrences":4})");
}

// Each row must come back byte for byte and without remaps. Only the first sets the ambiguous
// flag, which tells two candidates apart from nothing to do. " Sharma &#38; Sons " already decodes
// and trims to the ledger's name, so it is left alone.
TEST(PartyRemap, LeavesTheTextAloneWhenItCannotBeSure) {
  const struct {
    const char* name;
    std::string xml;
    std::vector<std::string> existing;
    bool ambiguous;
  } cases[] = {
      {"two existing spellings of one key", kPosting, {"Sharma & Sons", "Sharma and Sons"}, true},
      {"no existing names", kPosting, {}, false},
      {"no matching ledger", kPosting, {"Verma Traders"}, false},
      {"already the exact name", replace_all(kPosting, "SHARMA AND SONS", "Sharma &amp; Sons"), {"Sharma & Sons"}, false},
      {"differs only in blanks around it", replace_all(kPosting, "SHARMA AND SONS", " Sharma &#38; Sons "),
       {"Sharma & Sons"}, false},
      {"malformed voucher XML", kPosting.substr(0, kPosting.size() / 2), {"Sharma & Sons"}, false},
      // The same rule as for Tally's answers: text after the envelope means it does not parse.
      {"junk after the envelope", kPosting + "garbage", {"Sharma & Sons"}, false},
      {"two envelopes", kPosting + kPosting, {"Sharma & Sons"}, false},
      {"empty XML", "", {"Sharma & Sons"}, false},
  };
  for (const auto& c : cases) {
    const auto result = remap_party_ledger_xml(c.xml, c.existing);
    EXPECT_EQ(result.xml, c.xml) << c.name;
    EXPECT_TRUE(result.remaps.empty()) << c.name;
    EXPECT_EQ(result.ambiguous, c.ambiguous) << c.name;
  }
}

TEST(PartyRemap, PartyNamesComeFromPartyTagsAndPartyLinesOnly) {
  // The bank line is not a party line, so its name is not remapped even though a ledger of
  // that key exists; the party found in PARTYLEDGERNAME is rewritten in every line too.
  const std::string xml =
      "<VOUCHER><PARTYLEDGERNAME>ABC Co.</PARTYLEDGERNAME>"
      "<LEDGERENTRIES.LIST><LEDGERNAME>hdfc bank</LEDGERNAME><ISPARTYLEDGER>No</ISPARTYLEDGER></LEDGERENTRIES.LIST>"
      "<ALLLEDGERENTRIES.LIST><LEDGERNAME>ABC Co.</LEDGERNAME><ISPARTYLEDGER>No</ISPARTYLEDGER></ALLLEDGERENTRIES.LIST>"
      "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Verma Traders</LEDGERNAME><ISPARTYLEDGER> TRUE </ISPARTYLEDGER>"
      "</ALLLEDGERENTRIES.LIST><partyledgername>ABC Co.</partyledgername></VOUCHER>";
  // Each of the three ledgers shares a key with a name in the XML, so "hdfc bank" stays only
  // because no party tag or party line names it.
  const auto result = remap_party_ledger_xml(xml, {"ABC Company", "HDFC Bank", "VERMA TRADERS"});
  // "ABC Co." counts twice: in PARTYLEDGERNAME and in the ledger line marked No. The lower-case
  // partyledgername is a different element and does not count. " TRUE " marks a party line as Yes
  // does, blanks and all.
  EXPECT_EQ(result.remaps, (std::vector<RemapEntry>{{"ABC Co.", "ABC Company", 2}, {"Verma Traders", "VERMA TRADERS", 1}}));
  EXPECT_EQ(result.xml,
            "<VOUCHER><PARTYLEDGERNAME>ABC Company</PARTYLEDGERNAME>"
            "<LEDGERENTRIES.LIST><LEDGERNAME>hdfc bank</LEDGERNAME><ISPARTYLEDGER>No</ISPARTYLEDGER></LEDGERENTRIES.LIST>"
            "<ALLLEDGERENTRIES.LIST><LEDGERNAME>ABC Company</LEDGERNAME><ISPARTYLEDGER>No</ISPARTYLEDGER>"
            "</ALLLEDGERENTRIES.LIST><ALLLEDGERENTRIES.LIST><LEDGERNAME>VERMA TRADERS</LEDGERNAME>"
            "<ISPARTYLEDGER> TRUE </ISPARTYLEDGER></ALLLEDGERENTRIES.LIST>"
            "<partyledgername>ABC Co.</partyledgername></VOUCHER>");
}

TEST(PartyRemap, OnlyRealPartyElementsAreRewritten) {
  // A bill's text quoting a party tag in a narration's CDATA, an attribute value or a comment
  // is words, not an element: it reaches Tally as the bill had it.
  const std::string cdata = "<NARRATION><![CDATA[bill text: <PARTYNAME>SHARMA AND SONS</PARTYNAME>]]></NARRATION>";
  // Strict XML forbids a raw "<" in an attribute value, yet the posting must still be read, since
  // the real element behind it is rewritten.
  const std::string attribute = "<NOTE TEXT=\"<LEDGERNAME>SHARMA AND SONS</LEDGERNAME>\">x</NOTE>";
  const std::string comment = "<!-- <PARTYLEDGERNAME>SHARMA AND SONS</PARTYLEDGERNAME> -->";
  const std::string xml = "<ENVELOPE><VOUCHER>" + cdata + attribute + comment +
                          "<PARTYLEDGERNAME>SHARMA AND SONS</PARTYLEDGERNAME>"
                          "<?wexel <PARTYNAME>SHARMA AND SONS</PARTYNAME> ?></VOUCHER></ENVELOPE>";
  const auto result = remap_party_ledger_xml(xml, {"Sharma & Sons"});
  EXPECT_EQ(result.remaps, (std::vector<RemapEntry>{{"SHARMA AND SONS", "Sharma & Sons", 1}}));
  // The pattern includes the "<?" that follows the real element. The same words inside the comment
  // are followed by " -->", so this replacement leaves them alone.
  EXPECT_EQ(result.xml, replace_all(xml, "<PARTYLEDGERNAME>SHARMA AND SONS</PARTYLEDGERNAME><?",
                                    "<PARTYLEDGERNAME>Sharma &amp; Sons</PARTYLEDGERNAME><?"));
}

// A posting naming thousands of misspelt parties against a company with tens of thousands of
// ledgers: matched through an index of the ledgers, rewritten in one pass. Compared one by one
// this took minutes; the bound is far above what the indexed work needs on any machine.
TEST(PartyRemap, ManyMisspeltPartiesAgainstManyLedgersStayLinear) {
  // 8000 parties against 8000 + 32000 ledgers would be 320 million comparisons if each party were
  // held against each ledger.
  constexpr int kParties = 8000;
  constexpr int kOtherLedgers = 32000;
  std::vector<std::string> existing;
  std::string xml = "<ENVELOPE><VOUCHER>";
  for (int i = 0; i < kParties; ++i) {
    // The number keeps the keys apart: "PARTY 17 AND SONS" shares its key with "Party 17 & Sons"
    // alone, so no party is ambiguous.
    existing.push_back("Party " + std::to_string(i) + " & Sons");
    xml += "<ALLLEDGERENTRIES.LIST><LEDGERNAME>PARTY " + std::to_string(i) +
           " AND SONS</LEDGERNAME><ISPARTYLEDGER>Yes</ISPARTYLEDGER></ALLLEDGERENTRIES.LIST>";
  }
  for (int i = 0; i < kOtherLedgers; ++i) existing.push_back("Other Ledger " + std::to_string(i));
  xml += "</VOUCHER></ENVELOPE>";

  // Building the input is left out of the measured time.
  const auto started = std::chrono::steady_clock::now();
  const auto result = remap_party_ledger_xml(xml, existing);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // An assertion, because the next check reads element 17 and needs it to exist.
  ASSERT_EQ(result.remaps.size(), static_cast<std::size_t>(kParties));
  EXPECT_EQ(result.remaps[17], (RemapEntry{"PARTY 17 AND SONS", "Party 17 & Sons", 1}));
  EXPECT_NE(result.xml.find("<LEDGERNAME>Party 7999 &amp; Sons</LEDGERNAME>"), std::string::npos);
  EXPECT_LT(seconds, 20.0);
}

// Case and surrounding blanks do not matter, and "on" and "1" mean Enforce. An unset variable or
// an unknown word such as "shadows" means Off, so a misspelt setting leaves postings as they are.
TEST(PartyRemapMode, ReadFromTheEnvironmentAtEachCall) {
  const struct {
    std::optional<std::string> value;
    PartyRemapMode mode;
  } cases[] = {{std::nullopt, PartyRemapMode::Off}, {" Enforce ", PartyRemapMode::Enforce},
               {"on", PartyRemapMode::Enforce},     {"1", PartyRemapMode::Enforce},
               {"SHADOW", PartyRemapMode::Shadow},  {"off", PartyRemapMode::Off},
               {"shadows", PartyRemapMode::Off}};
  for (const auto& c : cases) {
    // Set anew for each row: a mode remembered from the first call would fail the rows after it.
    env::ScopedEnv mode("WEXEL_PARTY_LEDGER_NORMALIZE", c.value);
    EXPECT_EQ(party_normalize_mode(), c.mode) << c.value.value_or("unset");
  }
}

TEST(PartyRemapMode, EnforceSendsTheRemapShadowOnlyLogsIt) {
  const std::vector<std::string> existing = {"Sharma & Sons"};
  // Must exist before the first call, whose log line is checked below.
  log::ScopedCapture capture;
  const std::string enforced = apply_party_remap(PartyRemapMode::Enforce, kPosting, existing, "req-1", "Shree Traders");
  EXPECT_EQ(enforced, remap_party_ledger_xml(kPosting, existing).xml);
  // Without this the check above would also pass if neither call changed anything.
  EXPECT_NE(enforced, kPosting);
  EXPECT_TRUE(capture->contains(
      "PARTY_REMAP mode=enforce req_id=req-1 company='Shree Traders' remaps=[{\"from\": \"SHARMA AND SONS\", \"to\": "
      "\"Sharma & Sons\", \"occurrences\": 4}]"))
      << (capture->messages().empty() ? "" : capture->messages().back());
  // Cleared between modes so that a line logged by one call cannot satisfy the check of the next.
  capture->clear();

  EXPECT_EQ(apply_party_remap(PartyRemapMode::Shadow, kPosting, existing, "req-2", "Shree Traders"), kPosting);
  EXPECT_TRUE(capture->contains("PARTY_REMAP mode=shadow req_id=req-2"));
  capture->clear();

  EXPECT_EQ(apply_party_remap(PartyRemapMode::Off, kPosting, existing, "req-3", "Shree Traders"), kPosting);
  EXPECT_TRUE(capture->records().empty());

  // Both ledgers have the posting's key and neither has its exact spelling, so even Enforce
  // returns the posting unchanged and logs the conflict.
  EXPECT_EQ(apply_party_remap(PartyRemapMode::Enforce, kPosting, {"Sharma & Sons", "SHARMA & SONS"}, "req-4", "S"),
            kPosting);
  EXPECT_TRUE(capture->contains("PARTY_REMAP_AMBIGUOUS req_id=req-4 company='S' — party normalises to two existing "
                                "ledgers; NOT guessing (posting bill's name). Resolve the duplicate ledgers in Tally."));
}

}  // namespace
}  // namespace tally_agent::mapping
