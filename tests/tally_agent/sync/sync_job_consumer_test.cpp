/*
 * Lets the sync job consumer claim scripted jobs from a fake cloud and checks the calls it makes
 * in return, in order and with their bodies. A claimed job gets a heartbeat, then its steps, then
 * either complete or fail. A voucher count job first compares the open company, then checks the
 * period, and only then counts in Tally, week by week. Most tests run a single claim_cycle on
 * their own thread; the last two start the real loop and check how it ends.
 */
#include "tally_agent/sync/sync_job_consumer.hpp"

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/stop_event.hpp"
#include "tally_agent/sync/company_sync_harness.hpp"
#include "support/eventually.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;
using testing::BookVoucher;
using testing::FakeAnswer;
using testing::FakeCloud;
using testing::RecordedRequest;
using testing::ScriptedResponse;
namespace routes = testing::cloud_routes;

// Request id of one counting window. Tests use it to count the windows read and to make a chosen
// one fail.
constexpr const char* kWindowId = "VozuDU Voucher Collection";
constexpr const char* kNext = "/api/connector/sync-jobs/next";

using testing::eventually;

// The parts of a master sync (fake Tally with "Shree Traders" open, a registered cloud client
// over a real identity, the fake cloud) with four vouchers counted in 2025-04-01..2025-04-20
// (three windows) and a claim route that hands out the scripted jobs once each, then nothing.
struct SyncJobHarness : testing::CompanySyncHarness {
  // The weeks start at 2025-04-01, so g1 falls in the first window, g2 and g3 in the second and g4
  // in the third. The total of 4 comes out only if all three windows are read and added.
  SyncJobHarness() {
    books.set_active_probes(std::string(kCompany), std::string(kCompany));
    books.add_voucher(BookVoucher{kCompany, "g1", "2025-04-02", "Sales", "S/1", 1, 1});
    books.add_voucher(BookVoucher{kCompany, "g2", "2025-04-09", "Sales", "S/2", 2, 2});
    books.add_voucher(BookVoucher{kCompany, "g3", "2025-04-10", "Receipt", "R/1", 3, 3});
    books.add_voucher(BookVoucher{kCompany, "g4", "2025-04-18", "Sales", "S/3", 4, 4});
    config.firm_token = "firm-tok-9";
    // Jobs go out oldest first and each one once. The server calls this while a consumer thread
    // and the test may both be active, hence the lock, which hand_out takes too.
    cloud.server().set_responder("POST", kNext, [this](const RecordedRequest&) {
      std::lock_guard lock(mu);
      if (claims.empty()) return ScriptedResponse::json(200, R"({"job":null})");
      ordered_json next = claims.front();
      claims.erase(claims.begin());
      return ScriptedResponse::json(200, next.dump());
    });
  }

  void hand_out(ordered_json claim) {
    std::lock_guard lock(mu);
    claims.push_back(std::move(claim));
  }

  // Builds the consumer on the fixture's parts and replaces the one before it, so a reference from
  // an earlier call is dead after the next. The options are a copy: changes the caller makes later
  // do not reach the consumer.
  SyncJobConsumer& make(SyncJobConsumerOptions options = {}) {
    // Points the consumer at the test's own directory, which is where it looks for the stop file.
    if (!options.data_dir) options.data_dir = h.dir.path();
    consumer = std::make_unique<SyncJobConsumer>(config, cloud_client, tally, *security, std::move(options));
    return *consumer;
  }

