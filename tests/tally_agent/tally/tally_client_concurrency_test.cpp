/*
 * Runs several threads through one TallyClient against the fake Tally and checks two promises:
 * requests go onto the wire one at a time, with the scheduler on or off, and a write queued last
 * gets ahead of waiting background reads. Slowed or blocked answers in the fake create the
 * contention. Worker threads leave their results in shared variables, which the test reads after
 * joining them.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "tally_agent/tally/company/write_company_guard.hpp"
#include "tally_agent/tally/tally_client.hpp"
#include "tally_agent/tally/tally_client_fixture.hpp"

namespace tally_agent::testing {
namespace {

const FakeCompany kShree{"Shree Traders", "guid-shree-1"};

// Sleeps inside the fake's handler, so the request stays on the wire for at least `ms` and a
// second one sent meanwhile would be counted as an overlap.
FakeAnswer slow_answer(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return result_answer("ok");
}

// Polls for up to ten seconds. On a timeout ASSERT_TRUE leaves only this helper, so the calling
// test still reaches its joins.
void wait_for(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(condition());
}

TEST(TallyClientConcurrency, ManyThreadsNeverPutTwoRequestsOnTheWire) {
  // The empty optional leaves the scheduler switch cleared, "off" sets it; both gates must give
  // the same results.
  for (const std::optional<std::string>& scheduler : {std::optional<std::string>(), std::optional<std::string>("off")}) {
    SCOPED_TRACE(scheduler.value_or("scheduler on"));
    ClientHarness h(scheduler);
    h.tally.set_companies({kShree});
    h.tally.on_id("Status", [](const TallyEnvelope&) { return slow_answer(1); });
    h.tally.on_id("VoucherWindow", [](const TallyEnvelope&) { return slow_answer(3); });

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          if (!h.client->request(export_envelope("Status")).has_value()) failures++;
        }
      });
    }
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&] {
        RequestArgs args;
        args.io_priority = TallyClient::P_SYNC;
        for (int i = 0; i < 5; ++i) {
          if (!h.client->request(export_envelope("VoucherWindow"), args).has_value()) failures++;
        }
      });
    }
    std::vector<ProofRecord> proofs;
    threads.emplace_back([&] {
      CommandScopeGuard scope(std::string_view("Shree Traders"), std::string_view("guid-shree-1"));
      for (int i = 0; i < 3; ++i) {
        if (!h.client->request(import_envelope("Shree Traders")).has_value()) failures++;
      }
      // Copied out before the scope closes; the main thread reads the copy after the join.
      proofs = scope.scope().proofs;
    });
    for (auto& t : threads) t.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(h.tally.overlap_violations(), 0);
    EXPECT_EQ(h.tally.import_count(), 3u);
    // 4 x 10 status reads, 3 x 5 voucher windows, and 3 writes of three requests each (company
    // list, import, company list): 64 in all.
    EXPECT_EQ(h.tally.requests().size(), 40u + 15u + 3u * 3u);
    ASSERT_EQ(proofs.size(), 3u);
    for (const auto& proof : proofs) EXPECT_EQ(proof.after, AfterWriteVerdict::SAME);
    // With all threads joined, a slot or lease still held here would mean that some request did
    // not give it back.
    EXPECT_FALSE(h.runtime->global_io.busy());
    EXPECT_FALSE(h.runtime->scheduler.current_owner().has_value());
  }
}

TEST(TallyClientConcurrency, PostingOvertakesQueuedBackgroundReads) {
  ClientHarness h;
  h.tally.set_companies({kShree});
  auto& scheduler = h.runtime->scheduler;
  std::mutex mu;
  std::condition_variable cv;
  bool unblock = false;
  h.tally.on_id("Blocker", [&](const TallyEnvelope&) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return unblock; });
    return result_answer("done");
  });
  // A background read on the wire lasts until the posting's send is queued behind it (or done).
  h.tally.on_id("VoucherWindow", [&](const TallyEnvelope&) {
    // Between its company check and its import the posting is briefly not queued, so one
    // background read can take the wire. Holding that read until the posting waits again keeps a
    // second one from slipping in; the two-second limit ends the hold if no posting comes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (scheduler.waiting_count(TallyClient::P_POST) == 0 && h.tally.import_count() == 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return result_answer("ok");
  });

  std::vector<std::thread> threads;
  threads.emplace_back([&] { EXPECT_TRUE(h.client->request(export_envelope("Blocker")).has_value()); });
  // Blocker must own the wire before anything else is queued, or a background read could go first.
  wait_for([&] { return h.tally.requests().size() == 1; });

  constexpr int kBackground = 5;
  for (int i = 0; i < kBackground; ++i) {
    threads.emplace_back([&] {
      RequestArgs args;
      args.io_priority = TallyClient::P_SYNC;
      EXPECT_TRUE(h.client->request(export_envelope("VoucherWindow"), args).has_value());
    });
  }
  wait_for([&] { return scheduler.waiting_count() == kBackground; });
  std::optional<ProofRecord> proof;
  threads.emplace_back([&] {
    CommandScopeGuard scope(std::string_view("Shree Traders"), std::string_view("guid-shree-1"));
    EXPECT_TRUE(h.client->request(import_envelope("Shree Traders")).has_value());
    if (!scope.scope().proofs.empty()) proof = scope.scope().proofs.front();
  });
  wait_for([&] { return scheduler.waiting_count() == kBackground + 1; });
  {
    // Set under the handler's mutex, so the handler cannot miss the change between its test and
    // its wait.
    std::lock_guard<std::mutex> lock(mu);
    unblock = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();

  std::vector<std::string> ids;
  for (const auto& r : h.tally.requests()) ids.push_back(r.envelope.is_import() ? "Import" : r.envelope.id);
  ASSERT_EQ(ids.size(), 1u + kBackground + 3u);
  EXPECT_EQ(ids[0], "Blocker");
  // The company check of the posting was queued after every background read and went first.
  EXPECT_EQ(ids[1], "CompanyList");
  // The best order is Blocker 0, CompanyList 1, Import 2; one background read in between makes it
  // 3.
  const auto import_at = std::find(ids.begin(), ids.end(), "Import") - ids.begin();
  // Turns a reverse position into a forward index: with nine ids and the last read at the end, 9 -
  // 0 - 1 = 8.
  const auto last_background = ids.rend() - std::find(ids.rbegin(), ids.rend(), "VoucherWindow") - 1;
  EXPECT_LE(import_at, 3);
  EXPECT_LT(import_at, last_background);
  EXPECT_EQ(h.tally.overlap_violations(), 0);
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ(proof->after, AfterWriteVerdict::SAME);
}

}  // namespace
}  // namespace tally_agent::testing
