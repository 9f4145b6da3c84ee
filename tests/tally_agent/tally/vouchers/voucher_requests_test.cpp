#include "tally_agent/tally/vouchers/voucher_requests.hpp"

#include <gtest/gtest.h>
#include <pugixml.hpp>

namespace tally_agent {
namespace {

using namespace std::chrono;

std::string at(const pugi::xml_document& doc, const char* xpath) {
  const auto node = doc.select_node(xpath).node();
  return node ? node.text().as_string() : "<missing>";
}

constexpr const char* kFields =
    "DATE, GUID, MASTERID, ALTERID, VOUCHERTYPENAME, VOUCHERNUMBER, ISCANCELLED, ISOPTIONAL, ISDELETED, "
    "PARTYLEDGERNAME, REFERENCE, NARRATION, ALLLEDGERENTRIES.LIST, INVENTORYENTRIES.LIST";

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
  const auto plain = voucher_window_request("A & B", 2025y / April / 1d, 2025y / April / 7d);
  ASSERT_TRUE(plain);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(plain->c_str()));
  EXPECT_EQ(at(doc, "/ENVELOPE/HEADER/ID"), "VozuDU Voucher Collection");
  EXPECT_EQ(at(doc, "//STATICVARIABLES/SVCURRENTCOMPANY"), "A & B");
  EXPECT_NE(plain->find("<SVCURRENTCOMPANY>A &amp; B</SVCURRENTCOMPANY>"), std::string::npos);
  EXPECT_EQ(at(doc, "//STATICVARIABLES/SVFROMDATE[@TYPE='DATE']"), "01-Apr-2025");
  EXPECT_EQ(at(doc, "//STATICVARIABLES/SVTODATE[@TYPE='DATE']"), "07-Apr-2025");
  EXPECT_EQ(at(doc, "//STATICVARIABLES/EXPLODEFLAG"), "Yes");
  EXPECT_EQ(at(doc, "//SYSTEM[@TYPE='Formulae'][@NAME='VozuDUVoucherFilter']"),
            "$DATE >= ##SVFromDate AND $DATE <= ##SVToDate");
  EXPECT_EQ(one_line(at(doc, "//COLLECTION[@ISMODIFY='No']/FETCH")), kFields);
  EXPECT_EQ(at(doc, "//COLLECTION/FILTER"), "VozuDUVoucherFilter");

  const auto typed = voucher_window_request("C", 2025y / April / 1d, 2025y / April / 7d, "  Sales & Co ");
  ASSERT_TRUE(typed);
  ASSERT_TRUE(doc.load_string(typed->c_str()));
  EXPECT_EQ(at(doc, "//SYSTEM"), "$DATE >= ##SVFromDate AND $DATE <= ##SVToDate AND $VOUCHERTYPENAME = \"Sales & Co\"");
  const auto blank = voucher_window_request("C", 2025y / April / 1d, 2025y / April / 7d, "   ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, *voucher_window_request("C", 2025y / April / 1d, 2025y / April / 7d));
}

TEST(VoucherRequests, TypeNameWithDoubleQuoteIsRefused) {
  EXPECT_EQ(voucher_type_condition(std::string_view("Sales\" OR $ISDELETED = \"No")), std::nullopt);
  EXPECT_FALSE(voucher_window_request("C", 2025y / April / 1d, 2025y / April / 7d, "a\"b"));
  EXPECT_FALSE(voucher_by_type_window_request("C", 2025y / April / 1d, 2025y / April / 7d, "a\"b"));
  EXPECT_FALSE(voucher_incremental_request("C", 1, 2, "a\"b"));
  EXPECT_EQ(voucher_type_condition(std::nullopt), "");
  EXPECT_EQ(voucher_type_condition(std::string_view("O'Brien <x>")),
            " AND $VOUCHERTYPENAME = \"O&apos;Brien &lt;x&gt;\"");
}

TEST(VoucherRequests, TypeWindowCountIncrementalAndPing) {
  const auto by_type = voucher_by_type_window_request("C", 2025y / April / 1d, 2025y / April / 7d, "Receipt");
  ASSERT_TRUE(by_type);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(by_type->c_str()));
  EXPECT_EQ(at(doc, "/ENVELOPE/HEADER/ID"), "VozuDU Voucher Type Window Collection");
  EXPECT_EQ(one_line(at(doc, "//SYSTEM[@NAME='VozuDUVoucherTypeWindowFilter']")),
            "$DATE >= ##SVFromDate AND $DATE <= ##SVToDate AND $VOUCHERTYPENAME = \"Receipt\"");
  EXPECT_EQ(at(doc, "//STATICVARIABLES/EXPLODEFLAG"), "Yes");

  ASSERT_TRUE(doc.load_string(voucher_count_request("C", 2025y / April / 1d, 2026y / March / 31d).c_str()));
  EXPECT_EQ(at(doc, "/ENVELOPE/HEADER/ID"), "Wexel Voucher Count Collection");
  EXPECT_EQ(at(doc, "//STATICVARIABLES/EXPLODEFLAG"), "No");
  EXPECT_EQ(at(doc, "//STATICVARIABLES/SVTODATE"), "31-Mar-2026");
  EXPECT_EQ(at(doc, "//SYSTEM[@NAME='WexelVoucherCountFilter']"), "$DATE >= ##SVFromDate AND $DATE <= ##SVToDate");
  EXPECT_EQ(at(doc, "//COLLECTION/FETCH"), "DATE, GUID, MASTERID, ALTERID, VOUCHERTYPENAME, ISCANCELLED, ISOPTIONAL, ISDELETED");

  const auto inc = voucher_incremental_request("C", 1000, 1500);
  ASSERT_TRUE(inc);
  ASSERT_TRUE(doc.load_string(inc->c_str()));
  EXPECT_EQ(at(doc, "/ENVELOPE/HEADER/ID"), "VozuDU Incremental Voucher Collection");
  EXPECT_EQ(at(doc, "//SYSTEM[@NAME='VozuDUAlterFilter']"), "$ALTERID > 1000 AND $ALTERID <= 1500");
  EXPECT_FALSE(doc.select_node("//SVFROMDATE").node());
  const auto inc_typed = voucher_incremental_request("C", 0, 500, "Sales");
  ASSERT_TRUE(doc.load_string(inc_typed->c_str()));
  EXPECT_EQ(at(doc, "//SYSTEM"), "$ALTERID > 0 AND $ALTERID <= 500 AND $VOUCHERTYPENAME = \"Sales\"");

  ASSERT_TRUE(doc.load_string(import_ping_request("A & B").c_str()));
  EXPECT_EQ(at(doc, "/ENVELOPE/HEADER/TALLYREQUEST"), "Import Data");
  EXPECT_EQ(at(doc, "//REQUESTDESC/REPORTNAME"), "Vouchers");
  EXPECT_EQ(at(doc, "//REQUESTDESC/STATICVARIABLES/SVCURRENTCOMPANY"), "A & B");
  EXPECT_STREQ(doc.select_node("//VOUCHER").node().attribute("VCHTYPE").value(), "Journal");
  EXPECT_EQ(at(doc, "//VOUCHER/NARRATION"), "IMPORT_PING");
  EXPECT_EQ(at(doc, "//VOUCHER/DATE"), "20250401");
}

}  // namespace
}  // namespace tally_agent