  // The sync-job calls after the claim: the route below the job prefix and the body.
  std::vector<std::pair<std::string, ordered_json>> calls() const {
    std::vector<std::pair<std::string, ordered_json>> out;
    // The claim itself is in the list too, as "next", so the expected paths start with it.
    for (const auto& r : cloud.requests_to(routes::kSyncJobs)) {
      const auto body = FakeCloud::json_body(r);
      // The raw path keeps percent-encoding as it was sent, which the test with slashes in a job
      // id depends on. A call without a JSON body is listed with an empty object.
      out.emplace_back(r.raw_path.substr(std::string("/api/connector/sync-jobs/").size()),
                       body ? *body : ordered_json::object());
    }
    return out;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& [path, body] : calls()) out.push_back(path);
    return out;
  }
  // Gives the first call on that path, or JSON null if there was none. Null also passes a check
  // that a key is absent, so tests compare paths() as well to prove that the call was made.
  ordered_json body_of(const std::string& path) const {
    for (const auto& [p, body] : calls()) {
      if (p == path) return body;
    }
    return nullptr;
  }
  std::size_t window_reads() const { return h.tally.requests_with_id(kWindowId).size(); }

  // Pins the switch for the life of the fixture, so the environment of the machine has no say in
  // how vouchers are read.
  env::ScopedEnv slim_env{"WEXEL_SLIM_VOUCHER_READ", std::string("0")};
  // Guards claims, which the test fills and the server's responder empties.
  std::mutex mu;
  std::vector<ordered_json> claims;
  std::unique_ptr<SyncJobConsumer> consumer;  // last: it goes before the parts it uses
};

// A claim as the cloud sends it. Its steps are empty because a count job reports its three fixed
// steps whatever the claim lists.
ordered_json reconcile_claim(const std::string& company, const std::string& from = "2025-04-01",
                             const std::string& to = "2025-04-20") {
  return ordered_json{{"job",
                       {{"id", "j-1"},
                        {"job_type", "RECONCILE_VOUCHER_COUNT"},
                        {"payload", {{"company_name", company}}},
                        {"period_from", from},
                        {"period_to", to}}},
                      {"lock_token", "lk-1"},
                      {"steps", ordered_json::array()}};
}

// "M/S." in front of the name does not make it another company, so the job goes ahead, while the
// result repeats the expected name exactly as the cloud wrote it.
TEST(SyncJobConsumer, TheNamedCompanyOpenInTallyCompletesWithTheCompleteCount) {
  SyncJobHarness x;
  x.hand_out(reconcile_claim("M/S. Shree Traders"));
  log::ScopedCapture capture;
  x.make().claim_cycle();

  EXPECT_EQ(x.paths(), (std::vector<std::string>{"next", "j-1/heartbeat", "j-1/steps/1", "j-1/steps/2",
                                                 "j-1/steps/3", "j-1/complete"}));
  // The same identity goes into each body; after the claim the lock token joins it to show which
  // claim the call belongs to.
  const ordered_json identity{{"agent_id", "agent-fake-0001"}, {"device_id", x.security->device_id()}};
  EXPECT_EQ(x.body_of("next"), identity);
  EXPECT_EQ(x.body_of("j-1/heartbeat"),
            (ordered_json{{"agent_id", "agent-fake-0001"}, {"device_id", x.security->device_id()}, {"lock_token", "lk-1"}}));
  EXPECT_EQ(x.body_of("j-1/steps/1")["status"], "COMPLETED");
  EXPECT_EQ(x.body_of("j-1/steps/1")["result"], (ordered_json{{"active_company", "Shree Traders"}}));
  EXPECT_EQ(x.body_of("j-1/steps/2")["result"], (ordered_json{{"voucher_count_tally", 4}}));
  EXPECT_FALSE(x.body_of("j-1/steps/3").contains("result"));
  EXPECT_EQ(x.body_of("j-1/complete"),
            (ordered_json{{"agent_id", "agent-fake-0001"},
                          {"device_id", x.security->device_id()},
                          {"lock_token", "lk-1"},
                          {"result", {{"voucher_count_tally", 4}, {"expected_company", "M/S. Shree Traders"}}}}));
  // 20 days in weeks make 7 + 7 + 6, so three windows.
  EXPECT_EQ(x.window_reads(), 3u);
  EXPECT_TRUE(capture->contains("SYNC_JOB_CLAIMED id=j-1 type=RECONCILE_VOUCHER_COUNT steps=0"));
  EXPECT_TRUE(capture->contains("RECONCILE done company='M/S. Shree Traders' period=2025-04-01..2025-04-20 tally_count=4"));

  // Every call carries the connector's identity and its signature, as every cloud call does.
  for (const auto& request : x.cloud.requests_to(routes::kSyncJobs)) {
    EXPECT_EQ(request.header("X-Agent-Id"), "agent-fake-0001") << request.path;
    EXPECT_EQ(request.header("X-Wexel-Agent-Token"), "wxa_faketoken0001") << request.path;
    EXPECT_EQ(request.header("X-HALVORINE-TOKEN"), "firm-tok-9") << request.path;
    EXPECT_TRUE(request.has_header("X-Signature")) << request.path;
    EXPECT_EQ(request.header("X-Device-Id"), x.security->device_id()) << request.path;
  }
}

