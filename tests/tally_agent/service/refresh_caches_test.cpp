/*
 * Runs the two background refresh caches against fakes on a manual clock: the dashboard summary
 * reads counts from a fake cloud, the company profile reads a fake Tally. A test scripts the
 * fake's answer first, then queues a refresh with trigger_refresh and waits with wait_idle,
 * because the work finishes after the trigger has returned. Only then does snapshot show the
 * outcome. The tests for overlapping refreshes skip that wait and slow the first answer instead,
 * so that a second trigger meets a running job. Each harness waits for its cache to be idle before
 * its members go away.
 */
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fakes/fake_cloud.hpp"
#include "fakes/fake_tally_books.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/service/company_profile_cache.hpp"
#include "tally_agent/service/dashboard_summary.hpp"
#include "tally_agent/tally/tally_client_fixture.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;
using testing::BookCompany;
using testing::ClientHarness;
using testing::FakeCloud;
using testing::FakeTallyBooks;
using testing::ScriptedResponse;
namespace routes = testing::cloud_routes;

const ordered_json kPeriod = {{"from", "2025-04-01"}, {"to", "2026-03-31"}};

// The URL and token are callbacks into this harness, so a test can still change the token after
// construction. The cache is declared last and is therefore destroyed first, while the cloud,
// clock and token it reaches through those callbacks still exist.
struct SummaryHarness {
  SummaryHarness() {
    DashboardSummaryOptions options;
    // The base URL is handed over with a slash appended; the cache must still reach the counts
    // route from it.
    options.cloud_url = [this] { return cloud.url() + "/"; };
    options.bearer_token = [this] { return token; };
    options.clocks = Clocks::manual(clock);
    cache = std::make_unique<DashboardSummaryCache>(options);
  }
  // A refresh still running here would call back into members that are about to be destroyed.
  ~SummaryHarness() { EXPECT_TRUE(cache->wait_idle(30)); }

  // A true trigger result means only that the job was queued. Refreshes that end in an error
  // status or without a token pass through here as well, so the outcome has to be read from
  // snapshot.
  void refresh(const std::string& company, const ordered_json& period = kPeriod) {
    EXPECT_TRUE(cache->trigger_refresh(company, period));
    EXPECT_TRUE(cache->wait_idle(30));
  }

  FakeCloud cloud;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);
  std::optional<std::string> token = std::string("wxa_agent_token");
  std::unique_ptr<DashboardSummaryCache> cache;
};

TEST(DashboardSummary, CountsAreStoredWithTheirCompanyAndPeriod) {
  SummaryHarness s;
  // The counts come in mixed forms: 12.9 is cut to 12, the string "4" is read as 4, and stockItems
  // (5) wins over stock_items (7). Kinds that are absent become 0. The top-level voucher_types
  // list is kept apart from the count of the same name under accounts, which is 0 here.
  s.cloud.set_answer(routes::kCompanyCounts,
                     ScriptedResponse::json(200, R"({"counts": {"vouchers": 340, "ledgers": 12.9, "groups": "4",
                       "stockItems": 5, "stock_items": 7, "units": 2}, "voucher_types": ["Sales", "Receipt"]})"));
  s.refresh("  Shree & Sons  ");
  const auto requests = s.cloud.requests_to(routes::kCompanyCounts);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The outer spaces are trimmed before encoding. The ampersand must become %26, since a bare one
  // would end the company_name parameter after "Shree ".
  EXPECT_EQ(requests[0].query, "company_name=Shree%20%26%20Sons");
  EXPECT_EQ(requests[0].header("Authorization"), std::optional<std::string>("Bearer wxa_agent_token"));

  const auto summary = s.cache->snapshot(std::string("Shree & Sons"));
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ((*summary)["company_name"], "Shree & Sons");
  EXPECT_EQ((*summary)["period"], kPeriod);
  EXPECT_EQ((*summary)["total_vouchers"], 340);
  EXPECT_EQ((*summary)["voucher_types"], (ordered_json{"Sales", "Receipt"}));
  EXPECT_EQ((*summary)["accounts"],
            (ordered_json{{"groups", 4}, {"ledgers", 12}, {"stock_groups", 0}, {"stock_items", 5}, {"godowns", 0},
                          {"voucher_types", 0}, {"units", 2}, {"currencies", 0}}));
  // This is the manual clock's 1,800,000,000 seconds written as UTC.
  EXPECT_EQ((*summary)["captured_at"], "2027-01-15T08:00:00.000000Z");
  EXPECT_FALSE(s.cache->summary_incomplete(kPeriod));
}

TEST(DashboardSummary, SyncCountsOrTheObjectItselfAnswerWhenCountsIsMissingOrEmpty) {
  // The first answer has an empty counts object, so sync_counts is used; the second has neither
  // key, so the counts are read from the top level.
  const char* answers[] = {R"({"counts": {}, "sync_counts": {"ledgers": 3}})", R"({"ledgers": 3, "vouchers": 1})"};
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    SummaryHarness s;
    s.cloud.set_answer(routes::kCompanyCounts, ScriptedResponse::json(200, answer));
    s.refresh("Shree Traders");
    const auto summary = s.cache->snapshot(std::string("Shree Traders"));
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ((*summary)["accounts"]["ledgers"], 3);
  }
}

