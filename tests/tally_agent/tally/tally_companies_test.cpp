/*
 * Checks how TallyCompanies finds the active company, lists companies, reads their capabilities
 * and remembers whether posting to them has worked. FakeTallyBooks supplies the answers through
 * the harness's fake Tally, and faults aimed at one request ID make a chosen read fail while the
 * others go on. Counting the requests per ID then shows which reads were made and how often they
 * were repeated. The posting history is different: it lives in a file, is looked up by a
 * normalised company name, and is read without asking Tally. Some tests pass literal answers
 * straight to the static parser, and some compare with TallyPeriods, which shares a request ID
 * with the capabilities read.
 */
#include "tally_agent/tally/tally_companies.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_tally_books.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/tally/tally_periods.hpp"
#include "tally_agent/tally/tally_posting.hpp"
#include "tally_agent/tally/tally_client_fixture.hpp"

namespace tally_agent {
namespace {

using testing::BookCompany;
using testing::ClientHarness;
using testing::FakeAnswer;
using testing::FakeTallyBooks;
using testing::Fault;
using testing::FaultKind;
using nlohmann::ordered_json;

// The order of the members matters: books and companies are built from parts of h, so h must be
// constructed first and destroyed last.
struct CompanyBooks {
  ClientHarness h;
  FakeTallyBooks books{h.tally};
  TallyCompanies companies{*h.client};
};

// Follows the search for the active company through its three steps. The Company request is asked
// first, then $$CurrentCompany, then the list of open companies, which decides only when exactly
// one usable name is in it. With Shree and Other both open and no usable probe the answer is
// empty, since a wrong guess would direct work at the wrong books.
TEST(TallyCompaniesActive, ProbesInOrderAndNeverGuessesAmongSeveral) {
  struct Case {
    std::optional<std::string> sv, func;
    std::vector<std::string> open;
    std::optional<std::string> expected;
    std::size_t function_probes;
  };
  // The first row needs no function probe because " Shree " is usable once trimmed. Placeholders
  // such as "not set", "0" and "NULL" count as no answer. In the fifth row the open company
  // "Unknown" is itself a placeholder, so Shree is the only one left and is chosen.
  const std::vector<Case> cases = {
      {" Shree ", "Other", {"Shree", "Other"}, "Shree", 0},
      {"not set", "Other", {"Shree", "Other"}, "Other", 1},
      {"0", "None", {"Shree"}, "Shree", 1},
      {std::nullopt, "Undefined", {"Shree", "Other"}, std::nullopt, 1},
      {"NULL", std::nullopt, {"Unknown", "Shree"}, "Shree", 1},
      {std::nullopt, std::nullopt, {}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    CompanyBooks b;
    std::vector<BookCompany> open;
    for (const auto& name : c.open) open.push_back(BookCompany{name, "guid-" + name});
    b.books.set_companies(open);
    b.books.set_active_probes(c.sv, c.func);
    EXPECT_EQ(b.companies.get_active_company(), c.expected) << c.sv.value_or("-") << "/" << c.func.value_or("-");
    EXPECT_EQ(b.h.tally.requests_with_id("$$CurrentCompany").size(), c.function_probes);
  }
}

TEST(TallyCompaniesActive, UnansweredProbesFallBackToTheOnlyOpenCompany) {
  CompanyBooks b;
  b.books.set_companies({BookCompany{"Shree", "g1"}});
  b.books.set_active_probes("Other", "Other");
  // A normal probe makes three attempts, so three faults silence it completely. With fewer, the
  // name "Other" set above would get through and the list would not be asked.
  b.h.tally.inject(Fault{FaultKind::Status, 500}, 3, "Company");
  b.h.tally.inject(Fault{FaultKind::Status, 500}, 3, "$$CurrentCompany");
  EXPECT_EQ(b.companies.get_active_company(), std::optional<std::string>("Shree"));
}

TEST(TallyCompaniesList, FirstOfEachNameAndNameOnlyAnswers) {
  CompanyBooks b;
  // Names are compared after trimming, so " Shree " and "Shree" are the same company and the first
  // one's g1 is kept. A company without a guid still belongs in the list.
  b.books.set_companies({BookCompany{" Shree ", "g1"}, BookCompany{"Shree", "g2"}, BookCompany{"Other", ""}});
  EXPECT_EQ(b.companies.get_companies(),
            (std::vector<CompanyListEntry>{{"Shree", "g1"}, {"Other", ""}}));
  EXPECT_EQ(b.h.tally.requests_with_id("CompanyList").size(), 1u);

  // Registering the ID again replaces the answer of the books. This one has bare NAME elements and
  // no COMPANY records: the names are still taken, the blank one is dropped, and the guids stay
  // empty.
  b.h.tally.on_id("CompanyList", [](const testing::TallyEnvelope&) {
    return FakeAnswer{200, "<ENVELOPE><BODY><DATA><NAME>Alpha</NAME><NAME> </NAME><NAME>Beta</NAME></DATA></BODY></ENVELOPE>"};
  });
  EXPECT_EQ(b.companies.get_companies(), (std::vector<CompanyListEntry>{{"Alpha", ""}, {"Beta", ""}}));

  b.h.tally.on_id("CompanyList", [](const testing::TallyEnvelope&) { return FakeAnswer{200, "<ENVELOPE><NAME>x"}; });
  // An unreadable answer gives an empty list and no exception, so callers cannot tell it from a
  // Tally with no company open.
  EXPECT_TRUE(b.companies.get_companies().empty());
  b.h.tally.inject(Fault{FaultKind::EmptyOk}, 3);
  EXPECT_TRUE(b.companies.get_companies().empty());
}

TEST(TallyCompaniesCaps, BooksPeriodThenSessionPeriodOverlay) {
  CompanyBooks b;
  // ABC comes first and its name is the beginning of the one asked for. A loose match would pick
  // it, and its books date of 2024-04-01 would then show in the result. The right record is found
  // by full name, ignoring case.
  BookCompany abc{"ABC", "g0"};
  abc.books_from = "20240401";
  BookCompany traders{"ABC TRADERS", "g1"};
  traders.dp_from = "20250601";
  traders.dp_to = "20250630";
  // An empty flag means not known. It becomes null in the features below and must not be read as
  // false.
  traders.billwise = "";
  b.books.set_companies({abc, traders});

  const auto caps = b.companies.fetch_company_caps("ABC Traders");
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ((*caps)["name"], "ABC TRADERS");
  EXPECT_EQ((*caps)["context_status"], "OK");
  EXPECT_EQ((*caps)["books_from"], "2025-04-01");
  // The session period replaces only the period block. books_from still comes from the company
  // record, and the financial year is 2025-26.
  EXPECT_EQ((*caps)["period"], (ordered_json{{"from", "2025-06-01"}, {"to", "2025-06-30"}, {"locked", false},
                                             {"lock_reason", nullptr}, {"source", "CURRENT_PERIOD"}}));
  EXPECT_EQ((*caps)["financial_year"], "2025-26");
  EXPECT_EQ((*caps)["features"], (ordered_json{{"gst_enabled", true}, {"inventory_enabled", true},
                                               {"billwise_enabled", nullptr}, {"accounts_inventory_integrated", true}}));
  EXPECT_EQ((*caps)["voucher_types"], (ordered_json{{"Sales", true}, {"Receipt", true}}));
  EXPECT_EQ((*caps)["can_import_vouchers"], false);

  // The session period read unanswered: the books period stands.
  b.h.tally.inject(Fault{FaultKind::Status, 500}, 1, "WexelCurrentPeriod");
  const auto books_only = b.companies.fetch_company_caps("ABC TRADERS");
  ASSERT_TRUE(books_only.has_value());
  EXPECT_EQ((*books_only)["period"]["from"], "2025-04-01");
  EXPECT_EQ((*books_only)["period"]["to"], "2026-03-31");
  EXPECT_EQ((*books_only)["period"]["source"], "COMPANY_MASTER");
}

TEST(TallyCompaniesCaps, SessionPeriodOverlayIsALightRead) {
  // One attempt, but not a heavy one: the lane treats a failed heavy read as one it must not
  // repeat, and an open governor would refuse it outright.
  CompanyBooks b;
  BookCompany shree{"Shree", "g1"};
  shree.dp_from = "20250601";
  shree.dp_to = "20250630";
  b.books.set_companies({shree});
  log::ScopedCapture capture;
  b.h.tally.inject(Fault{FaultKind::ResetMidBody}, 1, "WexelCurrentPeriod");
  const auto caps = b.companies.fetch_company_caps("Shree");
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ((*caps)["period"]["source"], "COMPANY_MASTER");
  EXPECT_EQ(b.h.tally.requests_with_id("WexelCurrentPeriod").size(), 1u);
  EXPECT_TRUE(capture->contains("TALLY_IO_FAIL op=WexelCurrentPeriod"));
  // This log line is written for a heavy read that fails, so its absence is the proof that the
  // overlay was sent as a light one. The request count cannot show it, as both kinds are sent
  // once.
  EXPECT_FALSE(capture->contains("TALLY_IO_NO_RETRY op=WexelCurrentPeriod"));

  // The session-period read of the period guard is heavy: the same failure shows it.
  CompanyBooks guard_read;
  guard_read.books.set_companies({shree});
  capture->clear();
  guard_read.h.tally.inject(Fault{FaultKind::ResetMidBody}, 1, "WexelCurrentPeriod");
  EXPECT_FALSE(TallyPeriods(*guard_read.h.client).read_current_period("Shree"));
  EXPECT_TRUE(capture->contains("TALLY_IO_NO_RETRY op=WexelCurrentPeriod"));
}

TEST(TallyCompaniesCaps, NoMatchSnippetIsTheAnswerWithoutADeclaration) {
  const std::string answer = "<ENVELOPE>\n <COMPANY><NAME>Other</NAME></COMPANY>\n</ENVELOPE>";
  log::ScopedCapture capture;
  // A company that is not in the answer still yields a record, so has_value() alone does not mean
  // that the company was found.
  ASSERT_TRUE(TallyCompanies::parse_company_caps_xml(answer, "Zeta").has_value());
  std::string snippet;
  for (const auto& message : capture->messages()) {
    if (message.rfind("CAPS_XML_SNIPPET ", 0) == 0) snippet = message;
  }
  // White space between tags is taken out, which puts the whole answer on one log line.
  EXPECT_EQ(snippet, "CAPS_XML_SNIPPET <ENVELOPE><COMPANY><NAME>Other</NAME></COMPANY></ENVELOPE>");
}

TEST(TallyCompaniesCaps, PartialRecordsAndTheirSources) {
  const std::string two =
      "<ENVELOPE><COLLECTION><COMPANY NAME=\"ABC TRADERS\"><ISGSTON>Yes</ISGSTON><ISLOCKED>Yes</ISLOCKED></COMPANY>"
      "<COMPANY><NAME>Other</NAME><BOOKSFROM>20250401</BOOKSFROM></COMPANY></COLLECTION></ENVELOPE>";
  // No company is called exactly ABC, so the partial match ABC TRADERS is used. It has no
  // BOOKSFROM, which makes the record PARTIAL with the source CAPS_FAILED, but the lock and the
  // GST flag that were read are kept.
  auto failed = TallyCompanies::parse_company_caps_xml(two, "ABC");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ((*failed)["name"], "ABC TRADERS");
  EXPECT_EQ((*failed)["context_status"], "PARTIAL");
  EXPECT_EQ((*failed)["period"]["source"], "CAPS_FAILED");
  EXPECT_EQ((*failed)["period"]["locked"], true);
  EXPECT_EQ((*failed)["features"]["gst_enabled"], true);
  EXPECT_TRUE((*failed)["features"].contains("accounts_inventory_integrated"));

  auto none = TallyCompanies::parse_company_caps_xml(two, "Zeta");
  ASSERT_TRUE(none.has_value());
  // Without a match the record carries the name that was asked for. The source CAPS_NO_MATCH
  // separates this case from a matched company with missing data.
  EXPECT_EQ((*none)["name"], "Zeta");
  EXPECT_EQ((*none)["period"]["source"], "CAPS_NO_MATCH");
  EXPECT_EQ((*none)["features"].size(), 3u);

  // Empty or broken text gives no record at all, unlike a readable answer that lacks the company.
  EXPECT_FALSE(TallyCompanies::parse_company_caps_xml("", "ABC").has_value());
  EXPECT_FALSE(TallyCompanies::parse_company_caps_xml("<ENVELOPE><COMPANY>", "ABC").has_value());
}

TEST(TallyCompaniesErrors, AnAnswerThatCannotBeDecodedPassesOutOfTheListReadsOnly) {
  // The answer holds U+FFFD, so a company name has already lost a character. The list and
  // active-company reads throw, because a damaged name could be used later as if it were real. The
  // capabilities read turns the same error into an empty result.
  const FakeAnswer lossy{200, "<ENVELOPE><NAME>Shree \xEF\xBF\xBD</NAME></ENVELOPE>"};
  const auto lossy_handler = [lossy](const testing::TallyEnvelope&) { return lossy; };
  {
    CompanyBooks b;
    b.h.tally.on_id("CompanyList", lossy_handler);
    EXPECT_THROW(b.companies.get_companies(), TallyEncodingError);
  }
  {
    CompanyBooks b;
    b.h.tally.on_id("Company", lossy_handler);
    EXPECT_THROW(b.companies.get_active_company(), TallyEncodingError);
  }
  {
    CompanyBooks b;
    b.books.set_companies({BookCompany{"Shree", "g1"}});
    b.h.tally.on_id("WexelCompanyCaps", lossy_handler);
    EXPECT_FALSE(b.companies.fetch_company_caps("Shree").has_value());
  }
  {
    CompanyBooks b;
    b.books.set_companies({BookCompany{"Shree", "g1"}});
    b.h.tally.on_id("WexelCurrentPeriod", lossy_handler);
    TallyPeriods periods(*b.h.client);
    // One answer, two policies: the direct period read lets the error out, while the capabilities
    // read treats the period as optional and falls back to the books.
    EXPECT_THROW(periods.read_current_period("Shree"), TallyEncodingError);
    // The capabilities read keeps its books period when the overlay cannot be decoded.
    const auto caps = b.companies.fetch_company_caps("Shree");
    ASSERT_TRUE(caps.has_value());
    EXPECT_EQ((*caps)["period"]["source"], "COMPANY_MASTER");
  }
}

// Gives four pieces of evidence on purpose, one more than a diagnostic shows, so that the cut to
// three can be seen.
ImportClassification classification(std::string state, std::string code, std::string message) {
  return ImportClassification{std::move(state), std::move(code), std::move(message), {"e1", "e2", "e3", "e4"}};
}

TEST(TallyCompaniesPostCapability, RecordsByCompanyKeyAndAnswersFromHistory) {
  CompanyBooks b;
  auto check = b.companies.check_import_capability(std::string(" "));
  EXPECT_FALSE(check.can_import_vouchers);
  EXPECT_EQ(check.diagnostic["code"], "NO_COMPANY");
  EXPECT_EQ(b.companies.check_import_capability(std::string("Shree")).diagnostic["code"], "NOT_PROVEN");

  // The key drops the "M/s." prefix and the spaces and uses capitals, giving SHREETRADERS.
  // Different spellings of one company therefore share a record, while company_name keeps the text
  // as it was given.
  b.companies.record_company_post_capability("M/s. Shree  Traders", classification("PROVEN", "SUCCESS", "ok"));
  // The message is empty, so the diagnostic below has to supply its own wording. The code
  // LINEERROR is passed on unchanged.
  b.companies.record_company_post_capability("Other", classification("BLOCKED", "LINEERROR", ""));
  check = b.companies.check_import_capability(std::string("SHREE TRADERS"));
  EXPECT_TRUE(check.can_import_vouchers);
  EXPECT_EQ(check.diagnostic["code"], "READY");
  EXPECT_EQ(check.diagnostic["evidence"], (ordered_json{"e1", "e2", "e3"}));
  check = b.companies.check_import_capability(std::string("Other"));
  EXPECT_FALSE(check.can_import_vouchers);
  EXPECT_EQ(check.diagnostic["code"], "LINEERROR");
  EXPECT_EQ(check.diagnostic["message"], "Posting is currently blocked");
  EXPECT_EQ(check.diagnostic["suggested_fix"], (ordered_json{"Check Tally configuration"}));

  const auto stored = b.companies.get_company_post_capability("shree traders");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["company_name"], "M/s. Shree  Traders");
  // The time is stored with its UTC offset, so it does not depend on the machine's time zone.
  EXPECT_NE((*stored)["updated_at"].get<std::string>().find("+00:00"), std::string::npos);
  EXPECT_TRUE(b.companies.load_company_capabilities().contains("SHREETRADERS"));
  // Every answer above came from the stored history; asking about capability sends nothing to
  // Tally.
  EXPECT_EQ(b.h.tally.requests().size(), 0u);
}

// Recording reads the file, adds one entry and writes it back. If two threads did this at the same
// time, the later write would drop the other's entry. Eight threads with 15 distinct names each
// must therefore leave 120 records.
TEST(TallyCompaniesPostCapability, ConcurrentPostersKeepEveryRecord) {
  CompanyBooks b;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Separate objects mean that a lock inside one TallyCompanies would not be enough; the
      // protection has to reach across all that use the same file.
      TallyCompanies own(*b.h.client);  // one per thread, as each command builds its own
      for (int i = 0; i < 15; ++i) {
        own.record_company_post_capability("Co " + std::to_string(t) + "-" + std::to_string(i),
                                           classification("PROVEN", "SUCCESS", std::string(600, 'x')));
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto all = b.companies.load_company_capabilities();
  EXPECT_EQ(all.size(), 120u);
  // The 600-character message is stored as 500, which keeps the file from growing with long error
  // texts.
  EXPECT_EQ(all.begin()->at("last_message").get<std::string>().size(), 500u);
}

TEST(TallyCompaniesPostCapability, ADamagedFileIsSetAsideNotSilentlyReplaced) {
  CompanyBooks b;
  const std::filesystem::path path = b.companies.get_capability_cache_path();
  { std::ofstream(path) << "{\"SHREE\": {\"state\": \"PRO"; }
  EXPECT_TRUE(b.companies.load_company_capabilities().empty());
  // Recording must work in spite of the damage. The new file holds just this entry, and the old
  // content is kept under another name so that it can still be examined.
  b.companies.record_company_post_capability("Other", classification("PROVEN", "SUCCESS", "ok"));
  EXPECT_EQ(b.companies.load_company_capabilities().size(), 1u);
  int aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    if (entry.path().filename().string().rfind("company_post_capability.json.unreadable-", 0) == 0) ++aside;
  }
  EXPECT_EQ(aside, 1);
}

TEST(TallyCompaniesRetries, AttemptsPerReadWhenTallyKeepsFailing) {
  using Read = std::function<void(CompanyBooks&)>;
  struct Case {
    const char* what;
    std::string id;
    Read read;
    std::size_t attempts;
    std::string label;
  };
  // Attempts are the retries plus the first try: the list makes 3 by default, 2 when fast, and 5
  // when 4 retries are asked for. The last column is the operation name in the log, which differs
  // from the request ID for the list.
  const std::vector<Case> cases = {
      {"list", "CompanyList", [](CompanyBooks& b) { EXPECT_TRUE(b.companies.get_companies().empty()); }, 3, "COMPANYLIST"},
      {"list fast", "CompanyList", [](CompanyBooks& b) { EXPECT_TRUE(b.companies.get_companies(true).empty()); }, 2, "COMPANYLIST"},
      {"list asked for 4 retries", "CompanyList",
       [](CompanyBooks& b) { EXPECT_TRUE(b.companies.get_companies(false, 15, 4).empty()); }, 5, "COMPANYLIST"},
      {"caps", "WexelCompanyCaps", [](CompanyBooks& b) { EXPECT_FALSE(b.companies.fetch_company_caps("Shree")); }, 3, "WexelCompanyCaps"},
      {"caps fast", "WexelCompanyCaps", [](CompanyBooks& b) { EXPECT_FALSE(b.companies.fetch_company_caps("Shree", true)); },
       2, "WexelCompanyCaps"},
      {"caps overlay", "WexelCurrentPeriod",
       [](CompanyBooks& b) { EXPECT_EQ((*b.companies.fetch_company_caps("Shree"))["period"]["source"], "COMPANY_MASTER"); },
       1, "WexelCurrentPeriod"},
      {"session period", "WexelCurrentPeriod",
       [](CompanyBooks& b) { EXPECT_FALSE(TallyPeriods(*b.h.client).read_current_period("Shree")); }, 1,
       "WexelCurrentPeriod"},
      {"current date", "WexelCurrentDate",
       [](CompanyBooks& b) { EXPECT_FALSE(TallyPeriods(*b.h.client).read_current_date()); }, 1,
       "WexelCurrentDate"},
  };
  for (const auto& c : cases) {
    CompanyBooks b;
    b.books.set_companies({BookCompany{"Shree", "g1"}});
    log::ScopedCapture capture;
    // Ten faults are more than the largest count of 5, so the reader's own limit ends the attempts
    // and not a lucky success. They apply to one ID only, which lets the overlay row receive its
    // capabilities first.
    b.h.tally.inject(Fault{FaultKind::Status, 500}, 10, c.id);
    c.read(b);
    EXPECT_EQ(b.h.tally.requests_with_id(c.id).size(), c.attempts) << c.what;
    // The space after the label makes the whole name match, not just its beginning.
    EXPECT_TRUE(capture->contains("TALLY_IO_START op=" + c.label + " ")) << c.what;
  }

  // The active-company probes: two tries each, then the list as the last resort (three
  // retries, one when fast).
  for (const bool fast : {false, true}) {
    CompanyBooks b;
    log::ScopedCapture capture;
    for (const char* id : {"Company", "$$CurrentCompany", "CompanyList"}) {
      b.h.tally.inject(Fault{FaultKind::Status, 500}, 20, id);
    }
    EXPECT_FALSE(b.companies.get_active_company(fast).has_value());
    // In a normal run this adds up to 3 + 3 + 4 = 10 requests before the search gives up, and in a
    // fast one to 2 + 2 + 2 = 6. A change to one limit therefore changes how long a caller waits
    // when Tally keeps failing.
    const std::size_t probe = fast ? 2 : 3;
    EXPECT_EQ(b.h.tally.requests_with_id("Company").size(), probe);
    EXPECT_EQ(b.h.tally.requests_with_id("$$CurrentCompany").size(), probe);
    EXPECT_EQ(b.h.tally.requests_with_id("CompanyList").size(), fast ? 2u : 4u);
    for (const char* label : {"SVCURRENTCOMPANY", "$$CURRENTCOMPANY", "COMPANYLIST"}) {
      EXPECT_TRUE(capture->contains(std::string("TALLY_IO_START op=") + label + " ")) << label;
    }
  }
}

}  // namespace
}  // namespace tally_agent
