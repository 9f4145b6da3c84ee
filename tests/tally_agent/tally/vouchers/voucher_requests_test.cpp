/*
 * Fills the voucher request templates with sample values, parses the resulting XML with pugixml
 * and checks nodes, fetch lists and filter formulas by XPath. The date-window and incremental
 * helpers share one path: the optional voucher type becomes an extra AND clause, which is then
 * substituted into the template with the company and the bounds. Because most checks read parsed
 * text, they see decoded values, so escaping is also checked on the raw string. One document
 * object is reused within a test, each load replacing the earlier content.
 */
#include "tally_agent/tally/vouchers/voucher_requests.hpp"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "tally_agent/common/xml_text.hpp"

namespace tally_agent {
namespace {

// The requests as the voucher reads fill them: every value escaped into its place.
std::optional<std::string> window(std::string_view company, std::string_view from, std::string_view to,
                                  std::optional<std::string_view> type = std::nullopt) {
  // The type clause is built first so that a refused type yields no request at all. It goes into
  // the template without another xml_escape because voucher_type_condition has already escaped the
  // name; a second pass would turn &amp; into &amp;amp;.
  const auto condition = voucher_type_condition(type);
  if (!condition) return std::nullopt;
  return fill_placeholders(VOUCHER_XML_TEMPLATE, {{"company", xml_escape(company)},
                                                  {"from_date", xml_escape(from)},
                                                  {"to_date", xml_escape(to)},
                                                  {"voucher_type_condition", *condition}});
}

// The lower bound is exclusive and the upper inclusive: 1000 and 1500 select 1001 to 1500. The
// type must contain no double quote, since the optional condition is dereferenced unchecked.
std::string incremental(std::string_view company, long long lo, long long hi,
                        std::optional<std::string_view> type = std::nullopt) {
  return fill_placeholders(VOUCHER_INCREMENTAL_XML_TEMPLATE,
                           {{"company", xml_escape(company)},
                            {"min_alter_id", std::to_string(lo)},
                            {"max_alter_id", std::to_string(hi)},
                            {"voucher_type_condition", *voucher_type_condition(type)}});
}

// Returns the decoded text of the first match. An absent node gives "<missing>", which keeps it
// distinct from an element that is present but empty.
std::string at(const pugi::xml_document& doc, const char* xpath) {
  const auto node = doc.select_node(xpath).node();
  return node ? node.text().as_string() : "<missing>";
}

constexpr const char* kFields =
    "DATE, GUID, MASTERID, ALTERID, VOUCHERTYPENAME, VOUCHERNUMBER, ISCANCELLED, ISOPTIONAL, ISDELETED, "
    "PARTYLEDGERNAME, REFERENCE, NARRATION, ALLLEDGERENTRIES.LIST, INVENTORYENTRIES.LIST";

// Folds runs of spaces and newlines into one space, so template layout does not affect a
// comparison. A space is written only when another character follows, which drops leading and
// trailing blanks: " DATE,\n  GUID " becomes "DATE, GUID". Tabs are kept.
std::string one_line(std::string s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == '\n' || c == ' ') { space = true; continue; }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

TEST(VoucherRequests, WindowReadWithAndWithoutType) {
  const auto plain = window("A & B", "01-Apr-2025", "07-Apr-2025");
  ASSERT_TRUE(plain);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(plain->c_str()));
  EXPECT_EQ(at(doc, "/ENVELOPE/HEADER/ID"), "VozuDU Voucher Collection");
  EXPECT_EQ(at(doc, "//STATICVARIABLES/SVCURRENTCOMPANY"), "A & B");
  // pugixml leaves a bare ampersand as it is, so the parsed value would match even without
  // escaping; only the raw text proves it.
  EXPECT_NE(plain->find("<SVCURRENTCOMPANY>A &amp; B</SVCURRENTCOMPANY>"), std::string::npos);
  EXPECT_EQ(at(doc, "//STATICVARIABLES/SVFROMDATE[@TYPE='DATE']"), "01-Apr-2025");
  EXPECT_EQ(at(doc, "//STATICVARIABLES/SVTODATE[@TYPE='DATE']"), "07-Apr-2025");
  EXPECT_EQ(at(doc, "//STATICVARIABLES/EXPLODEFLAG"), "Yes");
  EXPECT_EQ(at(doc, "//SYSTEM[@TYPE='Formulae'][@NAME='VozuDUVoucherFilter']"),
            "$DATE >= ##SVFromDate AND $DATE <= ##SVToDate");
  EXPECT_EQ(one_line(at(doc, "//COLLECTION[@ISMODIFY='No']/FETCH")), kFields);
  EXPECT_EQ(at(doc, "//COLLECTION/FILTER"), "VozuDUVoucherFilter");

