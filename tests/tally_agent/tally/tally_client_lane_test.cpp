/*
 * Runs a TallyClient against a fake Tally on the local machine that records what it receives and
 * can be told to fail. A test sets up answers, faults or breaker state first, then sends an
 * envelope and compares four views of the same request: the returned value or outcome, the last_op
 * and current_op markers, the captured log, and the number of requests that arrived. The refusals
 * differ mainly in how early they come, which decides the markers left behind and whether asking
 * again is safe. Breakers, markers and recorded requests belong to a ClientHarness, so the lane
 * tests build their own rather than share one. The helper tests at the end mostly call static
 * parsers on literal text.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "tally_agent/common/log.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/tally/tally_client.hpp"
#include "tally_agent/tally/tally_companies.hpp"
#include "tally_agent/tally/tally_company_profile.hpp"
#include "tally_agent/tally/tally_client_fixture.hpp"

namespace tally_agent::testing {
namespace {

namespace tc = transport;

TEST(TallyClientLane, EmptyEnvelopeIsRefusedWithoutMarkers) {
  ClientHarness h;
  RequestOutcome outcome;
  // Two independent signs of a refusal are needed here: nullopt alone could also mean a failed
  // exchange, while reached_wire false says that Tally was never asked.
  EXPECT_EQ(h.client->request("", {}, &outcome), std::nullopt);
  EXPECT_EQ(outcome.code, std::string(tc::TALLY_EMPTY_REQUEST));
  EXPECT_EQ(outcome.reached_wire, false);
  // Neither marker is written, so an empty request cannot overwrite the record of the last real
  // operation.
  EXPECT_FALSE(h.last_op().has_value());
  EXPECT_FALSE(h.current_op().has_value());
  EXPECT_TRUE(h.tally.requests().empty());

  // The structured form reports the same refusal. It is retry-safe because nothing was sent, so a
  // repeat cannot do the work twice.
  const auto result = h.client->request_result("");
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error_code(), std::string(tc::TALLY_EMPTY_REQUEST));
  EXPECT_TRUE(result.retry_safe());
}

// A request that would be ill-formed XML at Tally (a control character no escaping can
// carry, here in a company name) is refused before the lane, like an empty one: nothing
// reaches Tally, a read answers nothing, and the refusal is safe to ask again.
TEST(TallyClientLane, ARequestXmlCannotCarryIsRefusedBeforeTheWire) {
  ClientHarness h;
  log::ScopedCapture capture;
  // The literal is split as "A\x04" "B" because a hex escape takes every hex digit that follows
  // it, and B is one. The bytes EF BF BF are the UTF-8 form of U+FFFF, which is well-formed UTF-8
  // but not an XML character, so checking for control characters alone would let the third
  // envelope through.
  for (const std::string& envelope : {import_envelope(std::string("A\x04" "B")), export_envelope("Probe\x1f"),
                                      import_envelope(std::string("A\xEF\xBF\xBF"))}) {
    SCOPED_TRACE(::testing::PrintToString(envelope));
    RequestOutcome outcome;
    EXPECT_EQ(h.client->request(envelope, {}, &outcome), std::nullopt);
    EXPECT_EQ(outcome.code, std::string(tc::TALLY_REQUEST_NOT_XML));
    EXPECT_EQ(outcome.reached_wire, false);
    const auto result = h.client->request_result(envelope);
    EXPECT_EQ(result.error_code(), std::string(tc::TALLY_REQUEST_NOT_XML));
    EXPECT_TRUE(result.retry_safe());
  }
  // A reader that names the company in its request gets no answer, as when Tally is away.
  EXPECT_EQ(TallyCompanyProfile(*h.client).fetch_company_gstin(std::string("A\x04" "B")).first, std::nullopt);
  EXPECT_TRUE(h.tally.requests().empty());
  EXPECT_FALSE(h.last_op().has_value());
  // The log names the code point and not the raw character, which keeps the line readable. The
  // operation name is still found, although the envelope is refused.
  EXPECT_TRUE(capture->contains("TALLY_REQUEST_NOT_XML op=Vouchers char=U+0004 — the request holds a character XML "
                                "cannot carry; not sent"));
  EXPECT_TRUE(capture->contains("TALLY_REQUEST_NOT_XML op=Vouchers char=U+FFFF"));

  // Tab, line feed and carriage return are XML's own white space and pass.
  h.tally.on_id("Probe", [](const TallyEnvelope&) { return result_answer("fine"); });
  EXPECT_TRUE(h.client->request(export_envelope("Probe") + "\t\r\n", {}).has_value());
}

TEST(TallyClientLane, AnswerIsReturnedAndMarkedWithTheCallersId) {
  ClientHarness h;
  // The handler is chosen by the envelope's ID, so the name given to export_envelope has to match
  // the one registered here.
  h.tally.on_id("Probe", [](const TallyEnvelope&) { return result_answer("fine"); });
  log::ScopedCapture capture;
  RequestArgs args;
  args.req_id = "CALLER-7";
  const auto answer = h.client->request(export_envelope("Probe"), args);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(TallyClient::parse_result_text(*answer), "fine");

  const auto last = h.last_op();
  ASSERT_TRUE(last.has_value());
  // The caller's own id must appear in the marker and in both log lines, since that is what ties
  // them to one request. A generated id would begin with REQ- instead.
  EXPECT_EQ((*last)["id"], "CALLER-7");
  EXPECT_EQ((*last)["op"], "Probe");
  EXPECT_EQ((*last)["status"], "OK");
  EXPECT_TRUE(last->contains("ms"));
  const auto current = h.current_op();
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ((*current)["phase"], "OK");
  // The expected text stops after the colon because the port of the fake Tally is not fixed. For
  // the same reason the ms value is left out below.
  EXPECT_TRUE(capture->contains("TALLY_IO_START op=Probe req_id=CALLER-7 attempt=1 url=http://127.0.0.1:"));
  EXPECT_TRUE(capture->contains("TALLY_IO_DONE op=Probe req_id=CALLER-7 ms="));
  // A good answer also teaches the port manager which port worked; the value is above zero once
  // that has happened.
  EXPECT_GT(h.runtime->port_manager.last_good(), 0);
}

TEST(TallyClientLane, OpenGovernorLetsLightCallsThroughAndRefusesHeavyOnes) {
  ClientHarness h;
  // Three failures in a row are enough to open the governor. They are recorded directly, so no
  // request has been sent when the real check begins.
  for (int i = 0; i < 3; ++i) h.client->governor().record_failure();
  ASSERT_EQ(h.client->governor().state(), "OPEN");

  RequestArgs heavy;
  // Turning off retry_on_timeout is what marks a request as heavy. The request further down leaves
  // it at its default and is therefore light.
  heavy.retry_on_timeout = false;
  RequestOutcome outcome;
  EXPECT_EQ(h.client->request(export_envelope("Heavy"), heavy, &outcome), std::nullopt);
  EXPECT_EQ(outcome.code, std::string(tc::TALLY_CIRCUIT_OPEN));
  EXPECT_EQ(outcome.reached_wire, false);
  const auto last = h.last_op();
  ASSERT_TRUE(last.has_value());
  // The error code TALLY_CIRCUIT_OPEN is shared by several refusals. The marker's status tells
  // them apart: CIRCUIT_OPEN here, HELD_UNTIL_SETTLED after a time-out. A governor refusal does
  // write last_op, unlike one by the circuit.
  EXPECT_EQ((*last)["status"], "CIRCUIT_OPEN");
  EXPECT_EQ((*last)["op"], "Heavy");
  EXPECT_EQ((*last)["reason"], "circuit_open");
  EXPECT_TRUE(h.tally.requests().empty());

  // A light call still goes while the hold lasts (and its answer closes the governor).
  EXPECT_TRUE(h.client->request(export_envelope("Light")).has_value());
  EXPECT_EQ(h.tally.requests().size(), 1u);
}

TEST(TallyClientLane, ServerErrorsAreRetriedWithBackoffEvenWhenHeavy) {
  ClientHarness h;
  // Three faults match the three attempts that retries = 2 allows: one first try and two repeats.
  // With fewer faults the last attempt would succeed.
  h.tally.inject(Fault{FaultKind::Status, 500}, 3);
  RequestArgs heavy;
  heavy.retry_on_timeout = false;
  heavy.retries = 2;
  RequestOutcome outcome;
  EXPECT_EQ(h.client->request(export_envelope("BigRead"), heavy, &outcome), std::nullopt);
  EXPECT_EQ(h.tally.requests().size(), 3u);
  // The back-off doubles, 2 s and then 4 s, and none follows the last attempt. A heavy request is
  // spared repeats only after a time-out or a lost connection; a 500 is a finished answer, so
  // Tally is no longer busy with it.
  EXPECT_EQ(h.sleeper->sleeps(), (std::vector<double>{2, 4}));
  EXPECT_EQ(outcome.code, std::string(tc::TALLY_HTTP_ERROR));
  EXPECT_EQ(outcome.http_status, 500);
  EXPECT_EQ(outcome.attempts, 3);
  const auto last = h.last_op();
  ASSERT_TRUE(last.has_value());
  // For an HTTP failure the status is the number 500, while other endings store a word. A reader
  // of the marker has to accept both types.
  EXPECT_EQ((*last)["status"], 500);
  const auto current = h.current_op();
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ((*current)["phase"], "FAIL");
  EXPECT_EQ((*current)["status"], 500);
}

TEST(TallyClientLane, StopDuringBackoffEndsTheRetries) {
  ClientHarness h;
  h.tally.inject(Fault{FaultKind::Status, 500}, 3);
  // The sleeper is woken before the request starts, so the first back-off ends as a stop. Two more
  // faults are still queued, and the single recorded request shows that they were never used. The
  // outcome keeps the code of the attempt that did run.
  h.sleeper->wake();
  RequestOutcome outcome;
  EXPECT_EQ(h.client->request(export_envelope("Status"), {}, &outcome), std::nullopt);
  EXPECT_EQ(h.tally.requests().size(), 1u);
  EXPECT_EQ(outcome.code, std::string(tc::TALLY_HTTP_ERROR));
}

TEST(TallyClientLane, TimedOutHeavyReadIsSentOnce) {
  ClientHarness h;
  // The fake Tally accepts the request and does not answer, so the failure is a time-out after the
  // request was delivered. The one-second timeout below keeps the real wait short.
  h.tally.inject(Fault{FaultKind::Hang}, 1);
  log::ScopedCapture capture;
  RequestArgs heavy;
  heavy.timeout = 1;
  heavy.retry_on_timeout = false;
  RequestOutcome outcome;
  EXPECT_EQ(h.client->request(export_envelope("BigRead"), heavy, &outcome), std::nullopt);
  EXPECT_EQ(h.tally.requests().size(), 1u);
  EXPECT_EQ(outcome.code, std::string(tc::TALLY_SOCKET_TIMEOUT));
  EXPECT_EQ(outcome.reached_wire, true);
  EXPECT_TRUE(capture->contains("TALLY_IO_NO_RETRY op=BigRead"));
  // No back-off is recorded either: the decision not to repeat is taken before any sleep.
  EXPECT_TRUE(h.sleeper->sleeps().empty());
  const auto last = h.last_op();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ((*last)["status"], "CRASH_OR_TIMEOUT");
  // The read may still run inside Tally: a heavy request is held now, a light one is not.
  EXPECT_TRUE(h.runtime->pressure.heavy_held());
  // This request does not set retry_on_timeout, so the hold cannot depend on that flag alone.
  RequestArgs background;
  background.io_priority = TallyClient::P_SYNC;
  RequestOutcome held;
  EXPECT_EQ(h.client->request(export_envelope("VoucherRead"), background, &held), std::nullopt);
  EXPECT_EQ(held.code, std::string(tc::TALLY_CIRCUIT_OPEN));
  // The outcome describes this request and not the one that timed out: it never left, so
  // reached_wire is false and the count of received requests stays at 1.
  EXPECT_EQ(held.reached_wire, false);
  EXPECT_EQ((*h.last_op())["status"], "HELD_UNTIL_SETTLED");
  EXPECT_EQ(h.tally.requests().size(), 1u);
}

// Works through a result that mixes two attempts. Attempt one hangs for 1 s and reaches Tally, a
// back-off of 2 s is recorded, and attempt two is refused by the hold. The error code comes from
// the refusal, but reached_wire stays true and attempts stays 1, since a refused try is not
// counted. Judging by the last code alone would call the request safe to repeat while Tally may
// still be carrying it out.
TEST(TallyClientLane, RefusalAfterAnAttemptThatReachedTallyIsNotRetrySafe) {
  ClientHarness h;
  h.tally.inject(Fault{FaultKind::Hang}, 1);
  RequestArgs args;
  args.timeout = 1;
  args.retries = 1;
  args.req_id = "R-9";
  // The first attempt times out, so Tally may still be working on it; the second is held.
  const auto result = h.client->request_result(export_envelope("LedgerRead"), args);
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error_code(), std::string(tc::TALLY_CIRCUIT_OPEN));
  EXPECT_TRUE(result.reached_wire());
  EXPECT_FALSE(result.retry_safe());
  EXPECT_EQ(result.attempts(), 1);
  EXPECT_EQ(h.sleeper->sleeps(), (std::vector<double>{2}));
  EXPECT_EQ((*h.last_op())["status"], "HELD_UNTIL_SETTLED");
  EXPECT_EQ(h.tally.requests().size(), 1u);
}

TEST(TallyClientLane, EmptyOkBodyIsEmptyTextAndAnEmptyResponseForTheCircuit) {
  // The harness takes the scheduler variable, then the lane switch, then the circuit switch. The
  // circuit is off unless asked for, so tests about it must pass the third argument.
  ClientHarness h(std::nullopt, false, /*circuit=*/true);
  h.tally.inject(Fault{FaultKind::EmptyOk}, 1);
  const auto answer = h.client->request(export_envelope("Status"));
  ASSERT_TRUE(answer.has_value());
  // An empty body with status 200 comes back as an empty string and not as nullopt, so callers
  // must test the text as well as has_value().
  EXPECT_EQ(*answer, "");
  // The two guards judge the same answer differently. For the governor Tally has responded and it
  // stays closed, while the circuit counts one failure because the body held nothing.
  EXPECT_EQ(h.client->governor().state(), "CLOSED");
  const auto snap = h.runtime->circuit.snapshot();
  EXPECT_EQ(snap.consecutive_failures, 1);
  EXPECT_EQ(snap.last_failure_code, std::string(tc::TALLY_EMPTY_RESPONSE));
}

