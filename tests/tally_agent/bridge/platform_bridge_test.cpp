/*
 * Drives a PlatformBridge against the fake cloud and fake Tally of a BridgeHarness and checks what
 * the cloud, the log and the beacon get to see. A test registers handlers under made-up command
 * types, queues or scripts answers for the cloud, then calls poll_commands() or loop_pass() by
 * hand, so one claim happens at a known point; two loop tests start the real thread instead. Most
 * time rules run on the harness clock, which the tests move themselves, while command deadlines
 * and worker watches elapse in real time and are therefore tuned short. What a handler shares with
 * the test body is atomic or under a mutex where both may touch it at once, because handlers run
 * on the bridge's workers. Settings such as the stop event, the support hooks and the extensions
 * are put in place before make() builds the bridge.
 */
#include "tally_agent/bridge/platform_bridge.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <stdexcept>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/thread_wakeups.hpp"
#include "tally_agent/bridge/bridge_harness.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/thread_name.hpp"
#include "tally_agent/common/time_format.hpp"

namespace tally_agent::testing {
namespace {

using nlohmann::ordered_json;
namespace routes = cloud_routes;

// The smallest successful answer. The probe handlers return it where a test cares about whether a
// command ran, not about what it produced.
CommandResult ok_result() {
  CommandResult r;
  r.set("success", true);
  return r;
}

// Gives the newest answer the cloud holds for a command, or JSON null if there is none, because
// back() on an empty vector is undefined. Re-deliveries can leave several answers under one id, so
// tests that count them ask results_for() directly.
ordered_json last_result(BridgeHarness& h, const std::string& id) {
  const auto all = h.cloud.results_for(id);
  return all.empty() ? ordered_json(nullptr) : all.back();
}

// Takes one bridge through the outcomes of a claim, undoing each blocking state before the next
// where it would otherwise hide it. The counter ends at 1: of all the PROBE deliveries here, just
// the first c-1 reaches the handler.
TEST(BridgeClaim, RefusalsComeInTheirOrder) {
  BridgeHarness h;
  auto bridge = h.make();
  std::atomic<int> runs{0};
  bridge->add_handler("PROBE", [&](const CommandPayload&) {
    ++runs;
    return ok_result();
  });

  bridge->pause_tally_work("Admin maintenance window");
  h.cloud.queue_command("c-paused", "PROBE");
  // A refused command still makes the poll return true, since something was claimed and answered.
  // The text given to the pause comes back as the error message.
  EXPECT_TRUE(bridge->poll_commands());
  auto paused = last_result(h, "c-paused");
  EXPECT_EQ(paused["error_code"], "TALLY_WORK_PAUSED");
  EXPECT_EQ(paused["result"]["retryable"], true);
  EXPECT_EQ(paused["error_message"], "Admin maintenance window");
  EXPECT_EQ(runs, 0);
  bridge->resume_tally_work();

  // The first delivery runs; a re-delivery of a finished command re-reports its result.
  h.cloud.queue_command("c-1", "PROBE");
  // The same id is queued twice and polled twice, as one poll takes one command. The second poll
  // has to find the finished result of the first.
  h.cloud.queue_command("c-1", "PROBE");
  EXPECT_TRUE(bridge->poll_commands());
  EXPECT_TRUE(bridge->poll_commands());
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(h.cloud.results_for("c-1").size(), 2u);
  // The two uploads are compared as whole documents: the second is a replay of the stored answer,
  // not one built afresh.
  EXPECT_EQ(h.cloud.results_for("c-1")[0], h.cloud.results_for("c-1")[1]);

  // Unknown and not yet wired types answer the unsupported-command rule.
  h.cloud.queue_command("c-2", "FETCH_STOCK_MASTERS");
  EXPECT_TRUE(bridge->poll_commands());
  EXPECT_EQ(last_result(h, "c-2")["error_code"], "UNSUPPORTED_COMMAND");
  EXPECT_EQ(last_result(h, "c-2")["error_message"], "Command type 'FETCH_STOCK_MASTERS' not supported.");

  // With the adaptive circuit open, the reservation refuses with its own code and wait.
  h.runtime->circuit.force_open("TEST");
  h.cloud.queue_command("c-3", "PROBE");
  EXPECT_TRUE(bridge->poll_commands());
  EXPECT_EQ(last_result(h, "c-3")["error_code"], "TALLY_CIRCUIT_OPEN");
  // The wait is part of the refusal, so the cloud learns when a new try makes sense. It
  // accompanies the retryable flag, which the pause refusal carries too.
  EXPECT_EQ(last_result(h, "c-3")["result"]["retry_after_seconds"], 30);
  EXPECT_EQ(last_result(h, "c-3")["result"]["retryable"], true);
  // Closed again so that the next refusal can come from the stop event and not from the circuit.
  h.runtime->circuit.reset();

  // Stopping comes after the pause.
  h.stop->set();
  h.cloud.queue_command("c-4", "PROBE");
  EXPECT_TRUE(bridge->poll_commands());
  EXPECT_EQ(last_result(h, "c-4")["error_code"], "CONNECTOR_STOPPING");
  EXPECT_EQ(last_result(h, "c-4")["error_message"], "The connector was stopping when this command arrived.");
  EXPECT_EQ(runs, 1);

  // An empty queue is no work.
  EXPECT_FALSE(bridge->poll_commands());
}

// Six unusable ids, each sent under two types, give twelve claims. All of them must return false,
// leave both handlers untouched and store nothing, or unrelated commands without an id would share
// one remembered result.
TEST(BridgeClaim, ACommandWithoutAUsableIdIsNeitherRunNorAnsweredNorRemembered) {
  BridgeHarness h;
  auto bridge = h.make();
  std::atomic<int> a_runs{0};
  std::atomic<int> b_runs{0};
  bridge->add_handler("PROBE_A", [&](const CommandPayload&) {
    ++a_runs;
    return ok_result();
  });
  bridge->add_handler("PROBE_B", [&](const CommandPayload&) {
    ++b_runs;
    return ok_result();
  });
  log::ScopedCapture capture;
  // Each shape once as PROBE_A, then once more as PROBE_B: had any of them been run and
  // remembered, the second would have been answered with the first one's result.
  const std::vector<std::string> ids = {R"()", R"("id": null,)", R"("id": "",)", R"("id": "   ",)",
                                        R"("id": true,)", R"("id": {"x": 1},)"};
  for (const char* type : {"PROBE_A", "PROBE_B"}) {
    for (const auto& id : ids) {
      // The body is scripted raw because the shapes include an absent id and ids that are not
      // strings. With the null shape it reads {"command": { "id": null, "command_type": "PROBE_A",
      // "payload": {}}}; the empty shape leaves the key out altogether.
      h.cloud.script(routes::kCommandsNext,
                     {ScriptedResponse::json(200, std::string(R"({"command": {)") + id + R"( "command_type": ")" +
                                                      type + R"(", "payload": {}}})")});
      EXPECT_FALSE(bridge->poll_commands()) << type << " " << id;
    }
  }
  EXPECT_EQ(a_runs, 0);
  EXPECT_EQ(b_runs, 0);
  EXPECT_EQ(bridge->remembered_results(), 0u);
  // Looks through all requests the cloud received, since an answer posted under a blank or odd id
  // would not show up in a lookup by id.
  for (const auto& request : h.cloud.requests()) {
    EXPECT_EQ(request.path.find("/result"), std::string::npos) << request.path;
  }
  // One log line for each of the six shapes under PROBE_B, so a dropped command still leaves a
  // trace.
  EXPECT_EQ(lines_containing(*capture, "COMMAND_WITHOUT_ID | type=PROBE_B"), ids.size());

