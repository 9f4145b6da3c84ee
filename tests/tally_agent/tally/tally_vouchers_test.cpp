/*
 * Checks how vouchers are read from Tally: by window and type, over a whole range, by change
 * number and through the slim report. VoucherBooks connects the reader to a fake Tally whose
 * answers can be replaced by call number or made to fail, and the tests look at both the records
 * returned and the requests sent. The thread through most of them is that a failed read must stay
 * distinct from a read that found nothing. The last test fixes how often each kind of read is
 * tried and under which name it is logged.
 */
#include "tally_agent/tally/tally_vouchers.hpp"

#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "fakes/fake_tally_books.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/tally/tally_client_fixture.hpp"

namespace tally_agent {
namespace {

using testing::BookCompany;
using testing::BookVoucher;
using testing::ClientHarness;
using testing::FakeAnswer;
using testing::FakeTallyBooks;

constexpr const char* kTypeWindowId = "VozuDU Voucher Type Window Collection";
constexpr const char* kWindowId = "VozuDU Voucher Collection";

// The slim switch is set to "0" by default, which sends typed window reads to the full collection;
// passing nullopt leaves slim reads on. The switch is declared first so that it is in place before
// the client and the reader are built. The ampersand in the company name makes each request for it
// depend on correct XML escaping.
struct VoucherBooks {
  explicit VoucherBooks(std::optional<std::string> slim = std::string("0")) : slim_env("WEXEL_SLIM_VOUCHER_READ", slim) {
    books.set_companies({BookCompany{"Shree & Co", "guid-a"}, BookCompany{"Other", "guid-b"}});
  }
  env::ScopedEnv slim_env;
  ClientHarness h;
  FakeTallyBooks books{h.tally};
  TallyVouchers reads{*h.client, &h.telemetry};
};

// Order, repeats and empty guids are all kept, so comparing the result also checks sorting and
// duplicate handling.
std::vector<std::string> guids(const std::vector<vouchers::VoucherRecord>& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.guid);
  return out;
}

// Both ends of a window are included and the next one starts a day later, so no voucher is read
// twice or missed. Twenty days from 2025-04-01 give windows of 7, 7 and 6 days.
TEST(TallyVoucherWindows, SplitsRangesIntoAtMostSevenDays) {
  using W = std::vector<VoucherWindow>;
  struct Case {
    std::string from, to;
    int days;
    W expected;
  };
  // A width of 30 is cut to 7 and a width of 0 is raised to 1. Known date forms come back as
  // year-month-day, with any time of day dropped. If a bound is no real date, such as 31 February,
  // or the range is reversed, the result is one window with the bounds as given.
  const std::vector<Case> cases = {
      {"2025-04-01", "2025-04-20", 7, W{{"2025-04-01", "2025-04-07"}, {"2025-04-08", "2025-04-14"}, {"2025-04-15", "2025-04-20"}}},
      {"2025-04-01", "2025-04-10", 30, W{{"2025-04-01", "2025-04-07"}, {"2025-04-08", "2025-04-10"}}},
      {"2025-04-01", "2025-04-03", 0, W{{"2025-04-01", "2025-04-01"}, {"2025-04-02", "2025-04-02"}, {"2025-04-03", "2025-04-03"}}},
      {"20250401", "05-04-2025", 7, W{{"2025-04-01", "2025-04-05"}}},
      {"2025-03-30T10:00", " 02-Apr-2025 ", 7, W{{"2025-03-30", "2025-04-02"}}},
      {"2025-04-20", "2025-04-01", 7, W{{"2025-04-20", "2025-04-01"}}},
      {"yesterday", "2025-04-01", 7, W{{"yesterday", "2025-04-01"}}},
      // Bounds written with one-digit days or months are still dates: the range is still
      // read a week at a time, never in one request.
      {"1-Apr-2025", "9-4-2025", 7, W{{"2025-04-01", "2025-04-07"}, {"2025-04-08", "2025-04-09"}}},
      {"2025-4-1", "2025-04-09", 7, W{{"2025-04-01", "2025-04-07"}, {"2025-04-08", "2025-04-09"}}},
      {"31-Feb-2025", "2025-04-09", 7, W{{"31-Feb-2025", "2025-04-09"}}},
      {"2025-4-123", "2025-04-09", 7, W{{"2025-4-123", "2025-04-09"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TallyVouchers::iter_voucher_windows(c.from, c.to, c.days), c.expected) << c.from << ".." << c.to;
  }
}

// Text that is no date is handed back trimmed rather than refused. The type condition begins with
// AND so that it can follow another condition, and having no type gives an empty condition, not
// nullopt.
TEST(TallyVoucherWindows, DateFormsAndLanePriorities) {
  EXPECT_EQ(TallyVouchers::format_tally_date_for_sv("2025-04-01"), "01-Apr-2025");
  EXPECT_EQ(TallyVouchers::format_tally_date_for_sv("20251231"), "31-Dec-2025");
  EXPECT_EQ(TallyVouchers::format_tally_date_for_sv(" soon "), "soon");
  EXPECT_EQ(TallyVouchers::format_tally_date("2025-04-01"), "20250401");
  EXPECT_EQ(TallyVouchers::format_tally_date(" 20250401 "), "20250401");
  EXPECT_EQ(TallyVouchers::voucher_type_condition(std::string(" Sales & Co ")),
            std::optional<std::string>(" AND $VOUCHERTYPENAME = \"Sales &amp; Co\""));
  EXPECT_EQ(TallyVouchers::voucher_type_condition(std::nullopt), std::optional<std::string>(""));
}

// Four vouchers are there to be left out: g2 has another type, g3 is cancelled, g4 lies after the
// window and g5 belongs to another company.
TEST(TallyVouchersRead, TypeWindowTellsAFailedReadFromAnEmptyWindow) {
  VoucherBooks b;
  b.books.add_voucher(BookVoucher{"Shree & Co", "g1", "2025-04-02", "Sales", "S/1", 11, 1});
  b.books.add_voucher(BookVoucher{"Shree & Co", "g2", "2025-04-03", "Receipt", "R/1", 12, 2});
  b.books.add_voucher(BookVoucher{"Shree & Co", "g3", "2025-04-04", "Sales", "S/2", 13, 3, true});
  b.books.add_voucher(BookVoucher{"Shree & Co", "g4", "2025-04-09", "Sales", "S/3", 14, 4});
  b.books.add_voucher(BookVoucher{"Other", "g5", "2025-04-02", "Sales", "S/9", 15, 5});

  const auto sales = b.reads.get_vouchers_by_type_window("Shree & Co", "2025-04-01", "2025-04-07", "Sales");
  ASSERT_TRUE(sales.has_value());
  EXPECT_EQ(guids(*sales), (std::vector<std::string>{"g1"}));  // cancelled g3 is not posted
  EXPECT_EQ((*sales)[0].date, std::optional<std::string>("2025-04-02"));
  const auto request = b.h.tally.requests_with_id(kTypeWindowId).back();
  EXPECT_NE(request.envelope.raw.find("<SVCURRENTCOMPANY>Shree &amp; Co</SVCURRENTCOMPANY>"), std::string::npos);
  EXPECT_NE(request.envelope.raw.find(">01-Apr-2025<"), std::string::npos);

  // A window without vouchers is a successful read: the optional has a value and the list in it is
  // empty.
  const auto empty = b.reads.get_vouchers_by_type_window("Shree & Co", "2025-05-01", "2025-05-07", "Sales");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  const std::vector<FakeAnswer> failures = {
      FakeAnswer{500, "error"}, FakeAnswer{200, ""}, FakeAnswer{200, "<ENVELOPE><VOUCHER><GUID>x</GUID>"}};
  // The two reads above were calls 1 and 2 of this collection, so the failures take calls 3 to 5.
  int call = 3;
  for (const auto& failure : failures) {
    b.books.fail_call(kTypeWindowId, call++, failure);
    EXPECT_FALSE(b.reads.get_vouchers_by_type_window("Shree & Co", "2025-04-01", "2025-04-07", "Sales").has_value())
        << failure.status << " " << failure.body;
  }
  // Call 6 is answered normally again, so an earlier failure does not block later reads of the
  // same window.
  EXPECT_TRUE(b.reads.get_vouchers_by_type_window("Shree & Co", "2025-04-01", "2025-04-07", "Sales").has_value());
}

TEST(TallyVouchersRead, TypeNamesReachTallyEscapedAndQuotesAreRefused) {
  VoucherBooks b;
  b.books.add_voucher(BookVoucher{"Shree & Co", "g1", "2025-04-02", "Sales & Co", "S/1", 11, 1});
  const auto list = b.reads.get_vouchers_by_type_window("Shree & Co", "2025-04-01", "2025-04-07", "Sales & Co");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(guids(*list), (std::vector<std::string>{"g1"}));
  // The name sits inside a quoted string within XML, so the ampersand must be escaped exactly once
  // for Tally to compare it with the real type name.
  EXPECT_NE(b.h.tally.requests().back().envelope.raw.find("= \"Sales &amp; Co\""), std::string::npos);

  const std::size_t sent = b.h.tally.requests().size();
  // A double quote would end the quoted string in the condition early and change what is selected.
  // Such a name is refused before anything is sent, which the unchanged request count below
  // confirms.
  EXPECT_FALSE(b.reads.get_vouchers_by_type_window("Shree & Co", "2025-04-01", "2025-04-07", "Sa\"les").has_value());
  EXPECT_TRUE(b.reads.get_vouchers_incremental("Shree & Co", 0, 10, std::string("Sa\"les")).empty());
  EXPECT_EQ(b.h.tally.requests().size(), sent);
}

// The lower bound is excluded and the upper one included, so 1000 and 1501 drop out and 1500
// stays. Ranges that follow each other, such as 1000 to 1500 and 1500 to 2000, then neither
// overlap nor leave a gap.
TEST(TallyVouchersRead, IncrementalSelectsAboveLowestUpToHighest) {
  VoucherBooks b;
  for (std::int64_t id : {1000, 1001, 1250, 1500, 1501}) {
    b.books.add_voucher(BookVoucher{"Shree & Co", "a" + std::to_string(id), "2025-04-02", id == 1250 ? "Receipt" : "Sales",
                                    "N", id, id});
  }
  EXPECT_EQ(guids(b.reads.get_vouchers_incremental("Shree & Co", 1000, 1500)),
            (std::vector<std::string>{"a1001", "a1250", "a1500"}));
  EXPECT_EQ(guids(b.reads.get_vouchers_incremental("Shree & Co", 1000, 1500, std::string("Sales"))),
            (std::vector<std::string>{"a1001", "a1500"}));
  const auto raw = b.h.tally.requests().back().envelope.raw;
  // The comparison signs are part of an XML request and must be escaped, or the request would not
  // be well-formed.
  EXPECT_NE(raw.find("$ALTERID &gt; 1000 AND $ALTERID &lt;= 1500"), std::string::npos);
}

TEST(TallyVouchersRead, TheIncrementalReadTellsAFailedReadFromARangeWithoutChanges) {
  VoucherBooks b;
  b.books.add_voucher(BookVoucher{"Shree & Co", "a1", "2025-04-02", "Sales", "N", 101, 1});
  BookVoucher voided{"Shree & Co", "a2", "2025-04-03", "Sales", "N", 601, 2, true};
  b.books.add_voucher(voided);
  // Every call of this helper sends a new request, so an assertion followed by a second call reads
  // twice.
  const auto read = [&b](std::int64_t lo, std::int64_t hi) { return b.reads.read_vouchers_incremental("Shree & Co", lo, hi); };

  ASSERT_TRUE(read(100, 600));
  EXPECT_EQ(guids(*read(100, 600)), (std::vector<std::string>{"a1"}));
  ASSERT_TRUE(read(1000, 1500));  // answered, nothing in the range
  EXPECT_TRUE(read(1000, 1500)->empty());
  // Change number 601 lies in the range but its voucher is cancelled. The answer is not empty, yet
  // no posted voucher comes out of it, and that still counts as a successful read.
  ASSERT_TRUE(read(600, 1100));  // only a cancelled voucher: answered, no posted one
  EXPECT_TRUE(read(600, 1100)->empty());

  const std::string id = "VozuDU Incremental Voucher Collection";
  // All of these arrive with status 200, so the body alone has to reveal the failure: nothing at
  // all, a Tally error line, an exception, a cut-off answer, and a voucher that cannot be
  // identified.
  const std::vector<FakeAnswer> failures = {
      FakeAnswer{200, ""},
      FakeAnswer{200, "<ENVELOPE><BODY><DATA><LINEERROR>Could not find Company</LINEERROR></DATA></BODY></ENVELOPE>"},
      FakeAnswer{200, "<ENVELOPE><BODY><EXCEPTION>Memory Access Violation</EXCEPTION></BODY></ENVELOPE>"},
      FakeAnswer{200, "<ENVELOPE><BODY><DATA><VOUCHER><GUID>x"},
      FakeAnswer{200, FakeTallyBooks::wrap_collection("<VOUCHER><AMOUNT>1</AMOUNT></VOUCHER>")},  // a voucher without identity
  };
  // The call number is taken from the requests already sent, because the helper above ran twice
  // for each range; adding a read there does not upset the failures below.
  const std::size_t before = b.h.tally.requests_with_id(id).size();
  int call = static_cast<int>(before) + 1;
  for (const auto& failure : failures) {
    b.books.fail_call(id, call++, failure);
    // The same range gave an empty list with a value above, so it is the failure alone that
    // removes the value here.
    EXPECT_FALSE(read(1000, 1500)) << failure.body;
  }
  // The older read still answers an empty list for every failure.
  b.books.fail_call(id, call, failures[1]);
  // A caller of this read cannot tell an error from a range without changes;
  // read_vouchers_incremental makes that difference visible.
  EXPECT_TRUE(b.reads.get_vouchers_incremental("Shree & Co", 1000, 1500).empty());
}

// g1 turns up in two windows and is listed once, at its first place. Vouchers with an empty guid
// cannot be told apart by it, so both are kept instead of being merged into one.
TEST(TallyVouchersRead, WholeRangeReadsSevenDayWindowsAndListsEachGuidOnce) {
  VoucherBooks b;
  b.books.add_voucher(BookVoucher{"Shree & Co", "g1", "2025-04-02", "Sales", "S/1", 11, 1});
  b.books.add_voucher(BookVoucher{"Shree & Co", "g1", "2025-04-09", "Sales", "S/1", 11, 1});
  b.books.add_voucher(BookVoucher{"Shree & Co", "g2", "2025-04-16", "Receipt", "R/1", 12, 2});
  b.books.add_voucher(BookVoucher{"Shree & Co", "", "2025-04-17", "Receipt", "R/2", 13, 0});
  b.books.add_voucher(BookVoucher{"Shree & Co", "", "2025-04-18", "Receipt", "R/3", 14, 0});
  const auto all = b.reads.get_vouchers("Shree & Co", "2025-04-01", "2025-04-20");
  EXPECT_EQ(guids(all), (std::vector<std::string>{"g1", "g2", "", ""}));
  EXPECT_EQ(b.h.tally.requests_with_id(kWindowId).size(), 3u);

  // With a type given, the whole 20 days go out as one request to the typed collection instead of
  // three windows.
  const auto typed = b.reads.get_vouchers("Shree & Co", "2025-04-01", "2025-04-20", std::string("Receipt"));
  EXPECT_EQ(typed.size(), 3u);
  EXPECT_EQ(b.h.tally.requests_with_id(kTypeWindowId).size(), 1u);
}

// The counter is given only if it is beyond doubt. Two entries for the company that agree on 88
// are accepted, while 120 against 121 gives nullopt rather than the higher or the first one.
TEST(TallyVouchersRead, ChangeCounterNeedsOneCertainValue) {
  VoucherBooks b;
  BookCompany a{"Shree & Co", "guid-a"};
  a.alt_vch_id = 88;
  BookCompany other{"Other", "guid-b"};
  other.alt_vch_id = 5;
  b.books.set_companies({a, other});
  EXPECT_EQ(b.reads.get_voucher_alter_id("Shree & Co"), std::optional<std::int64_t>(88));
  EXPECT_EQ(b.reads.get_voucher_alter_id("Missing"), std::nullopt);

  const auto counter = [](const std::string& entries) {
    return std::optional<std::string>("<ENVELOPE><COLLECTION>" + entries + "</COLLECTION></ENVELOPE>");
  };
  const std::string c88 = "<COMPANY NAME=\"ABC\"><ALTVCHID>88</ALTVCHID></COMPANY>";
  EXPECT_EQ(TallyVouchers::parse_voucher_alter_id(counter(c88 + c88), "ABC"), std::optional<std::int64_t>(88));
  // One entry carries the name as an attribute and the other as a child element; both forms match
  // the company, and that is what brings the conflict to light.
  EXPECT_EQ(TallyVouchers::parse_voucher_alter_id(
                counter("<COMPANY NAME=\"ABC\"><ALTVCHID>120</ALTVCHID></COMPANY><COMPANY><NAME>ABC</NAME><ALTVCHID>121</ALTVCHID></COMPANY>"),
                "ABC"),
            std::nullopt);
  // The whole text must be a number: 12a is not read as 12.
  EXPECT_EQ(TallyVouchers::parse_voucher_alter_id(counter("<COMPANY NAME=\"ABC\"><ALTVCHID>12a</ALTVCHID></COMPANY>"), "ABC"),
            std::nullopt);
  EXPECT_EQ(TallyVouchers::parse_voucher_alter_id(std::nullopt, "ABC"), std::nullopt);
}

TEST(TallyVouchersRead, SlimReportIsReadUnderThePeriodGuard) {
  // Declared before the books, so the guard's switch is set when the client is built and is put
  // back only after the client is gone.
  env::ScopedEnv guard_env("WEXEL_PERIOD_GUARD", std::nullopt);
  VoucherBooks b(std::nullopt);
  std::ifstream in(std::string(TEST_SOURCE_DIR) + "/tests/fixtures/vouchers/slim_answer.xml");
  const std::string slim((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened reads as an empty string, so this stops the test here instead of
  // letting a missing fixture look like a reader failure.
  ASSERT_FALSE(slim.empty());
  b.h.tally.on_id("WexelConnSlim", [slim](const testing::TallyEnvelope&) { return FakeAnswer{200, slim}; });
  const auto list = b.reads.get_vouchers_by_type_window("Shree & Co", "2025-04-01", "2025-04-07", "Sales");
  ASSERT_TRUE(list.has_value());
  EXPECT_FALSE(list->empty());
  // A usable slim answer is enough by itself; the full collection is not asked as well.
  EXPECT_TRUE(b.h.tally.requests_with_id(kTypeWindowId).empty());
  ASSERT_EQ(b.h.tally.requests_with_id("WexelConnSlim").size(), 1u);
  EXPECT_NE(b.h.tally.requests_with_id("WexelConnSlim")[0].envelope.raw.find("Shree &amp; Co"), std::string::npos);
  // The report moved the session away from the person's year, so the guard now holds it.
  EXPECT_GE(b.h.tally.requests_with_id("WexelCurrentPeriod").size(), 1u);
  // The held period is the financial year from April 2025 to March 2026, not the seven days that
  // were requested.
  EXPECT_EQ(b.h.runtime->period_guard.held_period("Shree & Co"),
            (std::optional<TallyPeriod>(TallyPeriod{"20250401", "20260331"})));
}

// The books could answer a full read with g1, so a result without a value shows that no second
// read was tried behind the failed one.
TEST(TallyVouchersRead, UnansweredSlimReportIsNotFollowedByAFullRead) {
  VoucherBooks b(std::nullopt);  // slim reads on by default
  b.books.add_voucher(BookVoucher{"Shree & Co", "g1", "2025-04-02", "Sales", "S/1", 11, 1});
  b.h.tally.on_id("WexelConnSlim", [](const testing::TallyEnvelope&) { return FakeAnswer{500, "busy"}; });
  EXPECT_FALSE(b.reads.get_vouchers_by_type_window("Shree & Co", "2025-04-01", "2025-04-07", "Sales").has_value());
  EXPECT_EQ(b.h.tally.requests_with_id("WexelConnSlim").size(), 1u);
  EXPECT_TRUE(b.h.tally.requests_with_id(kTypeWindowId).empty());
}

// A window read that Tally refuses is never sent again (the caller decides what a failed
// window means); the alter-id read and the counter keep the lane's retries.
TEST(TallyVouchersRead, AttemptsPerReadWhenTallyKeepsFailing) {
  using Read = std::function<void(TallyVouchers&)>;
  // The id names the collection whose requests are made to fail and counted, while the label is
  // the operation name expected in the log. They differ for the counting reads: the posted count
  // uses the ordinary window collection but is logged as VOUCHER_COUNT.
  struct Case {
    const char* what;
    std::string id;
    Read read;
    std::size_t attempts;
    std::string label;
  };
  // Each dated read fits into one window or one month, so the number of requests equals the number
  // of attempts. A longer range would mix further windows into the figure.
  const std::vector<Case> cases = {
      {"type window", kTypeWindowId,
       [](TallyVouchers& r) { EXPECT_FALSE(r.get_vouchers_by_type_window("Shree & Co", "2025-04-01", "2025-04-07", "Sales")); },
       1, kTypeWindowId},
      {"all-type window", kWindowId, [](TallyVouchers& r) { EXPECT_TRUE(r.get_vouchers("Shree & Co", "2025-04-01", "2025-04-07").empty()); },
       1, kWindowId},
      {"incremental", "VozuDU Incremental Voucher Collection",
       [](TallyVouchers& r) { EXPECT_TRUE(r.get_vouchers_incremental("Shree & Co", 0, 500).empty()); }, 3,
       "VozuDU Incremental Voucher Collection"},
      {"change counter", "WexelVoucherAlterId",
       [](TallyVouchers& r) { EXPECT_FALSE(r.get_voucher_alter_id("Shree & Co").has_value()); }, 2,
       "WexelVoucherAlterId"},
      {"posted count", kWindowId,
       [](TallyVouchers& r) { EXPECT_FALSE(r.count_vouchers("Shree & Co", "2025-04-01", "2025-04-07").has_value()); }, 1,
       "VOUCHER_COUNT"},
      {"enumeration", kWindowId,
       [](TallyVouchers& r) { EXPECT_FALSE(r.enumerate_voucher_identities("Shree & Co", "2025-04-01", "2025-04-07").read_complete); },
       1, kWindowId},
      {"parsed type count", "Wexel Voucher Count Collection",
       [](TallyVouchers& r) { EXPECT_FALSE(r.count_vouchers_by_type_parsed("Shree & Co", "2025-04-01", "2025-04-07").read_complete); },
       1, "VOUCHER_COUNT"},
      {"type totals", "WexelVchTypeTotals",
       [](TallyVouchers& r) { EXPECT_FALSE(r.count_vouchers_by_type_totals("Shree & Co", "2025-04-01", "2025-04-07").read_complete); },
       1, "VOUCHER_TYPE_TOTALS"},
  };
  for (const auto& c : cases) {
    // New books for each case keep request counts and leftover faults from reaching the next one.
    VoucherBooks b;
    // The capture has to be running before the read, since the line looked for is written when the
    // request starts.
    log::ScopedCapture capture;
    // Ten faults are more than the three attempts of the most persistent read, so it is the
    // reader's own limit that ends the tries and not a recovered Tally.
    b.h.tally.inject(testing::Fault{testing::FaultKind::Status, 500}, 10, c.id);
    c.read(b.reads);
    EXPECT_EQ(b.h.tally.requests_with_id(c.id).size(), c.attempts) << c.what;
    // The blank after the label makes the match cover the whole operation name, so a longer name
    // that starts the same way does not pass.
    EXPECT_TRUE(capture->contains("TALLY_IO_START op=" + c.label + " ")) << c.what;
  }
}

}  // namespace
}  // namespace tally_agent
