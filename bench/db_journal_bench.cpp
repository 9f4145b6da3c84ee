// Throughput of the store's two journals on a real file: a command from PREPARED through the
// dispatch claim to COMPLETED, and a voucher chunk from prepare to acknowledgement.
#include <benchmark/benchmark.h>

#include "support/temp_dir.hpp"
#include "tally_agent/store/db.hpp"

namespace tally_agent {
namespace {

// Cycles per iteration of the two full-cycle benchmarks. They are fixed at three iterations, so
// each reports on 30,000 cycles.
constexpr int kCycles = 10'000;

void BM_CommandJournalLifecycle(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // The ids restart at cmd-0 in every iteration, so each one opens a new file; a reused one
    // would already hold these commands. Creating it stays off the clock.
    testing::TempDir dir("db-bench");
    Database db(dir / "sync.db");
    state.ResumeTiming();
    for (int i = 0; i < kCycles; ++i) {
      const std::string id = "cmd-" + std::to_string(i);
      CommandIntent intent;
      intent.command_id = id;
      // The id makes the key differ per command, while the payload hash is the same for all of
      // them.
      intent.idempotency_key = "post_voucher:Acme:" + id + ":hash";
      intent.operation_type = "POST_VOUCHER";
      intent.company_name = "Acme";
      intent.payload_hash = "hash";
      benchmark::DoNotOptimize(db.create_or_get_command(intent));
      // SkipWithError marks the run as failed but does not leave this inner loop.
      if (!db.claim_command_for_dispatch(id)) state.SkipWithError("claim lost");
      benchmark::DoNotOptimize(db.complete_command(id, {.outcome_code = "POSTED_CONFIRMED"}));
    }
    state.PauseTiming();
    db.close();
    // Pauses and resumes have to pair, so the clock runs again before the iteration ends.
    state.ResumeTiming();
  }
  // kIsRate divides the total by the elapsed time: 30,000 lifecycles in 6 s show as 5,000 per
  // second.
  state.counters["lifecycles_per_s"] =
      benchmark::Counter(static_cast<double>(kCycles) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
// Real time, because a wait for the disk takes wall time but hardly any CPU time.
BENCHMARK(BM_CommandJournalLifecycle)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The dispatch claim alone: the store's claim, whose commit is synced to disk, against the same
// conditional update committed with the store's usual sync. The difference is the price of a
// claim that a power cut cannot undo.
void dispatch_claims(benchmark::State& state, bool durable) {
  constexpr int kClaims = 2'000;
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir dir("db-bench");
    Database db(dir / "sync.db");
    // All rows are inserted off the clock, so the timed loop below holds nothing but claims and
    // the building of their ids.
    for (int i = 0; i < kClaims; ++i) {
      const std::string id = "cmd-" + std::to_string(i);
      CommandIntent intent;
      intent.command_id = id;
      intent.idempotency_key = "post_voucher:Acme:" + id + ":hash";
      intent.operation_type = "POST_VOUCHER";
      intent.company_name = "Acme";
      intent.payload_hash = "hash";
      db.create_or_get_command(intent);
    }
    state.ResumeTiming();
    for (int i = 0; i < kClaims; ++i) {
      const std::string id = "cmd-" + std::to_string(i);
      // Both branches come down to one bool: the plain update has won when it changed exactly one
      // row. Its state condition lets a row leave PREPARED once, so a second update of the same id
      // would change none.
      const bool won = durable ? db.claim_command_for_dispatch(id)
                               : db.execute("UPDATE command_journal SET state = 'DISPATCHED', dispatched_at = ?, "
                                            "updated_at = ? WHERE command_id = ? AND state = 'PREPARED'",
                                            {"2027-01-01T00:00:00+00:00", "2027-01-01T00:00:00+00:00", id}) == 1;
      if (!won) state.SkipWithError("claim lost");
    }
    state.PauseTiming();
    db.close();
    state.ResumeTiming();
  }
  state.counters["claims_per_s"] = benchmark::Counter(
      static_cast<double>(kClaims) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_DispatchClaimDurable(benchmark::State& state) { dispatch_claims(state, true); }
void BM_DispatchClaimUsualSync(benchmark::State& state) { dispatch_claims(state, false); }
BENCHMARK(BM_DispatchClaimDurable)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DispatchClaimUsualSync)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ChunkPrepareAcknowledge(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir dir("db-bench");
    Database db(dir / "sync.db");
    state.ResumeTiming();
    for (int i = 0; i < kCycles; ++i) {
      // The last two values span 200 numbers, as the count before them says: i = 0 gives 0 to 199,
      // i = 1 gives 1 to 200. The chunk id alone would keep the chunks apart.
      VoucherSyncChunk chunk{"chunk-" + std::to_string(i), "Acme", "Sales", "2026-04-01", "sum", 200, i, i + 199};
      benchmark::DoNotOptimize(db.prepare_voucher_sync_chunk(chunk));
      // The acknowledgement repeats the "sum" given at prepare; a false answer fails the run.
      if (!db.acknowledge_voucher_sync_chunk(chunk.chunk_id, "sum")) state.SkipWithError("ack refused");
    }
    state.PauseTiming();
    db.close();
    state.ResumeTiming();
  }
  state.counters["cycles_per_s"] = benchmark::Counter(
      static_cast<double>(kCycles) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChunkPrepareAcknowledge)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace tally_agent

BENCHMARK_MAIN();
