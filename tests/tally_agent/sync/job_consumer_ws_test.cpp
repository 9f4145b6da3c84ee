/*
 * Runs a job consumer with its WebSocket switched on against a scripted cloud, and checks the URL,
 * the handshake, the frames, job delivery, the fallback to polling and the reconnect waits. A test
 * sets up the fake server and the log capture, starts the lane through WsLane, then plays the
 * server's side and waits for what the lane does. Two times are in play: the lane's timers follow
 * the injected clock, while the waits and sleeps here use real time. What must happen is therefore
 * waited for, and what must not happen is checked after a short sleep.
 */
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tally_agent/sync/job_consumer.hpp"
#include "tally_agent/sync/job_lane_harness.hpp"
#include "support/eventually.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;
using testing::JobLaneHarness;
using testing::RecordedRequest;
using testing::ScriptedResponse;
using testing::WsSession;
using testing::fetch_job;
using testing::jobs_answer;
using testing::stored_answer;
namespace routes = testing::cloud_routes;

// This file's waits allow 20 s of real time.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // The testing:: qualifier picks the shared helper; an unqualified call would find this wrapper
  // again and recurse without end.
  return testing::eventually(done, limit);
}

// The server demands the harness token from construction on, so a test that wants a refused
// handshake has to call require_token again with another value before it starts the lane.
struct WsLane : JobLaneHarness {
  WsLane() { cloud.ws().require_token(kToken); }
  // Takes the harness options and changes only ws_enabled. A failed start is reported but does not
  // end the test, because EXPECT_TRUE carries on and the reference is still returned.
  JobConsumer& start(JobCallbacks callbacks = {}) {
    auto options = lane_options();
    options.ws_enabled = true;
    auto& lane = make_lane(std::move(callbacks), options);
    EXPECT_TRUE(lane.start());
    return lane;
  }
  std::size_t count_lines(const log::CaptureHandler& capture, const std::string& start) const {
    std::size_t n = 0;
    // With position 0, rfind can match only at the start of the message, so a line that merely
    // contains the text further on is not counted.
    for (const auto& m : capture.messages()) n += m.rfind(start, 0) == 0 ? 1 : 0;
    return n;
  }
};

// The counter is captured by reference and must outlive the running callback. The tests here
// declare it after the lane, so it is destroyed first, which is why they call stop_lane before
// they return.
JobCallbacks fetch_ok(std::atomic<int>& calls) {
  JobCallbacks callbacks;
  callbacks.fetch_statistics = [&calls](const ordered_json&) {
    ++calls;
    return ordered_json{{"success", true}};
  };
  return callbacks;
}