TEST(TallyClientLane, CircuitIsNeitherAskedNorFedWithoutItsVariable) {
  ClientHarness h;
  // The circuit is forced open but its switch is off, so the request must go out all the same. The
  // 503 then has to leave the failure count at 0, which shows that results are not reported to it
  // either.
  h.runtime->circuit.force_open();
  h.tally.inject(Fault{FaultKind::Status, 503}, 1);
  RequestArgs once;
  // No retries, so the single injected fault covers the whole request and exactly one arrives.
  once.retries = 0;
  EXPECT_EQ(h.client->request(export_envelope("Status"), once), std::nullopt);
  EXPECT_EQ(h.tally.requests().size(), 1u);
  EXPECT_EQ(h.runtime->circuit.snapshot().consecutive_failures, 0);
}

TEST(TallyClientLane, OpenCircuitRefusesBeforeTheTransport) {
  ClientHarness h(std::nullopt, false, /*circuit=*/true);
  h.runtime->circuit.force_open();
  log::ScopedCapture capture;
  const auto result = h.client->request_result(export_envelope("Status"));
  EXPECT_EQ(result.error_code(), std::string(tc::TALLY_CIRCUIT_OPEN));
  EXPECT_FALSE(result.reached_wire());
  // The circuit is asked before the operation name is worked out, which is why the log shows op=?
  // here. It is also early enough that no last_op marker is written.
  EXPECT_TRUE(capture->contains("TALLY_CIRCUIT_BLOCK op=? state=OPEN"));
  EXPECT_FALSE(h.last_op().has_value());
  EXPECT_TRUE(h.tally.requests().empty());
}

