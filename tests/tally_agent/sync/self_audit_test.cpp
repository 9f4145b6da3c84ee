// The completeness verdict, checked against hand-computed cases.
#include "tally_agent/sync/self_audit.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "tally_agent/common/json_text.hpp"
#include "tally_agent/tally/tally_vouchers.hpp"

namespace tally_agent {
namespace {

using Counts = std::map<std::string, std::int64_t>;

// The percent is 100 * app total / Tally total, capped at 100 and rounded to two places, with
// 100.0 if both sides are empty and 0.0 if only Tally is. The status comes from the types one by
// one: any short type gives SHORT, any extra one EXTRA, both together MISMATCH. A surplus in one
// type can therefore lift the percent but not hide the gap in another.
TEST(EvaluateCompleteness, TableOfHandComputedVerdicts) {
  struct Case {
    const char* what;
    // A type absent on one side counts as zero there, which is why Journal with 0 vouchers and no
    // cloud entry is still OK.
    Counts tally;
    Counts app;
    const char* overall;
    double percent;
    std::vector<std::string> short_types;
    std::vector<std::string> extra_types;
  };
  const Case cases[] = {
      {"both empty", {}, {}, "OK", 100.0, {}, {}},
      {"Tally empty, cloud holds 5", {}, {{"Sales", 5}}, "EXTRA", 0.0, {}, {"Sales"}},
      {"one short", {{"Sales", 10}}, {{"Sales", 9}}, "SHORT", 90.0, {"Sales"}, {}},
      // 14 of 15: 93.333...
      {"short and extra", {{"Sales", 10}, {"Receipt", 5}}, {{"Sales", 11}, {"Receipt", 3}}, "MISMATCH", 93.33,
       {"Receipt"}, {"Sales"}},
      {"cloud holds more: capped at 100", {{"Sales", 5}}, {{"Sales", 7}}, "EXTRA", 100.0, {}, {"Sales"}},
      {"all equal", {{"Sales", 3}, {"Journal", 0}}, {{"Sales", 3}}, "OK", 100.0, {}, {}},
      // 100 * 1 / 800 = 0.125 exactly: a tie, to the even digit.
      {"tie to even, down", {{"Sales", 800}}, {{"Sales", 1}}, "SHORT", 0.12, {"Sales"}, {}},
      // 0.375 exactly: a tie, to the even digit 8.
      {"tie to even, up", {{"Sales", 800}}, {{"Sales", 3}}, "SHORT", 0.38, {"Sales"}, {}},
      // 100 * 201 / 20000 is the double nearest 1.005, which lies below 1.005.
      {"binary value below the decimal tie", {{"Sales", 20000}}, {{"Sales", 201}}, "SHORT", 1.0, {"Sales"}, {}},
      // 100 * 1070 / 40000: the double nearest 2.675 lies below it.
      {"2.675 rounds down", {{"Sales", 40000}}, {{"Sales", 1070}}, "SHORT", 2.67, {"Sales"}, {}},
      // 100 * 227 / 20000: the double nearest 1.135 lies above it.
      {"1.135 rounds up", {{"Sales", 20000}}, {{"Sales", 227}}, "SHORT", 1.14, {"Sales"}, {}},
      {"a type only the cloud names", {{"Sales", 4}}, {{"Sales", 4}, {"Stale", 2}}, "EXTRA", 100.0, {}, {"Stale"}},
  };
  for (const Case& c : cases) {
    const CompletenessVerdict v = evaluate_completeness(c.tally, c.app);
    EXPECT_EQ(v.overall_status, c.overall) << c.what;
    // Exact comparison of doubles is intended: the rounded result has to be the very double that
    // the literal in the table gives.
    EXPECT_EQ(v.completeness_percent, c.percent) << c.what;
    EXPECT_EQ(v.short_types, c.short_types) << c.what;
    EXPECT_EQ(v.extra_types, c.extra_types) << c.what;
  }
}

// Items cover the types of both sides, sorted by name. Each gap is Tally minus cloud, so it is
// negative when the cloud holds more. The totals 17 and 15 give 88.235..., hence 88.24.
TEST(EvaluateCompleteness, ItemsInNameOrderWithTotalsAndGaps) {
  const CompletenessVerdict v =
      evaluate_completeness({{"Sales", 10}, {"Receipt", 5}, {"Journal", 2}}, {{"Sales", 11}, {"Receipt", 3}, {"Stale", 1}});
  EXPECT_EQ(v.tally_total, 17);
  EXPECT_EQ(v.app_total, 15);
  // Compared as text, so key order and number format are part of the check.
  EXPECT_EQ(json_text::compact(v.to_json()),
            R"({"overall_status":"MISMATCH","completeness_percent":88.24,"tally_total":17,"app_total":15,"items":[)"
            R"({"voucher_type":"Journal","tally_count":2,"app_count":0,"status":"SHORT","gap":2},)"
            R"({"voucher_type":"Receipt","tally_count":5,"app_count":3,"status":"SHORT","gap":2},)"
            R"({"voucher_type":"Sales","tally_count":10,"app_count":11,"status":"EXTRA","gap":-1},)"
            R"({"voucher_type":"Stale","tally_count":0,"app_count":1,"status":"EXTRA","gap":-1}],)"
            R"("short_types":["Journal","Receipt"],"extra_types":["Sales","Stale"]})");
  // The percent of an exact whole number keeps its decimal point on the wire.
  EXPECT_EQ(json_text::compact(evaluate_completeness({}, {}).to_json()),
            R"({"overall_status":"OK","completeness_percent":100.0,"tally_total":0,"app_total":0,"items":[],)"
            R"("short_types":[],"extra_types":[]})");
}

// Counts are brought into the range 0 to MAX_VOUCHER_COUNT before they are added or subtracted.
// Summing the raw values, 1 plus the largest int64, would already overflow.
TEST(EvaluateCompleteness, CountsNoBookHoldsAreHeldToTheLimitSoNoTotalOverflows) {
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  const CompletenessVerdict v =
      evaluate_completeness({{"Purchase", 1}, {"Sales", huge}}, {{"Purchase", huge}, {"Sales", -huge}});
  // Purchase keeps its 1 and Sales is cut to the limit. On the cloud side Purchase is cut to the
  // limit and the negative Sales becomes 0.
  EXPECT_EQ(v.tally_total, MAX_VOUCHER_COUNT + 1);
  EXPECT_EQ(v.app_total, MAX_VOUCHER_COUNT);
  ASSERT_EQ(v.items.size(), 2u);
  // Purchase comes first by name: 1 in Tally against the limit in the cloud. It is extra and Sales
  // is short, which makes the MISMATCH below.
  EXPECT_EQ(v.items[0].gap, 1 - MAX_VOUCHER_COUNT);
  EXPECT_EQ(v.items[1].app_count, 0);
  EXPECT_EQ(v.items[1].gap, MAX_VOUCHER_COUNT);
  EXPECT_EQ(v.overall_status, "MISMATCH");
}

// The ignored name is matched without regard to case or surrounding blanks. Sales, 2 of 10, would
// make the verdict SHORT; left out, it is missing from the items and from the total as well, which
// leaves Receipt's 5.
TEST(EvaluateCompleteness, IgnoredTypesAreLeftOutWhateverTheirSpelling) {
  const CompletenessVerdict v =
      evaluate_completeness({{"Sales", 10}, {"Receipt", 5}}, {{"Sales", 2}, {"Receipt", 5}}, {" SALES "});
  EXPECT_EQ(v.overall_status, "OK");
  EXPECT_EQ(v.tally_total, 5);
  ASSERT_EQ(v.items.size(), 1u);
  EXPECT_EQ(v.items[0].voucher_type, "Receipt");
}

}  // namespace
}  // namespace tally_agent