TEST(JobConsumerWebSocket, TheUrlKeepsTheBasesHostAndPortAndDropsItsPath) {
  struct Case {
    std::string base, path, want;
  };
  // The scheme follows the base, https to wss and http to ws. The base's own path and query are
  // dropped, and a path without a leading slash gets one. The token "t+1 2" shows the form
  // encoding: the plus becomes %2B and the space becomes a plus, giving t%2B1+2.
  const std::vector<Case> cases = {
      {"https://cloud.example:8443/base/path?x=1", "/api/agent/ws",
       "wss://cloud.example:8443/api/agent/ws?token=t%2B1+2&agent_id=agent-7"},
      {"https://api.wexel.app", "api/agent/ws", "wss://api.wexel.app/api/agent/ws?token=t%2B1+2&agent_id=agent-7"},
      {"http://127.0.0.1:8000/", "/ws", "ws://127.0.0.1:8000/ws?token=t%2B1+2&agent_id=agent-7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JobConsumer::websocket_url(c.base, c.path, "t+1 2", "agent-7"), c.want) << c.base;
  }
  // A base that cannot be read as a URL gives no value rather than a half-built address.
  EXPECT_EQ(JobConsumer::websocket_url("not a url", "/api/agent/ws", "t", "a"), std::nullopt);
}

TEST(JobConsumerWebSocket, HelloThenHeartbeatsOnTheInjectedClock) {
  WsLane x;
  log::ScopedCapture capture;
  x.start();
  // The heartbeat follows the hello, so once one has arrived both frames are there to be read by
  // index below.
  ASSERT_TRUE(x.cloud.ws().wait_for_frames("heartbeat", 1));
  const WsSession session = x.cloud.ws().sessions().at(0);
  EXPECT_EQ(session.status, 101);
  EXPECT_EQ(session.path, "/api/agent/ws");
  EXPECT_EQ(session.param("token"), JobLaneHarness::kToken);
  EXPECT_EQ(session.param("agent_id"), "agent-7");
  EXPECT_EQ(session.header("Authorization"), std::string("Bearer ") + JobLaneHarness::kToken);
  EXPECT_EQ(session.header("X-Agent-Id"), "agent-7");
  EXPECT_EQ(session.header("X-Device-Id"), x.security->device_id());
  EXPECT_EQ(session.header("X-Agent-Version"), "9.9.9");
  EXPECT_EQ(session.header("X-Agent-Session-Id"), x.protocol.session_id());
  EXPECT_EQ(session.header("X-Firm-Id"), "Acme-Firm");
  EXPECT_EQ(session.header("X-Workspace-Id"), "ws-7");
  EXPECT_EQ(session.header("X-Device-Name"), "Shree Traders");
  EXPECT_EQ(session.header("X-Hostname"), "test-host");

  // The frames are indexed next, so too few of them must end the test here instead of reading past
  // the end.
  ASSERT_GE(session.frames.size(), 2u);
  const ordered_json hello = ordered_json::parse(x.cloud.ws().sessions()[0].frames[0]);
  EXPECT_EQ(hello, (ordered_json{{"type", "hello"},
                                 {"agent",
                                  {{"agent_id", "agent-7"},
                                   {"version", "9.9.9"},
                                   {"device_name", "Shree Traders"},
                                   {"capabilities", {"VOUCHER_POST", "MASTER_EXPORT", "MASTER_CREATE"}},
                                   {"tally", {{"tally_url_effective", "http://127.0.0.1:9000"}}}}}}));
  const ordered_json heartbeat = ordered_json::parse(x.cloud.ws().sessions()[0].frames[1]);
  EXPECT_EQ(heartbeat, (ordered_json{{"type", "heartbeat"},
                                     {"time_utc", "2027-01-15T08:00:00+00:00"},
                                     {"status",
                                      {{"agent_ok", true},
                                       {"tally_ok", true},
                                       {"context_state", "CONTEXT_OK"},
                                       {"company_name", "Shree Traders"}}},
                                     {"queue", {{"local_pending", 0}, {"inflight", 0}}}}));

  // The next heartbeat waits for 25 s of the lane's clock, however long the test waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(x.cloud.ws().frames_of_type("heartbeat").size(), 1u);
  // 24 s is one short of the 25 s interval and must send nothing; the single second after it
  // completes the interval. The second heartbeat is then stamped 08:00:25, which is the start time
  // plus 24 plus 1.
  x.clock->advance(24);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(x.cloud.ws().frames_of_type("heartbeat").size(), 1u);
  x.clock->advance(1);
  ASSERT_TRUE(x.cloud.ws().wait_for_frames("heartbeat", 2));
  EXPECT_EQ(x.cloud.ws().frames_of_type("heartbeat")[1]["time_utc"], "2027-01-15T08:00:25+00:00");
  EXPECT_EQ(x.cloud.count(routes::kPoll), 0u);  // no polling while the socket is up
  EXPECT_EQ(x.cloud.count(routes::kHello), 1u);
  x.stop_lane();
  // The logged URL keeps the agent id readable but shows the token as ***, although the handshake
  // carried the real one.
  EXPECT_TRUE(capture->contains("WS_CONNECTED ws://127.0.0.1:" + std::to_string(x.cloud.port()) +
                                "/api/agent/ws?token=***&agent_id=agent-7"));
  EXPECT_TRUE(x.cloud.ws().wait_until_none_open());
}

TEST(JobConsumerWebSocket, AJobOverTheSocketIsAckedThereBeforeItsResultGoesOverHttp) {
  WsLane x;
  std::atomic<int> calls{0};
  // Starts at -1 so that "no result has arrived yet" can be told from "a result arrived with no
  // ack before it", which would store 0.
  std::atomic<int> acks_at_result{-1};
  // The responder runs while the result request is being answered, so the number of acks it
  // samples proves the order. Counting after the test's wait would only show that both had
  // happened at some point.
  x.cloud.server().set_responder("POST", std::string(routes::kJobResult), [&](const RecordedRequest&) {
    acks_at_result = static_cast<int>(x.cloud.ws().frames_of_type("job_ack").size());
    return stored_answer();
  });
  x.start(fetch_ok(calls));
  ASSERT_TRUE(x.cloud.ws().wait_for_frames("hello", 1));
  // The two control frames go ahead of the job to show that neither stops the lane from handling
  // the frame that follows them.
  x.cloud.ws().push_json({{"type", "hello_ack"}});
  x.cloud.ws().push_json({{"type", "pong"}});
  x.cloud.ws().push_json({{"type", "JOB"}, {"job", fetch_job("r-1", "idem-1")}});
  ASSERT_TRUE(eventually([&] { return acks_at_result.load() != -1; }));  // the answer is under way
  EXPECT_EQ(acks_at_result.load(), 1);
  EXPECT_EQ(x.cloud.ws().frames_of_type("job_ack")[0],
            (ordered_json{{"type", "job_ack"}, {"request_id", "r-1"}, {"accepted", true}}));
  // The ack belongs to the channel the job came by, so a pushed job must not be acknowledged over
  // HTTP as well.
  EXPECT_EQ(x.cloud.count(routes::kJobAck), 0u);
  EXPECT_EQ(JobLaneHarness::body(x.cloud.requests_to(routes::kJobResult)[0])["result"]["status"], "ok");
  EXPECT_EQ(calls.load(), 1);
  // The row turns to SENT only after the cloud's answer has come back, which is later than the
  // moment the responder stored its count, so this needs a wait of its own.
  ASSERT_TRUE(eventually([&] { return x.outbox_rows().size() == 1 && x.outbox_rows()[0].text("status") == "SENT"; }));
  EXPECT_EQ(x.cloud.ws().sessions().size(), 1u);  // the connection stays up
  x.stop_lane();
}

// Covers a job that the server holds but never pushes: with the socket up the lane still polls,
// only far less often.
TEST(JobConsumerWebSocket, AJobQueuedButNotPushedArrivesThroughTheSafetyPoll) {
  WsLane x;
  std::atomic<int> calls{0};
  log::ScopedCapture capture;
  x.start(fetch_ok(calls));
  ASSERT_TRUE(x.cloud.ws().wait_for_frames("heartbeat", 1));
  // Scripted once the socket is up, so the job cannot be picked up by a poll made before the
  // connection.
  x.cloud.script(routes::kPoll, {jobs_answer({fetch_job("r-9", "idem-9")})});
  // The poll falls due after 45 s of the lane's clock: 44 s must give none, and the one second
  // added below brings it.
  x.clock->advance(44);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(x.cloud.count(routes::kPoll), 0u);
  x.clock->advance(1);
  ASSERT_TRUE(x.cloud.wait_for(routes::kJobResult, 1));
  EXPECT_EQ(x.cloud.count(routes::kJobAck), 1u);  // a polled job is acknowledged over HTTP
  ASSERT_TRUE(eventually([&] { return capture->contains("WS_SAFETY_POLL_DRAINED n=1"); }));
  EXPECT_EQ(calls.load(), 1);
  x.stop_lane();
}

TEST(JobConsumerWebSocket, AServerThatSaysNoWebSocketGetsNoAttempts) {
  WsLane x;
  // The refusal comes in the answer to the HTTP hello, before a socket is opened, so it overrides
  // the ws_enabled option that start() sets.
  x.cloud.set_answer(routes::kHello, ScriptedResponse::json(200, R"({"ok":true,"websocket":false})"));
  log::ScopedCapture capture;
  auto& lane = x.start();
  // Three polls give the lane several rounds in which it could have tried to connect, so the empty
  // session list below carries weight.
  ASSERT_TRUE(x.cloud.wait_for(routes::kPoll, 3));
  x.stop_lane();
  EXPECT_FALSE(lane.websocket_enabled());
  EXPECT_TRUE(x.cloud.ws().sessions().empty());
  EXPECT_TRUE(capture->contains("AGENT_WS_DISABLED_BY_SERVER"));
}

TEST(JobConsumerWebSocket, ThreeShortSessionsGiveTheRefusalLineAndThenAnHourlyTry) {
  WsLane x;
  std::mutex mu;
  std::vector<double> upgraded_at;
  // The times are read from the lane's clock, not from real time, which lets the test see a wait
  // of an hour. The mutex guards the vector between this callback and the test body.
  x.cloud.ws().on_upgrade([&](const WsSession&) {
    std::lock_guard lock(mu);
    upgraded_at.push_back(x.clock->now());
  });
  x.cloud.ws().close_at_once(true);
  log::ScopedCapture capture;
  x.start();
  ASSERT_TRUE(x.cloud.ws().wait_for_sessions(4, std::chrono::seconds(30)));
  ASSERT_TRUE(x.cloud.ws().wait_until_none_open());
  // The server can see a session end before the lane has logged it, so the fourth error line is
  // awaited separately from the fourth session.
  ASSERT_TRUE(eventually([&] { return x.count_lines(*capture, "WS_LOOP error") >= 4; }));
  const std::size_t polls_before_stop = x.cloud.count(routes::kPoll);
  x.stop_lane();

  // Only these two kinds of line are kept, and in order. The exact comparison also demands that
  // the fourth short session adds no further line of either kind.
  std::vector<std::string> lines;
  for (const auto& m : capture->messages()) {
    if (m.rfind("WS_DISCONNECTED", 0) == 0 || m.rfind("WS_REFUSED_BY_SERVER", 0) == 0) lines.push_back(m);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "WS_DISCONNECTED -> Waiting 2s backoff before retry",
                       "WS_DISCONNECTED -> Waiting 5s backoff before retry",
                       "WS_REFUSED_BY_SERVER 3 websocket sessions in a row ended within 5s of connecting - the server "
                       "is refusing them; jobs keep flowing through polling; next try in 60 min"}));
  std::lock_guard lock(mu);
  ASSERT_GE(upgraded_at.size(), 4u);
  // The logged backoff after the first short session is 2 s, yet the gap must be at least 10 s:
  // the poll interval sets a floor under the shorter backoff.
  EXPECT_GE(upgraded_at[1] - upgraded_at[0], 10);  // at least the poll interval after a short session
  EXPECT_GE(upgraded_at[2] - upgraded_at[1], 10);
  // After the third short session the next try is due in 60 min, or 3600 s; it must come no
  // earlier and less than 31 s late.
  EXPECT_GE(upgraded_at[3] - upgraded_at[2], 3600);
  EXPECT_LT(upgraded_at[3] - upgraded_at[2], 3600 + 31);
  EXPECT_GT(polls_before_stop, 50u);  // jobs went on flowing through polling meanwhile
}