// Checks the limits that a surrounding context puts on a request. A probe allows at most 8 s and
// maintenance 15 s. A timeout of 45 is cut to the limit, 0 takes the limit itself, and 3 is below
// it and stays 3. Retries drop to none in both, so the asked-for 2 still lead to one request
// although three faults are waiting.
TEST(TallyClientLane, ProbeAndMaintenanceContextsCapTimeoutAndRetries) {
  struct Case {
    bool probe;
    int timeout;
    int expected_timeout;
  };
  for (const Case c : {Case{true, 45, 8}, Case{true, 0, 8}, Case{true, 3, 3}, Case{false, 45, 15}, Case{false, 0, 15}}) {
    SCOPED_TRACE(std::string(c.probe ? "probe " : "maintenance ") + std::to_string(c.timeout));
    ClientHarness h;
    h.tally.inject(Fault{FaultKind::Status, 500}, 3);
    // A context works by being alive while the request runs; it is not passed to the client. The
    // optionals let one of the two begin inside the if and last until the end of the loop body, so
    // it cannot reach into the next case.
    std::optional<ProbeContext> probe;
    std::optional<MaintenanceContext> maintenance;
    if (c.probe) {
      probe.emplace();
    } else {
      maintenance.emplace();
    }
    RequestArgs args;
    args.timeout = c.timeout;
    args.retries = 2;
    EXPECT_EQ(h.client->request(export_envelope("ProbeRead"), args), std::nullopt);
    EXPECT_EQ(h.tally.requests().size(), 1u);
    const auto current = h.current_op();
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ((*current)["timeout_seconds"], c.expected_timeout);
  }
}

