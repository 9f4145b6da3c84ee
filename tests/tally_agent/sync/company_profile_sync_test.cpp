/*
 * Drives the company profile sync from trigger to upload against a fake Tally and a fake cloud,
 * and checks what arrives and which runs are refused. A run reads the open company, then its
 * profile, and posts one document to the sync route; success stamps the time that the throttle
 * measures from. The tests therefore look at last_sync_time and initial_sync_done together with
 * the uploads, since a run that failed or found no company must leave both untouched for the next
 * trigger.
 */
#include "tally_agent/sync/company_profile_sync.hpp"

#include <gtest/gtest.h>

#include "tally_agent/common/log.hpp"
#include "tally_agent/sync/company_sync_harness.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;
using testing::BookCompany;
using testing::CompanySyncHarness;
using testing::FakeAnswer;
using testing::FakeCloud;
using testing::ScriptedResponse;
using testing::TallyEnvelope;
namespace routes = testing::cloud_routes;

// Puts a company with profile data in place of the harness's own. Calling set_company again
// replaces the whole list, which is how a test switches companies between runs.
struct ProfileBooks : CompanySyncHarness {
  ProfileBooks() { set_company("Shree Traders"); }
  void set_company(const std::string& name) {
    BookCompany company{name, "{G-1}"};
    company.starting_from = "20240401";
    // Given in lower case so that the upper-case GSTIN in the upload shows it was normalised on
    // the way.
    company.gstin = "29abcde1234f1z5";
    company.state = "Karnataka";
    books.set_companies({company});
  }
  // Each request on the route must carry a JSON body, since the parsed result is dereferenced
  // unchecked.
  std::vector<ordered_json> uploads() const {
    std::vector<ordered_json> out;
    for (const auto& request : cloud.requests_to(routes::kSync)) out.push_back(*FakeCloud::json_body(request));
    return out;
  }
};

std::vector<std::string> keys_of(const ordered_json& doc) {
  std::vector<std::string> out;
  for (const auto& item : doc.items()) out.push_back(item.key());
  return out;
}

