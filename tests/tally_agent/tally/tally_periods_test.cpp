/*
 * Checks how a company's current period is parsed, read, corrected and restored. Raw answers are
 * parsed to dashed dates, whereas the live reads return Tally's compact form, so 2025-04-01 and
 * 20250401 both occur here. On top of that, a fresh session's one-day default is widened to the
 * financial year, and a period held by the period guard takes precedence over the live one. The
 * guard lives in the harness runtime, which is how separate readers on one client see the same
 * held period.
 */
#include "tally_agent/tally/tally_periods.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_tally_books.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/tally/governance/period_guard.hpp"
#include "tally_agent/tally/tally_companies.hpp"
#include "tally_agent/tally/tally_client_fixture.hpp"

namespace tally_agent {
namespace {

using testing::BookCompany;
using testing::ClientHarness;
using testing::FakeAnswer;
using testing::FakeTallyBooks;
using testing::Fault;
using testing::FaultKind;

// The two environment overrides come first so that they are in place before the harness is built
// and are removed only after it is gone, members being destroyed in reverse order.
struct PeriodBooks {
  env::ScopedEnv guard_env{"WEXEL_PERIOD_GUARD", std::nullopt};
  env::ScopedEnv memory_env{"WEXEL_PERIOD_MEMORY", std::nullopt};
  ClientHarness h;
  FakeTallyBooks books{h.tally};
  TallyPeriods periods{*h.client};
};

std::string period_answer(const std::string& companies) {
  return "<ENVELOPE><BODY><DATA><COLLECTION>" + companies + "</COLLECTION></DATA></BODY></ENVELOPE>";
}

TEST(TallyPeriodsParse, TakesOnlyTheTargetCompanysPeriod) {
  const std::string two = period_answer(
      "<COMPANY><NAME>ABC</NAME><DPFROM>20240401</DPFROM><DPTO>20250331</DPTO></COMPANY>"
      "<COMPANY NAME=\"ABC TRADERS\"><DPFROM>20250401</DPFROM><DPTO>20260331</DPTO></COMPANY>");
  struct Case {
    std::string answer;
    // Without a target no company is chosen, even when the answer contains some.
    std::optional<std::string> target;
    std::optional<PeriodDates> expected;
  };
  // "abc traders" finds the second company through its NAME attribute and is not caught by the
  // shorter "ABC", while "M/S. ABC" still leads to "ABC". A lone "Shree Traders" is accepted for
  // "Shree", but a lone "Other" is not. A missing end date is filled in, from 2025-04-01 to
  // 2026-03-31; a missing start date gives no period. Broken or empty XML gives none either,
  // without throwing.
  const std::vector<Case> cases = {
      {two, "abc traders", PeriodDates{"2025-04-01", "2026-03-31"}},
      {two, "ABC", PeriodDates{"2024-04-01", "2025-03-31"}},
      {two, "M/S. ABC", PeriodDates{"2024-04-01", "2025-03-31"}},
      {period_answer("<COMPANY><NAME>Shree Traders</NAME><DPFROM>20250401</DPFROM></COMPANY>"), "Shree",
       PeriodDates{"2025-04-01", "2026-03-31"}},
      {period_answer("<COMPANY><NAME>Other</NAME><DPFROM>20250401</DPFROM></COMPANY>"), "Shree", std::nullopt},
      {two, std::nullopt, std::nullopt},
      {period_answer("<COMPANY><NAME>Shree</NAME><DPTO>20250401</DPTO></COMPANY>"), "Shree", std::nullopt},
      {period_answer(""), "Shree", std::nullopt},
      {"<ENVELOPE><COMPANY>", "Shree", std::nullopt},
      {"", "Shree", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TallyPeriods::parse_current_period_xml(c.answer, c.target), c.expected) << c.answer;
  }
}

TEST(TallyPeriodsRead, CurrentPeriodAndDate) {
  PeriodBooks b;
  BookCompany shree{"Shree", "g1"};
  shree.dp_from = "20250601";
  shree.dp_to = "20250630";
  // The other company is listed first, so the read has to select by name.
  b.books.set_companies({BookCompany{"Other", "g0"}, shree});
  EXPECT_EQ(b.periods.read_current_period("Shree"), (std::optional<TallyPeriod>(TallyPeriod{"20250601", "20250630"})));
  EXPECT_EQ(b.periods.read_current_period("Missing"), std::nullopt);
  // One fault is enough, as this read does not retry; hence three calls make exactly three
  // requests.
  b.h.tally.inject(Fault{FaultKind::Status, 500}, 1, "WexelCurrentPeriod");
  EXPECT_EQ(b.periods.read_current_period("Shree"), std::nullopt);
  EXPECT_EQ(b.h.tally.requests_with_id("WexelCurrentPeriod").size(), 3u);  // one attempt each

  // Only blanks at the ends and dashes are removed. Nothing is padded or validated, so "2026-1-5"
  // becomes "202615" and callers cannot count on eight digits.
  const std::vector<std::pair<std::string, std::optional<std::string>>> dates = {
      {"2026-01-05", "20260105"}, {" 20260105 ", "20260105"}, {"", std::nullopt}, {"  ", std::nullopt},
      // Any other text: its trimmed form without dashes (the day-month-name form is not read).
      {"5-Jan-2026", "5Jan2026"}, {" soon ", "soon"}, {"2026-1-5", "202615"}};
  for (const auto& [text, expected] : dates) {
    // The capture makes its own copy under the same name, because C++17 does not allow a
    // structured binding to be captured directly.
    b.h.tally.on_id("WexelCurrentDate", [text = text](const testing::TallyEnvelope&) {
      return FakeAnswer{200, period_answer("<COMPANY><NAME>X</NAME><dcurdate>" + text + "</dcurdate></COMPANY>")};
    });
    EXPECT_EQ(b.periods.read_current_date(), expected) << text;
  }
}

// A period of one day equal to Tally's current date is taken as the session default, not as a
// choice. 5 January 2026 falls before April, so its financial year starts on 1 April 2025.
TEST(TallyPeriodsRead, FreshSessionDefaultBecomesTheFinancialYear) {
  PeriodBooks b;
  BookCompany shree{"Shree", "g1"};
  shree.dp_from = "20260105";
  shree.dp_to = "20260105";
  b.books.set_companies({shree});
  b.books.set_current_date("20260105");
  EXPECT_EQ(b.periods.read_person_period("Shree"), (std::optional<TallyPeriod>(TallyPeriod{"20250401", "20260331"})));
  EXPECT_EQ(b.periods.person_period_dict("Shree", PeriodDates{"2026-01-05", "2026-01-05"}),
            (PeriodDates{"2025-04-01", "2026-03-31"}));
  // A real period is the person's own and stays.
  EXPECT_EQ(b.periods.person_period_dict("Shree", PeriodDates{"2025-06-01", "2025-06-30"}),
            (PeriodDates{"2025-06-01", "2025-06-30"}));
  // A period without an end is passed through unchanged, with the gap left open.
  EXPECT_EQ(b.periods.person_period_dict("Shree", PeriodDates{"2025-06-01", std::nullopt}),
            (PeriodDates{"2025-06-01", std::nullopt}));
}

TEST(TallyPeriodsRead, HeldPeriodIsReportedWhileOurReadsMovedTheSession) {
  PeriodBooks b;
  BookCompany shree{"Shree & Sons", "g1"};
  shree.dp_from = "20260301";
  shree.dp_to = "20260331";
  b.books.set_companies({shree});
  // This request carries its own dates, so running it would move the session to March 2026.
  const std::string dated =
      "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Data</TYPE><ID>Day Book</ID>"
      "</HEADER><BODY><DESC><STATICVARIABLES><SVFROMDATE>20260301</SVFROMDATE><SVTODATE>20260331</SVTODATE>"
      "</STATICVARIABLES></DESC></BODY></ENVELOPE>";
  // The callback supplies the period from before the move, here the full year, and the guard holds
  // it until the token is handed back.
  const auto token = b.h.runtime->period_guard.before(
      "Shree & Sons", dated, [](const std::string&) { return std::optional<TallyPeriod>(TallyPeriod{"20250401", "20260331"}); });
  ASSERT_TRUE(token.has_value());
  ASSERT_TRUE(b.h.runtime->period_guard.held_period("Shree & Sons").has_value());

  // The live session shows March, but the held full year is reported. A company with nothing held
  // gets its live period back.
  EXPECT_EQ(b.periods.held_or_live_period("Shree & Sons", PeriodDates{"2026-03-01", "2026-03-31"}),
            (std::optional<PeriodDates>(PeriodDates{"2025-04-01", "2026-03-31"})));
  EXPECT_EQ(b.periods.held_or_live_period("Other", PeriodDates{"2026-03-01", "2026-03-31"}),
            (std::optional<PeriodDates>(PeriodDates{"2026-03-01", "2026-03-31"})));
  // With no live period the result is empty even though one is held.
  EXPECT_EQ(b.periods.held_or_live_period("Shree & Sons", std::nullopt), std::nullopt);

  // A second reader on the same client reports the held period too, and its source still says
  // CURRENT_PERIOD.
  TallyCompanies companies(*b.h.client);
  const auto caps = companies.fetch_company_caps("Shree & Sons");
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ((*caps)["period"]["from"], "2025-04-01");
  EXPECT_EQ((*caps)["period"]["to"], "2026-03-31");
  EXPECT_EQ((*caps)["period"]["source"], "CURRENT_PERIOD");
  // Comes last because the checks above need the period to be held still.
  b.h.runtime->period_guard.after(token);
}

TEST(TallyPeriodsRestore, SendsTheResetReportOnceWithTheCompanyEscaped) {
  PeriodBooks b;
  b.periods.restore_period("Shree & <Sons>", TallyPeriod{"20250401", "20260331"});
  const auto requests = b.h.tally.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The angle brackets matter as much as the ampersand: unescaped, "<Sons>" would be read as an
  // element.
  EXPECT_NE(requests[0].envelope.raw.find("Shree &amp; &lt;Sons&gt;"), std::string::npos);
  EXPECT_NE(requests[0].envelope.raw.find("20250401"), std::string::npos);
}

}  // namespace
}  // namespace tally_agent
