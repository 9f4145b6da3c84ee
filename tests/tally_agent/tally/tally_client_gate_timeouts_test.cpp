// The gates in front of Tally's wire give up after their wait (the priority scheduler's lease,
// or with the scheduler off the one-slot semaphore): the request comes back unanswered as a
// refusal before the wire, nothing reaches Tally, and the gate works again once it is free.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tally_agent/common/log.hpp"
#include "tally_agent/tally/tally_client_fixture.hpp"
#include "tally_agent/tally/transport/tally_transport_result.hpp"

namespace tally_agent {
namespace {

using testing::ClientHarness;
using testing::export_envelope;
using testing::HarnessClock;

struct Sent {
  std::optional<std::string> answer;
  RequestOutcome outcome;
};

// Sends one read on another thread and moves the shared manual clock on (one second per few
// milliseconds of real time) until it comes back; a gate that never gives up fails the test.
Sent send_while_time_passes(ClientHarness& h) {
  Sent sent;
  std::atomic<bool> done{false};
  std::thread caller([&] {
    RequestArgs args;
    args.timeout = 20;  // the gates wait max(20 + 15, 45) = 45 s
    args.op_name = "CompanyList";
    sent.answer = h.client->request(export_envelope("CompanyList"), args, &sent.outcome);
    done = true;
  });
  for (int step = 0; step < 4000 && !done; ++step) {
    h.monotonic->advance(1.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  caller.join();
  return sent;
}

TEST(TallyClientGateTimeouts, ASchedulerLeaseHeldTooLongRefusesTheRequestBeforeTheWire) {
  ClientHarness h(std::nullopt, false, false, HarnessClock{.manual = true});
  ASSERT_TRUE(h.runtime->scheduler_enabled);
  log::ScopedCapture capture;
  const double started = h.monotonic->now();
  auto held = h.runtime->scheduler.acquire(TallyIoRequest{0, "HOLDER", std::string("REQ-HOLD")});
  ASSERT_TRUE(held.ok());

  const Sent sent = send_while_time_passes(h);
  EXPECT_EQ(sent.answer, std::nullopt);
  EXPECT_EQ(sent.outcome.code, std::string(transport::TALLY_SCHEDULER_TIMEOUT));
  EXPECT_EQ(sent.outcome.reached_wire, false);
  EXPECT_GE(h.monotonic->now() - started, 45.0);
  EXPECT_TRUE(h.tally.requests().empty());
  ASSERT_TRUE(h.last_op());
  EXPECT_EQ((*h.last_op())["status"], "SCHEDULER_QUEUE_TIMEOUT");
  EXPECT_TRUE(capture->contains("TALLY_SCHED_QUEUE_TIMEOUT op=CompanyList req_id="));

  held.release();
  RequestOutcome after;
  EXPECT_TRUE(h.client->request(export_envelope("CompanyList"), RequestArgs{}, &after));
  EXPECT_EQ(h.tally.requests().size(), 1u);
}

TEST(TallyClientGateTimeouts, TheOneSlotGateHeldTooLongRefusesTheRequestBeforeTheWire) {
  ClientHarness h(std::string("0"), false, false, HarnessClock{.manual = true});
  ASSERT_FALSE(h.runtime->scheduler_enabled);
  log::ScopedCapture capture;
  const double started = h.monotonic->now();
  auto held = h.runtime->global_io.acquire();
  ASSERT_TRUE(held);

  const Sent sent = send_while_time_passes(h);
  EXPECT_EQ(sent.answer, std::nullopt);
  EXPECT_EQ(sent.outcome.code, std::string(transport::TALLY_GATE_TIMEOUT));
  EXPECT_EQ(sent.outcome.reached_wire, false);
  EXPECT_GE(h.monotonic->now() - started, 45.0);
  EXPECT_TRUE(h.tally.requests().empty());
  ASSERT_TRUE(h.last_op());
  EXPECT_EQ((*h.last_op())["status"], "GLOBAL_GATE_TIMEOUT");
  EXPECT_TRUE(capture->contains("TALLY_GLOBAL_GATE_BUSY op=CompanyList req_id="));

  held.reset();
  RequestOutcome after;
  EXPECT_TRUE(h.client->request(export_envelope("CompanyList"), RequestArgs{}, &after));
  EXPECT_EQ(h.tally.requests().size(), 1u);
}

}  // namespace
}  // namespace tally_agent