// The match must not be too generous: "Pvt" at the end makes another company, and an empty
// expected name matches nothing. If no company is open, the active name is reported as empty text.
TEST(SyncJobConsumer, AnotherOrNoCompanyFailsStepOneAndNothingIsCounted) {
  struct Case {
    std::string expected;
    std::optional<std::string> active;  // what Tally says is open (nothing: no company)
  };
  const std::vector<Case> cases = {
      {"Shree Traders Pvt", std::string("Shree Traders")},
      {"", std::string("Shree Traders")},
      {"Shree Traders", std::nullopt},
  };
  for (const auto& c : cases) {
    SyncJobHarness x;
    if (!c.active) {
      x.books.set_companies({});
      // Both ways of learning the open company have to come up empty, or the fixture's defaults
      // would still name one.
      x.books.set_active_probes(std::nullopt, std::nullopt);
    }
    const std::string active = c.active.value_or("");
    x.hand_out(reconcile_claim(c.expected));
    log::ScopedCapture capture;
    x.make().claim_cycle();
    EXPECT_EQ(x.paths(), (std::vector<std::string>{"next", "j-1/heartbeat", "j-1/steps/1", "j-1/fail"})) << c.expected;
    const ordered_json step = x.body_of("j-1/steps/1");
    EXPECT_EQ(step["status"], "FAILED");
    EXPECT_EQ(step["error"], (ordered_json{{"code", "WRONG_COMPANY_OPEN"}, {"expected", c.expected}, {"active", active}}));
    const ordered_json fail = x.body_of("j-1/fail");
    // The job may be retried, as the right company can be open by the next attempt.
    EXPECT_EQ(fail["allow_retry"], true);
    EXPECT_EQ(fail["error"], (ordered_json{{"code", "WRONG_COMPANY_OPEN"},
                                           {"message", "expected '" + c.expected + "', open '" + active + "'"}}));
    // The company check comes before any count, so figures from the wrong books are never
    // collected.
    EXPECT_EQ(x.window_reads(), 0u) << c.expected;
    EXPECT_TRUE(capture->contains("RECONCILE BLOCKED wrong company: expected='" + c.expected + "' active='" + active +
                                  "'"));
  }
}

// One window without an answer spoils the whole count. A sum of the other two would look like
// missing vouchers, so the step carries no result at all.
TEST(SyncJobConsumer, ACountWithAWindowTallyLeftUnansweredFailsTheJob) {
  SyncJobHarness x;
  // The second of the three windows fails, so a partial count does exist when the error comes.
  x.books.fail_call(kWindowId, 2, FakeAnswer{500, "error"});
  x.hand_out(reconcile_claim("Shree Traders"));
  x.make().claim_cycle();
  EXPECT_EQ(x.paths(), (std::vector<std::string>{"next", "j-1/heartbeat", "j-1/steps/1", "j-1/steps/2", "j-1/fail"}));
  const ordered_json step = x.body_of("j-1/steps/2");
  EXPECT_EQ(step["status"], "FAILED");
  EXPECT_FALSE(step.contains("result"));
  const ordered_json fail = x.body_of("j-1/fail");
  EXPECT_EQ(fail["error"]["code"], "TALLY_COUNT_FAILED");
  EXPECT_EQ(fail["error"]["message"], step["error"]["message"]);
  EXPECT_FALSE(fail["error"]["message"].get<std::string>().empty());
}