TEST(TallyClientLane, SchedulerSwitchSpellings) {
  struct Case {
    std::optional<std::string> value;
    bool scheduler_on;
  };
  // Spaces are trimmed but letter case counts: " off " switches the scheduler off, while "FALSE"
  // and "Off" are not recognised and leave it on. An unset variable also means on.
  const Case cases[] = {{std::nullopt, true}, {"false", false}, {"FALSE", true}, {" off ", false},
                        {"Off", true},        {"0", false},      {"no", false},   {"1", true}};
  for (const auto& c : cases) {
    ClientHarness h(c.value);
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(h.runtime->scheduler_enabled, c.scheduler_on);
    bool semaphore_taken = false;
    bool scheduler_owned = false;
    // The hook runs while the request is at the fake Tally, the moment when the sender must hold
    // its turn. Looking after the call would find both guards free. Exactly one of them is
    // expected to be held, depending on the switch.
    h.tally.on_request([&](const TallyEnvelope&) {
      semaphore_taken = h.runtime->global_io.busy();
      scheduler_owned = h.runtime->scheduler.current_owner().has_value();
    });
    EXPECT_TRUE(h.client->request(export_envelope("Status")).has_value());
    EXPECT_EQ(semaphore_taken, !c.scheduler_on);
    EXPECT_EQ(scheduler_owned, c.scheduler_on);
    // The slot must be free again after the answer, or the next request through the semaphore
    // would wait for nothing.
    EXPECT_FALSE(h.runtime->global_io.busy());
  }
}