  const auto typed = window("C", "01-Apr-2025", "07-Apr-2025", "  Sales & Co ");
  ASSERT_TRUE(typed);
  ASSERT_TRUE(doc.load_string(typed->c_str()));
  EXPECT_EQ(at(doc, "//SYSTEM"), "$DATE >= ##SVFromDate AND $DATE <= ##SVToDate AND $VOUCHERTYPENAME = \"Sales & Co\"");
  // A type of blanks only must give exactly the request built without a type.
  const auto blank = window("C", "01-Apr-2025", "07-Apr-2025", "   ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, *window("C", "01-Apr-2025", "07-Apr-2025"));
}

TEST(VoucherRequests, TypeNameWithDoubleQuoteIsRefused) {
  // A double quote would end the string literal inside the formula and turn the rest of the name
  // into further conditions.
  EXPECT_EQ(voucher_type_condition(std::string_view("Sales\" OR $ISDELETED = \"No")), std::nullopt);
  EXPECT_EQ(voucher_type_condition(std::string_view("a\"b")), std::nullopt);
  // No type is a valid case with an empty clause, unlike the nullopt of a refusal.
  EXPECT_EQ(voucher_type_condition(std::nullopt), "");
  EXPECT_EQ(voucher_type_condition(std::string_view("O'Brien <x>")),
            " AND $VOUCHERTYPENAME = \"O&apos;Brien &lt;x&gt;\"");
}

TEST(VoucherRequests, TypeWindowCountIncrementalAndPing) {
  const std::string by_type = fill_placeholders(
      VOUCHER_BY_TYPE_WINDOW_XML_TEMPLATE,
      {{"company", "C"}, {"from_date", "01-Apr-2025"}, {"to_date", "07-Apr-2025"}, {"voucher_type", "Receipt"}});
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(by_type.c_str()));
  EXPECT_EQ(at(doc, "/ENVELOPE/HEADER/ID"), "VozuDU Voucher Type Window Collection");
  EXPECT_EQ(one_line(at(doc, "//SYSTEM[@NAME='VozuDUVoucherTypeWindowFilter']")),
            "$DATE >= ##SVFromDate AND $DATE <= ##SVToDate AND $VOUCHERTYPENAME = \"Receipt\"");
  EXPECT_EQ(at(doc, "//STATICVARIABLES/EXPLODEFLAG"), "Yes");

  const std::string count = fill_placeholders(
      VOUCHER_COUNT_XML_TEMPLATE, {{"company", "C"}, {"from_date", "01-Apr-2025"}, {"to_date", "31-Mar-2026"}});
  ASSERT_TRUE(doc.load_string(count.c_str()));
  EXPECT_EQ(at(doc, "/ENVELOPE/HEADER/ID"), "Wexel Voucher Count Collection");
  // Counting needs no entry details, so the explode flag is off and the fetch list leaves out
  // party, narration, ledger and inventory fields.
  EXPECT_EQ(at(doc, "//STATICVARIABLES/EXPLODEFLAG"), "No");
  EXPECT_EQ(at(doc, "//STATICVARIABLES/SVTODATE"), "31-Mar-2026");
  EXPECT_EQ(at(doc, "//SYSTEM[@NAME='WexelVoucherCountFilter']"), "$DATE >= ##SVFromDate AND $DATE <= ##SVToDate");
  EXPECT_EQ(at(doc, "//COLLECTION/FETCH"), "DATE, GUID, MASTERID, ALTERID, VOUCHERTYPENAME, ISCANCELLED, ISOPTIONAL, ISDELETED");

  ASSERT_TRUE(doc.load_string(incremental("C", 1000, 1500).c_str()));
  EXPECT_EQ(at(doc, "/ENVELOPE/HEADER/ID"), "VozuDU Incremental Voucher Collection");
  EXPECT_EQ(at(doc, "//SYSTEM[@NAME='VozuDUAlterFilter']"), "$ALTERID > 1000 AND $ALTERID <= 1500");
  // The incremental read is bounded by ALTERID alone and carries no from date.
  EXPECT_FALSE(doc.select_node("//SVFROMDATE").node());
  ASSERT_TRUE(doc.load_string(incremental("C", 0, 500, "Sales").c_str()));
  EXPECT_EQ(at(doc, "//SYSTEM"), "$ALTERID > 0 AND $ALTERID <= 500 AND $VOUCHERTYPENAME = \"Sales\"");

  ASSERT_TRUE(doc.load_string(fill_placeholders(XML_IMPORT_PING, {{"company", xml_escape("A & B")}}).c_str()));
  EXPECT_EQ(at(doc, "/ENVELOPE/HEADER/TALLYREQUEST"), "Import Data");
  EXPECT_EQ(at(doc, "//REQUESTDESC/REPORTNAME"), "Vouchers");
  EXPECT_EQ(at(doc, "//REQUESTDESC/STATICVARIABLES/SVCURRENTCOMPANY"), "A & B");
  EXPECT_STREQ(doc.select_node("//VOUCHER").node().attribute("VCHTYPE").value(), "Journal");
  EXPECT_EQ(at(doc, "//VOUCHER/NARRATION"), "IMPORT_PING");
  EXPECT_EQ(at(doc, "//VOUCHER/DATE"), "20250401");
}

}  // namespace
}  // namespace tally_agent
