#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tally_agent/tally/proxy/proxy_fixture.hpp"

namespace tally_agent {
namespace {

using testing::FakeAnswer;
using testing::Fault;
using testing::FaultKind;
using testing::foreign_read;
using testing::ProxyHarness;
using testing::ProxySetup;

void wait_for_requests(const testing::FakeTally& tally, std::size_t count) {
  for (int i = 0; i < 2000 && tally.requests().size() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Two foreign requests one after the other; answers the gap on Tally's wire between the end
// of the first and the start of the second.
double gap_after(ProxyHarness& p, double first_busy_s) {
  if (first_busy_s > 0) p.h.tally.inject(Fault{FaultKind::SlowHeaders, 500, first_busy_s}, 1, "First");
  std::thread first([&] { EXPECT_EQ(p.post(foreign_read("First"))->status, 200); });
  wait_for_requests(p.h.tally, 1);
  std::thread second([&] { EXPECT_EQ(p.post(foreign_read("Second"))->status, 200); });
  first.join();
  second.join();
  const auto seen = p.h.tally.requests();
  EXPECT_EQ(seen.size(), 2u);
  if (seen.size() != 2u) return 0;
  EXPECT_EQ(seen[0].envelope.id, "First");
  return seen[1].wire_start - seen[0].wire_end;
}

TEST(TallyProxyTraffic, TheNextForeignRequestWaitsAsLongAsTheLastKeptTallyBusy) {
  const ForeignPacerSettings scaled{0.2, 1.0, 0.5, 60.0};  // the real 1 s / 30 s, scaled down
  {
    ProxyHarness p(ProxySetup{.pacer = scaled});
    EXPECT_GE(gap_after(p, 0.35), 0.34);  // busy 0.35 s: at least 0.35 s between them
  }
  {
    ProxyHarness p(ProxySetup{.pacer = scaled});
    const double gap = gap_after(p, 0.8);  // busy 0.8 s: the pause is capped at 0.5 s
    EXPECT_GE(gap, 0.49);
    EXPECT_LT(gap, 0.75);
  }
  {
    ProxyHarness p(ProxySetup{.pacer = scaled});
    EXPECT_GE(gap_after(p, 0), 0.19);  // a quick one still leaves the minimum gap
  }
}

// Connector reads, foreign reads and readiness probes at once: the fake Tally fails the test
// if two of them are ever on its wire together.
void run_mixed_traffic(const std::optional<std::string>& scheduler) {
  ProxyHarness p(ProxySetup{.scheduler = scheduler});
  p.h.tally.on_id("Work", [](const testing::TallyEnvelope&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return FakeAnswer{200, "<ENVELOPE>done</ENVELOPE>"};
  });
  constexpr int kThreads = 4;
  constexpr int kEach = 8;
  std::atomic<int> own_ok{0}, foreign_ok{0}, ready_ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (p.h.client->request(testing::export_envelope("Work"))) ++own_ok;
      }
    });
    threads.emplace_back([&] {
      auto client = p.foreign();
      for (int i = 0; i < kEach; ++i) {
        auto res = client->Post("/", foreign_read("Work"), "text/xml");
        if (res && res->status == 200 && res->body == "<ENVELOPE>done</ENVELOPE>") ++foreign_ok;
      }
    });
  }
  threads.emplace_back([&] {
    auto client = p.foreign();
    for (int i = 0; i < kEach; ++i) {
      auto res = client->Get("/ready");
      if (res && res->status == 200) ++ready_ok;
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(own_ok.load(), kThreads * kEach);
  EXPECT_EQ(foreign_ok.load(), kThreads * kEach);
  EXPECT_EQ(ready_ok.load(), kEach);
  EXPECT_EQ(p.h.tally.overlap_violations(), 0);
  EXPECT_EQ(p.h.tally.requests().size(), static_cast<std::size_t>(2 * kThreads * kEach + kEach));
}

// Another program's request waits in the one Tally queue behind every request of the
// connector, even the least urgent one (a diagnostic probe) that was queued after it.
TEST(TallyProxyTraffic, AForeignRequestWaitsBehindEveryRequestOfTheConnector) {
  ProxyHarness p;
  TallyIoScheduler& scheduler = p.h.runtime->scheduler;
  auto held = scheduler.acquire(TallyIoRequest{.priority = priority_value(TallyIoPriority::POST_VOUCHER),
                                               .operation = "TEST_HOLD"});
  ASSERT_TRUE(held);
  std::thread foreign([&] { EXPECT_EQ(p.post(foreign_read("Foreign"))->status, 200); });
  for (int i = 0; i < 5000 && scheduler.waiting_count() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(scheduler.waiting_count(), 1);
  std::thread connector([&] { EXPECT_TRUE(p.h.client->request(testing::export_envelope("DIAGNOSTIC_PROBE"))); });
  for (int i = 0; i < 5000 && scheduler.waiting_count() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(scheduler.waiting_count(), 2);
  held.release();
  foreign.join();
  connector.join();
  const auto seen = p.h.tally.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].envelope.id, "DIAGNOSTIC_PROBE");
  EXPECT_EQ(seen[1].envelope.id, "Foreign");
}

TEST(TallyProxyTraffic, ConnectorAndForeignRequestsAreNeverOnTallysWireTogether) {
  run_mixed_traffic(std::nullopt);
}

TEST(TallyProxyTraffic, TheSameHoldsWithTheSchedulerSwitchedOff) {
  run_mixed_traffic(std::string("false"));
}

}  // namespace
}  // namespace tally_agent
