/*
 * Tests how completed commands are reported to the cloud and marked in the journal. The fixture
 * stores three completed rows, a, b and c, and each test flushes them through the bridge or
 * through an AckOutbox of its own, then checks the reported "acked" count, the cloud_acknowledged
 * column and what the fake cloud received. In that column 0 means still to be sent, 1 acknowledged
 * and 2 refused for good. Time comes from the harness clock where the flush interval matters.
 */
#include "tally_agent/bridge/ack_outbox.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tally_agent/bridge/bridge_harness.hpp"
#include "support/eventually.hpp"
#include "tally_agent/common/log.hpp"

namespace tally_agent::testing {
namespace {

using nlohmann::ordered_json;

// Takes a row through create, claim and complete, then checks that it ended as COMPLETED. Its
// values derive from the id: "a" gives "m-a", "g-a" and voucher number "S/a", which later tests
// look for. A failed ASSERT leaves only this helper, not the test that called it.
void completed_row(Database& db, const std::string& id, const std::string& op, const std::string& outcome,
                   const std::string& created_at) {
  ASSERT_TRUE(db.create_or_get_command(acme_intent(id, op, created_at)));
  ASSERT_TRUE(db.claim_command_for_dispatch(id));
  CommandCompletion done;
  done.outcome_code = outcome;
  done.tally_master_id = "m-" + id;
  done.tally_guid = "g-" + id;
  done.result_json = R"({"voucher_number":"S/)" + id + R"("})";
  db.complete_command(id, done);
  ASSERT_EQ(db.get_command(id)->text("state"), "COMPLETED");
}

std::string result_route(const std::string& id) { return "/api/tally/agent/commands/" + id + "/result"; }

// The rising created_at values give the rows a clear order, a, b, c. The bridge is declared after
// the harness and so is released before it.
struct OutboxTest : ::testing::Test {
  void SetUp() override {
    bridge = h.make();
    completed_row(*h.db, "a", "POST_VOUCHER", "POSTED_CONFIRMED", "2026-01-01T00:00:01+00:00");
    completed_row(*h.db, "b", "CREATE_LEDGER", "MASTER_CONFIRMED", "2026-01-01T00:00:02+00:00");
    completed_row(*h.db, "c", "POST_VOUCHER", "POSTED_NEEDS_REVIEW", "2026-01-01T00:00:03+00:00");
  }
  long long unacknowledged() { return h.db->command_journal_metrics().completed_unacknowledged; }

