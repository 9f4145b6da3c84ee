/*
 * Checks how vouchers are counted over a date range, in total, per type and by identity, and above
 * all that a partial read is not passed off as a full count. CountBooks loads a fake Tally with
 * five vouchers, and the tests replace chosen answers by their call number. That number keeps
 * running per collection id for the life of one CountBooks, so every extra read in a test shifts
 * the numbers used after it. Totals per type are asked for by calendar month, the parsed counts by
 * 7-day window.
 */
#include <gtest/gtest.h>

#include "fakes/fake_tally_books.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/tally/tally_vouchers.hpp"
#include "tally_agent/tally/tally_client_fixture.hpp"

namespace tally_agent {
namespace {

using testing::BookCompany;
using testing::BookVoucher;
using testing::ClientHarness;
using testing::FakeAnswer;
using testing::FakeTallyBooks;

constexpr const char* kWindowId = "VozuDU Voucher Collection";
constexpr const char* kCountId = "Wexel Voucher Count Collection";
constexpr const char* kTotalsId = "WexelVchTypeTotals";

// Members are built in declaration order: both environment switches are set before the client
// exists, the books attach to the harness's fake Tally, and the reader borrows the harness's
// client and telemetry. Reordering them would break those dependencies.
struct CountBooks {
  explicit CountBooks(std::optional<std::string> totals = std::nullopt) : totals_env("WEXEL_TALLY_TYPE_TOTALS", totals) {
    books.set_companies({BookCompany{"Shree", "guid-a"}});
    // Three 7-day windows (04-01..04-07, 04-08..04-14, 04-15..04-20), two months below.
    books.add_voucher(BookVoucher{"Shree", "g1", "2025-04-02", "Sales", "S/1", 1, 1});
    books.add_voucher(BookVoucher{"Shree", "g2", "2025-04-09", "Sales", "S/2", 2, 2});
    books.add_voucher(BookVoucher{"Shree", "g3", "2025-04-10", "Receipt", "R/1", 3, 3});
    // The trailing true marks g4 as cancelled, so it is left out of posted counts. The three
    // windows therefore hold 1, 2 and 1 posted vouchers, 4 in all.
    books.add_voucher(BookVoucher{"Shree", "g4", "2025-04-16", "Sales", "S/3", 4, 4, true});
    // A voucher without a type is still posted; the per-type counts list it under "Unknown".
    books.add_voucher(BookVoucher{"Shree", "g5", "2025-04-18", "", "X/1", 5, 5});
  }
  env::ScopedEnv slim_env{"WEXEL_SLIM_VOUCHER_READ", std::string("0")};
  env::ScopedEnv totals_env;
  ClientHarness h;
  FakeTallyBooks books{h.tally};
  TallyVouchers reads{*h.client, &h.telemetry};
};

std::string totals_answer(const std::string& objects) {
  return "<ENVELOPE><BODY><DATA><COLLECTION>" + objects + "</COLLECTION></DATA></BODY></ENVELOPE>";
}
// The line breaks and the blanks around the number are deliberate input: the parser has to trim
// them before it reads the count.
std::string row(const std::string& type, const std::string& count) {
  return "<OBJECT>\n<DTYPE>" + type + "</DTYPE>\n<DCNT> " + count + " </DCNT></OBJECT>";
}

// Only the first and last month are clipped to the range; those between run to their real last
// day. Both date forms are accepted and the result is in the compact form, while a bound that is
// no date gives nullopt.
TEST(TallyVoucherCounts, CalendarMonthsOfARange) {
  using W = std::vector<VoucherWindow>;
  EXPECT_EQ(TallyVouchers::iter_calendar_months("2025-04-15", "2025-06-10"),
            std::optional<W>(W{{"20250415", "20250430"}, {"20250501", "20250531"}, {"20250601", "20250610"}}));
  EXPECT_EQ(TallyVouchers::iter_calendar_months("20251220", "20260205"),
            std::optional<W>(W{{"20251220", "20251231"}, {"20260101", "20260131"}, {"20260201", "20260205"}}));
  EXPECT_EQ(TallyVouchers::iter_calendar_months("April", "2025-06-10"), std::nullopt);
}

// One bad row spoils the whole answer, because dropping just that row would give a total that is
// too low without any sign of it.
TEST(TallyVoucherCounts, TotalsAnswersAreTrustedOnlyWhenEveryRowIsSound) {
  using M = std::map<std::string, std::int64_t>;
  EXPECT_EQ(TallyVouchers::parse_voucher_type_totals(totals_answer(row("Sales", "12") + row("Receipt", "3"))),
            std::optional<M>(M{{"Sales", 12}, {"Receipt", 3}}));
  // A complete answer with an empty collection is a sound zero and gives an empty map; an empty
  // answer, the first one in the list below, gives nullopt.
  EXPECT_EQ(TallyVouchers::parse_voucher_type_totals(totals_answer("")), std::optional<M>(M{}));
  EXPECT_EQ(TallyVouchers::parse_voucher_type_totals(
                "<envelope><data><collection><object><dtype>Sales &amp; Co</dtype><dcnt>2</dcnt></object>"
                "<OBJECT><DTYPE/><DCNT>1</DCNT></OBJECT></collection></data></envelope>"),
            std::optional<M>(M{{"Sales & Co", 2}, {"Unknown", 1}}));
  // Among the refused answers are a zero count, a row without a count, the same type twice, a
  // count with a comma, a missing envelope or collection, and a Tally error line beside an
  // otherwise empty collection.
  const std::vector<std::string> untrusted = {
      "",
      "<DATA><COLLECTION></COLLECTION></DATA>",
      totals_answer(row("Sales", "0")),
      totals_answer("<OBJECT><DTYPE>Sales</DTYPE></OBJECT>"),
      totals_answer(row("Sales", "1") + row("Sales", "2")),
      totals_answer(row("Sales", "1,2")),
      // More than any book holds: twelve such months would overflow the year's total.
      totals_answer(row("Sales", "999999999999999999")),
      totals_answer(row("Sales", "1000000001")),
      "<ENVELOPE><BODY><DATA></DATA></BODY></ENVELOPE>",
      "<ENVELOPE><LINEERROR>Could not find report</LINEERROR><DATA><COLLECTION/></DATA></ENVELOPE>",
  };
  for (const auto& answer : untrusted) {
    EXPECT_EQ(TallyVouchers::parse_voucher_type_totals(answer), std::nullopt) << answer;
  }

  // An answer cut short anywhere is never trusted, not even with the rows it still holds.
  const std::string full = totals_answer(row("Sales", "12") + row("Receipt", "3") + row("Journal", "1"));
  // The loop runs from the empty string up to the text that lacks just its last character, so even
  // a missing final bracket is refused.
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    EXPECT_EQ(TallyVouchers::parse_voucher_type_totals(full.substr(0, cut)), std::nullopt) << cut;
  }
}

TEST(TallyVoucherCounts, PostedCountFailsWholeWhenAWindowIsNotAnswered) {
  CountBooks b;
  // This first count uses calls 1 to 3, one for each window.
  EXPECT_EQ(b.reads.count_vouchers("Shree", "2025-04-01", "2025-04-20"), std::optional<std::int64_t>(4));
  for (const auto& r : b.h.tally.requests_with_id(kWindowId)) {
    EXPECT_NE(r.envelope.raw.find("<SVCURRENTCOMPANY>Shree</SVCURRENTCOMPANY>"), std::string::npos);
  }
  // Calls 4..6 are the second count; its middle window fails in each way in turn.
  int call = 5;
  for (const auto& failure : {FakeAnswer{500, "error"}, FakeAnswer{200, ""}, FakeAnswer{200, "  \r\n"}}) {
    // A count that stops at its second window uses two calls, so the middle windows are calls 5, 7
    // and 9: the second count makes calls 4 and 5, the third 6 and 7, the fourth 8 and 9.
    b.books.fail_call(kWindowId, call, failure);
    EXPECT_EQ(b.reads.count_vouchers("Shree", "2025-04-01", "2025-04-20"), std::nullopt) << failure.status;
    call += 2;  // the count stops at the failed window
  }
}

TEST(TallyVoucherCounts, APeriodLongerThanFiveFinancialYearsIsRefusedWithoutARequest) {
  // Both ways of counting by type, with totals on and off, must apply the same limit.
  for (const std::optional<std::string>& totals : {std::optional<std::string>(), std::optional<std::string>("0")}) {
    CountBooks b(totals);
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"2021-04-01", "2026-04-05"},
                                   std::pair<std::string, std::string>{"0001-01-01", "9999-12-31"}}) {
      ASSERT_EQ(b.reads.count_vouchers("Shree", from, to), std::nullopt) << from << ".." << to;
      const TypeCountResult by_type = b.reads.count_vouchers_by_type("Shree", from, to);
      EXPECT_FALSE(by_type.read_complete) << from << ".." << to;
      EXPECT_TRUE(by_type.counts.empty()) << from << ".." << to;
    }
    // This has to come before the accepted read below, which does send requests.
    EXPECT_TRUE(b.h.tally.requests().empty());
    // Five financial years and four days are still counted.
    EXPECT_EQ(b.reads.count_vouchers_by_type("Shree", "2021-04-01", "2026-04-04").total, 4);
  }
  // Both end days count. From 2021-04-01 to 2026-03-31 is 5 x 365 days plus one leap day, 1826,
  // and four more days make 1830; ending on 2026-04-05 gives 1831 and is refused.
  EXPECT_EQ(TallyVouchers::period_days("2021-04-01", "2026-04-04"), std::optional<std::int64_t>(MAX_COUNT_PERIOD_DAYS));
  EXPECT_EQ(TallyVouchers::period_days("20250401", "2025-04-01"), std::optional<std::int64_t>(1));
  // A reversed range is nullopt, not a negative or zero length.
  EXPECT_EQ(TallyVouchers::period_days("2025-04-02", "2025-04-01"), std::nullopt);
  EXPECT_EQ(TallyVouchers::period_days("April", "2025-04-01"), std::nullopt);
}

