/*
 * These tests drive JobOutbox against a fake cloud and a real store, with a manual clock in place
 * of waiting. A queued result becomes a row of result_outbox and is uploaded at once; the cloud's
 * answer then settles it as SENT or DLQ, or leaves it PENDING with a later next_retry_at for
 * flush() to pick up. Some tests ask decide() directly about a single answer, the others follow
 * the row through the store. The clock starts at 1,800,000,000, which is 2027-01-15T08:00:00 UTC,
 * and the expected retry times count from there.
 */
#include "tally_agent/sync/job_outbox.hpp"

#include <gtest/gtest.h>

#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/sync/job_lane_harness.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;
using testing::JobLaneHarness;
using testing::ScriptedResponse;
namespace routes = testing::cloud_routes;

// The base class is built first, so config, security, db and clock exist before the link and the
// outbox take them. No lane is started here, so uploads come from the test's own calls.
struct OutboxHarness : JobLaneHarness {
  OutboxHarness() : link(config, *security, lane_options().link), outbox(db, link, Clocks::manual(clock)) {}

  // with_lease matters for LOCK_TOKEN_REQUIRED, which is retried when the result carries a lease
  // and goes dead when it does not.
  ordered_json result(const std::string& request_id, bool with_lease = true) {
    ordered_json r{{"request_id", request_id}, {"idempotency_key", "idem-" + request_id}};
    r["lock_token"] = with_lease ? "lease-" + request_id : "";
    r["status"] = "ok";
    return r;
  }
  // Counts since the cloud started, not since the last answer was set, so a test compares against
  // an earlier value or a running total.
  std::size_t posts() const { return cloud.count(routes::kJobResult); }
  // Reads the table afresh on each call, so it shows the row as the last flush left it. Rows come
  // in id order, and at() throws when the row does not exist.
  DbRow row(std::size_t i) { return outbox_rows().at(i); }

  // Must stay above outbox: members are built in this order, and the outbox is handed the link.
  JobLaneLink link;
  JobOutbox outbox;
};

TEST(JobOutbox, BackOffDoublesFromFiveSecondsUpToTenMinutes) {
  // The wait is 5 * 2^attempts, cut at 600: 6 attempts give 320, and 7 would give 640 but give
  // 600. A negative count is treated as 0, and 400 shows that a huge count still ends at the cap.
  const std::vector<std::pair<std::int64_t, double>> cases = {{-2, 5}, {0, 5}, {1, 10}, {2, 20}, {6, 320},
                                                              {7, 600}, {8, 600}, {400, 600}};
  for (const auto& [attempts, seconds] : cases) EXPECT_EQ(JobOutbox::backoff_sec(attempts), seconds) << attempts;
}

TEST(JobOutbox, RefinedCodesOfA409Answer) {
  // The code is the trimmed detail.error, or detail itself when that is text. Another shape, such
  // as a number, a detail with only a code key, or an array as the whole body, gives UNKNOWN
  // instead of an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"detail":{"error":" TERMINAL_STATE "}})", "TERMINAL_STATE"},
      {R"({"detail":{"error":""}})", "UNKNOWN"},
      {R"({"detail":{"code":"X"}})", "UNKNOWN"},
      {R"({"detail":"JOB_NOT_FOUND"})", "JOB_NOT_FOUND"},
      {R"({"detail":"  "})", "UNKNOWN"},
      {R"({"detail":7})", "UNKNOWN"},
      {R"({})", "UNKNOWN"},
      {R"([1])", "UNKNOWN"},
  };
  for (const auto& [body, code] : cases) EXPECT_EQ(JobOutbox::refined_409_code(ordered_json::parse(body)), code) << body;
}

