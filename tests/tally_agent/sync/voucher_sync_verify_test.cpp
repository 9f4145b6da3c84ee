// The verification uploads of the voucher sync: fake Tally books, fake cloud, real store.
#include <gtest/gtest.h>

#include "tally_agent/sync/voucher_sync.hpp"
#include "tally_agent/sync/company_sync_harness.hpp"
#include "tally_agent/sync/voucher_sync_rig.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;
using testing::book_voucher;
using testing::BookVoucher;
using testing::FakeAnswer;
using testing::kCompany;
using testing::kTotalsId;
using testing::ScriptedResponse;
using testing::SyncRig;
namespace routes = testing::cloud_routes;

// Gives the verification tests one common set of books for April to June 2025. The expected
// statistics in kStats are worked out from exactly these entries, so a voucher or master added
// here changes them too.
struct VerifyRig : SyncRig {
  VerifyRig() {
    // The cancelled voucher is the one Sales entry in May. If it were counted, Sales would rise
    // from 3 to 4 and a May entry would appear under its months.
    BookVoucher voided = book_voucher("s-x", "2025-05-20", "Sales", 9);
    voided.cancelled = true;
    books.add_vouchers({book_voucher("s-1", "2025-04-02", "Sales", 1), book_voucher("s-2", "2025-04-28", "Sales", 2),
                        book_voucher("s-3", "2025-06-30", "Sales", 3), voided,
                        book_voucher("r-1", "2025-05-05", "Receipt", 4)});
    books.set_master_xml("HVRGroups", testing::named("GROUP", {"Sundry Debtors", "Cash-in-Hand"}));
    // The three ledgers cover three kinds of opening balance: an amount, no tag at all, and an
    // explicit zero. The ledger test further down depends on this order.
    books.set_master_xml("HVRLedgers",
                         "<LEDGER><NAME>Ravi</NAME><PARENT>Sundry Debtors</PARENT><GSTIN>27ABCDE1234F1Z5</GSTIN>"
                         "<ISBILLWISEON>Yes</ISBILLWISEON><OPENINGBALANCE>-500.00</OPENINGBALANCE><GUID>l1</GUID></LEDGER>"
                         "<LEDGER><NAME>Cash</NAME><PARENT>Cash-in-Hand</PARENT><GUID>l2</GUID></LEDGER>"
                         "<LEDGER><NAME>Sales</NAME><PARENT>Sales Accounts</PARENT><OPENINGBALANCE>0</OPENINGBALANCE>"
                         "</LEDGER>");
    books.set_master_xml("HVRStockItems", "<STOCKITEM><NAME>Rice</NAME><BASEUNITS>Kg</BASEUNITS></STOCKITEM>");
    books.set_master_xml("HVRCurrencies", testing::named("CURRENCY", {"INR"}));
  }
  // Parses each body sent to a route, in the order of the requests. The parse result is
  // dereferenced unchecked, so it is meant for routes whose requests carry JSON.
  std::vector<ordered_json> bodies(std::string_view route) const {
    std::vector<ordered_json> out;
    for (const auto& r : cloud.requests_to(route)) out.push_back(*testing::FakeCloud::json_body(r));
    return out;
  }
};

// Sales has two vouchers in April and one in June, Receipt one in May. A month without a countable
// voucher is absent rather than zero. ordered_json also compares the order of keys, so Receipt has
// to stand before Sales here and in the result.
const ordered_json kStats = {
    {"voucher_type_counts", {{"Receipt", 1}, {"Sales", 3}}},
    {"monthly", {{"Receipt", {{"2025-05", 1}}}, {"Sales", {{"2025-04", 2}, {"2025-06", 1}}}}},
    {"master_counts", {{"groups", 2}, {"ledgers", 3}, {"stock_items", 1}, {"voucher_types", 2}, {"currencies", 1}}}};

// The same statistics must appear twice, in the body the cloud receives and in the value handed
// back to the caller, and the cloud's answer is passed on unchanged under result.
TEST(VoucherVerification, TallysStatisticsOfThePeriodReachTheCloud) {
  VerifyRig rig;
  rig.cloud.set_answer(routes::kVerificationSubmit, ScriptedResponse::json(200, R"({"overall_status":"MATCH"})"));
  const ordered_json out = rig.sync().fetch_and_submit_verification(kCompany, "2025-04-01", "2025-06-30");
  EXPECT_EQ(out, (ordered_json{{"submitted", true}, {"result", {{"overall_status", "MATCH"}}}, {"tally_stats", kStats}}));
  const auto sent = rig.bodies(routes::kVerificationSubmit);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["company"], kCompany);
  EXPECT_EQ(sent[0]["period_from"], "2025-04-01");
  EXPECT_EQ(sent[0]["period_to"], "2025-06-30");
  EXPECT_EQ(sent[0]["tally_stats"], kStats);
  EXPECT_EQ(sent[0]["connector_version"], "9.9.9");
}

