/*
 * Feeds literal answers to the import parser and checks the record it returns. An answer that
 * cannot be read as one XML document becomes a failure record with an error code in the line
 * error. A readable one is parsed, and then accepted only if something was created or altered and
 * nothing in it speaks against success: no errors, line error, exceptions or unreadable count. The
 * tables pair answers that differ in one such point, and the original text is kept in the record
 * either way.
 */
#include "tally_agent/tally/transport/import_response.hpp"

#include <gtest/gtest.h>

namespace tally_agent {
namespace {

TEST(ImportResponse, VerdictOverRealAnswerShapes) {
  struct Case {
    const char* name;
    std::string answer;
    // The two flags are separate: parsed says that the XML could be read, accepted that the import
    // succeeded. An empty RESPONSE is parsed but not accepted, because a missing count reads as 0
    // and nothing was done.
    bool parsed, accepted;
    std::int64_t created, altered, errors;
  };
  // The counts come from the first result part, but the verdict looks at all of them: with CREATED
  // 1 and ERRORS 0 in the first part and ERRORS 1 in the second, the record shows 1 and 0 and is
  // still not accepted. A root that is itself a CREATED element yields nothing, since only what
  // lies below the root is examined.
  const Case cases[] = {
      {"envelope created", R"(<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>1</STATUS></HEADER><BODY><DESC></DESC><DATA><IMPORTRESULT>
         <CREATED>1</CREATED><ALTERED>0</ALTERED><DELETED>0</DELETED><LASTVCHID>4711</LASTVCHID><LASTMASTERID>0</LASTMASTERID>
         <COMBINED>0</COMBINED><IGNORED>0</IGNORED><ERRORS>0</ERRORS><CANCELLED>0</CANCELLED><EXCEPTIONS>0</EXCEPTIONS>
         </IMPORTRESULT></DATA></BODY></ENVELOPE>)", true, true, 1, 0, 0},
      {"bare response created", "<RESPONSE><CREATED>1</CREATED><ERRORS>0</ERRORS></RESPONSE>", true, true, 1, 0, 0},
      {"bare response altered", "<RESPONSE><CREATED>0</CREATED><ALTERED>2</ALTERED></RESPONSE>", true, true, 0, 2, 0},
      {"no errors element", "<RESPONSE><CREATED>1</CREATED></RESPONSE>", true, true, 1, 0, 0},
      {"empty response", "<RESPONSE></RESPONSE>", true, false, 0, 0, 0},
      {"nothing done", "<RESPONSE><CREATED>0</CREATED><ALTERED>0</ALTERED><ERRORS>0</ERRORS></RESPONSE>", true, false, 0, 0, 0},
      {"errors with created", "<RESPONSE><CREATED>1</CREATED><ERRORS>1</ERRORS></RESPONSE>", true, false, 1, 0, 1},
      {"line error", R"(<ENVELOPE><BODY><DATA><LINEERROR>Voucher totals do not match! Dr: 100.00 Dr Cr: 90.00 Cr</LINEERROR>
         <IMPORTRESULT><CREATED>1</CREATED><ERRORS>0</ERRORS></IMPORTRESULT></DATA></BODY></ENVELOPE>)", true, false, 1, 0, 0},
      {"exceptions", "<RESPONSE><CREATED>1</CREATED><ERRORS>0</ERRORS><EXCEPTIONS>1</EXCEPTIONS></RESPONSE>", true, false, 1, 0, 0},
      {"second part errored", R"(<ENVELOPE><BODY><DATA><IMPORTRESULT><CREATED>1</CREATED><ERRORS>0</ERRORS></IMPORTRESULT>
         <IMPORTRESULT><CREATED>0</CREATED><ERRORS>1</ERRORS></IMPORTRESULT></DATA></BODY></ENVELOPE>)", true, false, 1, 0, 0},
      {"decimal count", "<RESPONSE><CREATED> 2.0 </CREATED><ERRORS>0</ERRORS></RESPONSE>", true, true, 2, 0, 0},
      {"negative errors are unreadable", "<RESPONSE><CREATED>1</CREATED><ERRORS>-1</ERRORS></RESPONSE>", true, false, 1, 0, 0},
      {"root only is not examined", "<CREATED>1</CREATED>", true, false, 0, 0, 0},
      {"unknown request", "<RESPONSE>Unknown Request, cannot be processed</RESPONSE>", true, false, 0, 0, 0},
      {"invalid character cleaned", "<RESPONSE><CREATED>1</CREATED>&#4;\x01</RESPONSE>", true, true, 1, 0, 0},
  };
  for (const auto& c : cases) {
    const auto r = parse_import_response(std::string_view(c.answer));
    EXPECT_EQ(r.parsed, c.parsed) << c.name;
    EXPECT_EQ(r.accepted, c.accepted) << c.name;
    EXPECT_EQ(r.created, c.created) << c.name;
    EXPECT_EQ(r.altered, c.altered) << c.name;
    EXPECT_EQ(r.errors, c.errors) << c.name;
    // Compared with the untouched input. In the row with invalid characters, these are removed
    // only for parsing, and the record still holds them.
    EXPECT_EQ(r.raw_response, c.answer) << c.name;
  }
}

TEST(ImportResponse, UnusableAnswersBecomeFailureRecords) {
  struct Case { std::optional<std::string_view> answer; std::string code; };
  // Missing, empty and blank answers share one code, and text that is not well-formed gets the
  // other. The cut-off envelope already contains a complete CREATED of 1, yet nothing from a
  // broken answer may be counted.
  const Case cases[] = {{std::nullopt, "EMPTY_RESPONSE"},
                        {std::string_view(""), "EMPTY_RESPONSE"},
                        {std::string_view(" \r\n\t "), "EMPTY_RESPONSE"},
                        {std::string_view("<ENVELOPE><BODY><DATA><IMPORTRESULT><CREATED>1</CRE"), "MALFORMED_RESPONSE"},
                        {std::string_view("not xml at all"), "MALFORMED_RESPONSE"},
                        {std::string_view("<A></B>"), "MALFORMED_RESPONSE"}};
  for (const auto& c : cases) {
    const auto r = parse_import_response(c.answer);
    EXPECT_FALSE(r.parsed);
    EXPECT_FALSE(r.accepted);
    // The error count is set to 1 although no count was read, so a caller that looks only at the
    // errors sees a failure too.
    EXPECT_EQ(r.errors, 1);
    EXPECT_EQ(r.created + r.altered + r.ignored, 0);
    EXPECT_EQ(r.line_error, c.code);
    // The record's text is a plain string, so a missing answer and an empty one look the same
    // there.
    EXPECT_EQ(r.raw_response, c.answer ? std::string(*c.answer) : "");
    EXPECT_FALSE(r.last_voucher_id || r.master_id || r.guid || r.voucher_key || r.remote_id || r.last_master_id);
  }
}

TEST(ImportResponse, IdentifiersStayInTheirOwnFields) {
  // The identifiers are trimmed, so " 812 " becomes "812". A blank element counts as absent and
  // gives nullopt, not an empty string.
  const auto r = parse_import_response(std::string_view(
      "<RESPONSE><CREATED>1</CREATED><LASTVCHID> 812 </LASTVCHID><MASTERID>77</MASTERID><GUID>abc-1</GUID>"
      "<VCHKEY>k:1</VCHKEY><REMOTEID>  </REMOTEID><IGNORED>3</IGNORED></RESPONSE>"));
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.last_voucher_id, "812");
  EXPECT_EQ(r.master_id, "77");
  EXPECT_EQ(r.guid, "abc-1");
  EXPECT_EQ(r.voucher_key, "k:1");
  EXPECT_EQ(r.remote_id, std::nullopt);
  // LASTMASTERID is missing from the answer, and the MASTERID of 77 must not be used in its place.
  EXPECT_EQ(r.last_master_id, std::nullopt);
  // Ignored entries are reported but do not stand in the way of acceptance.
  EXPECT_EQ(r.ignored, 3);
  EXPECT_EQ(r.line_error, std::nullopt);
}

TEST(ImportResponse, AnythingBesideTheRootMakesTheAnswerUnusable) {
  // Only the envelope's counts would be read, and they say success; the line error and the
  // error count that follow it would be lost.
  const std::string envelope =
      "<ENVELOPE><BODY><DATA><IMPORTRESULT><CREATED>1</CREATED><ERRORS>0</ERRORS></IMPORTRESULT></DATA></BODY>"
      "</ENVELOPE>";
  // XML allows one root element and no text or CDATA outside it. A parser that stopped after the
  // first root would accept four of these five, and one that skipped leading text would accept
  // them all.
  const std::string cases[] = {
      envelope + "<LINEERROR>Ledger does not exist</LINEERROR><ERRORS>1</ERRORS>",
      envelope + "<ENVELOPE><ERRORS>1</ERRORS></ENVELOPE>",
      envelope + "Ledger does not exist",
      "stray text " + envelope,
      envelope + "<![CDATA[<ERRORS>1</ERRORS>]]>",
  };
  for (const auto& answer : cases) {
    const auto r = parse_import_response(std::string_view(answer));
    EXPECT_FALSE(r.parsed) << answer;
    EXPECT_FALSE(r.accepted) << answer;
    EXPECT_EQ(r.line_error, "MALFORMED_RESPONSE") << answer;
  }
  // What may stand beside the root: blanks, the declaration, comments, processing instructions.
  const auto fine = parse_import_response(std::string_view(
      "<?xml version=\"1.0\"?>\r\n<!-- import -->" + envelope + "<?done?><!-- end -->\r\n  "));
  // The same envelope passes here, so the refusals above are due to what was put beside it and not
  // to the envelope.
  EXPECT_TRUE(fine.accepted);
}

TEST(ImportResponse, CountsWithSeparatorsAreReadAndUnreadableCountsAreNeverAccepted) {
  struct Case {
    const char* name;
    std::string answer;
    bool accepted;
    std::int64_t created, errors;
    // Names the element whose count could not be read. The number itself is reported as 0, so
    // without this field "ERRORS: one" would look like an import with no errors.
    std::optional<std::string> unreadable;
  };
  // Commas are skipped whatever the group size, so 1,00,000 is 100000. A fraction of zeros is
  // allowed, but 0.5 is unreadable and not cut down to 0, which would hide an error. 0e5 is
  // refused even though its value is zero, and 99999999999999999999 exceeds the signed 64-bit
  // maximum of 9223372036854775807. A blank count is read as 0.
  const Case cases[] = {
      {"thousands errors", "<RESPONSE><CREATED>1</CREATED><ERRORS>1,000</ERRORS></RESPONSE>", false, 1, 1000, {}},
      {"indian grouping created", "<RESPONSE><CREATED>1,00,000</CREATED><ERRORS>0</ERRORS></RESPONSE>", true, 100000, 0, {}},
      {"word errors", "<RESPONSE><CREATED>1</CREATED><ERRORS>one</ERRORS></RESPONSE>", false, 1, 0, "ERRORS"},
      {"slash errors", "<RESPONSE><CREATED>1</CREATED><ERRORS>n/a</ERRORS></RESPONSE>", false, 1, 0, "ERRORS"},
      {"word created", "<RESPONSE><CREATED>yes</CREATED><ERRORS>0</ERRORS></RESPONSE>", false, 0, 0, "CREATED"},
      {"word exceptions", "<RESPONSE><CREATED>1</CREATED><EXCEPTIONS>some</EXCEPTIONS></RESPONSE>", false, 1, 0,
       "EXCEPTIONS"},
      {"unreadable in a later part", R"(<ENVELOPE><BODY><DATA><IMPORTRESULT><CREATED>1</CREATED><ERRORS>0</ERRORS>
         </IMPORTRESULT><IMPORTRESULT><ERRORS>many</ERRORS></IMPORTRESULT></DATA></BODY></ENVELOPE>)", false, 1, 0,
       "ERRORS"},
      {"blank errors read as none", "<RESPONSE><CREATED>1</CREATED><ERRORS>  </ERRORS></RESPONSE>", true, 1, 0, {}},
      {"zero with a point", "<RESPONSE><CREATED>2.</CREATED><ERRORS>0.00</ERRORS><EXCEPTIONS>0.</EXCEPTIONS></RESPONSE>",
       true, 2, 0, {}},
      {"fraction of an error", "<RESPONSE><CREATED>1</CREATED><ERRORS>0.5</ERRORS></RESPONSE>", false, 1, 0, "ERRORS"},
      {"negative exceptions", "<RESPONSE><CREATED>1</CREATED><EXCEPTIONS>-1</EXCEPTIONS></RESPONSE>", false, 1, 0,
       "EXCEPTIONS"},
      {"exponent errors", "<RESPONSE><CREATED>1</CREATED><ERRORS>0e5</ERRORS></RESPONSE>", false, 1, 0, "ERRORS"},
      {"count past 64 bits", "<RESPONSE><CREATED>99999999999999999999</CREATED></RESPONSE>", false, 0, 0, "CREATED"},
  };
  for (const auto& c : cases) {
    const auto r = parse_import_response(std::string_view(c.answer));
    // An unreadable count does not make the document malformed: the answer stays parsed and the
    // other counts are kept, but it is not accepted.
    EXPECT_TRUE(r.parsed) << c.name;
    EXPECT_EQ(r.accepted, c.accepted) << c.name;
    EXPECT_EQ(r.created, c.created) << c.name;
    EXPECT_EQ(r.errors, c.errors) << c.name;
    EXPECT_EQ(r.unreadable_count, c.unreadable) << c.name;
  }
}

}  // namespace
}  // namespace tally_agent
