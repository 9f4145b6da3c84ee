// The masters' identity and detail shapes the cloud's comparison engine reads.
#include "tally_agent/sync/master_shapes.hpp"

#include <gtest/gtest.h>

#include "tally_agent/common/json_text.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;

// Compares as text on purpose: it pins the key order and the number format, where a JSON
// comparison would accept -500 for -500.0.
std::string shape(std::string_view type, const ordered_json& row) {
  return json_text::compact(normalize_tally_master(type, row));
}

// The row parameter is a JSON value, so a caller can also pass nullptr or plain text, which arrive
// as JSON null and a JSON string.
std::string detail(std::string_view type, const ordered_json& row) {
  return json_text::compact(normalize_tally_master_detail(type, row));
}

// The sign of the amount picks the side: below zero is Cr, above zero is Dr, and zero has no side.
// The amount keeps its sign next to dr_cr, so a reader must not apply the side a second time.
TEST(NormalizeTallyMaster, LedgerOpeningBalanceSides) {
  struct Case {
    ordered_json row;
    const char* opening;
  };
  // The available flag is what decides. With it set, a missing number becomes 0.0; with it false
  // or absent, amount, side and source are all null, so a true zero balance stays distinct from an
  // unknown one. Loose input is accepted as well: the text "-1,200.00" loses its comma and becomes
  // -1200.0, and a flag of 1 is written as true.
  const Case cases[] = {
      {{{"opening_balance", -500.0}, {"opening_balance_available", true}},
       R"({"amount":-500.0,"dr_cr":"Cr","available":true,"source":"TALLY_LEDGER_MASTER"})"},
      {{{"opening_balance", 1250.5}, {"opening_balance_available", true}},
       R"({"amount":1250.5,"dr_cr":"Dr","available":true,"source":"TALLY_LEDGER_MASTER"})"},
      {{{"opening_balance", 0.0}, {"opening_balance_available", true}},
       R"({"amount":0.0,"dr_cr":null,"available":true,"source":"TALLY_LEDGER_MASTER"})"},
      // Available without a number: 0.0.
      {{{"opening_balance_available", true}},
       R"({"amount":0.0,"dr_cr":null,"available":true,"source":"TALLY_LEDGER_MASTER"})"},
      {{{"opening_balance", "-1,200.00"}, {"opening_balance_available", 1}},
       R"({"amount":-1200.0,"dr_cr":"Cr","available":true,"source":"TALLY_LEDGER_MASTER"})"},
      // Tally gave no opening balance: nothing to compare, whatever the number says.
      {{{"opening_balance", 0.0}, {"opening_balance_available", false}},
       R"({"amount":null,"dr_cr":null,"available":false,"source":null})"},
      {ordered_json::object(), R"({"amount":null,"dr_cr":null,"available":false,"source":null})"},
  };
  for (const Case& c : cases) {
    // Only the opening_balance member is compared here; the rest of the ledger shape is pinned by
    // the next test.
    EXPECT_EQ(json_text::compact(normalize_tally_master("Ledger", c.row)["opening_balance"]), c.opening) << c.row.dump();
  }
}

TEST(NormalizeTallyMaster, EveryTypeInItsKeyOrder) {
  // The input order differs from the output order, which shows that the shape sets the order and
  // not the row. Several keys also change name or place: parent becomes under, guid becomes
  // identity.tally_guid and is_billwise_on becomes settings.bill_wise_enabled.
  const ordered_json ledger = {{"name", "Ravi Traders"}, {"parent", "Sundry Debtors"}, {"gstin", "27ABCDE1234F1Z5"},
                               {"is_billwise_on", true},  {"guid", "g-1"},             {"opening_balance", -500.0},
                               {"opening_balance_available", true}};
  EXPECT_EQ(shape("Ledger", ledger),
            R"({"master_type":"Ledger","name":"Ravi Traders","under":"Sundry Debtors",)"
            R"("statutory":{"gstin":"27ABCDE1234F1Z5"},)"
            R"("opening_balance":{"amount":-500.0,"dr_cr":"Cr","available":true,"source":"TALLY_LEDGER_MASTER"},)"
            R"("settings":{"bill_wise_enabled":true},"identity":{"tally_guid":"g-1","master_id":null,"alter_id":null}})");
  // The row has no hsn or gst_rate, yet both keys are written as null. A reader can rely on the
  // keys being there.
  EXPECT_EQ(shape("StockItem", {{"name", "Rice"}, {"unit", "Kg"}, {"parent", "Grains"}, {"guid", "s1"}}),
            R"({"master_type":"StockItem","name":"Rice","under":"Grains","base_unit":"Kg",)"
            R"("gst":{"hsn":null,"gst_rate":null},"identity":{"tally_guid":"s1","master_id":null,"alter_id":null}})");
  // Without a parent the group names the item's place.
  EXPECT_EQ(normalize_tally_master("StockItem", {{"name", "Salt"}, {"parent", nullptr}, {"group", "Spices"}})["under"],
            "Spices");
  // The values keep their JSON types: decimal_places stays the text "0" and the two ids stay
  // numbers. A zero is a real value here, unlike the GST rate in the detail shape, where it turns
  // into null.
  EXPECT_EQ(shape("Unit", {{"name", "Nos"}, {"symbol", "nos"}, {"decimal_places", "0"}, {"guid", "u1"},
                           {"master_id", 7}, {"alter_id", 9}}),
            R"({"master_type":"Unit","name":"Nos","symbol":"nos","decimal_places":"0",)"
            R"("identity":{"tally_guid":"u1","master_id":7,"alter_id":9}})");
  EXPECT_EQ(shape("Currency", {{"name", "INR"}, {"formal_name", "Indian Rupee"}, {"symbol", "₹"}}),
            R"({"master_type":"Currency","name":"INR","symbol":"₹",)"
            R"("identity":{"tally_guid":null,"master_id":null,"alter_id":null}})");
  // The parent of a voucher type is read from parent_type and keeps that name; this shape has no
  // under key.
  EXPECT_EQ(shape("VoucherType", {{"name", "Sales"}, {"parent_type", "Sales"}}),
            R"({"master_type":"VoucherType","name":"Sales","parent_type":"Sales",)"
            R"("identity":{"tally_guid":null,"master_id":null,"alter_id":null}})");
  EXPECT_EQ(shape("Group", {{"name", "Sundry Debtors"}, {"parent", "Current Assets"}, {"guid", "gr-1"}}),
            R"({"master_type":"Group","name":"Sundry Debtors","under":"Current Assets",)"
            R"("identity":{"tally_guid":"gr-1","master_id":null,"alter_id":null}})");
  // A godown without a parent keeps its under key, with null.
  EXPECT_EQ(shape("Godown", {{"name", "Main Location"}}),
            R"({"master_type":"Godown","name":"Main Location","under":null,)"
            R"("identity":{"tally_guid":null,"master_id":null,"alter_id":null}})");
}