// A failed monthly count costs that month alone. The totals per type come from the first three
// calls, which succeeded, so Receipt still counts 1 there.
TEST(VoucherVerification, AMonthWhoseCountFailsIsLeftOutAndTheRestGoes) {
  VerifyRig rig;
  // Three months for the whole period, then the three one by one: the fifth is May's own.
  rig.books.fail_call(kTotalsId, 5, FakeAnswer{500, "busy"});
  const ordered_json out = rig.sync().fetch_and_submit_verification(kCompany, "2025-04-01", "2025-06-30");
  EXPECT_EQ(out["submitted"], true);
  ordered_json expected = kStats;
  // May was the one month with a Receipt, so the whole Receipt entry disappears from the monthly
  // part. The gap isn't filled with a zero, which the cloud would read as a real count.
  expected["monthly"] = {{"Sales", {{"2025-04", 2}, {"2025-06", 1}}}};
  EXPECT_EQ(out["tally_stats"], expected);
  EXPECT_EQ(rig.bodies(routes::kVerificationSubmit).at(0)["tally_stats"], expected);
}

// The second call belongs to the three that make up the totals for the whole period. Without it
// the totals would be too low, so the submission is dropped altogether, unlike the failed monthly
// count above.
TEST(VoucherVerification, APartialCountIsNeverSent) {
  VerifyRig rig;
  rig.books.fail_call(kTotalsId, 2, FakeAnswer{500, "busy"});
  EXPECT_EQ(rig.sync().fetch_and_submit_verification(kCompany, "2025-04-01", "2025-06-30"),
            (ordered_json{{"skipped", true}, {"reason", "tally_read_incomplete"}}));
  EXPECT_EQ(rig.cloud.count(routes::kVerificationSubmit), 0u);
}

// The reasons separate two outcomes: submit_rejected when the cloud answers with another status,
// submit_failed when no answer comes or a 200 can't be read as JSON. The statistics are returned
// in each case, so the caller keeps what was read from Tally.
TEST(VoucherVerification, OnlyA200CountsAsSubmitted) {
  struct Case {
    const char* what;
    ScriptedResponse answer;
    const char* reason;
  };
  const Case cases[] = {
      {"refused", ScriptedResponse::json(409, R"({"detail":"stale period"})"), "submit_rejected"},
      {"not answered", ScriptedResponse::dropped(), "submit_failed"},
      {"a 200 that is not JSON", ScriptedResponse::text(200, "<html>ok</html>", "text/html"), "submit_failed"},
  };
  for (const Case& c : cases) {
    // A fresh rig for each case keeps the answer set for one case out of the next.
    VerifyRig rig;
    rig.cloud.set_answer(routes::kVerificationSubmit, c.answer);
    const ordered_json out = rig.sync().fetch_and_submit_verification(kCompany, "2025-04-01", "2025-06-30");
    EXPECT_EQ(out, (ordered_json{{"skipped", true}, {"reason", c.reason}, {"tally_stats", kStats}})) << c.what;
    EXPECT_FALSE(out.contains("submitted")) << c.what;
  }
}

// Follows the rig's three ledgers into the comparison form, in the order in which Tally lists
// them. Values Tally didn't give are sent as null instead of being left out, as with master_id and
// alter_id.
TEST(MasterVerification, LedgersGoInTheComparisonShape) {
  VerifyRig rig;
  rig.cloud.set_answer(routes::kMasterIdentity, ScriptedResponse::json(200, R"({"status":"MATCHED","extra":0})"));
  const ordered_json out = rig.sync().fetch_and_submit_master_verification(kCompany, "Ledger");
  EXPECT_EQ(out, (ordered_json{{"submitted", true}, {"count", 3}, {"result", {{"status", "MATCHED"}, {"extra", 0}}}}));
  const auto sent = rig.bodies(routes::kMasterIdentity);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["master_type"], "Ledger");
  const ordered_json& masters = sent[0]["tally_masters"];
  ASSERT_EQ(masters.size(), 3u);
  EXPECT_EQ(masters[0]["name"], "Ravi");
  EXPECT_EQ(masters[0]["under"], "Sundry Debtors");
  EXPECT_EQ(masters[0]["statutory"]["gstin"], "27ABCDE1234F1Z5");
  EXPECT_EQ(masters[0]["settings"]["bill_wise_enabled"], true);
  // The side follows from the sign: -500.00 becomes the amount -500.0 with Cr, and the sign stays
  // on the amount.
  EXPECT_EQ(masters[0]["opening_balance"],
            (ordered_json{{"amount", -500.0}, {"dr_cr", "Cr"}, {"available", true}, {"source", "TALLY_LEDGER_MASTER"}}));
  EXPECT_EQ(masters[0]["identity"], (ordered_json{{"tally_guid", "l1"}, {"master_id", nullptr}, {"alter_id", nullptr}}));
  // Cash has no opening balance tag, so the balance is marked as not available and carries no
  // source. It must stay distinct from a balance of zero.
  EXPECT_EQ(masters[1]["opening_balance"],
            (ordered_json{{"amount", nullptr}, {"dr_cr", nullptr}, {"available", false}, {"source", nullptr}}));
  // The explicit zero of the Sales ledger is a real amount, but it belongs to neither side, so
  // dr_cr is null.
  EXPECT_EQ(masters[2]["opening_balance"]["amount"], 0.0);
  EXPECT_EQ(masters[2]["opening_balance"]["dr_cr"], nullptr);
}