// Nine vouchers do not make an answer usable while the ledger count is 0, and a 500 is refused
// even though its body holds a good count. Each case starts with an empty cache, so a snapshot
// afterwards would mean that a refused answer had been stored.
TEST(DashboardSummary, NothingUsableKeepsTheCacheAndLogsTheRetry) {
  struct Case {
    const char* name;
    ScriptedResponse answer;
    bool with_token = true;
  };
  const Case cases[] = {
      {"all counts zero", ScriptedResponse::json(200, R"({"counts": {"vouchers": 9, "ledgers": 0}})")},
      {"error status", ScriptedResponse::json(500, R"({"counts": {"ledgers": 3}})")},
      {"not JSON", ScriptedResponse::text(200, "<html>")},
      {"no token", ScriptedResponse::json(200, R"({"counts": {"ledgers": 3}})"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SummaryHarness s;
    if (!c.with_token) s.token.reset();
    s.cloud.set_answer(routes::kCompanyCounts, c.answer);
    log::ScopedCapture capture;
    s.refresh("Shree Traders");
    EXPECT_TRUE(capture->contains("DashboardSummary: No counts available yet for 'Shree Traders' — will retry"));
    EXPECT_FALSE(s.cache->snapshot(std::string("Shree Traders")).has_value());
    EXPECT_TRUE(s.cache->summary_incomplete(kPeriod));
    // Without a token the refresh gives up before sending anything.
    EXPECT_EQ(s.cloud.count(routes::kCompanyCounts), c.with_token ? 1u : 0u);
  }
}

TEST(DashboardSummary, SnapshotRefusesAnotherCompanyAndIncompletenessNeedsBothEnds) {
  SummaryHarness s;
  s.cloud.set_answer(routes::kCompanyCounts, ScriptedResponse::json(200, R"({"counts": {"ledgers": 3}})"));
  // The empty end date is stored as null, which makes the cached period a half one.
  s.refresh("Company A", ordered_json{{"from", "2025-04-01"}, {"to", ""}});
  EXPECT_FALSE(s.cache->snapshot(std::string("Company B")).has_value());
  // Asking without a company skips the name check and returns whatever is cached.
  EXPECT_TRUE(s.cache->snapshot(std::nullopt).has_value());
  EXPECT_TRUE(s.cache->snapshot(std::string(" Company A ")).has_value());
  EXPECT_TRUE((*s.cache->snapshot(std::nullopt))["period"]["to"].is_null());
  // The cached period lacks its end: incomplete for a known period, not for a half one.
  EXPECT_TRUE(s.cache->summary_incomplete(kPeriod));
  EXPECT_FALSE(s.cache->summary_incomplete(ordered_json{{"from", "2025-04-01"}}));
  // A name of spaces only is empty once trimmed, so nothing is queued.
  EXPECT_FALSE(s.cache->trigger_refresh("   ", kPeriod));
}

TEST(DashboardSummary, ASecondQueueWhileOneRunsDoesNothingAndKeepsTheTime) {
  SummaryHarness s;
  ScriptedResponse slow = ScriptedResponse::json(200, R"({"counts": {"ledgers": 3}})");
  slow.hang = true;
  s.cloud.set_answer(routes::kCompanyCounts, slow);
  ASSERT_TRUE(s.cache->trigger_refresh("Shree Traders", kPeriod));
  const double queued_at = s.cache->last_refresh_time();
  EXPECT_EQ(queued_at, 1'800'000'000.0);
  // Waiting for the request to arrive proves that the first refresh is in flight before the second
  // trigger is tried.
  ASSERT_TRUE(s.cloud.wait_for(routes::kCompanyCounts, 1));
  // Moving the clock while the answer hangs separates the two times: queued at 1,800,000,000,
  // succeeded 50 seconds later.
  s.clock->advance(50);
  EXPECT_FALSE(s.cache->trigger_refresh("Shree Traders", kPeriod));
  EXPECT_EQ(s.cache->last_refresh_time(), queued_at);
  s.cloud.server().release_hangs();
  EXPECT_TRUE(s.cache->wait_idle(30));
  EXPECT_EQ(s.cache->last_refresh_time(), queued_at + 50);  // moved again by the success
  EXPECT_EQ(s.cloud.count(routes::kCompanyCounts), 1u);
}

TEST(DashboardSummary, PeriodComesFromTheRecordThenItsCapabilities) {
  TallyStatusRecord s;
  EXPECT_EQ(DashboardSummaryCache::summary_period(s), ordered_json::object());
  s.caps = {{"period", {{"from", "2025-04-01"}, {"to", nullptr}}}};
  EXPECT_EQ(DashboardSummaryCache::summary_period(s)["from"], "2025-04-01");
  s.period = ordered_json{{"from", "2024-04-01"}, {"to", "2025-03-31"}, {"locked", false}, {"lock_reason", nullptr}};
  EXPECT_EQ(DashboardSummaryCache::summary_period(s)["from"], "2024-04-01");
  // A period with both ends null counts as unknown, so the capabilities' 2025-04-01 is used again
  // instead of null.
  s.period = ordered_json{{"from", nullptr}, {"to", nullptr}};
  EXPECT_EQ(DashboardSummaryCache::summary_period(s)["from"], "2025-04-01");
}

// The member order matters: books and tally are both built from h, and the client moves out of h
// into tally, which the cache then shares.
struct ProfileHarness {
  ProfileHarness() {
    BookCompany shree{"Shree Traders", "{GUID-SHREE}"};
    shree.email = "Accounts@Shree.example";
    shree.gstin = "27ABCDE1234F1Z5";
    books.set_companies({shree});
    books.set_active_probes(std::string("Shree Traders"), std::nullopt);
    cache = std::make_unique<CompanyProfileCache>(tally, Clocks::manual(clock));
  }
  ~ProfileHarness() { EXPECT_TRUE(cache->wait_idle(30)); }

  void refresh(const std::string& company) {
    EXPECT_TRUE(cache->trigger_refresh(company));
    EXPECT_TRUE(cache->wait_idle(30));
  }

  ClientHarness h;
  FakeTallyBooks books{h.tally};
  std::shared_ptr<TallyClient> tally{std::move(h.client)};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);
  std::unique_ptr<CompanyProfileCache> cache;
};

TEST(CompanyProfileCache, TheProfileGetsTheGuidOfTheOneOpenCompanyOfItsName) {
  ProfileHarness p;
  EXPECT_TRUE(p.cache->empty());
  log::ScopedCapture capture;
  p.refresh("Shree Traders");
  const ordered_json profile = p.cache->snapshot(std::string("Shree Traders"));
  EXPECT_EQ(profile["company_guid"], "{GUID-SHREE}");
  // The book holds the address with capitals; the profile carries it in lower case.
  EXPECT_EQ(profile["email"], "accounts@shree.example");
  EXPECT_EQ(profile["identity_status"], "MATCHED_EXACT");
  EXPECT_TRUE(capture->contains("CompanyProfile: Refreshed company='Shree Traders'"));
  EXPECT_EQ(p.cache->last_refresh_time(), 1'800'000'000.0);
  // Another company's profile is refused; no company asked: the cached copy.
  EXPECT_EQ(p.cache->snapshot(std::string("Other Books")), ordered_json::object());
  EXPECT_EQ(p.cache->snapshot(std::nullopt)["company_guid"], "{GUID-SHREE}");
}

TEST(CompanyProfileCache, TwoOpenCompaniesOfOneNameLeaveTheProfileWithoutAGuid) {
  ProfileHarness p;
  // Both entries match the name with different GUIDs, so neither may be picked. The rest of the
  // profile is still stored, and the company_guid key is absent rather than blank.
  p.h.tally.set_companies({{"Shree Traders", "{G-1}"}, {"Shree Traders", "{G-2}"}});
  log::ScopedCapture capture;
  p.refresh("Shree Traders");
  const ordered_json profile = p.cache->snapshot(std::string("Shree Traders"));
  EXPECT_FALSE(profile.empty());
  EXPECT_FALSE(profile.contains("company_guid"));
  EXPECT_TRUE(capture->contains(
      "CompanyProfile: no single open company named 'Shree Traders' carries a GUID (2 listed) - no identity will be "
      "reported until one does"));
}

TEST(CompanyProfileCache, AnUnreadableCompanyListStoresTheProfileWithoutAGuid) {
  ProfileHarness p;
  // The fault is aimed at the company list alone, so the profile itself can still be read and
  // stored.
  p.h.tally.inject(testing::Fault{testing::FaultKind::Status, 500}, 5, "CompanyList");
  log::ScopedCapture capture;
  p.refresh("Shree Traders");
  const ordered_json profile = p.cache->snapshot(std::string("Shree Traders"));
  EXPECT_FALSE(profile.empty());
  EXPECT_FALSE(profile.contains("company_guid"));
  EXPECT_TRUE(capture->contains("CompanyProfile: GUID lookup failed company='Shree Traders' err="));
}

TEST(CompanyProfileCache, ASecondQueueWhileOneRunsDoesNothing) {
  ProfileHarness p;
  // The slow answer takes real time, which the manual clock does not shorten, so the first refresh
  // is still busy at the second trigger.
  p.h.tally.inject(testing::Fault{testing::FaultKind::SlowHeaders, 500, 0.5}, 1);
  ASSERT_TRUE(p.cache->trigger_refresh("Shree Traders"));
  const double queued_at = p.cache->last_refresh_time();
  p.clock->advance(10);
  EXPECT_FALSE(p.cache->trigger_refresh("Shree Traders"));
  EXPECT_EQ(p.cache->last_refresh_time(), queued_at);
  EXPECT_FALSE(p.cache->trigger_refresh(""));
}

}  // namespace
}  // namespace tally_agent
