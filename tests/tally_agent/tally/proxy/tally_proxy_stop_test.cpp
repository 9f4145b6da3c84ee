// The proxy's stop with other programs' requests queued behind one that keeps Tally busy: the
// stop must not wait for Tally, and nothing may reach Tally once it has begun.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/time_bounds.hpp"
#include "tally_agent/tally/proxy/proxy_fixture.hpp"

namespace tally_agent {
namespace {

using testing::Fault;
using testing::FaultKind;
using testing::foreign_read;
using testing::ProxyHarness;
using testing::ProxySetup;

struct Answer {
  int status = 0;  // 0: no answer at all
  std::string body;
};

// Waits on the event, within this build's bound.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return testing::eventually(done, testing::scaled(limit));
}

TEST(TallyProxyStop, QueuedRequestsAreAnsweredAtOnceUnsentAndTheStopDoesNotWaitForTally) {
  // Tally would keep the first request for longer than any stop may take.
  constexpr int kForwardTimeoutS = 30;
  ProxyHarness p(ProxySetup{.forward_timeout_s = kForwardTimeoutS, .start = false});
  auto started = start_proxy_server(*p.handler, ProxyServerOptions{.port = 0, .stop_grace_s = 0.3});
  ASSERT_TRUE(started.server) << started.error;
  p.proxy = std::move(started.server);
  p.h.tally.inject(Fault{FaultKind::Hang}, 1, "Busy");

  constexpr int kQueued = 24;
  std::mutex mu;
  std::vector<Answer> answers(kQueued + 1);
  const auto ask = [&](int slot, const std::string& id) {
    auto client = p.foreign();
    client->set_read_timeout(kForwardTimeoutS * 2, 0);
    const auto res = client->Post("/", foreign_read(id), "text/xml");
    std::lock_guard<std::mutex> lock(mu);
    if (res) answers[static_cast<std::size_t>(slot)] = Answer{res->status, res->body};
  };
  std::vector<std::thread> clients;
  clients.emplace_back(ask, 0, "Busy");
  ASSERT_TRUE(eventually([&] { return p.h.tally.requests_with_id("Busy").size() == 1; }, std::chrono::seconds(10)));
  for (int i = 1; i <= kQueued; ++i) clients.emplace_back(ask, i, "Queued-" + std::to_string(i));
  ASSERT_TRUE(eventually([&] { return p.handler->pacer().waiting() == kQueued; }, std::chrono::seconds(10)));

  const std::size_t reached_before = p.h.tally.requests().size();
  const auto stop_began = std::chrono::steady_clock::now();
  stop_proxy_server(p.proxy.get());
  p.proxy.reset();  // every connection of the proxy has been answered and ended
  const double stop_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_began).count();
  for (auto& client : clients) client.join();

  EXPECT_EQ(p.h.tally.requests().size(), reached_before) << "requests reached Tally after the stop began";
  EXPECT_LT(stop_s, kForwardTimeoutS / 2) << "the stop waited for Tally";
  for (int i = 1; i <= kQueued; ++i) {
    EXPECT_EQ(answers[static_cast<std::size_t>(i)].status, 503) << i;
    EXPECT_NE(answers[static_cast<std::size_t>(i)].body.find("nothing was sent"), std::string::npos)
        << i << ": " << answers[static_cast<std::size_t>(i)].body;
  }
  // The one at Tally got its grace, then an honest answer: it may have reached Tally.
  EXPECT_EQ(answers[0].status, 503);
  const auto counts = p.handler->snapshot();
  EXPECT_EQ(counts.refused.count("stopping") ? counts.refused.at("stopping") : 0, kQueued);
  EXPECT_EQ(counts.forwarded, 0);
  // Tally may still be working on the abandoned request: the connector's own work waits.
  EXPECT_TRUE(p.h.runtime->pressure.heavy_held());
}

