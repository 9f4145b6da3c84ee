// Many threads and connections on one store, and a writer killed mid-burst: each claim has
// exactly one winner, no lock error escapes, and every committed row survives whole.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/store/db.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The idempotency key is built from the id, so two intents collide only when their ids are equal.
// The other fields are the same for all.
CommandIntent intent(const std::string& id) {
  CommandIntent i;
  i.command_id = id;
  i.idempotency_key = "key:" + id;
  i.operation_type = "POST_VOUCHER";
  i.company_name = "Acme";
  i.payload_hash = "h";
  return i;
}

// Runs `attempt` on `threads` threads released together; answers how many returned true.
int race(int threads, const std::function<bool(int)>& attempt) {
  // The count must equal the number of threads started, or arrive_and_wait would block for good.
  // An attempt must not throw, as an exception leaving a std::thread ends the process.
  std::latch start(threads);
  std::atomic<int> wins{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // The thread number is copied because the loop goes on changing it; the rest is referenced and
    // outlives the threads through the joins below.
    pool.emplace_back([&, t] {
      start.arrive_and_wait();
      if (attempt(t)) wins.fetch_add(1);
    });
  }
  for (auto& th : pool) th.join();
  return wins.load();
}

TEST(DbConcurrencyTest, EachClaimHasExactlyOneWinnerAcrossThreadsAndConnections) {
  TempDir dir;
  Database one(dir / "sync.db");
  Database two(dir / "sync.db");
  // Even threads use the first connection and odd ones the second, so each race runs both within
  // one connection and between two.
  Database* stores[] = {&one, &two};
  constexpr int kThreads = 12;
  for (int round = 0; round < 15; ++round) {
    const std::string id = "cmd-" + std::to_string(round);
    // One command passes through its whole life in each round, and each race needs the state left
    // by the step before it.
    ASSERT_TRUE(one.create_or_get_command(intent(id)));
    EXPECT_EQ(race(kThreads, [&](int t) { return stores[t % 2]->claim_command_for_dispatch(id); }), 1) << id;

    // Reopens the question of the outcome, which makes the command available for a reconciliation
    // claim.
    one.mark_command_outcome_unknown(id, "POST_OUTCOME_UNKNOWN");
    EXPECT_EQ(race(kThreads,
                   [&](int t) {
                     // Each thread claims under its own owner name, so a second success can't be
                     // excused as the same owner claiming again.
                     return stores[t % 2]->claim_command_for_reconciliation(id, "owner-" + std::to_string(t),
                                                                            "2999-01-01T00:00:00+00:00");
                   }),
              1)
        << id;
    // Read through the other connection: the eleven losing attempts must not have raised the
    // counter.
    EXPECT_EQ(two.get_command(id)->integer("reconcile_attempts"), 1);

    two.complete_command(id, {.outcome_code = "POSTED_CONFIRMED"});
    EXPECT_EQ(race(kThreads, [&](int t) { return stores[t % 2]->mark_command_cloud_acknowledged(id); }), 1) << id;
  }
}

