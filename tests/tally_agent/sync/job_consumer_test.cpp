/*
 * Exercises the lane that greets the cloud, polls it for jobs, runs them through callbacks and
 * posts their results, all against a fake cloud. Some tests call tick() for a single round and
 * check its effects when it returns; others start the lane thread to see renewals, waiting and
 * stopping. A job goes from the poll answer to an acknowledgement, the callback and the result
 * post, while its lease is renewed beside it. The database and outbox outlive a lane, which is how
 * repeats are recognised and late results delivered.
 */
#include "tally_agent/sync/job_consumer.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/sync/job_lane_harness.hpp"
#include "support/eventually.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;
using testing::JobLaneHarness;
using testing::RecordedRequest;
using testing::ScriptedResponse;
using testing::fetch_job;
using testing::jobs_answer;
using testing::stored_answer;
namespace routes = testing::cloud_routes;

// The order of the keys is part of what is checked, and ordered_json yields them as they were
// inserted.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

using testing::eventually;

// The counter is held by reference, so it must outlive every call of the callback, and it is
// atomic because a started lane runs the callback on another thread. The answer is copied into the
// callback.
JobCallbacks counting_fetch(std::atomic<int>& calls, ordered_json answer = {{"success", true}}) {
  JobCallbacks callbacks;
  callbacks.fetch_statistics = [&calls, answer](const ordered_json&) {
    ++calls;
    return answer;
  };
  return callbacks;
}

TEST(JobConsumer, OneHelloPerRunWithTheCapabilitiesAndTheLanesHeaders) {
  JobLaneHarness x;
  x.config.api_key = "key-123456";
  x.config.firm_token = "firm-tok-9";
  auto& lane = x.make_lane();
  log::ScopedCapture capture;
  ASSERT_TRUE(lane.start());
  EXPECT_FALSE(lane.start());  // one lane thread at a time
  // Three polls must have arrived before the hello is counted, so that a hello repeated with each
  // poll would show.
  ASSERT_TRUE(x.cloud.wait_for(routes::kPoll, 3));
  x.stop_lane();
  EXPECT_FALSE(lane.is_alive());

  ASSERT_EQ(x.cloud.count(routes::kHello), 1u);
  const RecordedRequest hello = x.cloud.requests_to(routes::kHello)[0];
  EXPECT_EQ(JobLaneHarness::body(hello),
            (ordered_json{{"agent_id", "agent-7"},
                          {"version", "9.9.9"},
                          {"device_name", "Shree Traders"},
                          {"capabilities", {"VOUCHER_POST", "MASTER_EXPORT", "MASTER_CREATE"}},
                          {"tally_url_effective", "http://127.0.0.1:9000"},
                          {"firm_id", "Acme-Firm"},
                          {"workspace_id", "ws-7"}}));
  EXPECT_EQ(hello.header("Content-Type"), "application/json");
  EXPECT_EQ(hello.header("X-Agent-Id"), "agent-7");
  EXPECT_EQ(hello.header("X-Device-Id"), x.security->device_id());
  EXPECT_EQ(hello.header("X-Agent-Version"), "9.9.9");
  EXPECT_EQ(hello.header("X-Agent-Session-Id"), x.protocol.session_id());
  EXPECT_EQ(hello.header("X-Firm-Id"), "Acme-Firm");
  EXPECT_EQ(hello.header("X-Workspace-Id"), "ws-7");
  EXPECT_EQ(hello.header("X-Hostname"), "test-host");
  EXPECT_EQ(hello.header("X-HALVORINE-TOKEN"), "firm-tok-9");
  EXPECT_EQ(hello.header("Authorization"), "Bearer key-123456");
  // No api_key_id is configured here, so its header is left out rather than sent empty. The next
  // test sets only that one and finds the other two missing.
  EXPECT_FALSE(hello.has_header("X-API-Key-ID"));
  EXPECT_TRUE(capture->contains("AGENT_HELLO accepted by cloud"));
  EXPECT_TRUE(capture->contains("JOB_CONSUMER_START poll_interval=10s heartbeat_interval=0s ws_enabled=False"));
  EXPECT_TRUE(capture->contains("JOB_CONSUMER_STOP"));
  EXPECT_TRUE(x.cloud.ws().sessions().empty());
  EXPECT_TRUE(x.cloud.lease_renewals().empty());  // no job in flight, no renewal
}

