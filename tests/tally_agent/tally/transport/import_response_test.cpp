#include "tally_agent/tally/transport/import_response.hpp"

#include <gtest/gtest.h>

namespace tally_agent {
namespace {

TEST(ImportResponse, VerdictOverRealAnswerShapes) {
  struct Case {
    const char* name;
    std::string answer;
    bool parsed, accepted;
    std::int64_t created, altered, errors;
  };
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
      {"decimal and junk counts", "<RESPONSE><CREATED> 2.0 </CREATED><ERRORS>n/a</ERRORS></RESPONSE>", true, true, 2, 0, 0},
      {"negative errors", "<RESPONSE><CREATED>1</CREATED><ERRORS>-1</ERRORS></RESPONSE>", true, false, 1, 0, -1},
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
    EXPECT_EQ(r.raw_response, c.answer) << c.name;
  }
}

TEST(ImportResponse, UnusableAnswersBecomeFailureRecords) {
  struct Case { std::optional<std::string_view> answer; std::string code; };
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
    EXPECT_EQ(r.errors, 1);
    EXPECT_EQ(r.created + r.altered + r.ignored, 0);
    EXPECT_EQ(r.line_error, c.code);
    EXPECT_EQ(r.raw_response, c.answer ? std::string(*c.answer) : "");
    EXPECT_FALSE(r.last_voucher_id || r.master_id || r.guid || r.voucher_key || r.remote_id || r.last_master_id);
  }
}

TEST(ImportResponse, IdentifiersStayInTheirOwnFields) {
  const auto r = parse_import_response(std::string_view(
      "<RESPONSE><CREATED>1</CREATED><LASTVCHID> 812 </LASTVCHID><MASTERID>77</MASTERID><GUID>abc-1</GUID>"
      "<VCHKEY>k:1</VCHKEY><REMOTEID>  </REMOTEID><IGNORED>3</IGNORED></RESPONSE>"));
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.last_voucher_id, "812");
  EXPECT_EQ(r.master_id, "77");
  EXPECT_EQ(r.guid, "abc-1");
  EXPECT_EQ(r.voucher_key, "k:1");
  EXPECT_EQ(r.remote_id, std::nullopt);
  EXPECT_EQ(r.last_master_id, std::nullopt);
  EXPECT_EQ(r.ignored, 3);
  EXPECT_EQ(r.line_error, std::nullopt);
}

}  // namespace
}  // namespace tally_agent
