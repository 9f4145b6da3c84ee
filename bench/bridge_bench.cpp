// The command bridge's cost per POST_VOUCHER, from the claim at the fake cloud to the result
// reported back, with the fake Tally answering at once (no governor spacing). One run measures
// side by side, so a machine loaded by others weighs on every figure alike:
// - durable (the journal's claim on disk before the Import is sent) against plain posts,
// - on an idle disk and on a disk kept busy beside the data folder (bench_support.hpp),
// - against the bare fakes: the same Tally and cloud requests sent straight to them, which is
//   what the fakes and the loopback cost without the connector,
// - the store's journal operations of one post on the same store,
// - and the bridge alone around a handler that answers at once.
// Target: at least 200 durable posts a second, also on the busy disk.
#include <benchmark/benchmark.h>
#include <strings.h>

#include <chrono>
#include <functional>
#include <string>

#include "bench_support.hpp"
#include "fakes/fake_tally_books.hpp"
#include "tally_agent/bridge/bridge_harness.hpp"
#include "tally_agent/bridge/command_journal.hpp"

namespace tally_agent::testing {
namespace {

constexpr int kCommands = 200;

double seconds_of(const std::function<void()>& work) {
  const auto started = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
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

struct Batch {
  double wall_s = 0;
  double cpu_s = 0;
  double bare_s = 0;   // the same wire requests sent straight to the fakes
  double store_s = 0;  // the journal's operations of as many posts
  double tally_requests = 0;
  double cloud_requests = 0;
};

// A bridge over the fakes, Tally naming its active company as a real one does.
struct PostRig {
  PostRig() {
    books.set_companies({BookCompany(kAcme.name, kAcme.guid)});
    books.set_active_probes(kAcme.name, kAcme.name);
    bridge = h.make();
  }

  Batch run(bool durable, benchmark::State& state) {
    h.config->durable_post_journal_enabled = durable;
    const std::string prefix = (durable ? "d" : "p") + std::to_string(++batches) + "-";
    for (int i = 0; i < kCommands; ++i) {
      const std::string id = prefix + std::to_string(i);
      h.cloud.queue_command(id, "POST_VOUCHER", BridgeHarness::post_payload(kAcme, "unused", "V-" + id));
    }
    h.cloud.clear_requests();
    h.tally.clear_requests();
    const std::size_t imports_before = h.tally.import_count();
    Batch out;
    const double cpu_started = bench::process_cpu_s();
    out.wall_s = seconds_of([&] {
      for (int i = 0; i < kCommands; ++i) {
        if (!bridge->poll_commands()) state.SkipWithError("a queued command was not claimed");
      }
    });
    out.cpu_s = bench::process_cpu_s() - cpu_started;
    if (h.tally.import_count() - imports_before != static_cast<std::size_t>(kCommands)) {
      state.SkipWithError("not every post reached Tally once");
    }
    if (h.row(prefix + "0").has_value() != durable) state.SkipWithError("the journal did not match the mode");
    out.tally_requests = static_cast<double>(h.tally.requests().size());
    out.cloud_requests = static_cast<double>(h.cloud.requests().size());
    out.bare_s = replay_straight_to_fakes();
    out.store_s = seconds_of([&] {
      for (int i = 0; i < kCommands; ++i) store_ops_of_a_post(*h.db, "s-" + prefix + std::to_string(i));
    });
    return out;
  }

  // What the batch's HTTP exchanges cost without the connector: every request the fakes saw,
  // sent again on a fresh connection each (the claims find the queue empty then).
  double replay_straight_to_fakes() {
    const auto tally_requests = h.tally.requests();
    const auto cloud_requests = h.cloud.requests();
    const double took = seconds_of([&] {
      for (const auto& r : tally_requests) {
        bench::http_request("POST", h.tally.url() + "/", r.envelope.raw, {{"Content-Type", "text/xml"}});
      }
      for (const auto& r : cloud_requests) {
        std::vector<std::pair<std::string, std::string>> headers;
        for (const auto& [name, value] : r.headers) {
          if (strcasecmp(name.c_str(), "Host") != 0 && strcasecmp(name.c_str(), "Content-Length") != 0) {
            headers.emplace_back(name, value);
          }
        }
        const std::string query = r.query.empty() ? "" : "?" + r.query;
        bench::http_request(r.method, h.cloud.url() + r.raw_path + query, r.body, headers);
      }
    });
    h.tally.clear_requests();
    h.cloud.clear_requests();
    return took;
  }

  BridgeHarness h;
  FakeTallyBooks books{h.tally};
  std::shared_ptr<PlatformBridge> bridge;
  int batches = 0;
};

struct Totals {
  Batch sum;
  void add(const Batch& b) {
    sum.wall_s += b.wall_s;
    sum.cpu_s += b.cpu_s;
    sum.bare_s += b.bare_s;
    sum.store_s += b.store_s;
    sum.tally_requests += b.tally_requests;
    sum.cloud_requests += b.cloud_requests;
  }
};

void BM_PostVoucherDurableAgainstPlain(benchmark::State& state) {
  log::set_root_level(log::Level::Warning);
  PostRig rig;
  Totals plain, durable, plain_busy, durable_busy;
  double busy_mib = 0;
  int rounds = 0;
  for (auto _ : state) {
    ++rounds;
    plain.add(rig.run(false, state));
    durable.add(rig.run(true, state));
    bench::DiskBusy disk(rig.h.dir.path());
    plain_busy.add(rig.run(false, state));
    durable_busy.add(rig.run(true, state));
    busy_mib += disk.mib_written();
  }
  const double n = static_cast<double>(kCommands) * rounds;
  const auto rate = [&](const Totals& t) { return n / t.sum.wall_s; };
  const auto ms = [&](double s) { return 1000.0 * s / n; };
  auto& c = state.counters;
  c["durable_per_s"] = rate(durable);
  c["plain_per_s"] = rate(plain);
  c["durable_busy_disk_per_s"] = rate(durable_busy);
  c["plain_busy_disk_per_s"] = rate(plain_busy);
  c["durable_over_plain"] = durable.sum.wall_s / plain.sum.wall_s;
  c["busy_disk_over_idle"] = durable_busy.sum.wall_s / durable.sum.wall_s;
  c["durable_ms"] = ms(durable.sum.wall_s);
  c["durable_cpu_ms"] = ms(durable.sum.cpu_s);
  c["durable_busy_disk_ms"] = ms(durable_busy.sum.wall_s);
  c["bare_fakes_ms"] = ms(durable.sum.bare_s);
  c["durable_over_bare_fakes"] = durable.sum.wall_s / durable.sum.bare_s;
  c["store_ms"] = ms(durable.sum.store_s);
  c["store_busy_disk_ms"] = ms(durable_busy.sum.store_s);
  c["store_share"] = durable.sum.store_s / durable.sum.wall_s;
  c["busy_disk_mib_written"] = busy_mib;
  c["durable_tally_requests"] = durable.sum.tally_requests / n;
  c["plain_tally_requests"] = plain.sum.tally_requests / n;
  c["durable_cloud_requests"] = durable.sum.cloud_requests / n;
  if (rig.h.tally.overlap_violations() != 0) state.SkipWithError("two requests were on Tally's wire at once");
}
BENCHMARK(BM_PostVoucherDurableAgainstPlain)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The bridge alone: the same claim, refusal chain, hard-deadline worker, two beacon writes and
// result upload around a handler that answers at once, so neither Tally nor its client is in
// the figure; with the bare fakes' cost of its two cloud requests beside it.
void BM_ClaimToResultBridgeOnly(benchmark::State& state) {
  log::set_root_level(log::Level::Warning);
  BridgeHarness h;
  auto bridge = h.make();
  bridge->add_handler("PROBE", [](const CommandPayload&) {
    CommandResult r;
    return r.set("success", true);
  });
  int batch = 0;
  double wall_s = 0, cpu_s = 0, busy_s = 0;
  const auto run = [&] {
    ++batch;
    for (int i = 0; i < kCommands; ++i) h.cloud.queue_command("p" + std::to_string(batch) + "-" + std::to_string(i), "PROBE");
    const double took = seconds_of([&] {
      for (int i = 0; i < kCommands; ++i) {
        if (!bridge->poll_commands()) state.SkipWithError("a queued command was not claimed");
      }
    });
    h.cloud.clear_requests();
    return took;
  };
  for (auto _ : state) {
    const double cpu_started = bench::process_cpu_s();
    wall_s += run();
    cpu_s += bench::process_cpu_s() - cpu_started;
    bench::DiskBusy disk(h.dir.path());
    busy_s += run();
  }
  const double commands = static_cast<double>(kCommands) * static_cast<double>(state.iterations());
  state.counters["commands_per_s"] = commands / wall_s;
  state.counters["busy_disk_commands_per_s"] = commands / busy_s;
  state.counters["ms_per_command"] = 1000.0 * wall_s / commands;
  state.counters["cpu_ms_per_command"] = 1000.0 * cpu_s / commands;
  state.counters["busy_disk_over_idle"] = busy_s / wall_s;
}
BENCHMARK(BM_ClaimToResultBridgeOnly)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace tally_agent::testing

BENCHMARK_MAIN();
