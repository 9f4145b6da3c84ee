/*
 * Reads Tally master data from fake company books and checks the records, the requests sent and
 * the behaviour on failure. Each read goes out under its own collection ID, which is also the key
 * for scripting its answer, injecting faults and counting attempts. List reads return ordered JSON
 * records, the detail read picks one master by name, and the alter ID read returns a single
 * counter. When Tally keeps failing, the reads give back an empty result instead of throwing, so
 * an empty result alone does not prove that there are no masters.
 */
#include "tally_agent/tally/tally_masters.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "fakes/fake_tally_books.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/tally/tally_client_fixture.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;
using testing::BookCompany;
using testing::ClientHarness;
using testing::FakeTallyBooks;
using testing::Fault;
using testing::FaultKind;

// Declaration order matters: books and masters are both built from the harness. The ampersand in
// the company name makes every request depend on correct escaping.
struct MasterBooks {
  MasterBooks() { books.set_companies({BookCompany{"Shree & Co", "g1"}}); }
  ClientHarness h;
  FakeTallyBooks books{h.tally};
  TallyMasters masters{*h.client};
};

TEST(TallyMastersLists, EachListReadsItsElementsInAnswerOrder) {
  using Read = std::function<std::vector<MasterRecord>(TallyMasters&, const std::string&)>;
  struct Case {
    std::string id;
    // Holds a pointer to a member function; std::function passes the TallyMasters argument as the
    // object to call it on.
    Read read;
    std::string xml;
    // The expected values are exact, including type and key order. For ledgers, " 1,250.50 "
    // becomes the number 1250.5, while a missing balance becomes 0.0 with
    // opening_balance_available false, so that flag separates a real zero from no value.
    std::vector<ordered_json> expected;
  };
  // The second record in several answers is deliberately sparse. A missing NAME element falls back
  // to the NAME attribute, as with "Grains", and with neither the name is an empty string, not
  // null. Other missing fields are null, and so is a blank yes/no flag, which therefore differs
  // from No. Decimal places stay text.
  const std::vector<Case> cases = {
      {"HVRGroups", &TallyMasters::get_groups,
       "<GROUP NAME=\"Sundry Debtors\"><NAME>Sundry Debtors</NAME><PARENT>Current Assets</PARENT><GUID>gg1</GUID></GROUP>"
       "<GROUP><NAME>Cash</NAME></GROUP>",
       {{{"name", "Sundry Debtors"}, {"parent", "Current Assets"}, {"guid", "gg1"}},
        {{"name", "Cash"}, {"parent", nullptr}, {"guid", nullptr}}}},
      {"HVRLedgers", &TallyMasters::get_ledgers,
       "<LEDGER><NAME>Ravi</NAME><PARENT>Sundry Debtors</PARENT><GSTIN>29ABCDE1234F1Z5</GSTIN>"
       "<ISBILLWISEON>Yes</ISBILLWISEON><GUID>l1</GUID><OPENINGBALANCE> 1,250.50 </OPENINGBALANCE></LEDGER>"
       "<LEDGER><NAME>Cash</NAME><ISBILLWISEON> </ISBILLWISEON></LEDGER>",
       {{{"name", "Ravi"}, {"parent", "Sundry Debtors"}, {"gstin", "29ABCDE1234F1Z5"}, {"is_billwise_on", true},
         {"guid", "l1"}, {"opening_balance", 1250.5}, {"opening_balance_available", true}},
        {{"name", "Cash"}, {"parent", nullptr}, {"gstin", nullptr}, {"is_billwise_on", nullptr}, {"guid", nullptr},
         {"opening_balance", 0.0}, {"opening_balance_available", false}}}},
      {"HVRUnits", &TallyMasters::get_units,
       "<UNIT><NAME>Nos</NAME><ISSIMPLEUNIT>Yes</ISSIMPLEUNIT><ORIGINALNAME>Numbers</ORIGINALNAME>"
       "<DECIMALPLACES>0</DECIMALPLACES><GUID>u1</GUID></UNIT>",
       {{{"name", "Nos"}, {"is_simple", true}, {"symbol", "Numbers"}, {"decimal_places", "0"}, {"guid", "u1"}}}},
      {"HVRStockItems", &TallyMasters::get_stock_items,
       "<STOCKITEM><NAME>Rice</NAME><BASEUNITS>Kg</BASEUNITS><PARENT>Grains</PARENT><GUID>s1</GUID></STOCKITEM>",
       {{{"name", "Rice"}, {"unit", "Kg"}, {"parent", "Grains"}, {"guid", "s1"}}}},
      {"HVRStockGroups", &TallyMasters::get_stock_groups,
       "<STOCKGROUP NAME=\"Grains\"><PARENT>Primary</PARENT></STOCKGROUP><STOCKGROUP></STOCKGROUP>",
       {{{"name", "Grains"}, {"parent", "Primary"}, {"guid", nullptr}},
        {{"name", ""}, {"parent", nullptr}, {"guid", nullptr}}}},
      {"HVRGodowns", &TallyMasters::get_godowns, "<GODOWN NAME=\"Main Location\"><GUID>d1</GUID></GODOWN>",
       {{{"name", "Main Location"}, {"parent", nullptr}, {"guid", "d1"}}}},
      {"HVRVoucherTypes", &TallyMasters::get_voucher_types,
       "<VOUCHERTYPE NAME=\"Sales\"><NAME>Sales</NAME><PARENT>Sales</PARENT><GUID>v1</GUID></VOUCHERTYPE>",
       {{{"name", "Sales"}, {"parent", "Sales"}, {"guid", "v1"}}}},
      {"HVRCurrencies", &TallyMasters::get_currencies,
       "<CURRENCY NAME=\"INR\"><FORMALNAME>Indian Rupees</FORMALNAME><ORIGINALNAME>₹</ORIGINALNAME></CURRENCY>",
       {{{"name", "INR"}, {"formal_name", "Indian Rupees"}, {"symbol", "₹"}, {"guid", nullptr}}}},
  };
  for (const auto& c : cases) {
    // New books for each case keep request counts and leftover faults from carrying over into the
    // next one.
    MasterBooks b;
    b.books.set_master_xml(c.id, c.xml);
    EXPECT_EQ(c.read(b.masters, "Shree & Co"), c.expected) << c.id;
    const auto sent = b.h.tally.requests_with_id(c.id);
    ASSERT_EQ(sent.size(), 1u) << c.id;
    // The parsed envelope shows the company name unescaped, while the raw text must contain the
    // entity form.
    EXPECT_EQ(sent[0].envelope.current_companies, (std::vector<std::string>{"Shree & Co"}));
    EXPECT_NE(sent[0].envelope.raw.find("Shree &amp; Co"), std::string::npos);

    // Three failures cover all attempts of one read. The read that just succeeded now returns an
    // empty list, so earlier records are not served again.
    b.h.tally.inject(Fault{FaultKind::Status, 500}, 3);
    EXPECT_TRUE(c.read(b.masters, "Shree & Co").empty()) << c.id;
    b.h.tally.inject(Fault{FaultKind::MalformedXml}, 3);
    EXPECT_TRUE(c.read(b.masters, "Shree & Co").empty()) << c.id;
  }
}