// The answer has three VOUCHER tags but counts as 2, since the one inside CMPINFO holds a number
// and is not a voucher. The closing envelope is recognised in lower case, with a blank before its
// bracket and line ends after it.
TEST(TallyVoucherCounts, PostedCountFallsBackToRawVoucherNodesWhenTheAnswerDoesNotParse) {
  CountBooks b;
  // Whole (its closing envelope is there) but not well-formed.
  b.books.fail_call(kWindowId, 1,
                    FakeAnswer{200, "<ENVELOPE><CMPINFO><VOUCHER>9</VOUCHER></CMPINFO><VOUCHER><GUID>a</GUID></VOUCHER>"
                                    "<VOUCHER><GUID>b</GUID><X></VOUCHER>\r\n</envelope >\r\n"});
  // Window one counts its two raw voucher nodes, the others 1 + 2 posted.
  EXPECT_EQ(b.reads.count_vouchers("Shree", "2025-04-01", "2025-04-20"), std::optional<std::int64_t>(2 + 2 + 1));
}

// The raw fallback needs proof that the answer is whole. Without a closing envelope the nodes that
// did arrive are not counted, as they would pass for a smaller but valid number.
TEST(TallyVoucherCounts, AnAnswerCutOffOrOfJunkIsNoCount) {
  std::string whole = "<ENVELOPE>";
  for (int i = 0; i < 20; ++i) whole += "<VOUCHER><GUID>g" + std::to_string(i) + "</GUID></VOUCHER>";
  whole += "</ENVELOPE>";
  const std::vector<std::string> answers = {
      whole.substr(0, whole.size() / 2),  // half of it: 10 of 20 vouchers would have been counted
      "<html><body>Service Unavailable",
      "junk",
      "<ENVELOPE><VOUCHER><GUID>a</GUID></VOUCHER></ENVELOP",
  };
  for (const auto& answer : answers) {
    // A fresh set of books restarts the call numbers, so call 2 is the middle window for each
    // answer.
    CountBooks b;
    b.books.fail_call(kWindowId, 2, FakeAnswer{200, answer});
    EXPECT_EQ(b.reads.count_vouchers("Shree", "2025-04-01", "2025-04-20"), std::nullopt) << answer;
  }
}