// Builds a race with a fixed result. While the first attempt is at Tally, two postings queue up
// behind it; the attempt then fails with 500, and the background request must give up its retry in
// their favour.
TEST(TallyClientLane, BackgroundRetryGivesWayToAWaitingPosting) {
  ClientHarness h;
  h.tally.inject(Fault{FaultKind::Status, 500}, 1);
  auto& scheduler = h.runtime->scheduler;
  std::mutex mu;
  std::condition_variable cv;
  bool release_posts = false;
  std::vector<std::thread> posts;
  h.tally.on_request([&](const TallyEnvelope& envelope) {
    // Later requests must not start more threads, so the hook acts just once, on the first
    // VoucherWindow envelope.
    if (envelope.id != "VoucherWindow" || !posts.empty()) return;
    // Two postings are needed. When the failed attempt gives back its turn, one of them may be
    // granted at once and stop waiting; it then keeps the grant, so the other is still in the
    // queue when the client considers a retry.
    for (int i = 0; i < 2; ++i) {
      posts.emplace_back([&] {
        // The grant is a local of the thread, so it is held through the wait below and given back
        // when the lambda ends.
        auto grant = scheduler.acquire(TallyIoRequest{TallyClient::P_POST, "POST_VOUCHER"});
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return release_posts; });
      });
    }
    while (scheduler.waiting_count(TallyClient::P_POST) < 2) std::this_thread::yield();
  });
  log::ScopedCapture capture;
  RequestArgs args;
  args.io_priority = TallyClient::P_SYNC;
  RequestOutcome outcome;
  EXPECT_EQ(h.client->request(export_envelope("VoucherWindow"), args, &outcome), std::nullopt);
  {
    // The flag is changed under the mutex so that a poster between its check and its wait cannot
    // miss the wake-up. Both threads must be joined before the mutex, condition variable and
    // scheduler they use go away.
    std::lock_guard<std::mutex> lock(mu);
    release_posts = true;
  }
  cv.notify_all();
  for (auto& t : posts) t.join();

  EXPECT_EQ(h.tally.requests().size(), 1u);
  // Giving way does not replace the result: the outcome still carries the 500 of the attempt that
  // ran. The yield itself shows in the log and in last_op, where attempt 2 is the one that was not
  // sent.
  EXPECT_EQ(outcome.code, std::string(tc::TALLY_HTTP_ERROR));
  EXPECT_EQ(outcome.http_status, 500);
  // The client gives way before the back-off, not after it.
  EXPECT_TRUE(h.sleeper->sleeps().empty());
  EXPECT_TRUE(capture->contains("TALLY_BACKGROUND_RETRY_YIELDED op=VoucherWindow"));
  const auto last = h.last_op();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ((*last)["status"], "BACKGROUND_RETRY_YIELDED");
  EXPECT_EQ((*last)["attempt"], 2);
  EXPECT_EQ((*last)["priority"], 100);
}

TEST(TallyClientLane, StructuredResultAfterTwoFailuresAndASuccess) {
  ClientHarness h;
  // Two failures use up two of the three attempts that the default of 2 retries allows, and the
  // third gets the normal answer. The result then reports status 200 with attempts 3, so earlier
  // failures stay visible in a success.
  h.tally.inject(Fault{FaultKind::Status, 500}, 2);
  RequestArgs args;
  args.req_id = "R-1";
  args.op_name = "Status";
  const auto result = h.client->request_result(export_envelope("Status"), args);
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(result.attempts(), 3);
  EXPECT_EQ(result.http_status(), 200);
  EXPECT_EQ(result.request_id(), "R-1");
  EXPECT_EQ(result.operation(), "Status");
}

TEST(TallyClientLane, ResetTripsTheCrashBreakerAndLaterRequestsAreRefused) {
  ClientHarness h;
  // The connection breaks in the middle of the answer, which is taken as a sign that Tally
  // crashed. One such event is enough to trip the breaker, whereas the governor above needed three
  // failures.
  h.tally.inject(Fault{FaultKind::ResetMidBody}, 1);
  log::ScopedCapture capture;
  RequestArgs heavy;
  heavy.retry_on_timeout = false;
  RequestOutcome outcome;
  EXPECT_EQ(h.client->request(export_envelope("BigRead"), heavy, &outcome), std::nullopt);
  EXPECT_EQ(outcome.code, std::string(tc::TALLY_CONNECTION_RESET));
  EXPECT_TRUE(capture->contains("TALLY_GLOBAL_BREAKER_TRIP op=BigRead"));
  EXPECT_FALSE(h.runtime->global_breaker.allow());

  // The first request left a current_op marker. It is removed so that the check below can show
  // that a refused request does not write a new one.
  std::filesystem::remove(h.dir.path() / "current_op.json");
  const auto result = h.client->request_result(export_envelope("Status"));
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error_code(), std::string(tc::TALLY_GLOBAL_BREAKER_OPEN));
  EXPECT_FALSE(result.reached_wire());
  // The earlier request did reach Tally, but this one did not, so this result is safe to repeat.
  // The two must not be mixed up.
  EXPECT_TRUE(result.retry_safe());
  const auto last = h.last_op();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ((*last)["status"], "GLOBAL_BREAKER_OPEN");
  // A refusal has no duration, so the marker carries no ms field at all, not even a zero.
  EXPECT_FALSE(last->contains("ms"));
  EXPECT_FALSE(h.current_op().has_value());
  EXPECT_EQ(h.tally.requests().size(), 1u);
}

