// The voucher sync's date rules: period choice, adjacent financial years, history gaps, windows.
#include "tally_agent/sync/voucher_sync_dates.hpp"

#include <gtest/gtest.h>

namespace tally_agent {
namespace {

using std::chrono::year_month_day;

// Makes calendar dates from plain numbers without checking them, so pass only real dates.
year_month_day ymd(int y, unsigned m, unsigned d) { return year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}}; }

TEST(VoucherSyncDates, TheCloudsPeriodWinsAndAMismatchNeedsTwoCompletePeriods) {
  struct Case {
    PeriodBounds backend, tally;
    std::optional<std::string> from, to;
    std::string source;
    bool mismatch;
  };
  // A period counts only when both its ends are there. In the third case the cloud has no end
  // date, so Tally's complete period is used and no mismatch is reported. With neither complete
  // the source is unknown, yet the one date Tally gave is still passed on.
  const std::vector<Case> cases = {
      {{"2025-04-01", "2026-03-31"}, {"2025-04-01", "2026-03-31"}, "2025-04-01", "2026-03-31", "backend_company_period", false},
      {{"2025-07-01", "2025-09-30"}, {"2025-04-01", "2026-03-31"}, "2025-07-01", "2025-09-30", "backend_company_period", true},
      {{"2025-07-01", ""}, {"2025-04-01", "2026-03-31"}, "2025-04-01", "2026-03-31", "tally_active_period", false},
      {{std::nullopt, std::nullopt}, {"2025-04-01", std::nullopt}, "2025-04-01", std::nullopt, "unknown", false},
      {{}, {}, std::nullopt, std::nullopt, "unknown", false},
  };
  for (const auto& c : cases) {
    const auto r = resolve_voucher_sync_period(c.backend, c.tally);
    EXPECT_EQ(r.from_date, c.from) << c.source;
    EXPECT_EQ(r.to_date, c.to) << c.source;
    EXPECT_EQ(r.source, c.source);
    EXPECT_EQ(r.period_mismatch, c.mismatch) << c.source;
  }
  // Tally's empty end date makes its period incomplete, so the differing start is not a mismatch,
  // and the empty text comes out as null in the JSON.
  const auto r = resolve_voucher_sync_period({"2025-07-01", "2025-09-30"}, {"2025-04-01", ""});
  EXPECT_EQ(r.to_json().dump(),
            R"({"from_date":"2025-07-01","to_date":"2025-09-30","source":"backend_company_period",)"
            R"("period_source":"backend_company_period","period_mismatch":false,)"
            R"("backend_period":{"from":"2025-07-01","to":"2025-09-30"},"tally_period":{"from":"2025-04-01","to":null},)"
            R"("voucher_window":{"from":"2025-07-01","to":"2025-09-30"}})");
}

TEST(VoucherSyncDates, DatesAreReadInBothForms) {
  EXPECT_EQ(iso_sync_date(" 2025-04-01 "), "2025-04-01");
  EXPECT_EQ(iso_sync_date("20250401"), "2025-04-01");
  // Months and days need two digits each, and the next case shows that a well-formed date must
  // also exist in the calendar.
  EXPECT_EQ(iso_sync_date("2025-4-1"), std::nullopt);
  EXPECT_EQ(iso_sync_date("20250231"), std::nullopt);
  EXPECT_EQ(iso_sync_date("01-Apr-2025"), std::nullopt);
  EXPECT_EQ(iso_sync_date(""), std::nullopt);
}

TEST(VoucherSyncDates, AdjacentFinancialYearsOfARangeOf30To370Days) {
  using R = std::vector<AdjacentRange>;
  // Fixed so that the next year's range can be cut: it would run to 2026-03-31 and ends at
  // 2026-01-05 instead.
  const auto today = ymd(2026, 1, 5);
  EXPECT_EQ(zero_count_backfill_fallback_ranges("2024-04-01", "2025-03-31", today),
            (R{{"2025-04-01", "2026-01-05", "next_financial_year"}, {"2023-04-01", "2024-03-31", "previous_financial_year"}}));
  // Next year's range has not begun yet.
  EXPECT_EQ(zero_count_backfill_fallback_ranges("2025-04-01", "2026-03-31", today),
            (R{{"2024-04-01", "2025-03-31", "previous_financial_year"}}));
  // Length is the end minus the start, not the number of days covered: 1 June to 1 July is 30 and
  // is accepted, though it covers 31 days.
  EXPECT_EQ(zero_count_backfill_fallback_ranges("2024-06-01", "2024-07-01", today).size(), 2u);  // 30 days on
  EXPECT_TRUE(zero_count_backfill_fallback_ranges("2024-06-01", "2024-06-30", today).empty());    // 29
  // The leap year 2024 makes 1 January to 1 January 366 days, and 4 more reach the limit of 370.
  EXPECT_EQ(zero_count_backfill_fallback_ranges("2024-01-01", "2025-01-05", today).size(), 2u);  // 370 days
  EXPECT_TRUE(zero_count_backfill_fallback_ranges("2024-01-01", "2025-01-06", today).empty());    // 371 days
  EXPECT_TRUE(zero_count_backfill_fallback_ranges("2025-05-01", "2025-04-01", today).empty());
  EXPECT_TRUE(zero_count_backfill_fallback_ranges("soon", "2025-04-01", today).empty());
  // 29 February moves to 28 February in a common year.
  EXPECT_EQ(zero_count_backfill_fallback_ranges("2024-02-29", "2024-12-31", today),
            (R{{"2025-02-28", "2025-12-31", "next_financial_year"}, {"2023-02-28", "2023-12-31", "previous_financial_year"}}));
}