TEST(TallyVoucherCounts, PerTypeCountsByTallyTotalsWithAnUntrustedMonthCountedByParsing) {
  CountBooks b;
  b.books.add_voucher(BookVoucher{"Shree", "g6", "2025-05-03", "Sales", "S/9", 6, 6});
  auto result = b.reads.count_vouchers_by_type("Shree", "2025-04-01", "2025-05-10");
  EXPECT_TRUE(result.read_complete);
  EXPECT_EQ(result.counts, (std::map<std::string, std::int64_t>{{"Sales", 3}, {"Receipt", 1}, {"Unknown", 1}}));
  EXPECT_EQ(result.total, 5);
  // The range touches April and May, so there is one totals request for each, and no parsed count
  // is needed.
  ASSERT_EQ(b.h.tally.requests_with_id(kTotalsId).size(), 2u);
  EXPECT_TRUE(b.h.tally.requests_with_id(kCountId).empty());
  EXPECT_NE(b.h.tally.requests_with_id(kTotalsId)[0].envelope.raw.find(">20250401</SVFROMDATE>"), std::string::npos);

  // Month one untrusted (a zero row): counted the parsed way, by windows, with "Unknown" for no type.
  b.books.fail_call(kTotalsId, 3, FakeAnswer{200, totals_answer(row("Sales", "0"))});
  result = b.reads.count_vouchers_by_type("Shree", "2025-04-01", "2025-05-10");
  EXPECT_TRUE(result.read_complete);
  EXPECT_EQ(result.counts, (std::map<std::string, std::int64_t>{{"Sales", 3}, {"Receipt", 1}, {"Unknown", 1}}));
  // Thirty days split into windows of 7, 7, 7, 7 and 2.
  EXPECT_EQ(b.h.tally.requests_with_id(kCountId).size(), 5u);  // April 1-30 in 7-day windows

  // Month two not answered: incomplete, never an empty month.
  b.books.fail_call(kTotalsId, 6, FakeAnswer{500, "error"});
  result = b.reads.count_vouchers_by_type("Shree", "2025-04-01", "2025-05-10");
  EXPECT_FALSE(result.read_complete);
  EXPECT_EQ(result.total, 4);
}