TEST(TallyClientLane, CrashBreakerIsAskedBeforeEveryAttempt) {
  ClientHarness h;
  h.tally.inject(Fault{FaultKind::ResetMidBody}, 1);
  log::ScopedCapture capture;
  RequestArgs light;  // retries 2, retry on time-out: the retries would go 2 s and 4 s later
  light.req_id = "R-3";
  const auto result = h.client->request_result(export_envelope("Status"), light);
  EXPECT_FALSE(result.ok());
  // The first attempt tripped the hard hold: nothing more reaches Tally, not even after a back-off.
  EXPECT_EQ(h.tally.requests().size(), 1u);
  // The breaker is asked before the back-off, so a retry that is bound to be refused does not
  // first wait 2 s. The hold after a time-out works the other way round: there the 2 s are
  // recorded before the refusal.
  EXPECT_TRUE(h.sleeper->sleeps().empty());
  EXPECT_EQ(result.error_code(), std::string(tc::TALLY_GLOBAL_BREAKER_OPEN));
  EXPECT_TRUE(result.reached_wire());  // the first attempt did reach Tally
  EXPECT_FALSE(result.retry_safe());
  EXPECT_EQ(result.attempts(), 1);
  EXPECT_EQ((*h.last_op())["status"], "GLOBAL_BREAKER_OPEN");
  EXPECT_TRUE(capture->contains("TALLY_GLOBAL_BREAKER_OPEN op=Status req_id=R-3"));
}

TEST(TallyClientLane, HoldThatBeginsWhileARequestQueuesRefusesIt) {
  ClientHarness h(std::string("0"));  // the one-slot semaphore, which a test can hold
  ASSERT_FALSE(h.runtime->scheduler_enabled);
  // The test takes the only slot itself, so the request is forced to stop between its first
  // breaker check and the sending.
  auto slot = h.runtime->global_io.acquire(1.0);
  ASSERT_TRUE(slot.has_value());
  std::optional<TallyTransportResult> result;
  std::thread requester([&] { result = h.client->request_result(export_envelope("Status")); });
  // Admitted by the breaker, the request now waits for the slot.
  bool queued = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The PENDING marker is written before the wait for the slot, so seeing it means that the
  // request has passed the first check. The deadline of 20 s keeps a broken client from hanging
  // the test.
  while (!queued && std::chrono::steady_clock::now() < deadline) {
    const auto last = h.last_op();
    queued = last && last->is_object() && (*last)["status"] == "PENDING";
    if (!queued) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // This is an EXPECT on purpose: an ASSERT would leave the function while the thread is still
  // joinable, and destroying such a thread ends the program.
  EXPECT_TRUE(queued);
  // The crash must be recorded before the slot is released. In the other order the request could
  // take the slot and be sent before the hold exists. The client therefore has to ask the breaker
  // again once it has its turn.
  h.runtime->global_breaker.record_crash("[10054] connection reset by another request");
  slot->release();
  requester.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->error_code(), std::string(tc::TALLY_GLOBAL_BREAKER_OPEN));
  EXPECT_FALSE(result->reached_wire());
  EXPECT_TRUE(result->retry_safe());
  EXPECT_TRUE(h.tally.requests().empty());
}

TEST(TallyClientLane, RecoveryIsNeededWhileACrashHoldRuns) {
  ClientHarness h;
  EXPECT_FALSE(h.client->global_breaker_recovery_needed());
  h.runtime->global_breaker.record_crash("[10061] target machine actively refused it");
  EXPECT_TRUE(h.client->global_breaker_recovery_needed());
  // A successful probe clears the hold at once, without waiting for it to run out.
  h.runtime->global_breaker.record_probe_success();
  EXPECT_FALSE(h.client->global_breaker_recovery_needed());
}

TEST(TallyClientLane, UndecodableAnswerRisesAndIsNotCountedAsFailure) {
  ClientHarness h;
  h.tally.on_id("Broken", [](const TallyEnvelope&) {
    // EF BF BD is U+FFFD, the replacement character, so part of the original text is already lost.
    // Returning such an answer could pass on a wrong name, so the client throws instead.
    return FakeAnswer{200, "<ENVELOPE><NAME>\xEF\xBF\xBD</NAME></ENVELOPE>"};
  });
  RequestArgs args;
  args.retries = 2;
  EXPECT_THROW(h.client->request(export_envelope("Broken"), args), TallyEncodingError);
  // Asking again would bring the same bytes, so the two allowed retries stay unused. Tally did
  // answer, which is why the governor and the crash breaker are left as they were.
  EXPECT_EQ(h.tally.requests().size(), 1u);
  EXPECT_EQ((*h.last_op())["status"], "ENCODING_ERROR");
  EXPECT_EQ(h.client->governor().state(), "CLOSED");
  EXPECT_TRUE(h.runtime->global_breaker.allow());
}

