// The command bridge's own cost per POST_VOUCHER, from the claim at the fake cloud to the
// result reported back, with the fake Tally answering at once (no governor spacing) and the
// durable dispatch claim: commands per second on the wall clock, CPU per command of the whole
// process, and the share of the time the store's journal takes (its operations of one post,
// measured on the same store right after). Six Tally exchanges (pinning, active company, the
// in-lane check, the guarded write's check, the Import and its proof) and two cloud requests
// make one post, so a loaded machine's scheduling delays show in the wall-clock rate.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>

#include "fakes/fake_tally_books.hpp"
#include "tally_agent/bridge/bridge_harness.hpp"
#include "tally_agent/bridge/command_journal.hpp"

namespace tally_agent::testing {
namespace {

constexpr int kCommands = 200;

// CPU seconds of the whole process: the bridge's threads and, since they run in this process,
// the fakes' too (so an upper bound of the bridge's own cost).
double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The journal operations one journaled post makes, in its order.
void store_ops_of_a_post(Database& db, const std::string& id) {
  namespace cj = command_journal;
  const nlohmann::ordered_json hashed = {{"company", kAcme.name}, {"xml", sales_voucher(kAcme.name)}};
  CommandIntent intent;
  intent.command_id = id;
  intent.payload_hash = cj::canonical_payload_hash(hashed);
  intent.idempotency_key = cj::build_post_idempotency_key(kAcme.name, id, intent.payload_hash);
  intent.operation_type = "POST_VOUCHER";
  intent.company_name = kAcme.name;
  intent.company_fingerprint = kAcme.name;
  intent.source_id = id;
  intent.payload_json = cj::canonical_json(hashed);
  db.create_or_get_command(intent);
  db.set_command_identity(id, R"({"company":"Acme Traders"})");
  db.claim_command_for_dispatch(id);
  db.mark_command_response_received(id, R"({"success":true})");
  db.set_command_identity(id, R"({"company":"Acme Traders","guid":"1"})");
  db.mark_command_verifying(id);
  db.complete_command(id, {.outcome_code = "POSTED_NEEDS_REVIEW", .tally_master_id = "1", .tally_guid = "1"});
}

void BM_PostVoucherClaimToResult(benchmark::State& state) {
  BridgeHarness h;
  // Tally names its active company, as a real one does, so the active-company check is one read.
  FakeTallyBooks books(h.tally);
  books.set_companies({BookCompany(kAcme.name, kAcme.guid)});
  books.set_active_probes(kAcme.name, kAcme.name);
  auto bridge = h.make();
  int batch = 0;
  double bridge_s = 0;
  double cpu_s = 0;
  double store_s = 0;
  for (auto _ : state) {
    ++batch;
    for (int i = 0; i < kCommands; ++i) {
      const std::string id = "b" + std::to_string(batch) + "-" + std::to_string(i);
      h.cloud.queue_command(id, "POST_VOUCHER", BridgeHarness::post_payload(kAcme, "unused", "V-" + id));
    }
    const auto started = std::chrono::steady_clock::now();
    const double cpu_started = process_cpu_s();
    for (int i = 0; i < kCommands; ++i) {
      if (!bridge->poll_commands()) state.SkipWithError("a queued command was not claimed");
    }
    const auto posted = std::chrono::steady_clock::now();
    cpu_s += process_cpu_s() - cpu_started;
    state.PauseTiming();
    if (h.tally.import_count() != static_cast<std::size_t>(kCommands)) state.SkipWithError("not every post reached Tally once");
    for (int i = 0; i < kCommands; ++i) store_ops_of_a_post(*h.db, "s" + std::to_string(batch) + "-" + std::to_string(i));
    const auto stored = std::chrono::steady_clock::now();
    bridge_s += std::chrono::duration<double>(posted - started).count();
    store_s += std::chrono::duration<double>(stored - posted).count();
    h.cloud.clear_requests();
    h.tally.clear_requests();
    state.ResumeTiming();
  }
  if (h.tally.overlap_violations() != 0) state.SkipWithError("two requests were on Tally's wire at once");
  const double commands = static_cast<double>(kCommands) * static_cast<double>(batch);
  state.counters["commands_per_s"] = benchmark::Counter(commands / bridge_s);
  state.counters["ms_per_command"] = benchmark::Counter(1000.0 * bridge_s / commands);
  state.counters["cpu_ms_per_command"] = benchmark::Counter(1000.0 * cpu_s / commands);
  state.counters["store_ms_per_command"] = benchmark::Counter(1000.0 * store_s / commands);
  state.counters["store_share"] = benchmark::Counter(store_s / bridge_s);
}
BENCHMARK(BM_PostVoucherClaimToResult)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The bridge alone: the same claim, refusal chain, hard-deadline worker, two beacon writes and
// result upload around a handler that answers at once, so neither Tally nor its client is in
// the figure. With the store's share above, this is the connector's own part of a post.
void BM_ClaimToResultBridgeOnly(benchmark::State& state) {
  BridgeHarness h;
  auto bridge = h.make();
  bridge->add_handler("PROBE", [](const CommandPayload&) {
    CommandResult r;
    return r.set("success", true);
  });
  int batch = 0;
  double wall_s = 0;
  double cpu_s = 0;
  for (auto _ : state) {
    ++batch;
    for (int i = 0; i < kCommands; ++i) h.cloud.queue_command("p" + std::to_string(batch) + "-" + std::to_string(i), "PROBE");
    const auto started = std::chrono::steady_clock::now();
    const double cpu_started = process_cpu_s();
    for (int i = 0; i < kCommands; ++i) {
      if (!bridge->poll_commands()) state.SkipWithError("a queued command was not claimed");
    }
    wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    cpu_s += process_cpu_s() - cpu_started;
    state.PauseTiming();
    h.cloud.clear_requests();
    state.ResumeTiming();
  }
  const double commands = static_cast<double>(kCommands) * static_cast<double>(batch);
  state.counters["commands_per_s"] = benchmark::Counter(commands / wall_s);
  state.counters["ms_per_command"] = benchmark::Counter(1000.0 * wall_s / commands);
  state.counters["cpu_ms_per_command"] = benchmark::Counter(1000.0 * cpu_s / commands);
}
BENCHMARK(BM_ClaimToResultBridgeOnly)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace tally_agent::testing

BENCHMARK_MAIN();