// Twelve threads on three connections run a mix of writes, and totals at the end show that no
// write was lost.
TEST(DbConcurrencyTest, ConcurrentWritersNeverSeeALockError) {
  TempDir dir;
  std::vector<std::unique_ptr<Database>> stores;
  for (int i = 0; i < 3; ++i) stores.push_back(std::make_unique<Database>(dir / "sync.db"));
  constexpr int kThreadsPerStore = 4;
  constexpr int kOps = 60;
  std::atomic<int> failures{0};
  // Guarded by failure_mu while the threads run; read without it only after the joins.
  std::string first_failure;
  std::mutex failure_mu;
  std::vector<std::thread> pool;
  for (int s = 0; s < 3; ++s) {
    for (int t = 0; t < kThreadsPerStore; ++t) {
      pool.emplace_back([&, s, t] {
        Database& db = *stores[s];
        for (int i = 0; i < kOps; ++i) {
          // Unique per store, thread and step, so commands, chunks and queue items do not collide.
          // The watermark is the one key all threads fight over.
          const std::string tag = std::to_string(s) + "-" + std::to_string(t) + "-" + std::to_string(i);
          try {
            db.create_or_get_command(intent(tag));
            db.claim_command_for_dispatch(tag);
            db.complete_command(tag, {.outcome_code = "POSTED_CONFIRMED"});
            db.prepare_voucher_sync_chunk({"chunk-" + tag, "Acme", "Sales", "2026-04-01", "sum", 1, 0, 0});
            db.acknowledge_voucher_sync_chunk("chunk-" + tag, "sum");
            db.set_voucher_watermark("Acme", "Sales", "2026-04-01", i);
            db.queue_failed_sync("Acme", "guid-" + tag, DbJson::object());
            auto item = db.query("SELECT id FROM offline_queue WHERE voucher_guid = ?", {"guid-" + tag});
            // A queued row that can't be found makes at(0) throw, which is counted as a failure
            // like any lock error.
            db.dead_letter_queue_item(*item.at(0).integer("id"), "r", "e");
            db.enqueue_result_outbox("req-" + tag);
          } catch (const std::exception& error) {
            std::lock_guard guard(failure_mu);
            // fetch_add answers the old value, so only the first failure stores its text. The
            // thread then goes on with its next step.
            if (failures.fetch_add(1) == 0) first_failure = error.what();
          }
        }
      });
    }
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  auto& db = *stores[0];
  // 3 stores x 4 threads x 60 steps = 720.
  const int total = 3 * kThreadsPerStore * kOps;
  EXPECT_EQ(db.command_journal_metrics().completed_unacknowledged, total);
  EXPECT_EQ(db.voucher_sync_chunk_stats().acknowledged, total);
  EXPECT_EQ(db.get_db_stats().offline_dlq_count, total);
  EXPECT_EQ(db.get_db_stats().offline_queue_count, 0);
  EXPECT_EQ(db.get_db_stats().outbox_pending_count, total);
  // Whichever thread writes last, its last value is 59, so the final watermark does not depend on
  // the scheduling.
  EXPECT_EQ(db.get_voucher_watermark("Acme", "Sales")->integer("last_alter_id"), kOps - 1);
}

TEST(DbConcurrencyTest, WritesWaitWhileTheStoreIsRebuilt) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  Database db(dir / "sync.db", Clocks::manual(clock));
  std::atomic<bool> stop{false};
  std::atomic<bool> rebuilt{false};
  std::atomic<int> errors_after{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        try {
          db.set_sync_state("w" + std::to_string(t), std::to_string(i));
        } catch (const std::exception&) {
          // Writes while the store is closed fail; none may fail once it is rebuilt.
          if (rebuilt.load()) errors_after.fetch_add(1);
        }
      }
    });
  }
  // A rebuild under the lock: writers wait and then go on against the fresh file.
  {
    // Held from closing to overwriting, so no writer meets a half-replaced file. Between this
    // block and the next the store is closed but unlocked, and writes may fail there.
    auto held = db.lock();
    db.close();
    std::ofstream(dir / "sync.db", std::ios::trunc) << std::string(4096, 'z');
  }
  {
    auto held = db.lock();
    // False reports that damage was found. The call is made with the lock already held by this
    // thread, so the lock must be re-entrant.
    EXPECT_FALSE(db.ensure_healthy());
    // Set before the lock is released, so writers that waited for it already see the flag when
    // they go on.
    rebuilt = true;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  for (auto& th : writers) th.join();
  EXPECT_EQ(errors_after.load(), 0);
  EXPECT_TRUE(db.ensure_healthy());
  // The old rows went with the overwritten file, so this value proves that a writer carried on in
  // the new one.
  EXPECT_TRUE(db.get_sync_state("w0"));
}

// Code outside the store holds its lock across several reads; no operation of any ledger may
// touch the connection meanwhile, and each goes on once the lock is free.
TEST(DbConcurrencyTest, EveryOperationWaitsForTheStoreLock) {
  TempDir dir;
  Database db(dir / "sync.db");
  // Gives the claim and the quarantine release an existing command to work on.
  ASSERT_TRUE(db.create_or_get_command(intent("held")));
  const std::vector<std::pair<std::string, std::function<void(Database&)>>> operations = {
      {"create_or_get_command", [](Database& d) { d.create_or_get_command(intent("new")); }},
      {"claim_command_for_dispatch", [](Database& d) { d.claim_command_for_dispatch("held"); }},
      {"release_quarantine", [](Database& d) { d.release_quarantine("held"); }},
      {"command_journal_metrics", [](Database& d) { d.command_journal_metrics(); }},
      {"prepare_voucher_sync_chunk",
       [](Database& d) { d.prepare_voucher_sync_chunk({"c", "Acme", "Sales", "2026-04-01", "s", 1, 0, 0}); }},
      {"set_voucher_watermark", [](Database& d) { d.set_voucher_watermark("Acme", "Sales", "2026-04-01", 3); }},
      {"enqueue_result_outbox", [](Database& d) { d.enqueue_result_outbox("req"); }},
      {"dead_letter_queue_item", [](Database& d) { d.dead_letter_queue_item(1, "r", "e"); }},
      {"upsert_stock_items", [](Database& d) { d.upsert_stock_items("Acme", {{"Rod", std::nullopt, std::nullopt}}); }},
      {"get_status_summary", [](Database& d) { d.get_status_summary(); }},
      {"ensure_healthy", [](Database& d) { d.ensure_healthy(); }},
  };
  for (const auto& [name, operation] : operations) {
    auto held = db.lock();
    // The async policy is needed: a deferred task would not start here, and wait_for would answer
    // deferred instead of timeout.
    auto done = std::async(std::launch::async, [&db, &operation] { operation(db); });
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout) << name;
    // Must come before get(), which would otherwise wait for a task that is itself waiting for
    // this lock.
    held.unlock();
    EXPECT_NO_THROW(done.get()) << name;
  }
}