// The company step is completed first; the period is looked at only in step 2, before the first
// window is requested. Missing, unreadable, reversed and overlong periods end with the same code.
TEST(SyncJobConsumer, APeriodThatIsNotTwoOrderedDatesFailsAsMissingContextWithoutCounting) {
  const std::vector<std::pair<std::string, std::string>> periods = {
      {"", ""}, {"2025-04-01", ""}, {"", "2025-04-20"}, {"April", "2025-04-20"}, {"2025-04-20", "2025-04-01"},
      // Longer than five financial years: half a million weekly requests at the far end.
      {"2021-04-01", "2026-04-05"}, {"0001-01-01", "9999-12-31"}};
  for (const auto& [from, to] : periods) {
    SyncJobHarness x;
    x.hand_out(reconcile_claim("Shree Traders", from, to));
    x.make().claim_cycle();
    EXPECT_EQ(x.paths(), (std::vector<std::string>{"next", "j-1/heartbeat", "j-1/steps/1", "j-1/steps/2", "j-1/fail"}))
        << from << ".." << to;
    EXPECT_EQ(x.body_of("j-1/steps/1")["status"], "COMPLETED");
    ASSERT_EQ(x.body_of("j-1/steps/2")["error"]["code"], "MISSING_CONTEXT") << from << ".." << to;
    EXPECT_EQ(x.body_of("j-1/fail")["error"]["code"], "MISSING_CONTEXT");
    EXPECT_EQ(x.window_reads(), 0u) << from << ".." << to;
  }
}

// The accepted side of the limit: 2021-04-01 to 2026-04-04 is 5 * 365 days plus one leap day plus
// 4, so 1830. One day more is refused in the test above.
TEST(SyncJobConsumer, FiveFinancialYearsAndFourDaysAreTheLongestPeriodCounted) {
  SyncJobHarness x;
  x.hand_out(reconcile_claim("Shree Traders", "2021-04-01", "2026-04-04"));
  x.make().claim_cycle();
  EXPECT_EQ(x.body_of("j-1/steps/2")["status"], "COMPLETED");
  EXPECT_EQ(x.body_of("j-1/steps/2")["result"]["voucher_count_tally"], 4);
  // 1830 / 7 is 261.4, and the started week needs a window too.
  EXPECT_EQ(x.window_reads(), 262u);  // 1830 days in weeks
}

// Steps are reported in the order of the claim and not sorted, and a step number may come as text.
// Missing steps count as none, and a claim without a usable job leads to no further call.
TEST(SyncJobConsumer, OtherJobTypesReportTheirStepsInOrderThenComplete) {
  struct Case {
    ordered_json claim;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {ordered_json::parse(R"({"job":{"id":"j-2","job_type":"OTHER"},"lock_token":"lk",
                               "steps":[{"step_no":3},{"step_no":1},{"step_no":"2"}]})"),
       {"next", "j-2/heartbeat", "j-2/steps/3", "j-2/steps/1", "j-2/steps/2", "j-2/complete"}},
      {ordered_json::parse(R"({"job":{"id":"j-3","job_type":"OTHER"},"lock_token":"lk"})"),
       {"next", "j-3/heartbeat", "j-3/complete"}},
      {ordered_json::parse(R"({"job":null})"), {"next"}},
      {ordered_json::parse(R"({"job":{}})"), {"next"}},
      // The id is one path segment: no text of the cloud's reaches another route.
      {ordered_json::parse(R"({"job":{"id":"../../agent/poll","job_type":"OTHER"},"lock_token":"lk"})"),
       {"next", "%2E%2E%2F%2E%2E%2Fagent%2Fpoll/heartbeat", "%2E%2E%2F%2E%2E%2Fagent%2Fpoll/complete"}},
  };
  for (const auto& c : cases) {
    SyncJobHarness x;
    x.hand_out(c.claim);
    x.make().claim_cycle();
    EXPECT_EQ(x.paths(), c.paths) << c.claim.dump();
    // An unencoded "../../agent/poll" would have reached this route.
    EXPECT_EQ(x.cloud.count(routes::kPoll), 0u);
    for (const auto& [path, body] : x.calls()) {
      if (path.find("/steps/") != std::string::npos) {
        EXPECT_EQ(body["status"], "COMPLETED");
      }
      if (path.ends_with("/complete")) {
        // The result is sent as an empty object and not left out.
        EXPECT_EQ(body["result"], ordered_json::object());
      }
    }
  }

  // A step without a number cuts the job off: the cloud's lease expiry takes it back.
  SyncJobHarness x;
  x.hand_out(ordered_json::parse(R"({"job":{"id":"j-4","job_type":"OTHER"},"lock_token":"lk","steps":[{}]})"));
  // The exception leaves claim_cycle after the heartbeat, so neither complete nor fail is sent for
  // this job.
  EXPECT_THROW(x.make().claim_cycle(), std::runtime_error);
  EXPECT_EQ(x.paths(), (std::vector<std::string>{"next", "j-4/heartbeat"}));
}

