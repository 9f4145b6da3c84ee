// The trigger of the voucher sync: one worker at a time, the throttle after a success, and the
// stall check that asks a stuck worker to stop instead of starting a second one.
#include "tally_agent/sync/voucher_sync.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tally_agent/common/log.hpp"
#include "support/eventually.hpp"
#include "tally_agent/sync/voucher_sync_rig.hpp"
#include "support/eventually.hpp"

namespace tally_agent {
namespace {

using testing::book_voucher;
using testing::kCompany;
using testing::ScriptedResponse;
using testing::SyncRig;
namespace routes = testing::cloud_routes;

using testing::eventually;

// Counts started runs by the voucher-type requests Tally has received. The tests below rely on one
// such request per run, so a sync that read the type list twice in a run would break their counts.
std::size_t runs_started(const SyncRig& rig) { return rig.tally_requests("HVRVoucherTypes").size(); }

// The throttle is checked on both sides of 300 seconds: 299 after the first success an unforced
// run sends no type request, and 301 after the forced run it does. Since the forced run lies
// between the two, the last step holds whichever of the two successes the throttle measures from.
TEST(VoucherSyncTrigger, AnUnforcedTriggerWithinThreeHundredSecondsOfASuccessStartsNothing) {
  SyncRig rig;
  rig.books.set_voucher_types({"Sales"});
  rig.books.add_voucher(book_voucher("s-1", "2026-03-31", "Sales", 1));
  rig.run(false);
  ASSERT_EQ(rig.sync().last_sync_status(), "success");
  EXPECT_TRUE(rig.sync().initial_sync_done());
  // The run's window spacing moved the manual clock by under a few seconds.
  EXPECT_GE(rig.sync().last_sync_time(), testing::kToday);
  EXPECT_LT(rig.sync().last_sync_time(), testing::kToday + 5);
  ASSERT_TRUE(rig.sync().last_sync_at());
  const std::string at = *rig.sync().last_sync_at();  // local time in ISO form, no zone
  // The 18 characters stop before the last digit of the seconds, so 12:00:00 to 12:00:09 all
  // match. This leaves room for the few seconds the run itself adds to the clock.
  EXPECT_EQ(at.substr(0, 18), "2026-01-05T12:00:0");
  // A minus sign can't be part of this search because the date itself contains hyphens.
  EXPECT_EQ(at.find_first_of("Z+"), std::string::npos);
  EXPECT_EQ(runs_started(rig), 1u);

  rig.clock->advance(299);
  rig.run(false);
  EXPECT_EQ(runs_started(rig), 1u);
  rig.run(true);  // forced: only the throttle is skipped
  EXPECT_EQ(runs_started(rig), 2u);
  rig.clock->advance(301);
  rig.run(false);
  EXPECT_EQ(runs_started(rig), 3u);
}

// Walks a worker from healthy to stalled to cancelled while its upload hangs. The test moves the
// manual clock by hand, so the ages in the log are exact and don't depend on real time.
TEST(VoucherSyncTrigger, AHealthyWorkerIsNeverDoubledAndAStalledOneIsAskedToStop) {
  SyncRig rig;
  rig.books.set_voucher_types({"Sales", "Receipt"});
  rig.books.add_voucher(book_voucher("s-1", "2026-03-31", "Sales", 1));
  // The hanging answer parks the worker inside its first upload, where it gets neither a Tally
  // answer nor an acknowledgement.
  rig.cloud.script(routes::kSync, {ScriptedResponse::hanging()});
  log::ScopedCapture log;
  rig.sync().trigger_sync(true);
  // The clock may move only once the upload has arrived. Moved earlier, a later Tally answer could
  // reset the age and the 899 and 901 below would no longer be exact.
  ASSERT_TRUE(eventually([&] { return rig.cloud.count(routes::kSync) == 1; }));

  rig.clock->advance(899);
  rig.sync().trigger_sync(true);
  // Forced and unforced triggers both leave a worker of 899 seconds alone: forcing skips the
  // throttle, not the rule of one worker.
  rig.sync().trigger_sync(false);
  EXPECT_EQ(rig.sync().last_sync_status(), "running");
  EXPECT_EQ(runs_started(rig), 1u);

  // No Tally answer and no acknowledged progress for more than 900 s.
  rig.clock->advance(2);
  // 899 + 2 = 901 seconds. The Tally age is over its limit of 900 while the progress age is far
  // below 3600, so one exceeded limit is enough to call the worker stalled.
  rig.sync().trigger_sync(true);
  EXPECT_EQ(rig.sync().last_sync_status(), "recovery_pending");
  EXPECT_TRUE(log->contains("VoucherSync: sync thread STALLED (no Tally answer for 901s, limit 900s; no acknowledged "
                            "progress for 901s, limit 3600s)"));
  // The stalled worker is still blocked in its upload, and the trigger that found it started no
  // replacement.
  EXPECT_TRUE(rig.sync().worker_alive());
  EXPECT_EQ(runs_started(rig), 1u);

  // The stalled worker stops at its next cancellation check; it never reads the next type.
  rig.cloud.server().release_hangs();
  ASSERT_TRUE(rig.sync().wait_idle(60));
  EXPECT_EQ(rig.sync().last_sync_status(), "cancelled");
  EXPECT_EQ(rig.sync().sync_progress()["phase"], "cancelled");
  // A cancelled run isn't a success, so it leaves no sync time behind.
  EXPECT_FALSE(rig.sync().last_sync_at());
  EXPECT_TRUE(rig.tally_requests(testing::kIncrementalId).empty());
  // Sales comes first in the type list. A window request that quotes Receipt would show that the
  // worker went on after it was asked to stop.
  for (const auto& r : rig.tally_requests(testing::kTypeWindowId)) {
    EXPECT_EQ(r.envelope.raw.find("\"Receipt\""), std::string::npos);
  }
}

// The other half of the stall check: Tally keeps answering, but nothing is uploaded because the
// books hold no vouchers, so the progress age grows until it passes 3600 seconds.
TEST(VoucherSyncTrigger, TallyAnswersWithoutAcknowledgedProgressStallAfterAnHour) {
  SyncRig rig;
  rig.books.set_voucher_types({"Sales"});
  // The stored watermark and backfill start put the type past its first load, so the run sends the
  // incremental requests that the callback below counts.
  rig.db().set_voucher_watermark(kCompany, "Sales", "2025-04-01", 1);
  rig.db().set_voucher_backfill_from(kCompany, "Sales", "2025-04-01");
  rig.set_counter(10'000'000);  // far ahead: every range is stepped over
  // The request callback and the test run on different threads, hence the atomics for the counter
  // and for the stop reached.
  std::atomic<int> reads{0};
  std::promise<void> hold_30, hold_40;
  std::shared_future<void> go_30 = hold_30.get_future().share(), go_40 = hold_40.get_future().share();
  std::atomic<int> held{0};
  rig.tally.on_request([&](const testing::TallyEnvelope& e) {
    if (e.id != testing::kIncrementalId) return;
    // Each incremental request costs 100 seconds of manual time, added before its answer goes out.
    // Request 30 therefore stands at 3000 seconds and request 40 at 4000, on either side of the
    // limit of 3600.
    rig.clock->advance(100);
    const int n = ++reads;
    if (n == 30) {
      // The stop is announced before the wait. The test then triggers while the request is held
      // and the clock stands still.
      held = 30;
      go_30.wait();
    } else if (n == 40) {
      held = 40;
      go_40.wait();
    }
  });
  log::ScopedCapture log;
  rig.sync().trigger_sync(true);
  ASSERT_TRUE(eventually([&] { return held == 30; }));
  rig.sync().trigger_sync(true);  // answers keep coming and 3,000 s passed: not stalled
  EXPECT_EQ(rig.sync().last_sync_status(), "running");
  hold_30.set_value();
  ASSERT_TRUE(eventually([&] { return held == 40; }));
  rig.sync().trigger_sync(true);
  EXPECT_EQ(rig.sync().last_sync_status(), "recovery_pending");
  // The 100 seconds are those of request 40, whose answer is still held back; request 39 was the
  // last one answered. The progress age is 40 times 100.
  EXPECT_TRUE(log->contains("no Tally answer for 100s, limit 900s; no acknowledged progress for 4000s, limit 3600s"));
  hold_40.set_value();
  ASSERT_TRUE(rig.sync().wait_idle(60));
  EXPECT_EQ(rig.sync().last_sync_status(), "cancelled");
}

// The running worker must keep its VoucherSync alive by itself. The test drops the last outside
// owner in the middle of an upload and checks that the object goes away after the run, not during
// it.
TEST(VoucherSyncTrigger, ARunOutlivesItsLastOwnerAndEndsCleanly) {
  SyncRig rig;
  rig.books.set_voucher_types({"Sales"});
  rig.books.add_voucher(book_voucher("s-1", "2026-03-31", "Sales", 1));
  rig.follow_books_counter();
  rig.cloud.script(routes::kSync, {ScriptedResponse::hanging()});
  // A separate instance on the rig's services: the test must hold the one outside reference, which
  // it couldn't do with the instance the rig owns.
  auto sync = VoucherSync::create(rig.config, rig.services->client, rig.services->cloud, rig.services->db,
                                  VoucherSyncOptions{Clocks::manual(rig.clock), &rig.services->telemetry});
  // A weak pointer shows whether the object still exists without keeping it alive.
  const std::weak_ptr<VoucherSync> watch = sync;
  sync->trigger_sync(true);
  ASSERT_TRUE(eventually([&] { return rig.cloud.count(routes::kSync) == 1; }));
  sync.reset();  // the orchestrator lets go while the run waits for the cloud
  EXPECT_FALSE(watch.expired());
  rig.cloud.server().release_hangs();
  // Expiry is polled because the worker lets go on its own thread. Waiting for it also keeps the
  // rig, whose services the run uses, from being destroyed too early.
  ASSERT_TRUE(eventually([&] { return watch.expired(); }));
  EXPECT_EQ(rig.watermark("Sales"), 1);  // the run finished its upload before it let go
}

// The two dates stand or fall together: one missing, malformed or impossible date, such as 30
// February, drops both. Surrounding blanks and the eight-digit form are accepted and stored as
// YYYY-MM-DD.
TEST(VoucherSyncTrigger, TheBackendPeriodIsKeptOnlyAsTwoDatesInOrder) {
  SyncRig rig;
  struct Case {
    std::optional<std::string> from, to;
    std::optional<std::string> want_from, want_to;
  };
  const std::vector<Case> cases = {
      {"2025-04-01", "2026-03-31", "2025-04-01", "2026-03-31"},
      {" 20250401 ", "20260331", "2025-04-01", "2026-03-31"},
      {"2026-03-31", "2025-04-01", std::nullopt, std::nullopt},  // from after to
      {"2025-04-01", std::nullopt, std::nullopt, std::nullopt},
      {"01-04-2025", "2026-03-31", std::nullopt, std::nullopt},
      {"2025-02-30", "2026-03-31", std::nullopt, std::nullopt},
  };
  // All cases share one rig, so their order matters: the third follows a valid period and shows
  // that a refused pair clears the earlier one instead of leaving it in place.
  for (const auto& c : cases) {
    rig.sync().set_backend_period(c.from, c.to);
    const auto period = rig.sync().backend_period();
    EXPECT_EQ(period.from, c.want_from) << c.from.value_or("-");
    EXPECT_EQ(period.to, c.want_to) << c.from.value_or("-");
  }
}

TEST(VoucherSyncTrigger, TheStatusBeforeTheFirstRunIsIdleWithTheRecordsInWireOrder) {
  SyncRig rig;
  const auto status = rig.sync().status();
  EXPECT_EQ(status.last_sync_status, "idle");
  EXPECT_FALSE(status.last_sync_at);
  EXPECT_FALSE(status.last_error);
  EXPECT_EQ(status.last_sync_time, 0);
  EXPECT_FALSE(status.initial_sync_done);
  std::vector<std::string> keys;
  // The keys are compared as a list, so a moved, added or missing key fails the test just as a
  // renamed one does.
  for (const auto& [k, v] : status.sync_progress.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "run_id", "phase", "started_at", "last_progress_at", "windows_planned", "windows_done",
                      "windows_remaining", "resumed_from_checkpoint", "vouchers_fetched", "vouchers_uploaded",
                      "vouchers_synced", "chunks_acknowledged", "upload_bytes", "last_chunk",
                      "usable_recent_data_ready", "bootstrap_percent", "waiting_reason", "last_batch_size",
                      "is_backfill", "current_type", "current_window", "zero_windows", "nonzero_windows",
                      "fallback_windows", "last_window_count", "last_window_timing", "fallback_ranges",
                      "chunk_journal", "count_plan_trusted", "estimated_total", "count_plan_reused",
                      "last_raw_xml_len", "actual_voucher_node_count", "last_raw_has_voucher", "zero_reason",
                      "voucher_sync"}));
  EXPECT_EQ(status.sync_progress["phase"], "idle");
  EXPECT_EQ(status.sync_progress["voucher_sync"]["status"], "idle");
}

}  // namespace
}  // namespace tally_agent
