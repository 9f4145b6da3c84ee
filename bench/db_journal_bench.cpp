// Throughput of the store's two journals on a real file: a command from PREPARED through the
// dispatch claim to COMPLETED, and a voucher chunk from prepare to acknowledgement.
#include <benchmark/benchmark.h>

#include "support/temp_dir.hpp"
#include "tally_agent/store/db.hpp"

namespace tally_agent {
namespace {

constexpr int kCycles = 10'000;

void BM_CommandJournalLifecycle(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir dir("db-bench");
    Database db(dir / "sync.db");
    state.ResumeTiming();
    for (int i = 0; i < kCycles; ++i) {
      const std::string id = "cmd-" + std::to_string(i);
      CommandIntent intent;
      intent.command_id = id;
      intent.idempotency_key = "post_voucher:Acme:" + id + ":hash";
      intent.operation_type = "POST_VOUCHER";
      intent.company_name = "Acme";
      intent.payload_hash = "hash";
      benchmark::DoNotOptimize(db.create_or_get_command(intent));
      if (!db.claim_command_for_dispatch(id)) state.SkipWithError("claim lost");
      benchmark::DoNotOptimize(db.complete_command(id, {.outcome_code = "POSTED_CONFIRMED"}));
    }
    state.PauseTiming();
    db.close();
    state.ResumeTiming();
  }
  state.counters["lifecycles_per_s"] =
      benchmark::Counter(static_cast<double>(kCycles) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CommandJournalLifecycle)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ChunkPrepareAcknowledge(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir dir("db-bench");
    Database db(dir / "sync.db");
    state.ResumeTiming();
    for (int i = 0; i < kCycles; ++i) {
      VoucherSyncChunk chunk{"chunk-" + std::to_string(i), "Acme", "Sales", "2026-04-01", "sum", 200, i, i + 199};
      benchmark::DoNotOptimize(db.prepare_voucher_sync_chunk(chunk));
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