TEST(TallyClientLane, ExecutionLaneTimeoutIsARefusalBeforeTheWire) {
  ClientHarness h(std::nullopt, /*lane=*/true);
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, done = false;
  // The owner thread enters the lane and stays there until done is set, so the request from the
  // main thread finds it occupied.
  std::thread owner([&] {
    h.client->execute_in_tally_lane("POST_VOUCHER", 5.0, [&] {
      std::unique_lock<std::mutex> lock(mu);
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return done; });
      return 0;
    });
  });
  {
    // Waits until the owner is really inside. Otherwise the request could take the lane first and
    // succeed.
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return held; });
  }
  RequestArgs args;
  // With 0.05 s the request gives up quickly, while the owner holds the lane for as long as the
  // test needs.
  args.lane_timeout = 0.05;
  const auto result = h.client->request_result(export_envelope("Status"), args);
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  cv.notify_all();
  owner.join();
  EXPECT_EQ(result.error_code(), std::string(tc::TALLY_LANE_TIMEOUT));
  EXPECT_FALSE(result.reached_wire());
  EXPECT_FALSE(result.lane_acquired());
  EXPECT_TRUE(h.tally.requests().empty());

  // Inside the lane section the request passes through without waiting.
  const auto inside = h.client->execute_in_tally_lane("Status", 1.0, [&] {
    RequestOutcome outcome;
    auto answer = h.client->request(export_envelope("Status"), {}, &outcome);
    EXPECT_EQ(outcome.lane_acquired, true);
    return answer.has_value();
  });
  EXPECT_TRUE(inside);
}

TEST(TallyClientHelpers, SmallParsers) {
  EXPECT_EQ(TallyClient::detect_op_name(export_envelope("List of Accounts")), "List of Accounts");
  // An ID counts only if its opening and closing tags stand on one line. This one is split, so the
  // name falls back to the TALLYREQUEST text. That fallback is exact about case: Import gives
  // IMPORT, but the upper-case spelling in the next check gives UNKNOWN.
  EXPECT_EQ(TallyClient::detect_op_name("<ENVELOPE><ID>\nsplit</ID><TALLYREQUEST>Import</TALLYREQUEST>"), "IMPORT");
  EXPECT_EQ(TallyClient::detect_op_name("<ENVELOPE><TALLYREQUEST>IMPORT</TALLYREQUEST></ENVELOPE>"), "UNKNOWN");
  // Blank and split IDs are passed over, and the first usable one is returned trimmed: " second "
  // wins over "third".
  EXPECT_EQ(TallyClient::detect_op_name("<ID> </ID><ID>\n<ID>x\n</ID><ID> second </ID><ID>third</ID>"), "second");
  // The text runs from the first opening tag on the line to the closing tag, so an inner opening
  // tag becomes part of the name.
  EXPECT_EQ(TallyClient::detect_op_name("<ID><ID>inner</ID>"), "<ID>inner");
  EXPECT_EQ(TallyClient::detect_op_name("<ID>a\n</ID>\n<ID>b</ID>"), "b");

  // These words stand for "no company" in answers from Tally. They are compared without regard to
  // case or outer spaces, so " None " and "NULL" are refused too.
  for (const char* bad : {"", "  ", "not set", " None ", "0", "NULL", "unknown", "Undefined"}) {
    EXPECT_FALSE(TallyClient::is_valid_company_name(std::string_view(bad))) << bad;
  }
  EXPECT_FALSE(TallyClient::is_valid_company_name(std::nullopt));
  EXPECT_TRUE(TallyClient::is_valid_company_name(std::string_view("Shree Traders")));

  EXPECT_EQ(TallyClient::parse_result_text(""), std::nullopt);
  EXPECT_EQ(TallyClient::parse_result_text("<ENVELOPE><RESULT> 42 </RESULT></ENVELOPE>"), "42");
  // An empty RESULT does not end the search; the text of a NAME is used in its place.
  EXPECT_EQ(TallyClient::parse_result_text("<ENVELOPE><RESULT/><X><NAME>Acme</NAME></X></ENVELOPE>"), "Acme");
  EXPECT_EQ(TallyClient::parse_result_text("<ENVELOPE><OTHER>1</OTHER></ENVELOPE>"), std::nullopt);
  EXPECT_EQ(TallyClient::parse_result_text("<ENVELOPE><RESULT>cut"), std::nullopt);

  pugi::xml_document doc;
  EXPECT_THROW(TallyClient::safe_xml_root("<A><B>", doc), TallyClientError);
  // The reference to character 4 is not allowed in XML and is removed before parsing, so one stray
  // character does not cost the whole answer.
  EXPECT_STREQ(TallyClient::safe_xml_root("<A>&#4;x</A>", doc).name(), "A");

  ClientHarness h;
  // The number in the id counts up within one client, starting at 1. Only the prefix is compared,
  // as the rest is not fixed.
  const std::string first = h.client->next_req_id();
  const std::string second = h.client->next_req_id();
  EXPECT_EQ(first.rfind("REQ-1-", 0), 0u) << first;
  EXPECT_EQ(second.rfind("REQ-2-", 0), 0u) << second;
}