TEST(JobConsumer, APollCarriesTheProtocolFieldsAndCountsInTheRoleHealth) {
  JobLaneHarness x;
  x.config.api_key_id = "kid-1";
  auto& lane = x.make_lane();
  // The company is published before the tick because the poll takes its company fields from the
  // protocol's current state.
  x.protocol.publish_company(std::string("Shree Traders"), true);
  log::ScopedCapture capture;
  // One round without the lane thread; the return value is the number of jobs the poll brought.
  EXPECT_EQ(lane.tick(), 0);

  const RecordedRequest poll = x.cloud.requests_to(routes::kPoll).at(0);
  const ordered_json body = JobLaneHarness::body(poll);
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"agent_id", "firm_id", "workspace_id", "max_jobs", "capabilities",
                                                    "status", "selected_company", "device_name", "company_state",
                                                    "connector_generation", "runtime_session_id", "active_company",
                                                    "company_state_at"}));
  EXPECT_EQ(body["max_jobs"], 1);
  EXPECT_EQ(body["status"], (ordered_json{{"tally_ok", true}, {"context_state", "CONTEXT_OK"}}));
  EXPECT_EQ(body["selected_company"], "Shree Traders");
  EXPECT_EQ(body["company_state"], "OPEN");
  EXPECT_EQ(body["active_company"], "Shree Traders");
  EXPECT_EQ(body["runtime_session_id"], x.protocol.session_id());
  EXPECT_EQ(body["connector_generation"], x.protocol.generation());
  EXPECT_EQ(poll.header("X-API-Key-ID"), "kid-1");
  EXPECT_FALSE(poll.has_header("Authorization"));
  EXPECT_FALSE(poll.has_header("X-HALVORINE-TOKEN"));
  EXPECT_TRUE(capture->contains("AGENT_POLL_SEND | agent_id='agent-7' device_id='" + x.security->device_id() +
                                "' workspace_id='ws-7'"));
  const auto health = x.health.snapshot();
  EXPECT_EQ(health["poll_sequence"], 1);
  EXPECT_TRUE(health.contains("poll_success_at"));
  EXPECT_EQ(health["last_poll_claimed"], 0);
}

TEST(JobConsumer, PollAnswersSetTheIntervalAndSwitchTheWebSocket) {
  JobLaneHarness x;
  auto options = x.lane_options();
  options.ws_enabled = true;
  auto& lane = x.make_lane({}, options);
  struct Case {
    std::string answer;
    double interval;
    bool websocket;
    std::string logged;
  };
  // One lane goes through the rows in order, so each row expects what the rows before it left. The
  // first sets 12 seconds, which then survives 0, -3, 2.5 and the string "7", as only a positive
  // whole number is taken. In the same way only a JSON boolean switches the socket: the string
  // "true" leaves it off after the false above it.
  const std::vector<Case> cases = {
      {R"({"jobs":[],"poll_after_sec":12})", 12, true, ""},
      {R"({"poll_after_sec":0})", 12, true, ""},
      {R"({"poll_after_sec":-3})", 12, true, ""},
      {R"({"poll_after_sec":2.5})", 12, true, ""},
      {R"({"poll_after_sec":"7"})", 12, true, ""},
      {R"({"websocket":false})", 12, false, "AGENT_WS_DISABLED_BY_SERVER"},
      {R"({"websocket":"true"})", 12, false, ""},
      {R"({"jobs":null})", 12, false, ""},
      {R"({"websocket":true,"poll_after_sec":3})", 3, true, "AGENT_WS_ENABLED_BY_SERVER"},
  };
  for (const auto& c : cases) {
    x.cloud.script(routes::kPoll, {ScriptedResponse::json(200, c.answer)});
    // A new capture for each row, so that a switch logged by an earlier one is not counted again.
    log::ScopedCapture capture;
    EXPECT_EQ(lane.tick(), 0) << c.answer;
    EXPECT_EQ(lane.poll_interval(), c.interval) << c.answer;
    EXPECT_EQ(lane.websocket_enabled(), c.websocket) << c.answer;
    // Both switch messages end in this text, so its absence proves that nothing was logged. The
    // first row is silent because the socket was on already.
    const bool switched = capture->contains("_BY_SERVER");
    EXPECT_EQ(switched, !c.logged.empty()) << c.answer;
    if (!c.logged.empty()) {
      EXPECT_TRUE(capture->contains(c.logged)) << c.answer;
    }
  }

  // With the setting off the server cannot turn it on.
  JobLaneHarness y;
  auto& off = y.make_lane();
  y.cloud.script(routes::kPoll, {ScriptedResponse::json(200, R"({"websocket":true})")});
  off.tick();
  EXPECT_FALSE(off.websocket_enabled());
}