// The child writes full journal lifecycles and reports each index once its last step
// returned; the parent kills it mid-burst and checks what the file kept.
TEST(DbConcurrencyTest, KilledWriterLeavesEveryCommittedRowWhole) {
  TempDir dir;
  const fs::path path = dir / "sync.db";
  { Database seed(path); }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The seeding connection is closed by now, so no open connection is carried into the child.
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    try {
      Database db(path);
      for (std::int32_t i = 0;; ++i) {
        const std::string id = "crash-" + std::to_string(i);
        db.create_or_get_command(intent(id));
        db.claim_command_for_dispatch(id);
        db.mark_command_response_received(id, R"({"ok":true})");
        db.complete_command(id, {.outcome_code = "POSTED_CONFIRMED", .result_json = std::string(300, 'r')});
        db.queue_failed_sync("Acme", "g-" + std::to_string(i), DbJson{{"i", i}});
        auto item = db.query("SELECT id FROM offline_queue WHERE voucher_guid = ?", {"g-" + std::to_string(i)});
        db.dead_letter_queue_item(*item.at(0).integer("id"), "crash-test", "e");
        // Sent only after the last step returned, so a received index vouches for all the steps
        // before it. _exit leaves without running the parent's test teardown in the child.
        if (write(fds[1], &i, sizeof i) != sizeof i) _exit(3);
      }
    } catch (...) {
      _exit(2);
    }
  }
  // With a write end still open here, the later read would not see the end of the pipe and would
  // hang.
  close(fds[1]);
  std::int32_t last = -1;
  std::int32_t value = 0;
  while (last < 400 && read(fds[0], &value, sizeof value) == sizeof value) last = value;
  // SIGKILL can't be caught, so the child gets no chance to close its store.
  kill(pid, SIGKILL);
  int status = 0;
  // After this the child writes no more, and the loop below can drain the reports still in the
  // pipe, raising last beyond 400.
  waitpid(pid, &status, 0);
  while (read(fds[0], &value, sizeof value) == sizeof value) last = value;
  close(fds[0]);
  // A child that stopped by itself with code 2 or 3 fails here.
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GE(last, 400);

  // Started before the store is opened, so a corruption notice logged during opening is caught as
  // well.
  log::ScopedCapture capture;
  Database db(path);
  EXPECT_TRUE(db.ensure_healthy());
  EXPECT_FALSE(capture->contains("DB_CORRUPT_DETECTED"));
  for (std::int32_t i = 0; i <= last; ++i) {
    auto row = db.get_command("crash-" + std::to_string(i));
    ASSERT_TRUE(row) << i;
    ASSERT_EQ(row->text("state"), "COMPLETED") << i;
    ASSERT_EQ(row->text("result_json"), std::string(300, 'r')) << i;
  }
  // Whatever came after the last report is a whole step: a legal state with its own fields.
  for (const auto& row : db.query("SELECT * FROM command_journal WHERE state <> 'COMPLETED'")) {
    const auto state = *row.text("state");
    EXPECT_TRUE(state == "PREPARED" || state == "DISPATCHED" || state == "RESPONSE_RECEIVED") << state;
    // The dispatch time must be missing in PREPARED and present in both later states.
    EXPECT_EQ(row.is_null("dispatched_at"), state == "PREPARED");
  }
  // The child finishes one command before it starts the next, so the kill can interrupt one at
  // most.
  EXPECT_LE(db.query("SELECT * FROM command_journal WHERE state <> 'COMPLETED'").size(), 1u);
  // The dead-letter move is all or nothing: no voucher is in both places or in neither.
  auto both = db.query(
      "SELECT count(*) AS n FROM offline_queue q JOIN offline_queue_dlq d ON q.voucher_guid = d.voucher_guid");
  EXPECT_EQ(both[0].integer("n"), 0);
  // Indexes start at 0, so last = 400 means 401 moves. One more may have been committed without
  // being reported, hence at least.
  EXPECT_GE(db.get_db_stats().offline_dlq_count, last + 1);
}

}  // namespace
}  // namespace tally_agent