// An envelope of opening ID tags on lines of their own, with one closing tag at its end: every
// opening tag used to search the rest of the text for the closing one (minutes at a few
// megabytes); each line is now read once. The bound is generous for any machine.
TEST(TallyClientHelpers, OperationNameOfACraftedEnvelopeInOnePass) {
  // At 5 bytes a line, 4 MiB holds about 839,000 opening tags. None shares a line with the closing
  // tag, so no ID is found and the name has to come from TALLYREQUEST after the whole text has
  // been read.
  std::string envelope = "<ENVELOPE>";
  while (envelope.size() < (4u << 20)) envelope += "<ID>\n";
  envelope += "</ID><TALLYREQUEST>Import</TALLYREQUEST></ENVELOPE>";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(TallyClient::detect_op_name(envelope), "IMPORT");
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 20.0);
}

// Every reader of an answer parses it by the one rule: an element or text after the root (or
// before it) makes the whole answer unreadable instead of half read.
TEST(TallyClientHelpers, EveryAnswerReaderRefusesWhatStandsBesideTheRoot) {
  const std::string counter = "<ENVELOPE><COLLECTION><COMPANY NAME=\"ABC\"><ALTMSTID>88</ALTMSTID></COMPANY>"
                              "</COLLECTION></ENVELOPE>";
  const std::string caps = "<ENVELOPE><COLLECTION><COMPANY NAME=\"ABC\"><ISGSTON>Yes</ISGSTON></COMPANY>"
                           "</COLLECTION></ENVELOPE>";
  const std::string result = "<ENVELOPE><RESULT> 42 </RESULT></ENVELOPE>";
  for (const std::string beside : {"<ENVELOPE><RESULT>7</RESULT></ENVELOPE>", "trailing text", "<X/>"}) {
    SCOPED_TRACE(beside);
    pugi::xml_document doc;
    // The same addition is given to all five readers, so one that parsed by a looser rule would
    // show up here. They report it differently: two throw, the others return no value.
    EXPECT_THROW(TallyClient::safe_xml_root(result + beside, doc), TallyClientError);
    EXPECT_EQ(TallyClient::parse_result_text(result + beside), std::nullopt);
    EXPECT_EQ(TallyCompanies::parse_company_counter(counter + beside, "ABC", "ALTMSTID"), std::nullopt);
    EXPECT_FALSE(TallyCompanies::parse_company_caps_xml(caps + beside, "ABC").has_value());
    EXPECT_ANY_THROW(TallyCompanyProfile::parse_company_profile(caps + beside, "ABC"));
  }
  // Comments, processing instructions and white space may stand beside the root, as XML allows
  // them there. This and the next line also prove that the refusals above come from the addition
  // and not from the base text.
  EXPECT_EQ(TallyClient::parse_result_text("<!-- before -->" + result + "\r\n<?after?>"), "42");
  EXPECT_EQ(TallyCompanies::parse_company_counter(counter, "ABC", "ALTMSTID"), std::optional<std::int64_t>(88));
  // The counter answer is cleaned like every other: a stray control reference does not make it
  // unreadable.
  EXPECT_EQ(TallyCompanies::parse_company_counter(
                "<ENVELOPE><COLLECTION><COMPANY NAME=\"ABC&#4;\"><ALTMSTID>9&#4;</ALTMSTID></COMPANY></COLLECTION>"
                "</ENVELOPE>",
                "ABC", "ALTMSTID"),
            std::optional<std::int64_t>(9));
  // The tree keeps an element's text in the element itself; the readers still find it.
  pugi::xml_document doc;
  // B holds text on both sides of a child element. Only the text before the child is returned,
  // trimmed, so the result is "t" and not "tu". A CDATA section is read like plain text.
  const pugi::xml_node root = TallyClient::safe_xml_root("<A><B> t <C/>u</B><D><![CDATA[ d ]]></D></A>", doc);
  EXPECT_EQ(safe_text(root.child("B")), "t");
  EXPECT_EQ(safe_text(root.child("D")), "d");
  EXPECT_EQ(xml_text(root, "B"), "t");
  EXPECT_EQ(xml_text(root, "./D"), "d");
}

}  // namespace
}  // namespace tally_agent::testing