TEST(JobConsumer, PollFailuresAreLoggedAndAnUnknownFirmIsForgottenForTheNextRun) {
  JobLaneHarness x;
  auto& lane = x.make_lane();
  log::ScopedCapture capture;
  // Answers are used up one for each request, so these five serve four ticks: the third tick takes
  // both drops.
  x.cloud.script(routes::kPoll, {ScriptedResponse::json(409, R"({"detail":{"code":"AGENT_FIRM_UNKNOWN"}})"),
                                 ScriptedResponse::json(200, "not json"),
                                 // Two drops: curl tries a dropped kept-alive connection once afresh.
                                 ScriptedResponse::dropped(), ScriptedResponse::dropped(),
                                 ScriptedResponse::json(200, R"({"jobs":[]})")});
  EXPECT_EQ(lane.tick(), 0);
  EXPECT_TRUE(capture->contains(R"(AGENT_POLL HTTP 409: {"detail":{"code":"AGENT_FIRM_UNKNOWN"}})"));
  // This error code resets the firm to "default" in the live configuration and in config.json, so
  // the change outlasts the process.
  EXPECT_EQ(x.config.tenant_id.get(), "default");
  const auto saved = read_json_object_file(x.dir.path() / "config.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["tenant_id"], "default");

  EXPECT_EQ(lane.tick(), 0);
  EXPECT_TRUE(capture->contains("AGENT_POLL error: the answer is not JSON"));
  EXPECT_EQ(lane.tick(), 0);
  EXPECT_EQ(lane.tick(), 0);
  // This lane keeps the firm it was built with; the next run's lane reads the new one.
  EXPECT_EQ(JobLaneHarness::body(x.cloud.requests_to(routes::kPoll).back())["firm_id"], "Acme-Firm");
  std::size_t errors = 0;
  // rfind with position 0 is a test for a prefix. The 409 was logged as "AGENT_POLL HTTP" and does
  // not match, which leaves the non-JSON answer and the dropped connection.
  for (const auto& m : capture->messages()) errors += m.rfind("AGENT_POLL error: ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(errors, 2u);
}

TEST(JobConsumer, AJobIsAcknowledgedBeforeItsResultAndAgainDeliveredOnlyFromTheLedger) {
  JobLaneHarness x;
  std::atomic<int> calls{0};
  // Starts at -1 so that a responder that never ran cannot be mistaken for a result that came
  // before any acknowledgement.
  std::atomic<int> acks_at_result{-1};
  // Records how many acknowledgements had arrived at the moment the result came in, which proves
  // the order; counts read after the tick could not.
  x.cloud.server().set_responder("POST", std::string(routes::kJobResult), [&](const RecordedRequest&) {
    acks_at_result = static_cast<int>(x.cloud.count(routes::kJobAck));
    return stored_answer();
  });
  auto& lane = x.make_lane(counting_fetch(calls));
  // Two deliveries with different request ids but one idempotency key, which is what makes the
  // second a repeat.
  x.cloud.script(routes::kPoll, {jobs_answer({fetch_job("r-1", "idem-1")}), jobs_answer({fetch_job("r-2", "idem-1")})});
  log::ScopedCapture capture;
  EXPECT_EQ(lane.tick(), 1);
  EXPECT_EQ(acks_at_result.load(), 1);
  EXPECT_TRUE(capture->contains("JOB_START request_id=r-1 action=FETCH_TALLY_STATISTICS"));
  EXPECT_TRUE(capture->contains("AGENT_POLL received 1 job(s)"));
  EXPECT_EQ(JobLaneHarness::body(x.cloud.requests_to(routes::kJobAck)[0]),
            (ordered_json{{"firm_id", "Acme-Firm"}, {"workspace_id", "ws-7"}, {"request_id", "r-1"}, {"accepted", true}}));
  const ordered_json first = JobLaneHarness::body(x.cloud.requests_to(routes::kJobResult)[0])["result"];
  EXPECT_EQ(first["request_id"], "r-1");
  EXPECT_EQ(first["status"], "ok");
  EXPECT_EQ(first["output"]["duplicate"], false);
  EXPECT_EQ(x.outbox_rows().at(0).text("status"), "SENT");
  EXPECT_EQ(x.health.snapshot()["last_poll_claimed"], 1);

  EXPECT_EQ(lane.tick(), 1);
  const ordered_json again = JobLaneHarness::body(x.cloud.requests_to(routes::kJobResult)[1])["result"];
  EXPECT_EQ(again["request_id"], "r-2");
  // The repeat gets a result under its new request id with duplicate set, although the callback is
  // not run again and the call count stays at 1.
  EXPECT_EQ(again["output"], (ordered_json{{"tally_master_id", ""}, {"duplicate", true}}));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(lane.inflight().size(), 0u);
}

TEST(JobConsumer, LeasesAreRenewedOnlyWhileAJobRuns) {
  JobLaneHarness x;
  std::promise<void> entered;
  std::promise<void> release;
  // Shared, because the callback captures the future by copy and a plain std::future can only be
  // moved.
  auto released = release.get_future().share();
  JobCallbacks callbacks;
  callbacks.fetch_statistics = [&, released](const ordered_json&) {
    // A promise can be set only once and throws the second time, so this callback must not run for
    // a second job.
    entered.set_value();
    // The wait is bounded, so the lane's thread gets free again even when the test never gives the
    // signal.
    released.wait_for(std::chrono::seconds(10));
    return ordered_json{{"success", true}};
  };
  auto& lane = x.make_lane(callbacks);
  x.protocol.publish_company(std::string("Shree Traders"), true);
  ASSERT_TRUE(lane.start());
  ASSERT_TRUE(x.cloud.wait_for(routes::kPoll, 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // three renewal periods with nothing in flight
  EXPECT_TRUE(x.cloud.lease_renewals().empty());

  x.cloud.script(routes::kPoll, {jobs_answer({fetch_job("r-1", "idem-1", "lease-A")})});
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Two renewals are needed to show that the lease is renewed repeatedly and not just once when
  // the job starts.
  ASSERT_TRUE(eventually([&] { return x.cloud.lease_renewals().size() >= 2; }));
  const ordered_json renewal = JobLaneHarness::body(x.cloud.lease_renewals()[0]);
  EXPECT_EQ(keys_of(renewal), (std::vector<std::string>{"agent_id", "device_id", "firm_id", "workspace_id", "inflight",
                                                       "company_state", "connector_generation", "runtime_session_id",
                                                       "active_company", "company_state_at"}));
  EXPECT_EQ(renewal["inflight"], ordered_json::parse(R"([{"job_id":"r-1","lock_token":"lease-A"}])"));
  EXPECT_EQ(renewal["agent_id"], "agent-7");
  EXPECT_EQ(renewal["active_company"], "Shree Traders");
  EXPECT_EQ(x.cloud.lease_renewals()[0].header("X-Firm-Id"), "Acme-Firm");

  release.set_value();
  ASSERT_TRUE(x.cloud.wait_for(routes::kJobResult, 1));
  // The result reaches the cloud before the lane has dropped the lease, so the arrival of the post
  // alone does not mean that renewals are over.
  ASSERT_TRUE(eventually([&] { return lane.inflight().size() == 0; }));
  const auto renewals = x.cloud.lease_renewals().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(x.cloud.lease_renewals().size(), renewals + 1);  // at most one already under way
  // Counted again after the pause, so a renewal that was under way is included and from here the
  // number must stand still.
  const auto settled = x.cloud.lease_renewals().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(x.cloud.lease_renewals().size(), settled);
  x.stop_lane();
}

TEST(JobConsumer, ALeaseTheCloudRejectsBeforeTheTallyCallEndsTheJobAsStale) {
  JobLaneHarness x;
  std::atomic<int> calls{0};
  // Every renewal is refused from the start, but none is sent until a job is in flight, so the
  // refusal hits the job and not the idle lane.
  x.cloud.set_answer(routes::kHeartbeat,
                     ScriptedResponse::json(409, R"({"detail":{"error":"LOCK_TOKEN_MISMATCH"}})"));
  // The slow acknowledgement holds the job in front of its Tally call. At about 50 ms for a
  // renewal period, 400 ms leaves room for roughly eight, so a refusal is known before the call
  // would begin.
  x.cloud.set_answer(routes::kJobAck, ScriptedResponse::json(200, "{}").after(std::chrono::milliseconds(400)));
  auto& lane = x.make_lane(counting_fetch(calls));
  log::ScopedCapture capture;
  ASSERT_TRUE(lane.start());
  x.cloud.script(routes::kPoll, {jobs_answer({fetch_job("r-1", "idem-1", "lease-A")})});
  ASSERT_TRUE(x.cloud.wait_for(routes::kJobResult, 1));
  x.stop_lane();

  const ordered_json result = JobLaneHarness::body(x.cloud.requests_to(routes::kJobResult)[0])["result"];
  EXPECT_EQ(result["error"], (ordered_json{{"error_code", "STALE_LOCK"}, {"message", "Lock rejected by cloud"}}));
  // No time was spent in Tally and the callback was not called: the refusal is looked at before
  // the call, so no work is done under a lost lease.
  EXPECT_EQ(result["timings"]["tally_call_ms"], 0);
  EXPECT_EQ(calls.load(), 0);
  const auto row = x.db->get_local_job_by_request_id("r-1");
  EXPECT_EQ(row->text("error_code"), "STALE_LOCK");
  // The local row says at which point the lease was lost, while the result sent to the cloud has
  // the shorter message.
  EXPECT_EQ(ordered_json::parse(*row->text("result_json"))["message"], "Lock rejected by cloud before Tally call");
  EXPECT_TRUE(capture->contains("LEASE_REJECTED_BY_CLOUD request_id=r-1 code=LOCK_TOKEN_MISMATCH"));
}

TEST(JobConsumer, APendingResultIsDeliveredByTheLaneOfTheNextRun) {
  JobLaneHarness x;
  std::atomic<int> calls{0};
  x.cloud.set_answer(routes::kJobResult, ScriptedResponse::json(503, "{}"));
  x.cloud.script(routes::kPoll, {jobs_answer({fetch_job("r-1", "idem-1")})});
  // The tick still returns 1, since it counts the job received and not whether its result was
  // delivered. The 503 leaves the result in the outbox as PENDING.
  EXPECT_EQ(x.make_lane(counting_fetch(calls)).tick(), 1);
  EXPECT_EQ(x.outbox_rows().at(0).text("status"), "PENDING");
  // Destroys the lane only. Database, clock and cloud belong to the harness, so the next lane
  // finds the stored result.
  x.lane.reset();  // the run ends

  x.cloud.set_answer(routes::kJobResult, stored_answer());
  auto& next = x.make_lane(counting_fetch(calls));
  x.clock->advance(5);
  // The poll brings no job, yet the tick sends the stored result: post one met the 503, post two
  // is this delivery. The callback count stays at 1 because the job is not run again.
  EXPECT_EQ(next.tick(), 0);
  EXPECT_EQ(x.outbox_rows().at(0).text("status"), "SENT");
  ASSERT_EQ(x.cloud.count(routes::kJobResult), 2u);
  EXPECT_EQ(JobLaneHarness::body(x.cloud.requests_to(routes::kJobResult)[1])["result"]["request_id"], "r-1");
  EXPECT_EQ(calls.load(), 1);
}

TEST(JobConsumer, StopEndsAPollInFlightAndTheLaneAtOnce) {
  JobLaneHarness x;
  x.cloud.set_answer(routes::kPoll, ScriptedResponse::hanging());
  auto& lane = x.make_lane();
  ASSERT_TRUE(lane.start());
  // Stopping sooner could catch the lane before its request is out, and the test would then not
  // show that a poll in flight is cut short.
  ASSERT_TRUE(eventually([&] { return x.cloud.server().hanging_now() == 1; }));
  // Real time is measured here, not the manual clock, because the bound is on how long the stop
  // takes to get through a blocked request.
  const auto stopped_at = std::chrono::steady_clock::now();
  lane.stop();
  // The poll's own time-out is 30 s; the stop ends it at curl's next progress call (within ~1 s).
  EXPECT_TRUE(lane.join(3.0));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(3));
  x.cloud.server().release_hangs();
}

TEST(JobConsumer, ALaneWithoutJobsPollsAtItsIntervalForFiveMinutesThenEveryThirtySeconds) {
  JobLaneHarness x;
  // The responder runs on the fake server's side while the test reads the times, so both take this
  // lock.
  std::mutex mu;
  std::vector<double> polled_at;
  x.cloud.server().set_responder("POST", std::string(routes::kPoll), [&](const RecordedRequest&) {
    std::lock_guard lock(mu);
    polled_at.push_back(x.clock->now());
    return ScriptedResponse::json(200, R"({"jobs":[]})");
  });
  auto& lane = x.make_lane();
  ASSERT_TRUE(lane.start());
  // The test does not advance the clock itself; the lane's own waits move it, so 420 seconds pass
  // without being slept through.
  ASSERT_TRUE(eventually([&] { return x.clock->now() > 1'800'000'000.0 + 420; }));
  x.stop_lane();
  std::lock_guard lock(mu);
  // Polls at 0, 10 and so on up to 300 make 31, and the slower ones at 330, 360, 390 and 420
  // follow. More than 30 means that the change of pace was reached.
  ASSERT_GT(polled_at.size(), 30u);
  for (std::size_t i = 1; i < polled_at.size(); ++i) {
    const double gap = polled_at[i] - polled_at[i - 1];
    // The earlier poll of each pair decides the gap: the one at 290 is followed after 10 seconds,
    // the one at 300 after 30.
    const bool busy = polled_at[i - 1] - 1'800'000'000.0 < 300;
    EXPECT_NEAR(gap, busy ? 10 : 30, 0.001) << i;
  }
}

TEST(JobConsumer, AChangedPresenceEndsTheIdleWait) {
  JobLaneHarness x;
  auto& lane = x.make_lane();
  log::ScopedCapture capture;
  ASSERT_TRUE(lane.start());
  // The first poll must be out before the company changes; otherwise it would carry the new
  // company itself and there would be no wait to end.
  ASSERT_TRUE(x.cloud.wait_for(routes::kPoll, 1));
  x.protocol.publish_company(std::string("Other Co"), true);
  ASSERT_TRUE(eventually([&] { return capture->contains("AGENT_POLL_PRESENCE_CHANGED - asking now"); }));
  // The log line comes before the request it announces, so the newest poll is looked at again
  // until it names the new company.
  ASSERT_TRUE(eventually([&] {
    return JobLaneHarness::body(x.cloud.requests_to(routes::kPoll).back())["active_company"] == "Other Co";
  }));
  x.stop_lane();
}

}  // namespace
}  // namespace tally_agent