TEST(JobOutbox, EachAnswerOfTheCloudDecidesTheRow) {
  OutboxHarness x;
  struct Case {
    ScriptedResponse answer;
    std::int64_t attempts;
    bool lease;
    std::string status;
    std::optional<std::string> code;
  };
  // The attempts column probes both sides of each limit: JOB_NOT_FOUND goes dead at 3, an unknown
  // 409 and a 404 at 5, while 503 and the session and lock owner mismatches are still retried at
  // 9. A 200 settles the row only when stored is the JSON boolean true; the text "true" is a
  // retry.
  const std::vector<Case> cases = {
      {ScriptedResponse::json(200, R"({"stored":true})"), 0, true, "SENT", std::nullopt},
      {ScriptedResponse::json(200, R"({"stored":false})"), 0, true, "RETRY", "HTTP_200_NOT_STORED"},
      {ScriptedResponse::json(200, R"({"stored":"true"})"), 0, true, "RETRY", "HTTP_200_NOT_STORED"},
      {ScriptedResponse::json(200, ""), 0, true, "RETRY", "HTTP_200_NOT_STORED"},
      {ScriptedResponse::json(400, R"({"detail":"bad"})"), 0, true, "DLQ", "HTTP_400"},
      {ScriptedResponse::json(409, R"({"detail":{"error":"TERMINAL_STATE"}})"), 0, true, "SENT", std::nullopt},
      {ScriptedResponse::json(409, R"({"detail":{"error":"RESULT_CONFLICT"}})"), 7, true, "SENT", std::nullopt},
      {ScriptedResponse::json(409, R"({"detail":"INVALID_STATE_RESULT"})"), 0, true, "SENT", std::nullopt},
      {ScriptedResponse::json(409, R"({"detail":"JOB_NOT_FOUND"})"), 2, true, "RETRY", "JOB_NOT_FOUND"},
      {ScriptedResponse::json(409, R"({"detail":"JOB_NOT_FOUND"})"), 3, true, "DLQ", "JOB_NOT_FOUND"},
      {ScriptedResponse::json(409, R"({"detail":{"error":"LOCK_TOKEN_REQUIRED"}})"), 0, true, "RETRY",
       "LOCK_TOKEN_REQUIRED"},
      {ScriptedResponse::json(409, R"({"detail":{"error":"LOCK_TOKEN_REQUIRED"}})"), 0, false, "DLQ",
       "LOCK_TOKEN_REQUIRED"},
      {ScriptedResponse::json(409, R"({"detail":{"error":"SESSION_MISMATCH"}})"), 9, true, "RETRY", "SESSION_MISMATCH"},
      {ScriptedResponse::json(409, R"({"detail":{"error":"LOCK_OWNER_MISMATCH"}})"), 9, true, "RETRY",
       "LOCK_OWNER_MISMATCH"},
      {ScriptedResponse::json(409, "{}"), 4, true, "RETRY", "UNKNOWN"},
      {ScriptedResponse::json(409, "{}"), 5, true, "DLQ", "UNKNOWN_409:UNKNOWN"},
      {ScriptedResponse::json(409, R"({"detail":"NEW_CODE"})"), 5, true, "DLQ", "UNKNOWN_409:NEW_CODE"},
      {ScriptedResponse::json(503, "down"), 9, true, "RETRY", "HTTP_503"},
      {ScriptedResponse::json(500, "{}"), 0, true, "RETRY", "HTTP_500"},
      {ScriptedResponse::json(404, "{}"), 4, true, "RETRY", "HTTP_404"},
      {ScriptedResponse::json(404, "{}"), 5, true, "DLQ", "HTTP_404"},
      {ScriptedResponse::json(302, "{}"), 0, true, "RETRY", "HTTP_302"},
      {ScriptedResponse::dropped(), 0, true, "RETRY", "NETWORK_ERROR"},
  };
  for (const auto& c : cases) {
    x.cloud.set_answer(routes::kJobResult, c.answer);
    const auto posts = x.posts();
    // The attempt count comes from the table, not from a stored row, so one result can stand at
    // any point of the schedule.
    const UploadDecision d = x.outbox.decide(json_text::compact(x.result("r-1", c.lease)), c.attempts);
    EXPECT_EQ(d.status, c.status) << c.answer.status << " " << c.answer.body << " attempts=" << c.attempts;
    EXPECT_EQ(d.code, c.code) << c.answer.status << " " << c.answer.body;
    // One upload per decision; only a connection dropped under a reused one is tried afresh by curl.
    if (c.answer.drop == ScriptedResponse::Drop::None) {
      EXPECT_EQ(x.posts(), posts + 1);
    } else {
      EXPECT_GE(x.posts(), posts + 1);
    }
  }
  // The lease may also ride inside the result's own `result` record.
  x.cloud.set_answer(routes::kJobResult, ScriptedResponse::json(409, R"({"detail":{"error":"LOCK_TOKEN_REQUIRED"}})"));
  ordered_json nested = x.result("r-2", false);
  // The same 409 without a lease was DLQ in the table above; the inner token alone turns it into a
  // retry.
  nested["result"] = {{"lock_token", "inner"}};
  EXPECT_EQ(x.outbox.decide(json_text::compact(nested), 0).status, "RETRY");

  // The body of the upload: the firm and workspace the lane was built with, and the result.
  const auto sent = x.cloud.requests_to(routes::kJobResult).back();
  // ordered_json compares objects with their key order, so the order of firm_id, workspace_id and
  // result is checked too.
  EXPECT_EQ(JobLaneHarness::body(sent),
            (ordered_json{{"firm_id", "Acme-Firm"}, {"workspace_id", "ws-7"}, {"result", nested}}));
  EXPECT_EQ(sent.header("X-Agent-Id"), JobLaneHarness::kAgent);
}

