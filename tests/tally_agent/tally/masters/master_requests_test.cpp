/*
 * Checks the XML requests that read lists of masters from Tally and those that create single
 * masters. A list request is a fixed text completed with the company's name, while a create
 * request is built from the names passed in. The results are parsed with pugixml to compare
 * structure and decoded values, and searched as raw text where the escaping itself is the point.
 */
#include "tally_agent/tally/masters/master_requests.hpp"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <vector>

namespace tally_agent {
namespace {

// The texts come back in document order, so comparing them with a row's fields checks the order of
// the fetched fields as well as their names.
std::vector<std::string> fetches(const pugi::xml_document& doc) {
  std::vector<std::string> out;
  for (auto f : doc.select_nodes("//COLLECTION/FETCH")) out.push_back(f.node().text().as_string());
  return out;
}

TEST(MasterRequests, ListReadsShareOneShape) {
  // The id is expected twice, as the header's ID and as the collection's NAME.
  struct Case { std::string_view xml; const char* id; const char* type; std::vector<std::string> fields; };
  const Case cases[] = {
      {XML_GET_GROUPS, "HVRGroups", "Group", {"Name", "Parent", "GUID"}},
      {XML_GET_LEDGERS, "HVRLedgers", "Ledger", {"Name", "Parent", "GSTIN", "IsBillWiseOn", "GUID", "OpeningBalance"}},
      {XML_GET_LEDGERS_BW, "HVRLedgersBW", "Ledger", {"Name", "IsBillWiseOn"}},
      {XML_GET_UNITS, "HVRUnits", "Unit", {"Name", "IsSimpleUnit", "OriginalName", "DecimalPlaces", "GUID"}},
      {XML_GET_STOCK_ITEMS, "HVRStockItems", "StockItem", {"Name", "BaseUnits", "Parent", "GUID"}},
      {XML_GET_STOCK_GROUPS, "HVRStockGroups", "StockGroup", {"Name", "Parent", "GUID"}},
      {XML_GET_GODOWNS, "HVRGodowns", "Godown", {"Name", "Parent", "GUID"}},
      {XML_GET_VOUCHER_TYPES, "HVRVoucherTypes", "VoucherType", {"Name", "Parent", "GUID"}},
      {XML_GET_CURRENCIES, "HVRCurrencies", "Currency", {"Name", "FormalName", "OriginalName", "GUID"}},
  };
  for (const auto& c : cases) {
    // The ampersand in the company's name makes each row test the escaping too.
    const std::string xml = master_list_request(c.xml, "A & B");
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(xml.c_str())) << c.id;
    EXPECT_STREQ(doc.select_node("/ENVELOPE/HEADER/TALLYREQUEST").node().text().as_string(), "Export");
    EXPECT_STREQ(doc.select_node("/ENVELOPE/HEADER/ID").node().text().as_string(), c.id);
    EXPECT_STREQ(doc.select_node("//COLLECTION").node().attribute("NAME").value(), c.id);
    EXPECT_STREQ(doc.select_node("//COLLECTION/TYPE").node().text().as_string(), c.type);
    EXPECT_EQ(fetches(doc), c.fields) << c.id;
    // Checked in the raw text because pugixml also accepts a bare ampersand, so parsing alone
    // would not show a missing escape.
    EXPECT_NE(xml.find("<SVCURRENTCOMPANY>A &amp; B</SVCURRENTCOMPANY>"), std::string::npos);
    // The company is the one static variable a list request carries.
    EXPECT_EQ(doc.select_node("//STATICVARIABLES").node().select_nodes("*").size(), 1u);
  }
}

// A name goes into both the NAME attribute and the NAME element, and the quotes in it must not end
// the attribute early.
TEST(MasterRequests, CreatesEscapeNamesInAttributeAndElement) {
  const std::string ledger = create_ledger_request("Co \"1\"", "A & B \"x\"", "Sundry <Debtors>");
  EXPECT_NE(ledger.find("<LEDGER NAME=\"A &amp; B &quot;x&quot;\" ACTION=\"Create\">"), std::string::npos);
  EXPECT_NE(ledger.find("<NAME>A &amp; B &quot;x&quot;</NAME>"), std::string::npos);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(ledger.c_str()));
  // A create request's header holds TALLYREQUEST alone, without the ID that a list request has.
  EXPECT_EQ(doc.select_node("/ENVELOPE/HEADER").node().select_nodes("*").size(), 1u);
  EXPECT_STREQ(doc.select_node("/ENVELOPE/HEADER/TALLYREQUEST").node().text().as_string(), "Import Data");
  EXPECT_STREQ(doc.select_node("//REQUESTDESC/REPORTNAME").node().text().as_string(), "All Masters");
  EXPECT_STREQ(doc.select_node("//REQUESTDESC/STATICVARIABLES/SVCURRENTCOMPANY").node().text().as_string(), "Co \"1\"");
  EXPECT_STREQ(doc.select_node("//TALLYMESSAGE").node().attribute("xmlns:UDF").value(), "TallyUDF");
  const auto l = doc.select_node("//TALLYMESSAGE/LEDGER").node();
  EXPECT_STREQ(l.attribute("NAME").value(), "A & B \"x\"");
  EXPECT_STREQ(l.child("PARENT").text().as_string(), "Sundry <Debtors>");
  // A new ledger states a zero opening balance, while a group, checked below, has no such element
  // at all.
  EXPECT_STREQ(l.child("OPENINGBALANCE").text().as_string(), "0");

  pugi::xml_document group, item;
  ASSERT_TRUE(group.load_string(create_group_request("C", "G&", "Primary").c_str()));
  EXPECT_STREQ(group.select_node("//GROUP").node().attribute("NAME").value(), "G&");
  // A path that finds nothing gives an empty node, which converts to false.
  EXPECT_FALSE(group.select_node("//GROUP/OPENINGBALANCE").node());
  ASSERT_TRUE(item.load_string(create_stock_item_request("C", "Bolt", "Primary", "Nos<").c_str()));
  // The unit is the last argument and lands in BASEUNITS; its "<" must survive the round trip.
  EXPECT_STREQ(item.select_node("//STOCKITEM/BASEUNITS").node().text().as_string(), "Nos<");
  EXPECT_STREQ(item.select_node("//STOCKITEM").node().attribute("ACTION").value(), "Create");
}

}  // namespace
}  // namespace tally_agent