// Only ledgers under DATA count, so Ghost in DESC is left out, and a ledger without a name is
// skipped. Ravi appears twice, first Yes and then No; the later entry wins and the map holds
// false.
TEST(TallyMastersLists, BillWiseFlagsUnderData) {
  MasterBooks b;
  // The answer is scripted by hand because it needs a DESC section beside DATA.
  b.h.tally.on_id("HVRLedgersBW", [](const testing::TallyEnvelope&) {
    return testing::FakeAnswer{
        200, "<ENVELOPE><DESC><LEDGER><NAME>Ghost</NAME><ISBILLWISEON>Yes</ISBILLWISEON></LEDGER></DESC><DATA>"
             "<LEDGER><NAME>Ravi</NAME><ISBILLWISEON>Yes</ISBILLWISEON></LEDGER><LEDGER><ISBILLWISEON>Yes</ISBILLWISEON>"
             "</LEDGER><LEDGER><NAME>Ravi</NAME><ISBILLWISEON>No</ISBILLWISEON></LEDGER></DATA></ENVELOPE>"};
  });
  EXPECT_EQ(b.masters.fetch_ledgers_bw("Shree & Co"),
            (std::map<std::string, std::optional<bool>>{{"Ravi", false}}));
}

TEST(TallyMastersDetail, FindsTheNamedMasterIgnoringCaseAndBlanks) {
  MasterBooks b;
  // The unrelated ledger comes first, so simply taking the first record of the answer would fail.
  b.books.set_master_xml("HVRLedgerDetail",
                         "<LEDGER NAME=\"Other\"><NAME>Other</NAME></LEDGER>"
                         "<LEDGER NAME=\"CASH Account\"><NAME>CASH Account</NAME><PARENT>Cash-in-Hand</PARENT>"
                         "<PANNO>abcde1234f</PANNO><STATENAME>Karnataka</STATENAME><ISINVENTORYON>No</ISINVENTORYON>"
                         "<AFFECTSSTOCK>Yes</AFFECTSSTOCK><CLOSINGBALANCE>-2,000.00</CLOSINGBALANCE><GUID>c1</GUID></LEDGER>");
  // Both names are folded before comparison: " Cash  account " and "CASH Account" each become
  // "cash account".
  const auto detail = b.masters.get_master_detail("Shree & Co", "Ledger", " Cash  account ");
  // inventory_affected is true although ISINVENTORYON says No, because AFFECTSSTOCK says Yes. The
  // PAN keeps its lower case here, unlike in the company profile, and "-2,000.00" is read as
  // -2000.0.
  EXPECT_EQ(detail, (ordered_json{{"name", "CASH Account"}, {"parent", "Cash-in-Hand"}, {"gstin", nullptr},
                                  {"pan", "abcde1234f"}, {"state", "Karnataka"}, {"registration_type", nullptr},
                                  {"cost_centre_enabled", nullptr}, {"inventory_affected", true},
                                  {"closing_balance", -2000.0}, {"closing_balance_available", true}, {"guid", "c1"}}));
  // Records did arrive, but none has this name, so the result is empty rather than a nearest
  // match.
  EXPECT_TRUE(b.masters.get_master_detail("Shree & Co", "Ledger", "Nobody").empty());

  // The master type must be spelled exactly. An unknown one is turned away before anything is
  // sent, which the unchanged request count proves.
  const std::size_t sent = b.h.tally.requests().size();
  EXPECT_TRUE(b.masters.get_master_detail("Shree & Co", "Ledgers", "Cash").empty());
  EXPECT_TRUE(b.masters.get_master_detail("Shree & Co", "ledger", "Cash").empty());
  EXPECT_EQ(b.h.tally.requests().size(), sent);

  b.books.set_master_xml("HVRStockItemDetail",
                         "<STOCKITEM NAME=\"Rice\"><NAME>Rice</NAME><HSNCODE>1006</HSNCODE><GSTRATE>5</GSTRATE></STOCKITEM>");
  // The item name is matched without regard to case as well, and the HSN code and GST rate stay
  // text.
  const auto item = b.masters.get_master_detail("Shree & Co", "StockItem", "rice");
  EXPECT_EQ(item["hsn"], "1006");
  EXPECT_EQ(item["gst_rate"], "5");
  EXPECT_EQ(item["valuation_method"], nullptr);
}