TEST(VoucherSyncDates, TheHistoryGapRunsFromTheRangeStartToTheMarker) {
  using G = std::optional<std::pair<std::string, std::string>>;
  const std::string start = "2025-04-01", end = "2026-03-31";
  // Without a marker, whether null or empty, nothing is known to be covered and the whole range is
  // the gap.
  EXPECT_EQ(plan_history_backfill(start, end, std::nullopt), (G{{start, end}}));
  EXPECT_EQ(plan_history_backfill(start, end, std::string("")), (G{{start, end}}));
  // A marker at the range start or before it means the history is complete.
  EXPECT_EQ(plan_history_backfill(start, end, std::string("2025-04-01")), G{});
  EXPECT_EQ(plan_history_backfill(start, end, std::string("2024-04-01")), G{});
  // The gap ends on the marker's own day, so that day is read again.
  EXPECT_EQ(plan_history_backfill(start, end, std::string("2025-07-01")), (G{{start, "2025-07-01"}}));
  // The marker is compared as a date but handed back in the form it was stored, so the caller may
  // get either form.
  EXPECT_EQ(plan_history_backfill(start, end, std::string("20250701")), (G{{start, "20250701"}}));
  // A marker after the range end is not cut back to it; the gap can reach past the requested end.
  EXPECT_EQ(plan_history_backfill(start, end, std::string("2026-06-01")), (G{{start, "2026-06-01"}}));
  // An unreadable marker counts as none, which costs a full read but leaves no hole. An unreadable
  // start also gives the full range, with the text as it came.
  EXPECT_EQ(plan_history_backfill(start, end, std::string("last year")), (G{{start, end}}));
  EXPECT_EQ(plan_history_backfill("someday", end, std::string("2025-07-01")), (G{{"someday", end}}));
  EXPECT_EQ(plan_history_backfill(std::nullopt, end, std::string("2025-07-01")), G{});
}

TEST(VoucherSyncDates, WindowsAreAnchoredAtTheRangeStart) {
  // 365 days are 52 windows of seven and one day more, so the last window is a single day.
  const auto year = *date_windows("2025-04-01", "2026-03-31", 7);
  ASSERT_EQ(year.size(), 53u);
  EXPECT_EQ(year.front(), (VoucherWindow{"2025-04-01", "2025-04-07"}));
  EXPECT_EQ(year.back(), (VoucherWindow{"2026-03-31", "2026-03-31"}));
  EXPECT_EQ(year[51], (VoucherWindow{"2026-03-24", "2026-03-30"}));
  // This year contains 29 February: 366 days are 52 weeks and 2 days, and the last window has two
  // days.
  const auto earlier = *date_windows("2023-04-01", "2024-03-31", 7);
  ASSERT_EQ(earlier.size(), 53u);
  EXPECT_EQ(earlier.back(), (VoucherWindow{"2024-03-30", "2024-03-31"}));
  // A reversed range gives an empty list, while an unreadable date gives no list at all. Callers
  // must tell the two apart before dereferencing.
  EXPECT_TRUE(date_windows("2025-05-01", "2025-04-01", 7)->empty());
  // 20 days in sevens make windows of 7, 7 and 6 days.
  EXPECT_EQ(date_windows("2025-04-01", "2025-04-20", 0)->size(), 3u);   // 0 counts as 7
  // 61 days cut at 31 make windows of 31 and 30 days, the first ending on 1 May.
  EXPECT_EQ(date_windows("2025-04-01", "2025-05-31", 45)->size(), 2u);  // at most 31 days
  EXPECT_EQ(date_windows("2025-04-01", "2025-05-31", 45)->front(), (VoucherWindow{"2025-04-01", "2025-05-01"}));
  // A negative size is raised to 1, so three days give three windows.
  EXPECT_EQ(date_windows("2025-04-01", "2025-04-03", -3)->size(), 3u);  // at least 1 day
  EXPECT_EQ(date_windows("20250401", "20250407", 7)->front(), (VoucherWindow{"2025-04-01", "2025-04-07"}));
  EXPECT_FALSE(date_windows("2025-04-01", "end of year", 7));
}

TEST(VoucherSyncDates, MonthsOfAPeriodAreCutToItsBounds) {
  using Months = std::vector<VoucherWindow>;
  EXPECT_EQ(month_windows("2025-04-15", "2025-06-10"),
            (Months{{"2025-04-15", "2025-04-30"}, {"2025-05-01", "2025-05-31"}, {"2025-06-01", "2025-06-10"}}));
  // Bounds in the compact form are accepted, the result is always dashed, and the months run on
  // over the turn of the year.
  EXPECT_EQ(month_windows("20251220", "20260205"),
            (Months{{"2025-12-20", "2025-12-31"}, {"2026-01-01", "2026-01-31"}, {"2026-02-01", "2026-02-05"}}));
  // February ends on the 29th in 2024, and an end on the first of a month gives that month a
  // one-day window.
  EXPECT_EQ(month_windows("2024-02-01", "2024-03-01"), (Months{{"2024-02-01", "2024-02-29"}, {"2024-03-01", "2024-03-01"}}));
  EXPECT_EQ(month_windows("2025-04-01", "2026-03-31").size(), 12u);
  EXPECT_EQ(month_windows("2025-05-31", "2025-05-31"), (Months{{"2025-05-31", "2025-05-31"}}));
  // Reversed and unreadable bounds both give an empty list here, unlike date_windows, so a caller
  // cannot learn from the result which it was.
  EXPECT_TRUE(month_windows("2025-06-01", "2025-05-31").empty());
  EXPECT_TRUE(month_windows("2025-04-01", "31-Mar-2026").empty());
  EXPECT_TRUE(month_windows("", "2025-05-31").empty());
}

}  // namespace
}  // namespace tally_agent