TEST(TallyVoucherCounts, PerTypeCountsByParsingWhenTotalsAreSwitchedOff) {
  // The switch value is trimmed and compared without regard to case.
  CountBooks b(std::string(" Off "));
  b.books.fail_call(kCountId, 2, FakeAnswer{200, "<ENVELOPE><VOUCHER>"});
  const auto result = b.reads.count_vouchers_by_type("Shree", "2025-04-01", "2025-04-20");
  EXPECT_TRUE(b.h.tally.requests_with_id(kTotalsId).empty());
  // Unlike count_vouchers, this count goes on after a failed window. The third window is still
  // read, so the result holds g1 and g5 but lacks g2 and g3 from the second.
  EXPECT_EQ(b.h.tally.requests_with_id(kCountId).size(), 3u);
  EXPECT_FALSE(result.read_complete);
  EXPECT_EQ(result.counts, (std::map<std::string, std::int64_t>{{"Sales", 1}, {"Unknown", 1}}));
}

TEST(TallyVoucherCounts, AnAnswerThatCannotBeDecodedEndsTheCount) {
  // The three bytes are the UTF-8 form of U+FFFD, the replacement character, which shows that text
  // was already lost when the answer was decoded.
  const FakeAnswer lossy{200, "<ENVELOPE><VOUCHER><GUID>\xEF\xBF\xBD</GUID></VOUCHER></ENVELOPE>"};
  CountBooks b;
  b.books.fail_call(kWindowId, 2, lossy);
  EXPECT_THROW(b.reads.count_vouchers("Shree", "2025-04-01", "2025-04-20"), TallyEncodingError);
  // The count above stopped with its exception at call 2, so the enumeration starts at call 3 and
  // its second window is call 4.
  b.books.fail_call(kWindowId, 4, lossy);
  EXPECT_THROW(b.reads.enumerate_voucher_identities("Shree", "2025-04-01", "2025-04-20"), TallyEncodingError);
  b.books.fail_call(kTotalsId, 1, lossy);
  EXPECT_THROW(b.reads.count_vouchers_by_type("Shree", "2025-04-01", "2025-04-20"), TallyEncodingError);
  // The window read by type turns it into a failed read.
  b.h.tally.on_id("VozuDU Voucher Type Window Collection", [lossy](const testing::TallyEnvelope&) { return lossy; });
  EXPECT_FALSE(b.reads.get_vouchers_by_type_window("Shree", "2025-04-01", "2025-04-07", "Sales").has_value());
}