TEST(TallyMastersCounter, MasterAlterIdOfExactlyThatCompany) {
  MasterBooks b;
  BookCompany shree{"Shree & Co", "g1"};
  // Only this company gets a counter, so a 4321 reported for "Other" would have come from its
  // neighbour.
  shree.alt_mst_id = 4321;
  b.books.set_companies({shree, BookCompany{"Other", "g2"}});
  EXPECT_EQ(b.masters.get_master_alter_id("Shree & Co"), std::optional<std::int64_t>(4321));
  EXPECT_EQ(b.masters.get_master_alter_id("Other"), std::nullopt);
  // An unknown company and a known one without a counter give the same empty optional.
  EXPECT_EQ(b.masters.get_master_alter_id("Missing"), std::nullopt);
}

TEST(TallyMastersRetries, AttemptsPerReadWhenTallyKeepsFailing) {
  using Read = std::function<void(TallyMasters&)>;
  struct Case {
    std::string id;
    Read read;
    // Counts all requests including the first, so 3 means one try and two retries.
    std::size_t attempts;
  };
  // The alter ID read stops after two attempts, the others after three. Each lambda also checks
  // the empty value its read falls back to, since the return types differ.
  const std::vector<Case> cases = {
      {"HVRGroups", [](TallyMasters& m) { EXPECT_TRUE(m.get_groups("Shree & Co").empty()); }, 3},
      {"HVRLedgers", [](TallyMasters& m) { EXPECT_TRUE(m.get_ledgers("Shree & Co").empty()); }, 3},
      {"HVRGodowns", [](TallyMasters& m) { EXPECT_TRUE(m.get_godowns("Shree & Co").empty()); }, 3},
      {"HVRCurrencies", [](TallyMasters& m) { EXPECT_TRUE(m.get_currencies("Shree & Co").empty()); }, 3},
      {"HVRLedgersBW", [](TallyMasters& m) { EXPECT_TRUE(m.fetch_ledgers_bw("Shree & Co").empty()); }, 3},
      {"HVRLedgerDetail", [](TallyMasters& m) { EXPECT_TRUE(m.get_master_detail("Shree & Co", "Ledger", "Cash").empty()); }, 3},
      {"WexelMasterAlterId", [](TallyMasters& m) { EXPECT_FALSE(m.get_master_alter_id("Shree & Co").has_value()); }, 2},
  };
  for (const auto& c : cases) {
    MasterBooks b;
    log::ScopedCapture capture;
    // Ten faults exceed the largest attempt count, so the read's own limit ends the loop, not a
    // success.
    b.h.tally.inject(Fault{FaultKind::Status, 500}, 10, c.id);
    c.read(b.masters);
    EXPECT_EQ(b.h.tally.requests_with_id(c.id).size(), c.attempts) << c.id;
    // The collection ID is the label the lane, the scheduler and the pressure meter see.
    EXPECT_TRUE(capture->contains("TALLY_IO_START op=" + c.id + " ")) << c.id;
  }
}

}  // namespace
}  // namespace tally_agent