TEST(NormalizeTallyMasterDetail, EmptyZeroOrAbsentIsNotComparable) {
  // A rate of "0" becomes null, so it reads as nothing to compare and not as a rate of zero.
  EXPECT_EQ(detail("StockItem", {{"hsn", "1006"}, {"gst_rate", "0"}, {"taxability", ""}, {"valuation_method", "Avg. Cost"}}),
            R"({"gst":{"hsn":"1006","gst_rate":null,"taxability":null},"valuation_method":"Avg. Cost"})");
  // A value of blanks alone counts as empty. The rate "18" passes through as text and is not
  // turned into a number.
  EXPECT_EQ(detail("StockItem", {{"hsn", " "}, {"gst_rate", "18"}, {"taxability", "Taxable"}}),
            R"({"gst":{"hsn":null,"gst_rate":"18","taxability":"Taxable"},"valuation_method":null})");
  // Zero is recognised by value, not by spelling: the number 0 and the text "0.00" both give null,
  // while 12.0 stays a number.
  EXPECT_EQ(normalize_tally_master_detail("StockItem", {{"gst_rate", 0}})["gst"]["gst_rate"], nullptr);
  EXPECT_EQ(normalize_tally_master_detail("StockItem", {{"gst_rate", "0.00"}})["gst"]["gst_rate"], nullptr);
  EXPECT_EQ(normalize_tally_master_detail("StockItem", {{"gst_rate", 12.0}})["gst"]["gst_rate"], 12.0);

  // A false setting is an answer and stays false; only a null or absent one is null. Treating
  // false like an empty value would lose the difference between a switched-off setting and an
  // unknown one. The closing balance keeps its sign and, unlike the opening balance, has no dr_cr
  // or source.
  EXPECT_EQ(detail("Ledger", {{"pan", "ABCDE1234F"},
                              {"state", ""},
                              {"registration_type", "Regular"},
                              {"cost_centre_enabled", false},
                              {"inventory_affected", nullptr},
                              {"closing_balance", -75.25},
                              {"closing_balance_available", true}}),
            R"({"statutory":{"pan":"ABCDE1234F","state":null,"registration_type":"Regular"},)"
            R"("settings":{"cost_centre_enabled":false,"inventory_affected":null},)"
            R"("closing_balance":{"amount":-75.25,"available":true}})");
  // Even with nothing to report, each section and key is still written, so the shape does not
  // depend on the row.
  EXPECT_EQ(detail("Ledger", {{"closing_balance", nullptr}, {"closing_balance_available", false}}),
            R"({"statutory":{"pan":null,"state":null,"registration_type":null},)"
            R"("settings":{"cost_centre_enabled":null,"inventory_affected":null},)"
            R"("closing_balance":{"amount":null,"available":false}})");
  // prevent_duplicate becomes prevent_duplicate_numbers inside the numbering record, and the
  // absent suffix is null.
  EXPECT_EQ(detail("VoucherType", {{"numbering_method", "Automatic"}, {"prevent_duplicate", true}, {"prefix", "INV/"}}),
            R"({"numbering":{"method":"Automatic","prevent_duplicate_numbers":true,"prefix":"INV/","suffix":null}})");
  EXPECT_EQ(detail("Group", {{"behaves_like_sub_ledger", false}}), R"({"behaves_like_sub_ledger":false})");
  // A godown has no detail fields, so the result is an empty object and not null.
  EXPECT_EQ(detail("Godown", {{"name", "Main"}}), "{}");
}

TEST(NormalizeTallyMasterDetail, AMissingRowCountsAsEmpty) {
  // JSON null in place of a record must not throw on the key lookups; it gives the same keys as an
  // empty row, each null.
  EXPECT_EQ(detail("StockItem", nullptr),
            R"({"gst":{"hsn":null,"gst_rate":null,"taxability":null},"valuation_method":null})");
  // Text in place of a record is handled the same way.
  EXPECT_EQ(detail("Group", "not a record"), R"({"behaves_like_sub_ledger":null})");
  // master_type comes from the argument and not from the row, so it is present even here. The
  // missing balance flag counts as false, which leaves the opening balance unavailable.
  EXPECT_EQ(shape("Ledger", nullptr),
            R"({"master_type":"Ledger","name":null,"under":null,"statutory":{"gstin":null},)"
            R"("opening_balance":{"amount":null,"dr_cr":null,"available":false,"source":null},)"
            R"("settings":{"bill_wise_enabled":null},"identity":{"tally_guid":null,"master_id":null,"alter_id":null}})");
}

}  // namespace
}  // namespace tally_agent