  // The loop goes on claiming: the next command with an id runs as usual.
  h.cloud.queue_command("c-ok", "PROBE_B");
  EXPECT_TRUE(bridge->poll_commands());
  EXPECT_EQ(b_runs, 1);
  EXPECT_EQ(last_result(h, "c-ok")["success"], true);
  // Exactly one result is stored, that of c-ok, which confirms that the twelve earlier claims
  // added nothing.
  EXPECT_EQ(bridge->remembered_results(), 1u);
}

TEST(BridgeClaim, ARedeliveryWhileTheCommandRunsGetsNoAnswer) {
  BridgeHarness h;
  auto bridge = h.make();
  std::atomic<bool> release{false};
  std::atomic<int> runs{0};
  bridge->add_handler("PROBE", [&](const CommandPayload&) {
    ++runs;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return ok_result();
  });
  log::ScopedCapture capture;
  h.cloud.queue_command("c-1", "PROBE");
  // poll_commands() stays inside the handler until it returns, so the first delivery needs a
  // thread of its own. The test goes on once runs has left 0, which proves the command is
  // executing when the second delivery is claimed.
  std::thread first([&] { bridge->poll_commands(); });
  while (runs == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  h.cloud.queue_command("c-1", "PROBE");
  // The poll returns true although nothing is answered: the running command will report for both
  // deliveries. The checks up to the join are EXPECT and not ASSERT, because an early return would
  // destroy a joinable std::thread and end the process.
  EXPECT_TRUE(bridge->poll_commands());
  EXPECT_TRUE(capture->contains("COMMAND_DUPLICATE_RUNNING | id=c-1 type=PROBE — already executing"));
  EXPECT_TRUE(h.cloud.results_for("c-1").empty());
  // Has to come before the join, as the handler loops until this flag is set.
  release = true;
  first.join();
  EXPECT_EQ(runs, 1);
  // Two deliveries, one run and one upload.
  EXPECT_EQ(h.cloud.results_for("c-1").size(), 1u);
}

TEST(BridgeClaim, LocalCommandsRunBesideTheLaneAndPassNoGates) {
  BridgeHarness h;
  auto bridge = h.make();
  std::mutex mu;
  std::string thread;
  bridge->add_handler("RESUME_TALLY_WORK", [&](const CommandPayload&) {
    {
      // The inner scope drops the lock before the handler calls back into the bridge, so no bridge
      // code runs under the test's mutex.
      std::lock_guard lock(mu);
      thread = current_thread_name();
    }
    bridge->resume_tally_work();
    return ok_result();
  });
  // The pause would refuse an ordinary command with TALLY_WORK_PAUSED. The command that lifts the
  // pause has to get past it, or a paused connector could not be resumed from the cloud.
  bridge->pause_tally_work("Admin");
  const long long sequence = bridge->loop_sequence();
  h.cloud.queue_command("c-local", "RESUME_TALLY_WORK");
  EXPECT_TRUE(bridge->poll_commands());
  // The handler works on another thread than the poll, so its answer is waited for instead of
  // being read straight after the poll.
  ASSERT_TRUE(h.cloud.wait_for_results("c-local", 1));
  EXPECT_EQ(last_result(h, "c-local")["success"], true);
  EXPECT_FALSE(bridge->tally_work_paused());
  EXPECT_EQ(bridge->loop_sequence(), sequence) << "local commands do not touch the beacon";
  std::lock_guard lock(mu);
  // The thread name tells which pool did the work: the first thread of the local one, not a worker
  // of the Tally lane.
  EXPECT_EQ(thread, "cmd-local_0");
}

TEST(BridgeClaim, TheRedeliveryMemoryIsBoundedAndSkipsNotNowAnswers) {
  BridgeHarness h;
  auto bridge = h.make();
  std::atomic<int> deferred_runs{0};
  bridge->add_handler("PROBE", [](const CommandPayload&) { return ok_result(); });
  bridge->add_handler("DEFERRED", [&](const CommandPayload&) {
    ++deferred_runs;
    CommandResult r;
    // This error code means the command was put off. Were it stored like a final result, each
    // later delivery would get the same refusal and the work would never be done.
    return r.set("success", false).set("error_code", "TALLY_SLOW_BACKGROUND_DEFERRED");
  });
  h.cloud.queue_command("d-1", "DEFERRED");
  h.cloud.queue_command("d-1", "DEFERRED");
  EXPECT_TRUE(bridge->poll_commands());
  EXPECT_TRUE(bridge->poll_commands());
  EXPECT_EQ(deferred_runs, 2) << "a not-now answer is not remembered";

  for (int i = 1; i <= 200; ++i) {
    // Each command gets its own second on the harness clock, so the age order of the stored
    // results is unambiguous.
    h.clock->advance(1);
    h.cloud.queue_command("m-" + std::to_string(i), "PROBE");
    ASSERT_TRUE(bridge->poll_commands());
  }
  // Exactly 200 are stored, which also shows that the two deferred runs of d-1 left no entry
  // behind.
  EXPECT_EQ(bridge->remembered_results(), 200u);
  h.clock->advance(1);
  h.cloud.queue_command("m-201", "PROBE");
  ASSERT_TRUE(bridge->poll_commands());
  // Going over 200 sheds a block instead of a single entry: 200 + 1 - 50 = 151.
  EXPECT_EQ(bridge->remembered_results(), 151u);
  // The oldest went: their re-delivery runs again (answered anew), the newest are remembered.
  h.cloud.clear_requests();
  h.cloud.queue_command("m-201", "PROBE");
  ASSERT_TRUE(bridge->poll_commands());
  // The requests were cleared just before, so the one answer counted here belongs to the
  // re-delivery and not to the first run of m-201.
  EXPECT_EQ(h.cloud.results_for("m-201").size(), 1u);
}

// Follows one stuck handler through its stages: answered at the deadline, watched for a while,
// counted as abandoned, then released. The deadline does not kill the thread, so the bridge has to
// keep account of a worker that is still busy.
TEST(BridgeDeadline, AHungCommandIsAnsweredAtItsDeadlineAndTheLoopGoesOn) {
  BridgeHarness h;
  BridgeTuning tuning = BridgeHarness::fast_tuning();
  // Added to the payload's time-out to get the hard deadline: 1 + 0.25 = 1.25 s, the figure
  // expected in the message, the result and the log line below.
  tuning.deadline_grace_s = 0.25;
  // Long enough for the next claim to run inside the watch on a loaded machine.
  tuning.abandon_observe_s = 2.0;
  auto bridge = h.make(tuning);
  std::atomic<bool> release{false};
  bridge->add_handler("SLOW", [&](const CommandPayload&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return ok_result();
  });
  bridge->add_handler("PROBE", [](const CommandPayload&) { return ok_result(); });
  log::ScopedCapture capture;
  h.cloud.queue_command("c-slow", "SLOW", {{"timeout", 1}});
  // Returns after about 1.25 s with the time-out answer already uploaded, while the handler is
  // still looping on its worker.
  EXPECT_TRUE(bridge->poll_commands());
  const auto slow = last_result(h, "c-slow");
  EXPECT_EQ(slow["error_code"], "COMMAND_HARD_TIMEOUT");
  EXPECT_EQ(slow["error_message"], "SLOW did not finish within 1.25s — Tally may be slow or not responding. The "
                                   "connector stayed alive and moved on.");
  EXPECT_EQ(slow["result"]["timeout_seconds"], 1.25);
  EXPECT_TRUE(capture->contains("COMMAND_HARD_TIMEOUT | type=SLOW deadline=1.25s"));

  // The loop claims the next command at once, on the pool's other worker.
  h.cloud.queue_command("c-next", "PROBE");
  EXPECT_TRUE(bridge->poll_commands());
  EXPECT_EQ(last_result(h, "c-next")["success"], true);

  // A worker still running after the watch counts as abandoned: nothing is claimed. The watch
  // counts the worker before it logs the line, so both are waited for.
  const auto abandoned_and_logged = [&] {
    return bridge->abandoned_workers_count() == 1 && capture->contains("COMMAND_ABORT_INEFFECTIVE | type=SLOW");
  };
  // Waits at most 1000 times 10 ms, so 10 s, which leaves room for the 2 s watch on a slow
  // machine. The loop ends as soon as both signs are there.
  for (int i = 0; i < 1000 && !abandoned_and_logged(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(bridge->abandoned_workers_count(), 1);
  EXPECT_TRUE(capture->contains("COMMAND_ABORT_INEFFECTIVE | type=SLOW"));
  h.cloud.queue_command("c-held", "PROBE");
  // One of the two workers is free, yet the claim is held back: a single abandoned worker is
  // enough, since one more hung command would use up the pool.
  EXPECT_FALSE(bridge->poll_commands());
  EXPECT_TRUE(capture->contains("COMMAND_BACKPRESSURE_ABANDONED_WORKER | abandoned=1 capacity=2"));
  // The command is still in the cloud's queue. Holding back happens before the claim, so nothing
  // is taken that could not be run.
  EXPECT_EQ(h.cloud.queued_commands(), 1u);

  release = true;
  const auto exited_and_logged = [&] {
    return bridge->abandoned_workers_count() == 0 && capture->contains("COMMAND_ABANDONED_WORKER_EXITED | type=SLOW");
  };
  for (int i = 0; i < 1000 && !exited_and_logged(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(bridge->abandoned_workers_count(), 0);
  EXPECT_TRUE(capture->contains("COMMAND_ABANDONED_WORKER_EXITED | type=SLOW"));
  // With the count back at 0 the bridge claims again by itself, and the command that had waited in
  // the queue now runs.
  EXPECT_TRUE(bridge->poll_commands());
  EXPECT_EQ(last_result(h, "c-held")["success"], true);
}

// The deadline falls at 0.1 + 0.1 = 0.2 s and the handler returns at 0.4 s, well inside the 5 s
// watch. Such a late but finite command must not hold up further claims.
TEST(BridgeDeadline, AWorkerFreedWithinTheWatchIsNeverCountedAbandoned) {
  BridgeHarness h;
  BridgeTuning tuning = BridgeHarness::fast_tuning();
  tuning.deadline_grace_s = 0.1;
  tuning.abandon_observe_s = 5;
  auto bridge = h.make(tuning);
  bridge->add_handler("SLOW", [](const CommandPayload&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return ok_result();
  });
  log::ScopedCapture capture;
  // The time-out is given as text here; it counts just like the number.
  h.cloud.queue_command("c-1", "SLOW", {{"timeout", "0.1"}});
  EXPECT_TRUE(bridge->poll_commands());
  EXPECT_EQ(last_result(h, "c-1")["error_code"], "COMMAND_HARD_TIMEOUT");
  for (int i = 0; i < 500 && !capture->contains("COMMAND_TIMEOUT_WORKER_FREED"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(capture->contains("COMMAND_TIMEOUT_WORKER_FREED | type=SLOW"));
  EXPECT_EQ(bridge->abandoned_workers_count(), 0);
}

// A posting that runs over its deadline may or may not have reached Tally, so it gets an answer of
// its own: one that promises no repost, instead of a plain time-out that would invite a retry and
// a double entry.
TEST(BridgeDeadline, AJournaledPostPastItsDeadlineIsAnUnknownOutcome) {
  // The worker's own post time-out of 2 s lies beyond the deadline of 0.3 + 0.2 = 0.5 s. So the
  // cloud is answered first, and the worker ends later and settles the journal row.
  BridgeHarness h({.post_timeout_s = 2});
  BridgeTuning tuning = BridgeHarness::fast_tuning();
  tuning.deadline_grace_s = 0.2;
  tuning.abandon_observe_s = 5;
  auto bridge = h.make(tuning);
  h.tally.inject(Fault{FaultKind::Hang}, 1, "Vouchers");
  auto payload = BridgeHarness::post_payload(kAcme, "c-1");
  // The payload arrives without the connector's own id key, yet the journal row is looked up below
  // under the queue id c-1.
  payload.erase("_connector_command_id");
  payload["timeout"] = 0.3;
  h.cloud.queue_command("c-1", "POST_VOUCHER", payload);
  EXPECT_TRUE(bridge->poll_commands());
  const auto answer = last_result(h, "c-1");
  EXPECT_EQ(answer["error_code"], "POST_OUTCOME_UNKNOWN");
  EXPECT_EQ(answer["error_message"], "Posting exceeded the 0.5s caller deadline. The connector will NOT repost "
                                     "automatically; durable reconciliation is required.");
  // The worker goes on and settles its row; nothing is ever sent again.
  for (int i = 0; i < 600 && (!h.row("c-1") || h.row("c-1")->text("state") != "OUTCOME_UNKNOWN"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The wait allows 600 times 10 ms, so 6 s, well past the 2 s post time-out after which the
  // worker can write this state.
  EXPECT_EQ(h.row("c-1")->text("state"), "OUTCOME_UNKNOWN");
  // The hanging request is the single import Tally has seen: neither the deadline nor the late end
  // of the worker sent a second one.
  EXPECT_EQ(h.tally.import_count(), 1u);

  // With the journal off the same overrun is a plain hard time-out.
  env::ScopedEnv off("DURABLE_POST_JOURNAL_ENABLED", std::string("off"));
  h.tally.inject(Fault{FaultKind::Hang}, 1, "Vouchers");
  auto direct = BridgeHarness::post_payload(kAcme, "c-2");
  direct["timeout"] = 0.3;
  // Called without the queue, so the payload keeps its id key. The deadline is again 0.5 s and the
  // fault the same; the journal switch makes the difference in the error code.
  EXPECT_EQ(bridge->execute_with_deadline("POST_VOUCHER", direct).error_code(), "COMMAND_HARD_TIMEOUT");
}

// The key timeout is tried first, then timeout_seconds, then the table for the type. Zero and
// unreadable text count as not given, so 0 together with 45 yields 45, while 0 alone yields the
// 180 of POST_VOUCHER.
TEST(BridgeDeadline, TheBaseTimeOutComesFromThePayloadElseTheTable) {
  EXPECT_EQ(PlatformBridge::command_base_timeout_s("POST_VOUCHER", {{"timeout", 60}}), 60);
  EXPECT_EQ(PlatformBridge::command_base_timeout_s("POST_VOUCHER", {{"timeout", "60"}}), 60);
  EXPECT_EQ(PlatformBridge::command_base_timeout_s("POST_VOUCHER", {{"timeout", 0}}), 180);
  EXPECT_EQ(PlatformBridge::command_base_timeout_s("POST_VOUCHER", {{"timeout", "soon"}}), 180);
  EXPECT_EQ(PlatformBridge::command_base_timeout_s("POST_VOUCHER", {{"timeout", 0}, {"timeout_seconds", 45}}), 45);
  EXPECT_EQ(PlatformBridge::command_base_timeout_s("TEST_CONNECTION", ordered_json::object()), 30);
}

// Two rules meet here: a finite value above 86400 is cut to 86400, but an infinite one falls back
// to the table's 180. The check for a finite number must therefore precede the cut, or infinity
// would become a day.
TEST(BridgeDeadline, APayloadTimeOutIsHeldToADayAndOneThatIsNoFiniteNumberLeavesTheTables) {
  const struct {
    // A JSON value, so that numbers and texts share one table. The text 1e400 is too large for a
    // double and so belongs with the infinite cases, not with the capped ones.
    ordered_json timeout;
    double base;
  } cases[] = {
      {1e300, 86400},  {1e15, 86400},   {9.3e9, 86400},       {86401, 86400},
      {"1e300", 86400}, {"1e15", 86400}, {"9.3e9", 86400},    {86400, 86400},
      {3600, 3600},    {"1e400", 180},  {"inf", 180},         {"-inf", 180},
      {"nan", 180},    {std::numeric_limits<double>::quiet_NaN(), 180},
      {std::numeric_limits<double>::infinity(), 180},          {-5, 180},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlatformBridge::command_base_timeout_s("POST_VOUCHER", {{"timeout", c.timeout}}), c.base)
        << c.timeout.dump();
    // The second key follows the same limits as the first. When a case fails, NaN and infinity are
    // printed as null, because that is how the JSON library writes them.
    EXPECT_EQ(PlatformBridge::command_base_timeout_s("POST_VOUCHER", {{"timeout_seconds", c.timeout}}), c.base)
        << c.timeout.dump();
  }
}

// A huge time-out turned into a clock duration or a date can overflow and come out in the past,
// which would end the command at once or spoil the beacon. Both uses are checked with the same
// values.
TEST(BridgeDeadline, AHugePayloadTimeOutNeitherFiresTheDeadlineAtOnceNorOverflowsTheBeacon) {
  BridgeHarness h;
  auto bridge = h.make();
  std::optional<nlohmann::json> during;
  std::atomic<int> runs{0};
  bridge->add_handler("PROBE", [&](const CommandPayload&) {
    ++runs;
    // The beacon is read from inside the handler, since the command's deadline stands in it while
    // the command runs.
    during = h.beacon();
    // Gives a deadline that had wrongly overflowed into the past the time to fire before the
    // handler returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ok_result();
  });
  log::ScopedCapture capture;
  int n = 0;
  for (const ordered_json& timeout : {ordered_json(1e300), ordered_json(1e15), ordered_json(9.3e9),
                                      ordered_json("1e300"), ordered_json("9.3e9")}) {
    const std::string id = "c-" + std::to_string(++n);
    // Cleared on each round, so a beacon left from the round before cannot satisfy the checks.
    during.reset();
    h.cloud.queue_command(id, "PROBE", {{"timeout", timeout}});
    EXPECT_TRUE(bridge->poll_commands());
    EXPECT_EQ(last_result(h, id)["success"], true) << timeout.dump() << " " << last_result(h, id).dump();
    ASSERT_TRUE(during) << timeout.dump();
    // The same day the hard deadline allows, plus its grace and the margin.
    EXPECT_EQ((*during)["command_deadline_at"], time_format::utc_isoformat(h.clock->now() + 86400 + 20 + 15))
        << timeout.dump();
  }
  EXPECT_EQ(runs, n);
  EXPECT_FALSE(capture->contains("COMMAND_HARD_TIMEOUT"));
  EXPECT_EQ(bridge->abandoned_workers_count(), 0);
}

// Reads the beacon before, during and after one command. A reader must be able to tell an idle
// loop from a busy one, and to know until when a busy one is allowed to stay silent.
TEST(BridgeBeacon, PhasesAroundACommandAndItsDeadline) {
  BridgeHarness h;
  auto bridge = h.make();
  std::optional<nlohmann::json> during;
  bridge->add_handler("PROBE", [&](const CommandPayload&) {
    during = h.beacon();
    return ok_result();
  });
  bridge->write_command_freshness("IDLE");
  auto idle = h.beacon();
  ASSERT_TRUE(idle && idle->is_object());
  EXPECT_EQ((*idle)["phase"], "IDLE");
  EXPECT_EQ((*idle)["loop_sequence"], 1);
  // An idle beacon leaves command_id out, whereas current_operation stays present with the value
  // null. Readers have to expect both forms.
  EXPECT_FALSE(idle->contains("command_id"));
  EXPECT_TRUE((*idle)["current_operation"].is_null());
  EXPECT_EQ((*idle)["agent_id"], "agent-1");
  EXPECT_EQ((*idle)["instance_id"], h.security->device_id());
  EXPECT_EQ((*idle)["role"], "connector");

  h.cloud.queue_command("c-1", "PROBE", {{"timeout", 60}});
  EXPECT_TRUE(bridge->poll_commands());
  ASSERT_TRUE(during);
  EXPECT_EQ((*during)["phase"], "COMMAND");
  EXPECT_EQ((*during)["command_id"], "c-1");
  EXPECT_EQ((*during)["command_type"], "PROBE");
  EXPECT_EQ((*during)["current_operation"], "PROBE");
  // The payload's time-out, the deadline grace and the margin: what the hard deadline allows.
  EXPECT_EQ((*during)["command_deadline_at"], time_format::utc_isoformat(h.clock->now() + 60 + 20 + 15));
  EXPECT_EQ((*during)["operation_deadline"], (*during)["command_deadline_at"]);
  const auto after = h.beacon();
  EXPECT_EQ((*after)["phase"], "IDLE");
  EXPECT_FALSE(after->contains("command_deadline_at"));
  // The first write made it 1; the poll then writes once for the command and once for the return
  // to idle, so 3.
  EXPECT_EQ((*after)["loop_sequence"], 3);
}

// The hold asked for depends on the time left until the next heartbeat, because a held request
// blocks the loop that sends it. The test moves the clock through one heartbeat period of 30 s and
// reads the header of each ask.
TEST(BridgeLongPoll, AsksForAHoldOnlyWhenTheServerAnnouncesItAndFallsBackOnFailure) {
  BridgeHarness h;
  auto bridge = h.make();
  h.cloud.set_long_poll(true, 0.05);
  log::ScopedCapture capture;
  // Reads the newest request to the claim route, so it is of use only after a poll has sent one.
  auto asked = [&] { return h.cloud.requests_to(routes::kCommandsNext).back().header("X-Long-Poll-Wait"); };

  bridge->loop_pass();  // heartbeat now, then the first ask: no hold before the server announces it
  EXPECT_EQ(asked(), "0");
  EXPECT_TRUE(bridge->long_poll_live());
  EXPECT_TRUE(capture->contains("LONG_POLL_ON | the server announced long-poll"));
  EXPECT_FALSE(bridge->poll_commands());
  // With 30 s to go the hold is 20 and not 29: there is an upper limit besides the distance to the
  // heartbeat.
  EXPECT_EQ(asked(), "20") << "the heartbeat is 30 s away";

  h.clock->advance(18);
  bridge->poll_commands();
  // 30 - 18 = 12 s are left and 11 are asked for, which keeps one second in hand.
  EXPECT_EQ(asked(), "11");
  h.clock->advance(9.5);
  bridge->poll_commands();
  // 30 - 27.5 = 2.5 s are left, too little for a hold, so the ask turns into a plain poll.
  EXPECT_EQ(asked(), "0") << "a hold never makes the heartbeat late";

  // A failed ask: one fallback line, then no hold for 60 s after the last failure.
  h.cloud.script(routes::kCommandsNext, {ScriptedResponse::json(502, "{}"), ScriptedResponse::json(502, "{}")});
  // Takes back the 18 and 9.5 s from above. The heartbeat is 30 s away again, so a 0 from here on
  // is due to the fallback and not to a near heartbeat.
  h.clock->set(h.clock->now() - 27.5);
  bridge->poll_commands();
  EXPECT_EQ(asked(), "20") << "the ask that failed was still a held one";
  bridge->poll_commands();
  EXPECT_EQ(asked(), "0");
  bridge->poll_commands();
  EXPECT_EQ(asked(), "0") << "the fallback lasts 60 s after the last failure";
  int fallbacks = 0;
  // rfind with position 0 tests for a prefix, and the comparison adds 1 or 0. Two failures in a
  // row must give a single line, or a long outage would flood the log.
  for (const auto& m : capture->messages()) fallbacks += m.rfind("LONG_POLL_FALLBACK | HTTP 502", 0) == 0;
  EXPECT_EQ(fallbacks, 1);
  // 61 s is past the fallback, but no heartbeat went out in that time, so the distance to the next
  // one is negative and the hold stays at 0.
  h.clock->advance(61);
  h.cloud.clear_requests();
  bridge->poll_commands();
  EXPECT_EQ(h.cloud.requests_to(routes::kCommandsNext).back().header("X-Long-Poll-Wait"), "0")
      << "the heartbeat is overdue now";
}

TEST(BridgeDrain, AnUpdateDrainHoldsClaimsUnlessAPostingWasClaimedLately) {
  BridgeHarness h;
  auto bridge = h.make();
  bridge->add_handler("PROBE", [](const CommandPayload&) { return ok_result(); });
  log::ScopedCapture capture;
  // std::to_string writes the time with fixed decimals; streamed directly, a large number would be
  // rounded to six digits. The temporary stream is closed at the end of the statement, so the
  // bridge finds a complete file.
  auto request_drain = [&](double at) {
    std::ofstream(h.dir / "update_drain.json") << "{\"requested_at\": " << std::to_string(at) << "}";
  };
  h.cloud.queue_command("c-1", "PROBE");
  request_drain(h.clock->now() - 5);
  EXPECT_FALSE(bridge->poll_commands());
  EXPECT_TRUE(capture->contains("COMMAND_CLAIM_PAUSED_FOR_UPDATE"));
  // The cloud was not even asked. A claim made during the drain would take a command that the
  // update could then cut off.
  EXPECT_EQ(h.cloud.count(routes::kCommandsNext), 0u);

  // A request this old no longer counts, while one 5 s old did. Thus a drain file left behind by
  // an update that never came cannot stop claims for good.
  request_drain(h.clock->now() - 181);
  EXPECT_TRUE(bridge->poll_commands());
  EXPECT_TRUE(capture->contains("COMMAND_CLAIM_RESUMED_FOR_UPDATE"));

  // A posting claimed less than 120 s ago keeps claims going despite a fresh drain.
  h.cloud.queue_command("c-post", "POST_VOUCHER", BridgeHarness::post_payload(kAcme, "c-post"));
  EXPECT_TRUE(bridge->poll_commands());
  request_drain(h.clock->now());
  h.cloud.queue_command("c-2", "PROBE");
  // The drain is brand new, but c-post was claimed at the same clock time, so the claim goes
  // ahead.
  EXPECT_TRUE(bridge->poll_commands());
  h.clock->advance(121);
  // Written anew at the moved time, so the drain is fresh once more and the age of the posting,
  // now 121 s, is what changes the outcome.
  request_drain(h.clock->now());
  h.cloud.queue_command("c-3", "PROBE");
  EXPECT_FALSE(bridge->poll_commands());
}

TEST(BridgeHeartbeat, RegistrationThenAHeartbeatInTheFirstPass) {
  BridgeHarness h;
  // A blank and an empty id are both unusable, and both are reported as default further down.
  h.config->tenant_id = " ";
  h.config->workspace_id = "";
  auto bridge = h.make();
  bridge->loop_start();
  bridge->loop_pass();
  const auto beats = h.cloud.requests_to(routes::kBridgeHeartbeat);
  // The start of the loop and its first pass each send one request to the same route. ASSERT is
  // needed here, as the next line reads the first element.
  ASSERT_EQ(beats.size(), 2u);
  const auto body = *FakeCloud::json_body(beats[0]);
  EXPECT_EQ(body["agent_id"], "agent-1");
  EXPECT_EQ(body["firm_id"], "default");
  EXPECT_EQ(body["workspace_id"], "default");
  EXPECT_EQ(body["protocol_version"], "2026-04");
  EXPECT_EQ(body["connector_generation"], h.protocol.generation());
  EXPECT_FALSE(body["stay_awake_enabled"].get<bool>());
  EXPECT_EQ(beats[0].header("Authorization"), "Bearer wxa-token-1");
  const auto& supported = body["capabilities"]["supported_commands"];
  // The advertised list is pinned by its size and by one type that must be in it and one that must
  // not. A change to the set of commands has to be matched here.
  EXPECT_EQ(supported.size(), 28u);
  EXPECT_NE(std::find(supported.begin(), supported.end(), "FETCH_STOCK_MASTERS"), supported.end());
  EXPECT_EQ(std::find(supported.begin(), supported.end(), "FETCH_MASTER_IDENTITY_SET"), supported.end());
  EXPECT_EQ(body["tally_lane"]["enabled"], false);
  EXPECT_EQ(body["tally_circuit"]["state"], "CLOSED");
  EXPECT_EQ(body["durable_commands"]["unresolved"], 0);
  EXPECT_FALSE(body.contains("context_state"));
}

// The return value follows the HTTP status alone: 503 gives false, while a 200 gives true even
// though its body says that posting is blocked.
TEST(BridgeHeartbeat, AnswersResetTheErrorCountOnlyOnHttp200) {
  BridgeHarness h;
  auto bridge = h.make();
  log::ScopedCapture capture;
  h.cloud.script(routes::kBridgeHeartbeat, {ScriptedResponse::json(503, "{}"),
                                            ScriptedResponse::json(200, R"({"posting_ready": false, )"
                                                                        R"("posting_blocked_reason": "FIRM_LOCKED"})")});
  EXPECT_FALSE(bridge->send_agent_heartbeat());
  EXPECT_TRUE(capture->contains("AGENT_HB_RESPONSE: HTTP 503"));
  EXPECT_TRUE(bridge->send_agent_heartbeat());
  EXPECT_TRUE(capture->contains("AGENT_POSTING_BLOCKED: FIRM_LOCKED"));
}

// The deadline is 0.05 + 0.05 = 0.1 s against a handler of 0.2 s. The heartbeat sent straight
// afterwards names the recovery state, and one sent 121 s later no longer has the key.
TEST(BridgeHeartbeat, AHardTimeOutIsReportedForTwoMinutes) {
  BridgeHarness h;
  BridgeTuning tuning = BridgeHarness::fast_tuning();
  tuning.deadline_grace_s = 0.05;
  auto bridge = h.make(tuning);
  bridge->add_handler("SLOW", [](const CommandPayload&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return ok_result();
  });
  EXPECT_EQ(bridge->execute_with_deadline("SLOW", {{"timeout", 0.05}}).error_code(), "COMMAND_HARD_TIMEOUT");
  bridge->send_agent_heartbeat();
  EXPECT_EQ((*FakeCloud::json_body(h.cloud.requests_to(routes::kBridgeHeartbeat).back()))["context_state"],
            "COMMAND_TIMEOUT_RECOVERY");
  // Moves the harness clock, so the two minutes pass without a real wait.
  h.clock->advance(121);
  bridge->send_agent_heartbeat();
  EXPECT_FALSE(FakeCloud::json_body(h.cloud.requests_to(routes::kBridgeHeartbeat).back())->contains("context_state"));
}

// Runs the whole path on the real thread: five postings are claimed, sent to Tally, reported and
// acknowledged before the stop completes.
TEST(BridgeLoop, RunsOnItsThreadDrainsTheQueueAndStops) {
  BridgeHarness h;
  h.stop = std::make_shared<StopEvent>();  // real waits, short intervals
  BridgeTuning tuning = BridgeHarness::fast_tuning();
  tuning.poll_interval_idle_s = 0.02;
  tuning.poll_interval_active_s = 0.01;
  auto bridge = h.make(tuning);
  for (int i = 1; i <= 5; ++i) {
    // The payload names another command id on purpose. The result of c-3 carries c-3, so the id of
    // the queue wins over the one in the payload.
    h.cloud.queue_command("c-" + std::to_string(i), "POST_VOUCHER",
                          BridgeHarness::post_payload(kAcme, "ignored", "V-" + std::to_string(i)));
  }
  bridge->start();
  EXPECT_TRUE(bridge->is_alive());
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(h.cloud.wait_for_results("c-" + std::to_string(i), 1));
  EXPECT_EQ(h.tally.import_count(), 5u);
  EXPECT_EQ(last_result(h, "c-3")["success"], true);
  EXPECT_EQ(last_result(h, "c-3")["result"]["command_id"], "c-3");

  const auto started = std::chrono::steady_clock::now();
  const BridgeStopResult stopped = bridge->stop(25);
  // The 25 s are an upper limit for work still in progress; with nothing running, the stop must
  // not use them up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "the lane was idle";
  EXPECT_TRUE(stopped.success);
  EXPECT_TRUE(stopped.outbox_flushed);
  EXPECT_EQ(h.db->command_journal_metrics().completed_unacknowledged, 0) << "the stop acknowledged every result";
  EXPECT_FALSE(stopped.mutex_released);
  EXPECT_TRUE(bridge->wait_for_loop_exit(5));
  EXPECT_FALSE(bridge->is_alive());
  // The stop leaves the pause in place with its own reason, so Tally work that comes in afterwards
  // is refused.
  EXPECT_TRUE(bridge->tally_work_paused());
  EXPECT_EQ(bridge->pause_reason(), "CONNECTOR_SHUTDOWN");
}

// Counts how often the waiting thread gave up the processor. A wait that sleeps on a signal does
// so once or twice, while one that checks every few milliseconds does so many times.
TEST(BridgeLoop, AWaitForTheLoopsEndSleepsUntilTheLoopEnds) {
  BridgeHarness h;
  h.stop = std::make_shared<StopEvent>();  // real waits
  BridgeTuning tuning = BridgeHarness::fast_tuning();
  tuning.poll_interval_idle_s = 30;  // the loop stays in its wait throughout
  auto bridge = h.make(tuning);
  bridge->start();
  struct Waited {
    bool ended;
    long long wakeups;
  };
  auto wait_on_thread = [&](double seconds) {
    // A thread of its own keeps the counter free of switches made by the test body. seconds is
    // copied because the parameter is gone once the outer lambda has returned; bridge outlives the
    // wait and is taken by reference.
    return std::async(std::launch::async, [&bridge, seconds] {
      const long tid = static_cast<long>(::syscall(SYS_gettid));
      const long long before = testing::voluntary_switches_of(tid).value_or(-1);
      const bool ended = bridge->wait_for_loop_exit(seconds);
      return Waited{ended, testing::voluntary_switches_of(tid).value_or(-1) - before};
    });
  };
  const Waited still_running = wait_on_thread(0.6).get();
  EXPECT_FALSE(still_running.ended);
  // Over 0.6 s a check every 10 ms would come to about 60 switches, so a limit of 2 separates the
  // two kinds of wait clearly.
  EXPECT_LE(still_running.wakeups, 2) << "the wait polled the loop";

  // Begun before the stop, so the wait can already be asleep when the loop ends and has to be
  // woken by that end.
  auto ending = wait_on_thread(60);
  bridge->stop(0);
  const Waited ended = ending.get();
  EXPECT_TRUE(ended.ended);
  EXPECT_FALSE(bridge->is_alive());
}

// An admission policy whose capacity check fails: the error escapes the claim and counts.
class BrokenAdmission : public InflightAdmission {
 public:
  // Switched on, so that the policy has a say in the claim and the failing check below is reached.
  bool enabled() const override { return true; }
  // The exception leaves poll_commands() and is caught in loop_pass(), which logs its text and
  // adds one to the failure count.
  bool has_capacity() const override { throw std::runtime_error("admission state unreadable"); }
  int inflight() const override { return 0; }
  int max_inflight() const override { return 3; }
  bool try_admit(bool) override { return true; }
  void release(bool) override {}
};

TEST(BridgeLoop, TenErrorsInARowPauseTheLoopUntilAHeartbeatIsAnswered) {
  BridgeHarness h;
  BridgeExtensions ext;
  ext.admission = std::make_shared<BrokenAdmission>();
  auto bridge = h.make(BridgeHarness::fast_tuning(), ext);
  log::ScopedCapture capture;
  // A heartbeat answered with 200 would set the count back to 0 in the middle of the run, so the
  // route has to fail for as long as errors are being counted.
  h.cloud.set_answer(routes::kBridgeHeartbeat, ScriptedResponse::json(503, "{}"));
  double wait = 0;
  for (int i = 1; i <= 9; ++i) {
    wait = bridge->loop_pass();
    EXPECT_EQ(bridge->consecutive_failures(), i);
    EXPECT_EQ(wait, 5.0);
  }
  EXPECT_TRUE(capture->contains("PLATFORM_BRIDGE_ERROR: admission state unreadable (failures=9)"));
  // The tenth failure in a row raises the wait from 5 to 60 s, and the eleventh keeps it there:
  // the pause does not clear the count.
  EXPECT_EQ(bridge->loop_pass(), 60);
  EXPECT_EQ(bridge->loop_pass(), 60);
  // Only an agent heartbeat answered with HTTP 200 brings the count back.
  h.cloud.reset_route(routes::kBridgeHeartbeat);
  EXPECT_TRUE(bridge->send_agent_heartbeat());
  EXPECT_EQ(bridge->consecutive_failures(), 0);
}

// The support types reach the orchestrator's hooks by key; an absent hook, an escaping failure
// and a record without `success` each answer as the support rule says.
TEST(BridgeSupport, SupportTypesRunTheirHooks) {
  BridgeHarness h;
  ordered_json seen_payload;
  // Hooks are found by a key that need not be the type in small letters: CLEAR_VOUCHER_WATERMARK
  // runs clear_watermark, for example.
  h.support["resync_masters"] = [&](const CommandPayload& payload) {
    seen_payload = payload;
    CommandResult r;
    // No success field is set here. The bridge adds success = true, as the check on the result
    // shows, whereas an explicit false is kept.
    return r.set("action", "RESYNC_MASTERS");
  };
  h.support["clear_watermark"] = [](const CommandPayload&) -> CommandResult {
    throw std::runtime_error("store is closed");
  };
  h.support["collect_logs"] = [](const CommandPayload& payload) {
    CommandResult r;
    return r.set("success", false).set("error_code", "LOG_COLLECT_FAILED").set("got", payload);
  };
  auto bridge = h.make();

  // A null payload reaches the hook as an empty object, so a hook can look up keys without testing
  // for null first.
  const CommandResult resync = bridge->execute_command_unguarded("RESYNC_MASTERS", nullptr);
  EXPECT_EQ(resync.get("success"), true);
  EXPECT_EQ(resync.get("action"), "RESYNC_MASTERS");
  EXPECT_EQ(seen_payload, ordered_json::object());

  // The exception stops at the bridge: its text becomes the error message under a general code,
  // and the caller gets an ordinary result.
  const CommandResult failed = bridge->execute_command_unguarded("CLEAR_VOUCHER_WATERMARK", ordered_json::object());
  EXPECT_EQ(failed.get("success"), false);
  EXPECT_EQ(failed.get("error_code"), "SUPPORT_COMMAND_FAILED");
  EXPECT_EQ(failed.get("error_message"), "store is closed");

  const CommandResult kept = bridge->execute_command_unguarded("COLLECT_LOGS", {{"lines", 3}});
  EXPECT_EQ(kept.get("success"), false);
  EXPECT_EQ(kept.get("got"), ordered_json({{"lines", 3}}));

  // Through the claim path: a local support type without a hook is answered, never unknown.
  h.cloud.queue_command("c-restart", "RESTART_CONNECTOR");
  EXPECT_TRUE(bridge->poll_commands());
  // Support commands of the local kind run beside the poll, so the answer is awaited for up to
  // 2000 times 5 ms, which is 10 s.
  for (int i = 0; i < 2000 && h.cloud.results_for("c-restart").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto restart = last_result(h, "c-restart");
  EXPECT_EQ(restart["error_code"], "HANDLER_NOT_WIRED");
  EXPECT_EQ(restart["error_message"], "RESTART_CONNECTOR has no local handler on this connector.");
  EXPECT_EQ(bridge->execute_command_unguarded("RESYNC_VOUCHERS", nullptr).get("error_code"), "HANDLER_NOT_WIRED");
}


// An action that must follow the cloud's knowledge of its answer (the restart) hangs on the
// after-report hook: it runs once the upload ended and says whether the cloud took it.
TEST(BridgeSupport, TheAfterReportHookRunsOnceTheResultUploadEndedAndSaysWhetherItArrived) {
  BridgeHarness h;
  h.support["restart"] = [](const CommandPayload&) {
    CommandResult r;
    return r.set("action", "RESTART_CONNECTOR");
  };
  struct Seen {
    std::string type, id;
    bool delivered = false;
    // How many results the cloud held for this id when the hook ran. It is taken inside the hook,
    // because a later count could not show the order of the two.
    std::size_t results_then = 0;
  };
  // Guards seen, which the hook fills from a bridge thread. Both are declared before the bridge
  // and so are destroyed after it, which keeps them valid for a hook that is still running.
  std::mutex mu;
  std::vector<Seen> seen;
  BridgeExtensions extensions;
  extensions.after_report = [&](const std::string& type, const std::string& id, const CommandResult& result,
                                bool delivered) {
    EXPECT_EQ(result.get("action"), "RESTART_CONNECTOR");
    std::lock_guard lock(mu);
    seen.push_back({type, id, delivered, h.cloud.results_for(id).size()});
  };
  auto bridge = h.make(BridgeHarness::fast_tuning(), std::move(extensions));
  const auto wait_seen = [&](std::size_t n) {
    for (int i = 0; i < 4000; ++i) {
      {
        // Held just for the look at the size and released before the sleep, or the hook could
        // hardly get in to add its entry.
        std::lock_guard lock(mu);
        if (seen.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };

  h.cloud.queue_command("c-up", "RESTART_CONNECTOR");
  EXPECT_TRUE(bridge->poll_commands());
  ASSERT_TRUE(wait_seen(1));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen[0].type, "RESTART_CONNECTOR");
    EXPECT_EQ(seen[0].id, "c-up");
    EXPECT_TRUE(seen[0].delivered);
    EXPECT_EQ(seen[0].results_then, 1u) << "the hook ran before the result had arrived";
  }

  // A result the cloud refuses is not delivered.
  ScriptedResponse refused;
  refused.status = 409;
  refused.body = R"({"detail":"gone"})";
  // Scripted for the result route of this one command, so the refusal cannot hit another upload.
  // The hook still runs for it, with delivered = false.
  h.cloud.script("/api/tally/agent/commands/c-refused/result", {refused});
  h.cloud.queue_command("c-refused", "RESTART_CONNECTOR");
  EXPECT_TRUE(bridge->poll_commands());
  ASSERT_TRUE(wait_seen(2));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen[1].id, "c-refused");
  EXPECT_FALSE(seen[1].delivered);
}

}  // namespace
}  // namespace tally_agent::testing