TEST(CompanyProfileSync, UploadsTheProfileWithItsBodyKeysAndIdempotencyKey) {
  ProfileBooks b;
  log::ScopedCapture capture;
  EXPECT_TRUE(b.run_profile());
  const auto sent = b.cloud.requests_to(routes::kSync);
  ASSERT_EQ(sent.size(), 1u);
  const auto body = *FakeCloud::json_body(sent[0]);
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"device_id", "firm_id", "tenant_id", "company", "company_name",
                                                     "sync_type", "profile", "timestamp", "connector_version"}));
  EXPECT_EQ(body["firm_id"], "Acme-Firm");
  EXPECT_EQ(body["tenant_id"], "Acme-Firm");
  EXPECT_EQ(body["company"], "Shree Traders");
  EXPECT_EQ(body["company_name"], "Shree Traders");
  EXPECT_EQ(body["sync_type"], "company_profile");
  // The manual clock stands at 1800000000 seconds, which is this instant in UTC. The same number
  // ends the idempotency key below.
  EXPECT_EQ(body["timestamp"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(body["connector_version"], "9.9.9");
  EXPECT_EQ(body["device_id"], b.security->device_id());
  const ordered_json& profile = body["profile"];
  EXPECT_EQ(profile["name"], "Shree Traders");
  EXPECT_EQ(profile["gstin"], "29ABCDE1234F1Z5");
  EXPECT_EQ(profile["books_from"], "2025-04-01");
  EXPECT_EQ(profile["financial_year_from"], "2024-04-01");
  EXPECT_EQ(profile["address"]["state"], "Karnataka");
  EXPECT_EQ(profile["source"], "COMPANY_PROFILE_TDL");
  EXPECT_EQ(sent[0].header("X-Idempotency-Key"), "p-sync-Shree Traders-1800000000.0");

  EXPECT_TRUE(capture->contains("CompanyProfileSync: Starting profile extraction for 'Shree Traders'"));
  EXPECT_TRUE(capture->contains("CompanyProfileSync: Successfully uploaded profile for 'Shree Traders'"));
  EXPECT_DOUBLE_EQ(b.profile_sync().last_sync_time(), 1'800'000'000.0);
  EXPECT_TRUE(b.profile_sync().initial_sync_done());
}

TEST(CompanyProfileSync, NoSecondUploadInsideThrottleUnlessForced) {
  ProfileBooks b;
  b.run_profile();
  // One second short of the 300 that let an unforced run through at the end of this test.
  b.clock->advance(299);
  log::ScopedCapture capture;
  EXPECT_FALSE(b.run_profile());
  EXPECT_TRUE(capture->contains("CompanyProfileSync: Throttled."));
  EXPECT_EQ(b.cloud.count(routes::kSync), 1u);

  // A company switch forces an upload of the new company's profile.
  b.set_company("Ganesh Stores");
  EXPECT_TRUE(b.run_profile(true));
  ASSERT_EQ(b.uploads().size(), 2u);
  EXPECT_EQ(b.uploads()[1]["profile"]["name"], "Ganesh Stores");
  EXPECT_DOUBLE_EQ(b.profile_sync().last_sync_time(), b.clock->now());

  // The forced upload stamped its own time at second 299, so the throttle is measured from there
  // and the next unforced run passes at second 599.
  b.clock->advance(300);
  EXPECT_TRUE(b.run_profile());
  EXPECT_EQ(b.cloud.count(routes::kSync), 3u);
}

TEST(CompanyProfileSync, AFailedUploadIsRetriedByTheNextTrigger) {
  ProfileBooks b;
  b.cloud.set_answer(routes::kSync, ScriptedResponse::json(400, R"({"detail": "rejected"})"));
  log::ScopedCapture capture;
  b.run_profile();
  EXPECT_TRUE(capture->contains("CompanyProfileSync: Failed to upload profile for 'Shree Traders'"));
  // The stamp is written for a successful upload only. Were it written at the start, the retry
  // five seconds later would be throttled.
  EXPECT_EQ(b.profile_sync().last_sync_time(), 0.0);
  EXPECT_FALSE(b.profile_sync().initial_sync_done());

  b.cloud.reset_route(routes::kSync);
  b.clock->advance(5);
  EXPECT_TRUE(b.run_profile());
  EXPECT_EQ(b.cloud.count(routes::kSync), 2u);
  EXPECT_TRUE(b.profile_sync().initial_sync_done());
}

TEST(CompanyProfileSync, UnansweredProfileReadUploadsTheFallbackMarkedByItsSource) {
  ProfileBooks b;
  // The first three reads all fail, since a later attempt that was answered could still bring the
  // real profile.
  for (int call = 1; call <= 3; ++call) b.books.fail_call("WexelCompanyProfile", call, FakeAnswer{500, "down"});
  b.run_profile();
  const auto uploads = b.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["profile"]["source"], "COMPANY_PROFILE_FALLBACK");
  EXPECT_EQ(uploads[0]["profile"]["name"], "Shree Traders");
  EXPECT_EQ(uploads[0]["company"], "Shree Traders");
  // The fallback counts as a completed initial sync, just as a full profile does.
  EXPECT_TRUE(b.profile_sync().initial_sync_done());
}

TEST(CompanyProfileSync, NoCompanyOpenReadsAndSendsNothing) {
  ProfileBooks b;
  b.books.set_companies({});
  b.run_profile();
  EXPECT_EQ(b.tally_reads("WexelCompanyProfile"), 0u);
  EXPECT_TRUE(b.cloud.requests().empty());
  EXPECT_EQ(b.profile_sync().last_sync_time(), 0.0);
  EXPECT_FALSE(b.profile_sync().initial_sync_done());
  // Nothing was stamped, so the next trigger is not throttled.
  b.set_company("Shree Traders");
  EXPECT_TRUE(b.run_profile());
  EXPECT_EQ(b.cloud.count(routes::kSync), 1u);
}

TEST(CompanyProfileSync, OneUploadAtATime) {
  ProfileBooks b;
  b.cloud.set_answer(routes::kSync, ScriptedResponse::hanging());
  EXPECT_TRUE(b.profile_sync().trigger_sync());
  // Waits until the first run is held inside its upload; otherwise the second trigger might come
  // before there is anything to collide with.
  ASSERT_TRUE(b.cloud.wait_for(routes::kSync, 1));
  log::ScopedCapture capture;
  // Forcing passes the throttle but not the running sync, so two uploads cannot overlap.
  EXPECT_FALSE(b.profile_sync().trigger_sync(true));
  EXPECT_TRUE(capture->contains("CompanyProfileSync: Sync already in progress."));
  // The held request has to be let go before wait_idle, because the run cannot end while its
  // upload hangs.
  b.cloud.server().release_hangs();
  ASSERT_TRUE(b.profile_sync().wait_idle(60));
  EXPECT_EQ(b.cloud.count(routes::kSync), 1u);
}

// A company name that carries CR and LF reaches the cloud with them stripped from the
// idempotency key, and no header of its own.
TEST(CompanyProfileSync, ControlCharactersInTheNameNeverBecomeHeaders) {
  ProfileBooks b;
  // The XML parser turns the two character references into a real CR and LF, so the name holds a
  // line break by the time the sync reads it.
  b.h.tally.on_id("Company", [](const TallyEnvelope&) {
    return FakeAnswer{200, "<ENVELOPE><BODY><DATA><RESULT>Shree&#13;&#10;X-Injected: yes</RESULT></DATA></BODY></ENVELOPE>"};
  });
  b.run_profile();
  const auto sent = b.cloud.requests_to(routes::kSync);
  ASSERT_EQ(sent.size(), 1u);
  // The body keeps the name as it is, because JSON escapes control characters. The header cannot
  // carry them, so both are dropped and the two halves join as "ShreeX-Injected: yes".
  EXPECT_EQ((*FakeCloud::json_body(sent[0]))["company"], "Shree\r\nX-Injected: yes");
  EXPECT_EQ(sent[0].header("X-Idempotency-Key"), "p-sync-ShreeX-Injected: yes-1800000000.0");
  EXPECT_FALSE(sent[0].has_header("X-Injected"));
}

}  // namespace
}  // namespace tally_agent