// The consumer watches two stops, its own and the one of the surrounding run, and either ends it.
TEST(SyncJobConsumer, TheRunsStopEndsTheConsumerWithinASecondEvenWithoutItsOwnStop) {
  SyncJobHarness x;
  StopEvent run_stop;
  SyncJobConsumerOptions options;
  // Only a pointer is handed over, so the event has to outlive the consumer.
  options.run_stop = &run_stop;
  auto& consumer = x.make(options);
  log::ScopedCapture capture;
  ASSERT_TRUE(consumer.start());
  EXPECT_FALSE(consumer.start());  // one thread at a time
  // Waits for the first claim, so that the stop arrives once the loop is under way and not before
  // it began.
  ASSERT_TRUE(x.cloud.server().wait_for_requests(1, std::chrono::seconds(10)));
  EXPECT_TRUE(consumer.is_alive());
  run_stop.set();
  // The wait between claims is 45 s; the run's stop is looked at every second of it.
  EXPECT_TRUE(consumer.join(5));
  EXPECT_FALSE(consumer.is_alive());
  EXPECT_EQ(x.paths(), (std::vector<std::string>{"next"}));
  EXPECT_TRUE(capture->contains("SYNC_JOB_CONSUMER started (poll=45s)"));
  EXPECT_TRUE(capture->contains("SYNC_JOB_CONSUMER stopped"));

  // The next run's consumer claims on: one consumer per process.
  StopEvent next_run;
  options.run_stop = &next_run;
  // A finished consumer is not started again here; a new one with the new run's event takes its
  // place.
  auto& next = x.make(options);
  ASSERT_TRUE(next.start());
  // The second "next" shows that the new consumer really claims.
  ASSERT_TRUE(eventually([&] { return x.paths().size() == 2; }));
  next.stop();
  EXPECT_TRUE(next.join(5));
  // Locals are destroyed in reverse order, so both stop events would go before x and leave its
  // consumer with dangling pointers.
  x.consumer.reset();  // before the run's stop events go
}

// Covers the two moments the test above leaves out: a stop during a claim and a stop that is there
// before the first one.
TEST(SyncJobConsumer, StopEndsAClaimInFlightAndTheStopFileEndsTheLoop) {
  SyncJobHarness x;
  x.cloud.server().set_responder("POST", kNext, [](const RecordedRequest&) { return ScriptedResponse::hanging(); });
  auto& consumer = x.make();
  ASSERT_TRUE(consumer.start());
  // Without this wait the stop could come before the claim is sent, and the abort of a running
  // request would go untested.
  ASSERT_TRUE(eventually([&] { return x.cloud.server().hanging_now() == 1; }));
  consumer.stop();
  // The claim's own time-out is 30 s; the stop ends it at curl's next progress call.
  EXPECT_TRUE(consumer.join(5));
  x.cloud.server().release_hangs();

  // With the stop file in place a consumer claims nothing at all.
  SyncJobHarness y;
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // consumer starts.
  std::ofstream(y.h.dir.path() / "stop.flag") << "stop";
  auto& stopped = y.make();
  ASSERT_TRUE(stopped.start());
  // The consumer still starts, then ends by itself without a call to stop().
  EXPECT_TRUE(stopped.join(5));
  EXPECT_TRUE(y.paths().empty());
}

}  // namespace
}  // namespace tally_agent
