/*
 * Pins how a request label becomes an operation class, and how that class gives two separate
 * numbers, one for the I/O scheduler and one for the execution lane. A table of raw labels runs
 * through the classifier and both priority lookups, then the library's own label map is checked
 * against the same classifier. The remaining tests cover requests that carry only a number and the
 * border between user and background work. Postings sit at 0 on both scales, background reads at
 * the high end.
 */
#include "tally_agent/tally/governance/tally_operation_class.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tally_agent {
namespace {

struct Row {
  // An absent label and an empty one are separate inputs, though both must end up as a user fetch.
  std::optional<std::string> label;
  OperationClass cls;
  // The two priorities do not move together: VERIFY has 10 here and 0 for the lane, while
  // BATCH_POST has 10 here and 50 for the lane.
  int io_priority;
  int lane_priority;
};

TEST(OperationClassTest, TableOfLabelsClassesAndPriorities) {
  const Row rows[] = {
      {std::nullopt, OperationClass::USER_FETCH, 20, 10},
      {"", OperationClass::USER_FETCH, 20, 10},
      {"   ", OperationClass::USER_FETCH, 20, 10},
      {"UNKNOWN", OperationClass::USER_FETCH, 20, 10},
      {"  post_voucher  ", OperationClass::POST, 0, 0},
      {"import", OperationClass::POST, 0, 0},
      {"ALTER_LEDGER", OperationClass::MASTER_MUTATION, 5, 0},
      {"WEXEL VOUCHER READBACK COLLECTION", OperationClass::VERIFY, 10, 0},
      {"POST_VOUCHER_BATCH_ITEM", OperationClass::BATCH_POST, 10, 50},
      {"COMPANY_IDENTITY_READ", OperationClass::COMPANY_GUARD, 25, 10},
      {"$$CurrentCompany", OperationClass::COMPANY_GUARD, 25, 10},
      {"WexelCompanyCaps", OperationClass::COMPANY_GUARD, 25, 10},
      {"TALLY_STATUS", OperationClass::STATUS_PROBE, 60, 10},
      {"StockItemGstProfileWave", OperationClass::PROFILE_SYNC, 70, 100},
      {"HVRLEDGERS", OperationClass::MASTER_SYNC, 80, 100},
      {"Vozudu Incremental Voucher Collection", OperationClass::VOUCHER_INCREMENTAL, 90, 100},
      {"VOZUDU VOUCHER COLLECTION", OperationClass::VOUCHER_BACKFILL, 100, 100},
      {"VOUCHER_COUNT", OperationClass::VOUCHER_BACKFILL, 100, 100},
      {"RAW_VOUCHER_PROBE", OperationClass::DIAGNOSTIC, 110, 100},
      // Not listed anywhere: interactive, never background.
      {"PERIOD_RESTORE", OperationClass::USER_FETCH, 20, 10},
      {"VOUCHER_TYPE_TOTALS", OperationClass::USER_FETCH, 20, 10},
      {"WexelMasterAlterId", OperationClass::USER_FETCH, 20, 10},
      {"WexelCurrentDate", OperationClass::USER_FETCH, 20, 10},
      // Inner blanks are part of the label; a partial match is no match.
      {"VOZUDU  VOUCHER COLLECTION", OperationClass::USER_FETCH, 20, 10},
      {"$CURRENTCOMPANY", OperationClass::USER_FETCH, 20, 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label.value_or("<absent>"));
    std::optional<std::string_view> label;
    // The view points into the row, which outlives the calls. An absent label stays nullopt
    // instead of turning into an empty view.
    if (row.label) label = *row.label;
    EXPECT_EQ(classify_operation(label), row.cls);
    EXPECT_EQ(priority_value(priority_for_operation(label)), row.io_priority);
    EXPECT_EQ(lane_priority_for(label), row.lane_priority);
  }
}

TEST(OperationClassTest, KnownOperationsAgreeWithClassification) {
  const auto& known = known_operations();
  // A pinned count: adding or removing a known label means changing this number too.
  EXPECT_EQ(known.size(), 57u);
  for (const auto& [label, cls] : known) {
    // Keys must already be in normalized form, because incoming labels are trimmed and
    // upper-cased; a key in another form would not equal its own normalized label.
    EXPECT_EQ(normalize_operation(label), label);
    EXPECT_EQ(classify_operation(label), cls) << label;
  }
  EXPECT_EQ(known.at("WEXEL EXPLICIT DATE VOUCHER COLLECTION"), OperationClass::VOUCHER_BACKFILL);
}

TEST(OperationClassTest, LanePriorityOfARequestWithoutAnOperationName) {
  // With neither label nor number the request counts as interactive, so it is not pushed behind
  // background reads.
  EXPECT_EQ(lane_priority_for_io(std::nullopt), LANE_PRIORITY_INTERACTIVE);
  EXPECT_EQ(lane_priority_for_io(0), LANE_PRIORITY_FOREGROUND);
  EXPECT_EQ(lane_priority_for_io(priority_value(TallyIoPriority::VERIFY_VOUCHER)), LANE_PRIORITY_FOREGROUND);
  EXPECT_EQ(lane_priority_for_io(25), LANE_PRIORITY_INTERACTIVE);
  EXPECT_EQ(lane_priority_for_io(priority_value(TallyIoPriority::PROFILE_SYNC)), LANE_PRIORITY_BACKGROUND);
  EXPECT_EQ(lane_priority_for_io(100), LANE_PRIORITY_BACKGROUND);
}

TEST(OperationClassTest, UserWorkBoundaryAndNames) {
  // The border lies between 25, which is still user work, and 60, which is not.
  EXPECT_TRUE(is_user_priority(priority_value(priority_for_operation("COMPANY_IDENTITY_READ"))));
  EXPECT_FALSE(is_user_priority(priority_value(priority_for_operation("TALLY_STATUS"))));
  EXPECT_EQ(normalize_operation(std::nullopt), "");
  EXPECT_EQ(normalize_operation("\t vch coll \n"), "VCH COLL");
  EXPECT_EQ(operation_class_name(OperationClass::VOUCHER_INCREMENTAL), "VOUCHER_INCREMENTAL");
  EXPECT_EQ(operation_class_name(classify_operation("COMPANY_IDENTITY_READ")), "COMPANY_GUARD");
}

}  // namespace
}  // namespace tally_agent