  BridgeHarness h;
  std::shared_ptr<PlatformBridge> bridge;
};

// An operation that throws costs only its own row: a and b are marked and counted, c stays at 0
// with a log line, and the second flush offers c alone.
TEST_F(OutboxTest, AFailedAcknowledgementIsTriedAgainAtTheNextFlush) {
  std::vector<std::string> tried;
  log::ScopedCapture capture;
  const auto first = bridge->flush_completed_command_outbox([&](const DbRow& row) {
    tried.push_back(row.text("command_id").value_or(""));
    if (tried.back() == "c") throw std::runtime_error("cloud busy");
  });
  EXPECT_EQ(first, (ordered_json{{"acked", 2}}));
  EXPECT_EQ(tried, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(lines_containing(*capture, "CLOUD_ACK retry-later command_id=c: cloud busy"), 1u);
  EXPECT_EQ(h.row("a")->integer("cloud_acknowledged"), 1);
  EXPECT_EQ(h.row("c")->integer("cloud_acknowledged"), 0);
  tried.clear();
  EXPECT_EQ(bridge->flush_completed_command_outbox([&](const DbRow& row) {
              tried.push_back(row.text("command_id").value_or(""));
            }),
            (ordered_json{{"acked", 1}}));
  EXPECT_EQ(tried, std::vector<std::string>{"c"});
  EXPECT_EQ(unacknowledged(), 0);
}

TEST_F(OutboxTest, WithoutAnAcknowledgementOperationNothingIsSentOrMarked) {
  // The empty members leave this outbox with no way to acknowledge. Flushing twice shows that the
  // first flush did not quietly mark anything, since all 3 rows are still open.
  AckOutbox outbox(AckOutboxParts{h.db, {}, {}, {}});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(outbox.flush_completed_command_outbox(), (ordered_json{{"acked", 0}}));
  EXPECT_EQ(unacknowledged(), 3);
  // EXPECT_THROW checks only the type, so the inner catch compares the message and throws again
  // for the outer check.
  EXPECT_THROW(
      {
        try {
          outbox.default_cloud_ack(*h.row("a"));
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "CLOUD_ACK_METHOD_UNAVAILABLE");
          throw;
        }
      },
      std::runtime_error);
  // An operation that answers false is a rejection, tried again later.
  AckOutbox rejecting(AckOutboxParts{h.db, [](const std::string&, const CommandResult&) { return false; }, {}, {}});
  EXPECT_EQ(rejecting.flush_completed_command_outbox(), (ordered_json{{"acked", 0}}));
  EXPECT_EQ(unacknowledged(), 3);
  // Neither outbox above may fall back to the cloud's result route.
  EXPECT_TRUE(h.cloud.requests_to(cloud_routes::kCommandResult).empty());
}

// With no operation passed, the flush uses the bridge's own cloud route. The expected values are
// those completed_row() stored, and "replayed" shows that the answer comes from the journal and
// not from a new dispatch.
TEST_F(OutboxTest, TheCloudRouteAcknowledgesWithTheStoredReplayRecord) {
  EXPECT_EQ(bridge->flush_completed_command_outbox(), (ordered_json{{"acked", 3}}));
  EXPECT_EQ(unacknowledged(), 0);
  const ordered_json voucher = last_result_for(h.cloud, "a");
  EXPECT_EQ(voucher["agent_id"], "agent-1");
  EXPECT_EQ(voucher["success"], true);
  EXPECT_EQ(voucher["result"]["replayed"], true);
  EXPECT_EQ(voucher["result"]["tally_voucher_id"], "m-a");
  EXPECT_EQ(voucher["result"]["tally_voucher_number"], "S/a");
  const ordered_json master = last_result_for(h.cloud, "b");
  EXPECT_EQ(master["success"], true);
  EXPECT_EQ(master["result"]["outcome_code"], "MASTER_CONFIRMED");
  EXPECT_EQ(master["result"]["tally_guid"], "g-b");
  // Once acknowledged, never sent again.
  EXPECT_EQ(bridge->flush_completed_command_outbox(), (ordered_json{{"acked", 0}}));
  EXPECT_EQ(h.cloud.results_for("a").size(), 1u);
}

// Statuses 400, 404, 410 and 422 end the retries and set the row to 2. Statuses 401, 403, 408,
// 429, 500 and 503 leave it at 0, so that a problem that may pass does not lose the
// acknowledgement.
TEST_F(OutboxTest, ARefusalForGoodStopsRetryingWhileOtherAnswersRetry) {
  struct Case {
    int status;
    bool stops;
  };
  for (const Case c : {Case{404, true}, Case{400, true}, Case{410, true}, Case{422, true}, Case{401, false},
                       Case{403, false}, Case{408, false}, Case{429, false}, Case{500, false}, Case{503, false}}) {
    SCOPED_TRACE(c.status);
    // Each case starts with only row a open. The reset is needed because the case before left a at
    // 2 (refused) or at 1 (taken on the second flush).
    h.db->execute("UPDATE command_journal SET cloud_acknowledged = 1 WHERE command_id != 'a'");
    h.db->execute("UPDATE command_journal SET cloud_acknowledged = 0 WHERE command_id = 'a'");
    h.cloud.clear_requests();
    ScriptedResponse answer;
    answer.status = c.status;
    answer.body = R"({"error":"no"})";
    h.cloud.script(result_route("a"), {answer});
    log::ScopedCapture capture;
    EXPECT_EQ(bridge->flush_completed_command_outbox(), (ordered_json{{"acked", 0}}));
    EXPECT_EQ(h.row("a")->integer("cloud_acknowledged"), c.stops ? 2 : 0);
    EXPECT_EQ(unacknowledged(), c.stops ? 0 : 1) << "a refused row no longer counts as unacknowledged";
    EXPECT_EQ(lines_containing(*capture, "CLOUD_ACK_REFUSED command_id=a http=" + std::to_string(c.status)),
              c.stops ? 1u : 0u);
    // The next flush: a refused row is left alone, any other is tried again (and now taken).
    EXPECT_EQ(bridge->flush_completed_command_outbox(), (ordered_json{{"acked", c.stops ? 0 : 1}}));
    // A refused row was sent once; a retried one twice, the scripted failure and then the success.
    EXPECT_EQ(h.cloud.results_for("a").size(), c.stops ? 1u : 2u);
    h.cloud.reset_route(result_route("a"));
  }
}

// A refused row leaves the unacknowledged count, so without a count of its own it would vanish
// from sight. The same 1 must appear in the journal metrics, the health snapshot and the
// heartbeat, where the field is called ack_refused.
TEST_F(OutboxTest, ARowTheCloudRefusedStaysCountedInTheHealthReportAndTheHeartbeat) {
  h.db->execute("UPDATE command_journal SET cloud_acknowledged = 1 WHERE command_id != 'a'");
  ScriptedResponse refused;
  refused.status = 422;
  refused.body = R"({"error":"unknown command"})";
  h.cloud.script(result_route("a"), {refused});
  ASSERT_EQ(bridge->flush_completed_command_outbox(), (ordered_json{{"acked", 0}}));
  ASSERT_EQ(h.row("a")->integer("cloud_acknowledged"), 2);

  EXPECT_EQ(h.db->command_journal_metrics().completed_ack_refused, 1);
  const ordered_json health = bridge->build_connector_health_snapshot();
  EXPECT_EQ(health["journal"]["completed_ack_refused"], 1) << health.dump();
  EXPECT_EQ(health["journal"]["completed_unacknowledged"], 0);
  ASSERT_TRUE(bridge->send_agent_heartbeat());
  const auto beats = h.cloud.requests_to("/api/tally/agents/heartbeat");
  ASSERT_FALSE(beats.empty());
  const auto body = FakeCloud::json_body(beats.back());
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["durable_commands"]["ack_refused"], 1) << body->dump();
  EXPECT_EQ((*body)["durable_commands"]["unacknowledged"], 0);
}

// The loop's flush and the stop's flush asked for at once: every row is told to the cloud once.
TEST_F(OutboxTest, TwoFlushesAtOnceAcknowledgeEachRowOnce) {
  // The first flush is held in the cloud on its first row while the second is asked for.
  h.cloud.script(result_route("a"), {ScriptedResponse::hanging()});
  ordered_json first_result;
  std::thread first([&] { first_result = bridge->flush_completed_command_outbox(); });
  // The second flush may start only once the first is held inside its request; otherwise the two
  // might simply run one after the other and prove nothing.
  ASSERT_TRUE(eventually([&] { return h.cloud.server().hanging_now() == 1; }, std::chrono::seconds(20)));
  // Atomic because this thread polls it while the second one runs. The results are plain objects
  // and are read only after the joins.
  std::atomic<bool> second_done{false};
  ordered_json second_result;
  std::thread second([&] {
    second_result = bridge->flush_completed_command_outbox();
    second_done = true;
  });
  // A second flush that runs beside the first sends the held row again (and the rest); one that
  // waits for the first sends nothing before the first is let go.
  eventually([&] { return second_done.load() || h.cloud.count(result_route("a")) >= 2; },
             std::chrono::milliseconds(300));
  h.cloud.server().release_hangs();
  first.join();
  second.join();
  // The sum is checked, not the split: 3 and 0 passes as well as 2 and 1. A row sent by both
  // flushes shows up in the count per id below.
  EXPECT_EQ(first_result["acked"].get<long long>() + second_result["acked"].get<long long>(), 3);
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(h.cloud.results_for(id).size(), 1u) << id;
  EXPECT_EQ(unacknowledged(), 0);
}

// Only the request for a is reset. The flush still goes on to b and c, which gives 2, and a stays
// at 0 and not 2, because a lost connection is no refusal.
TEST_F(OutboxTest, AnUnreachableCloudLeavesEveryRowForLater) {
  ScriptedResponse reset;
  reset.drop = ScriptedResponse::Drop::Reset;
  h.cloud.script(result_route("a"), {reset});
  EXPECT_EQ(bridge->flush_completed_command_outbox(), (ordered_json{{"acked", 2}}));
  EXPECT_EQ(h.row("a")->integer("cloud_acknowledged"), 0);
}

// Row d arrives just after a flush and must wait until the clock has moved past the interval. Row
// e is completed with no further advance, so its acknowledgement can only come from stop(), which
// flushes without regard to the interval.
TEST_F(OutboxTest, TheLoopFlushesEveryMinuteAndTheStopFlushesOnceMore) {
  bridge->loop_pass();
  EXPECT_EQ(unacknowledged(), 0) << "the first pass flushes";
  completed_row(*h.db, "d", "POST_VOUCHER", "POSTED_CONFIRMED", "2026-01-01T00:00:04+00:00");
  bridge->loop_pass();
  EXPECT_EQ(unacknowledged(), 1) << "not before the minute";
  h.clock->advance(PlatformBridge::OUTBOX_INTERVAL_S + 1);
  bridge->loop_pass();
  EXPECT_EQ(unacknowledged(), 0);
  completed_row(*h.db, "e", "POST_VOUCHER", "POSTED_CONFIRMED", "2026-01-01T00:00:05+00:00");
  EXPECT_TRUE(bridge->stop(0).outbox_flushed);
  EXPECT_EQ(unacknowledged(), 0);
}

}  // namespace
}  // namespace tally_agent::testing