TEST(JobOutbox, RowsThatCanNeverBeAcceptedGoWithoutAnUpload) {
  OutboxHarness x;
  EXPECT_EQ(x.outbox.decide("{not json", 0).status, "DLQ");
  EXPECT_EQ(x.outbox.decide("{not json", 0).code, "BAD_RESULT_JSON");
  // Ten attempts is the cap, and it is tested before the upload, so even a well-formed result is
  // no longer sent.
  const UploadDecision capped = x.outbox.decide(R"({"request_id":"r"})", 10);
  EXPECT_EQ(capped, (UploadDecision{"DLQ", "MAX_ATTEMPTS_EXCEEDED", ordered_json{{"attempts", 10}}}));
  EXPECT_EQ(x.posts(), 0u);
}

TEST(JobOutbox, AResultIsStoredBeforeItsFirstUploadAndARetryWaitsFiveSeconds) {
  OutboxHarness x;
  x.cloud.set_answer(routes::kJobResult, ScriptedResponse::json(200, R"({"stored":false})"));
  x.outbox.queue_and_deliver(x.result("r-1"));
  ASSERT_EQ(x.outbox_rows().size(), 1u);
  DbRow r = x.row(0);
  // RETRY is only a decision; in the store the row stays PENDING with its attempt counted.
  EXPECT_EQ(r.text("status"), "PENDING");
  EXPECT_EQ(r.integer("sent"), 0);
  EXPECT_EQ(r.integer("attempts"), 1);
  EXPECT_EQ(r.text("request_id"), "r-1");
  EXPECT_EQ(r.text("idempotency_key"), "idem-r-1");
  EXPECT_EQ(r.text("last_error_code"), "HTTP_200_NOT_STORED");
  EXPECT_EQ(ordered_json::parse(*r.text("last_error_json")), (ordered_json{{"body", {{"stored", false}}}}));
  // The first wait is the back-off for 0 attempts, 5 seconds, although the row already reads 1.
  EXPECT_EQ(r.text("next_retry_at"), "2027-01-15T08:00:05+00:00");
  EXPECT_EQ(ordered_json::parse(*r.text("result_json")), x.result("r-1"));

  x.clock->advance(4);
  EXPECT_EQ(x.outbox.flush(), 0);
  EXPECT_EQ(x.posts(), 1u);  // not due yet
  // Now exactly 5 seconds have passed: a row is due at its retry time, not only after it.
  x.clock->advance(1);
  x.cloud.set_answer(routes::kJobResult, testing::stored_answer());
  log::ScopedCapture capture;
  EXPECT_EQ(x.outbox.flush(), 1);
  EXPECT_EQ(x.posts(), 2u);
  EXPECT_EQ(x.row(0).text("status"), "SENT");
  EXPECT_EQ(x.row(0).integer("sent"), 1);
  EXPECT_TRUE(capture->contains("OUTBOX_SENT id=1 request_id=r-1"));
  x.clock->advance(3600);
  EXPECT_EQ(x.outbox.flush(), 0);
  EXPECT_EQ(x.posts(), 2u);
}

TEST(JobOutbox, AResultThatKeepsFailingFollowsTheScheduleAndGoesDeadAtTenAttempts) {
  OutboxHarness x;
  x.cloud.set_answer(routes::kJobResult, ScriptedResponse::json(503, ""));
  x.outbox.queue_and_deliver(x.result("r-1"));
  std::vector<std::string> retry_times;
  for (int i = 0; i < 12; ++i) {
    retry_times.push_back(x.row(0).text("next_retry_at").value_or(""));
    // One second more than the longest back-off, so the row is due at every flush until it goes
    // dead.
    x.clock->advance(601);
    x.outbox.flush();
  }
  EXPECT_EQ(retry_times[0], "2027-01-15T08:00:05+00:00");
  EXPECT_EQ(x.row(0).text("status"), "DLQ");
  EXPECT_EQ(x.row(0).text("last_error_code"), "MAX_ATTEMPTS_EXCEEDED");
  // The flush that hits the cap adds one more attempt without posting, while the error detail
  // keeps the 10 it found.
  EXPECT_EQ(x.row(0).integer("attempts"), 11);
  EXPECT_EQ(x.posts(), 10u);  // the first try and nine retries; the capped row is not sent
  EXPECT_EQ(ordered_json::parse(*x.row(0).text("last_error_json")), (ordered_json{{"attempts", 10}}));
}