TEST(JobConsumerWebSocket, ASessionOfFiveSecondsOrMoreResetsTheRefusedCount) {
  WsLane x;
  // Two short sessions bring the count to one below the three that cause a refusal, so a third
  // session that failed to reset it would show up as WS_REFUSED_BY_SERVER.
  x.cloud.ws().close_next_at_once(2);
  log::ScopedCapture capture;
  x.start();
  ASSERT_TRUE(x.cloud.ws().wait_for_sessions(3));
  // The third session must be open before the clock moves; otherwise the 6 s could pass before it
  // began and it would count as short.
  ASSERT_TRUE(eventually([&] {
    const auto sessions = x.cloud.ws().sessions();
    return sessions.size() == 3 && sessions[2].open;
  }));
  x.clock->advance(6);
  x.cloud.ws().close_open();
  // A wait of 1 s shows that the backoff started afresh. Carrying on from two short sessions would
  // have given a longer wait than the 2 s and 5 s steps already used up.
  ASSERT_TRUE(eventually([&] { return capture->contains("WS_DISCONNECTED -> Waiting 1s backoff before retry"); }));
  x.stop_lane();
  EXPECT_FALSE(capture->contains("WS_REFUSED_BY_SERVER"));
}

TEST(JobConsumerWebSocket, TheTokenNeverAppearsUnmaskedInAnyLogLine) {
  WsLane x;
  // One early close makes the lane log a failed session and a reconnect too, so the scan covers
  // more than a smooth connection.
  x.cloud.ws().close_next_at_once(1);
  log::ScopedCapture capture;
  x.start();
  ASSERT_TRUE(x.cloud.ws().wait_for_sessions(2, std::chrono::seconds(30)));
  ASSERT_TRUE(eventually([&] { return x.cloud.ws().sessions()[1].frames.size() >= 2; }));
  x.cloud.ws().push("this is not json");  // fails the connection with a library-side error
  // The first error line comes from the session closed at once and the second from the bad frame,
  // so two are needed before the log is complete.
  ASSERT_TRUE(eventually([&] { return x.count_lines(*capture, "WS_LOOP error") >= 2; }));
  x.stop_lane();

  // The token did go out, in the query and in the header, so the scan below means something.
  const auto sessions = x.cloud.ws().sessions();
  EXPECT_EQ(sessions[1].param("token"), JobLaneHarness::kToken);
  // Guards against an empty success: if no URL were logged at all, the search for the token would
  // pass without having tested the masking.
  bool masked_seen = false;
  for (const auto& record : capture->records()) {
    EXPECT_EQ(record.message.find(JobLaneHarness::kToken), std::string::npos) << record.message;
    masked_seen = masked_seen || record.message.find("token=***") != std::string::npos;
  }
  EXPECT_TRUE(masked_seen);
  EXPECT_TRUE(capture->contains("WS_LOOP error: ws frame is not JSON"));
}

TEST(JobConsumerWebSocket, AWrongTokenIsRefusedAndJobsKeepComingThroughPolling) {
  WsLane x;
  // Replaces the token that WsLane set, so the lane's genuine token is now the wrong one.
  x.cloud.ws().require_token("another-token");
  std::atomic<int> calls{0};
  log::ScopedCapture capture;
  x.start(fetch_ok(calls));
  // The job is scripted only after the first attempt has reached the server, so its delivery shows
  // that polling goes on after a refusal.
  ASSERT_TRUE(x.cloud.ws().wait_for_sessions(1));
  x.cloud.script(routes::kPoll, {jobs_answer({fetch_job("r-5", "idem-5")})});
  ASSERT_TRUE(x.cloud.wait_for(routes::kJobResult, 1, std::chrono::seconds(20)));
  x.stop_lane();
  // The fake server records a refused handshake as a session too, with status 401 where an
  // accepted one has 101.
  EXPECT_EQ(x.cloud.ws().sessions()[0].status, 401);
  EXPECT_TRUE(capture->contains("HTTP 401"));
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace tally_agent