// An empty list could be taken by the cloud as a company without such masters, so it isn't sent.
// An unsupported type is refused even earlier, before Tally is asked.
TEST(MasterVerification, AnEmptyReadOrAnUnsupportedTypeIsNeverSubmitted) {
  VerifyRig rig;
  rig.books.set_master_xml("HVRUnits", "");
  EXPECT_EQ(rig.sync().fetch_and_submit_master_verification(kCompany, "Unit"),
            (ordered_json{{"skipped", true}, {"reason", "empty_read"}}));
  // Clears the requests of the Unit read, so that the empty list checked below speaks for Godown
  // alone.
  rig.tally.clear_requests();
  EXPECT_EQ(rig.sync().fetch_and_submit_master_verification(kCompany, "Godown"),
            (ordered_json{{"skipped", true}, {"reason", "unsupported_master_type"}}));
  EXPECT_TRUE(rig.tally.requests().empty());  // nothing read for a type it cannot compare
  EXPECT_EQ(rig.cloud.count(routes::kMasterIdentity), 0u);

  // Tally not answering reads as an empty list: still never sent.
  rig.tally.inject(testing::Fault{testing::FaultKind::Status, 500}, 3, "HVRCurrencies");
  EXPECT_EQ(rig.sync().fetch_and_submit_master_verification(kCompany, "Currency")["reason"], "empty_read");
  EXPECT_EQ(rig.cloud.count(routes::kMasterIdentity), 0u);
}

// The count of one request shows that the groups were read and sent and that the refusal came from
// the cloud; a skip before sending would give the same result shape with a different reason. It
// also shows that a 422 isn't tried again.
TEST(MasterVerification, ARefusedSubmissionIsNotReportedAsSubmitted) {
  VerifyRig rig;
  rig.cloud.set_answer(routes::kMasterIdentity, ScriptedResponse::json(422, R"({"detail":"bad"})"));
  EXPECT_EQ(rig.sync().fetch_and_submit_master_verification(kCompany, "Group"),
            (ordered_json{{"skipped", true}, {"reason", "submit_rejected"}}));
  EXPECT_EQ(rig.cloud.count(routes::kMasterIdentity), 1u);
}

// A GST rate of 0 is sent as null, the same as the missing taxability, so the cloud doesn't
// compare it as a real rate. The HSN code and the costing method go through as Tally's text.
TEST(MasterDetail, OneMastersDeepFieldsWithZeroAsNotComparable) {
  VerifyRig rig;
  rig.books.set_master_xml("HVRStockItemDetail",
                           "<STOCKITEM NAME=\"Rice\"><NAME>Rice</NAME><GSTHSNCODE>1006</GSTHSNCODE><GSTRATE>0</GSTRATE>"
                           "<COSTINGMETHOD>Avg. Cost</COSTINGMETHOD></STOCKITEM>");
  rig.cloud.set_answer(routes::kMasterDetail, ScriptedResponse::json(200, R"({"comparison_status":"MATCH"})"));
  EXPECT_EQ(rig.sync().fetch_and_submit_master_detail(kCompany, "StockItem", "Rice"),
            (ordered_json{{"submitted", true}, {"result", {{"comparison_status", "MATCH"}}}}));
  const auto sent = rig.bodies(routes::kMasterDetail);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["master_name"], "Rice");
  EXPECT_EQ(sent[0]["tally_detail"],
            (ordered_json{{"gst", {{"hsn", "1006"}, {"gst_rate", nullptr}, {"taxability", nullptr}}},
                          {"valuation_method", "Avg. Cost"}}));

  // A 503 is reported with the same reason as a refusal such as 422: what counts is that an answer
  // other than 200 came.
  rig.cloud.set_answer(routes::kMasterDetail, ScriptedResponse::json(503, "{}"));
  EXPECT_EQ(rig.sync().fetch_and_submit_master_detail(kCompany, "StockItem", "Rice"),
            (ordered_json{{"skipped", true}, {"reason", "submit_rejected"}}));
}

}  // namespace
}  // namespace tally_agent