TEST(JobOutbox, TheBackOffOfEachRetryGrowsWithItsAttempts) {
  OutboxHarness x;
  x.cloud.set_answer(routes::kJobResult, ScriptedResponse::json(500, "{}"));
  x.outbox.queue_and_deliver(x.result("r-1"));
  double now = 1'800'000'000.0;
  std::vector<double> gaps;
  // Eight rounds after the first upload leave the row at 9 attempts, below the cap of 10, so it
  // always has a next retry time to read.
  for (int attempt = 1; attempt <= 8; ++attempt) {
    const auto due = time_format::parse_iso(*x.row(0).text("next_retry_at"));
    ASSERT_TRUE(due);
    gaps.push_back(*due - now);
    x.clock->set(*due);
    now = *due;
    x.outbox.flush();
    // A retry without a detail of its own records when it was tried.
    EXPECT_TRUE(ordered_json::parse(*x.row(0).text("last_error_json")).contains("last_attempt"));
  }
  // There is no 10-second gap: the first wait uses the count before the upload (0 gives 5), each
  // later one the count after it (2 gives 20, 3 gives 40).
  EXPECT_EQ(gaps, (std::vector<double>{5, 20, 40, 80, 160, 320, 600, 600}));
}

TEST(JobOutbox, A409ThatSaysSettledEndsThePostsAndA400ParksTheRow) {
  OutboxHarness x;
  x.cloud.set_answer(routes::kJobResult, ScriptedResponse::json(409, R"({"detail":{"error":"TERMINAL_STATE"}})"));
  x.outbox.queue_and_deliver(x.result("r-1"));
  EXPECT_EQ(x.row(0).text("status"), "SENT");

  x.cloud.set_answer(routes::kJobResult, ScriptedResponse::json(400, R"({"detail":"schema"})"));
  log::ScopedCapture capture;
  x.outbox.queue_and_deliver(x.result("r-2"));
  EXPECT_EQ(x.row(1).text("status"), "DLQ");
  // The sent flag is set on a dead row too, so it means that posting is over, not that the cloud
  // took the result; status tells the two apart.
  EXPECT_EQ(x.row(1).integer("sent"), 1);
  EXPECT_EQ(x.row(1).text("last_error_code"), "HTTP_400");
  EXPECT_EQ(ordered_json::parse(*x.row(1).text("last_error_json")), (ordered_json{{"detail", "schema"}}));
  EXPECT_TRUE(capture->contains("OUTBOX_DLQ_PERMANENT_FAILURE id=2 request_id=r-2 reason=HTTP_400"));

  x.clock->advance(7200);
  EXPECT_EQ(x.outbox.flush(), 0);
  EXPECT_EQ(x.posts(), 2u);
}

TEST(JobOutbox, AFlushTakesTwentyDueRowsOldestFirst) {
  OutboxHarness x;
  for (int i = 0; i < 25; ++i) {
    // Goes straight into the store, so nothing is uploaded before the flush; the clock step after
    // it gives each row its own time.
    x.db->enqueue_result_outbox("r-" + std::to_string(i), "", x.result("r-" + std::to_string(i)));
    x.clock->advance(0.001);
  }
  EXPECT_EQ(x.outbox.due_count(), 25);
  // One flush handles at most 20 rows and returns how many it handled; the five newest wait for
  // the next call.
  EXPECT_EQ(x.outbox.flush(), 20);
  EXPECT_EQ(JobLaneHarness::body(x.cloud.requests_to(routes::kJobResult)[0])["result"]["request_id"], "r-0");
  EXPECT_EQ(JobLaneHarness::body(x.cloud.requests_to(routes::kJobResult)[19])["result"]["request_id"], "r-19");
  EXPECT_EQ(x.outbox.flush(), 5);
  EXPECT_EQ(x.outbox.flush(), 0);
  EXPECT_EQ(x.outbox.due_count(), 0);
}

}  // namespace
}  // namespace tally_agent
