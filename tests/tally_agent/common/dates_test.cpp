#include "tally_agent/common/dates.hpp"

#include <gtest/gtest.h>

#include "tally_agent/common/log.hpp"

namespace tally_agent {
namespace {

using namespace std::chrono;

TEST(NormalizeDate, ReadsEveryFormTallyAndPeopleUse) {
  struct Case { std::string in; std::optional<std::string> out; };
  const Case cases[] = {
      {"20250401", "2025-04-01"},
      {"2025/04/01", "2025-04-01"},
      {"2025-04-01", "2025-04-01"},
      {"1-Apr-25", "2025-04-01"},
      {"01 APR 2025", "2025-04-01"},
      {"01Apr2025", "2025-04-01"},
      {"1--apr--2025", "2025-04-01"},
      {" 29-Feb-2024 ", "2024-02-29"},
      {"20250431", "20250431"},         // 31 April: unchanged
      {"31/12/2025", "31/12/2025"},     // unchanged
      {"2025-02-30", "2025-02-30"},     // shape kept without a calendar check
      {"30-Feb-2025", "30-Feb-2025"},
      {"01-Xyz-2025", "01-Xyz-2025"},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_date(std::string_view(c.in)), c.out) << c.in;
  EXPECT_EQ(normalize_date(std::nullopt), std::nullopt);
}

TEST(NormalizeDate, LogsEachReading) {
  log::ScopedCapture capture;
  normalize_date(std::string_view("1-Apr-25"));
  EXPECT_TRUE(capture->contains("DEBUG_DATE: input='1-Apr-25' output='2025-04-01'"));
}

TEST(FinancialYear, LabelsAndYearEnd) {
  EXPECT_EQ(compute_fy(std::string_view("2025-04-01")), "2025-26");
  EXPECT_EQ(compute_fy(std::string_view("2026-03-31")), "2025-26");
  EXPECT_EQ(compute_fy(std::string_view("20260115")), "2025-26");
  EXPECT_EQ(compute_fy(std::string_view("1999-12-01")), "1999-00");
  EXPECT_EQ(compute_fy(std::string_view("2025")), std::nullopt);
  EXPECT_EQ(compute_fy(std::string_view("abc")), std::nullopt);
  EXPECT_EQ(compute_fy(std::string_view("20x25-0a4-01")), std::nullopt);
  EXPECT_EQ(compute_fy(std::nullopt), std::nullopt);

  EXPECT_EQ(compute_fy_end(std::string_view("2025-04-01")), "2026-03-31");
  EXPECT_EQ(compute_fy_end(std::string_view("20250401")), "2026-03-31");
  EXPECT_EQ(compute_fy_end(std::string_view("2023-03-01")), "2024-02-29");
  EXPECT_EQ(compute_fy_end(std::string_view("2024-02-29")), std::nullopt);
  EXPECT_EQ(compute_fy_end(std::string_view("2024-13-01")), std::nullopt);
  EXPECT_EQ(compute_fy_end(std::string_view("")), std::nullopt);
}

TEST(TallyDates, HyphenationAndRequestForms) {
  EXPECT_EQ(iso_date_from_tally(std::string_view("20251301")), "2025-13-01");
  EXPECT_EQ(iso_date_from_tally(std::string_view("   ")), "");
  EXPECT_EQ(iso_date_from_tally(std::string_view("")), std::nullopt);
  EXPECT_EQ(iso_date_from_tally(std::string_view(" 1-Apr-25 ")), "1-Apr-25");
  EXPECT_EQ(normalize_tally_date_strict(std::string_view("   ")), std::nullopt);
  EXPECT_EQ(normalize_tally_date_strict(std::string_view("20250401")), "2025-04-01");

  EXPECT_EQ(tally_static_date(2025y / April / 1d), "01-Apr-2025");
  EXPECT_EQ(tally_static_date(2026y / December / 31d), "31-Dec-2026");
  EXPECT_EQ(iso_date(2026y / March / 9d), "2026-03-09");
  EXPECT_EQ(parse_iso_date("2026-03-09"), 2026y / March / 9d);
  EXPECT_EQ(parse_iso_date("2026-02-30"), std::nullopt);
  EXPECT_EQ(parse_iso_date("2026-3-09"), std::nullopt);
  EXPECT_EQ(compact_date(2026y / March / 9d), "20260309");
}

TEST(TallyDates, OneReaderForEachWrittenForm) {
  using D = std::optional<std::chrono::year_month_day>;
  const struct { const char* text; D eight; D day_first; D year_first; } cases[] = {
      {"20250401", 2025y / April / 1d, std::nullopt, std::nullopt},
      {"20250431", std::nullopt, std::nullopt, std::nullopt},
      {"2025041", std::nullopt, std::nullopt, std::nullopt},
      {"2025-04-01", std::nullopt, std::nullopt, 2025y / April / 1d},
      {"2025-4-1", std::nullopt, std::nullopt, 2025y / April / 1d},
      {"2025-004-01", std::nullopt, std::nullopt, std::nullopt},
      {"2025-02-29", std::nullopt, std::nullopt, std::nullopt},
      {"18-Mar-2026", std::nullopt, 2026y / March / 18d, std::nullopt},
      {"1-apr-2025", std::nullopt, 2025y / April / 1d, std::nullopt},
      {"01-04-2025", std::nullopt, 2025y / April / 1d, std::nullopt},
      {"1-4-2025", std::nullopt, 2025y / April / 1d, std::nullopt},
      {"31-Apr-2025", std::nullopt, std::nullopt, std::nullopt},
      {"1-Apx-2025", std::nullopt, std::nullopt, std::nullopt},
      {"1-Apr-25", std::nullopt, std::nullopt, std::nullopt},
      {"001-04-2025", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_yyyymmdd(c.text), c.eight) << c.text;
    EXPECT_EQ(parse_day_month_year(c.text), c.day_first) << c.text;
    EXPECT_EQ(parse_year_month_day(c.text), c.year_first) << c.text;
  }
}

}  // namespace
}  // namespace tally_agent