// The connector's own request holds Tally: another program's request past its turn waits in
// the Tally queue (the scheduler's, or with the scheduler off the one-slot semaphore), others
// wait for a turn. The stop answers all of them at once; none reaches Tally.
void stop_with_the_queue_held(const std::optional<std::string>& scheduler) {
  ProxyHarness p(ProxySetup{.scheduler = scheduler, .gate_wait_s = 60.0, .start = false});
  auto started = start_proxy_server(*p.handler, ProxyServerOptions{.port = 0, .stop_grace_s = 0.3});
  ASSERT_TRUE(started.server) << started.error;
  p.proxy = std::move(started.server);
  TallyRuntime& runtime = *p.h.runtime;
  std::optional<TallyIoScheduler::Grant> lease;
  if (runtime.scheduler_enabled) {
    lease.emplace(runtime.scheduler.acquire(TallyIoRequest{.operation = "OWN_READ"}));
    ASSERT_TRUE(*lease);
  }
  auto slot = runtime.global_io.acquire();
  ASSERT_TRUE(slot);

  constexpr int kWaiting = 6;
  std::mutex mu;
  std::vector<int> statuses(kWaiting, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < kWaiting; ++i) {
    clients.emplace_back([&, i] {
      const auto res = p.post(foreign_read("Waiting-" + std::to_string(i)));
      std::lock_guard<std::mutex> lock(mu);
      if (res) statuses[static_cast<std::size_t>(i)] = res->status;
    });
  }
  // One in the Tally queue, the others waiting for their turn.
  ASSERT_TRUE(eventually([&] { return p.handler->pacer().waiting() == kWaiting - 1; }, std::chrono::seconds(10)));
  if (runtime.scheduler_enabled) {
    ASSERT_TRUE(eventually([&] { return runtime.scheduler.waiting_count() == 1; }, std::chrono::seconds(10)));
  }

  const auto stop_began = std::chrono::steady_clock::now();
  stop_proxy_server(p.proxy.get());
  p.proxy.reset();
  const double stop_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_began).count();
  for (auto& client : clients) client.join();
  EXPECT_LT(stop_s, 20.0) << "the stop waited for the Tally queue";
  for (int i = 0; i < kWaiting; ++i) EXPECT_EQ(statuses[static_cast<std::size_t>(i)], 503) << i;
  EXPECT_EQ(p.handler->snapshot().refused["stopping"], kWaiting);
  // The queue is free again for the connector, and nothing of them was ever sent.
  slot.reset();
  lease.reset();
  EXPECT_TRUE(p.h.client->request(testing::export_envelope("OwnRead")));
  const auto seen = p.h.tally.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].envelope.id, "OwnRead");
}

TEST(TallyProxyStop, RequestsWaitingInTheTallyQueueAreAnsweredAtOnceUnsent) {
  stop_with_the_queue_held(std::nullopt);
}

TEST(TallyProxyStop, TheSameWithTheSchedulerSwitchedOff) { stop_with_the_queue_held(std::string("false")); }

// A request whose answer comes within the stop's grace still gets it.
TEST(TallyProxyStop, ARequestAtTallyWithinTheGraceKeepsItsAnswer) {
  ProxyHarness p(ProxySetup{.start = false});
  auto started = start_proxy_server(*p.handler, ProxyServerOptions{.port = 0, .stop_grace_s = 5.0});
  ASSERT_TRUE(started.server) << started.error;
  p.proxy = std::move(started.server);
  p.h.tally.inject(Fault{FaultKind::SlowHeaders, 500, 0.4}, 1, "Slow");
  Answer answer;
  std::thread client([&] {
    const auto res = p.post(foreign_read("Slow"));
    if (res) answer = Answer{res->status, res->body};
  });
  ASSERT_TRUE(eventually([&] { return p.h.tally.requests_with_id("Slow").size() == 1; }, std::chrono::seconds(10)));
  stop_proxy_server(p.proxy.get());
  client.join();
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(p.handler->snapshot().forwarded, 1);
}

}  // namespace
}  // namespace tally_agent