// Identities go into an active and a cancelled map, and failed windows are tallied by cause: no
// answer, or an answer that does not parse. Reading goes on after a failure, so the other windows
// are still listed.
TEST(TallyVoucherCounts, IdentityEnumerationIsFailClosed) {
  CountBooks b;
  auto result = b.reads.enumerate_voucher_identities("Shree", "2025-04-01", "2025-04-20");
  EXPECT_TRUE(result.read_complete);
  EXPECT_EQ(result.windows, 3);
  EXPECT_EQ(result.windows_unanswered, 0);
  EXPECT_EQ(result.windows_unparsed, 0);
  EXPECT_EQ(result.active_count, 4);
  EXPECT_EQ(result.cancelled, (std::map<std::string, std::string>{{"g4", "Sales"}}));
  EXPECT_EQ(result.active.at("g2"), (ActiveIdentity{"Sales", "S/2", std::string("2025-04-09")}));
  EXPECT_FALSE(result.active.count("g4"));

  // The type filter ignores case and outer blanks. It still reads the same window collection, so
  // this read uses calls 4 to 6.
  result = b.reads.enumerate_voucher_identities("Shree", "2025-04-01", "2025-04-20", std::string(" sales "));
  EXPECT_EQ(result.active_count, 2);
  EXPECT_EQ(result.cancelled_count, 1);

  // Call 8 is the second window of the third enumeration, which makes calls 7 to 9.
  b.books.fail_call(kWindowId, 8, FakeAnswer{500, "error"});
  result = b.reads.enumerate_voucher_identities("Shree", "2025-04-01", "2025-04-20");
  EXPECT_FALSE(result.read_complete);
  EXPECT_EQ(result.windows, 2);
  EXPECT_EQ(result.windows_unanswered, 1);
  EXPECT_EQ(result.windows_unparsed, 0);
  // g2 is still in the books but its window was not read. While read_complete is false, a missing
  // guid does not mean a deleted voucher.
  EXPECT_FALSE(result.active.count("g2"));

  // Call 10 is the first window of the fourth enumeration.
  b.books.fail_call(kWindowId, 10, FakeAnswer{200, "<ENVELOPE><VOUCHER>"});
  result = b.reads.enumerate_voucher_identities("Shree", "2025-04-01", "2025-04-20");
  EXPECT_FALSE(result.read_complete);
  EXPECT_EQ(result.windows, 2);
  EXPECT_EQ(result.windows_unanswered, 0);
  EXPECT_EQ(result.windows_unparsed, 1);
}

}  // namespace
}  // namespace tally_agent
