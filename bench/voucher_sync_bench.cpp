// The voucher sync end to end on loopback: a year of 50,000 vouchers backfilled from the fake
// Tally (answering at once) to the fake cloud (acknowledging at once) through the real store,
// run twice in one go. Once as the connector runs it, with the real 120 ms spacing between a
// backfill's windows (what a person waits for), and once with the spacing taken by a manual
// clock (the connector's own cost). Reports vouchers per second of both from the trigger to
// the last acknowledged chunk, the time the spacing added, and the sync worker's own CPU time
// per 1,000 vouchers (the fakes run on threads of their own), so the connector's side can be
// compared with Tally's pace of a few hundred vouchers a second.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "tally_agent/common/dates.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/sync/voucher_sync_rig.hpp"

namespace tally_agent {
namespace {

constexpr int kVouchers = 50'000;

// Reads the CPU time of the thread that logs the run's last line, which is the sync worker.
class WorkerCpu : public log::Handler {
 public:
  void emit(const log::Record& record) override {
    if (record.message.rfind("VoucherSync: Finished.", 0) != 0) return;
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    seconds = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  }
  std::atomic<double> seconds{0};
};

struct Measured {
  double vouchers = 0;
  double wall_s = 0;
  double cpu_s = 0;
  bool ok = false;
};

// One backfill of the year on fresh fakes and a fresh store; `sleeper` null: the manual clock
// takes every wait.
Measured backfill_year(std::shared_ptr<Sleeper> sleeper) {
  testing::SyncEnv env;
  testing::TempDir dir("vsync-bench");
  testing::FakeTally tally;
  testing::FakeTallyBooks books{tally};
  testing::FakeCloud cloud;
  books.set_companies({testing::BookCompany{testing::kCompany, testing::kCompanyGuid}});
  books.set_active_probes(std::string(testing::kCompany), std::string(testing::kCompany));
  books.set_voucher_types({"Contra", "Credit Note", "Debit Note", "Journal", "Payment", "Purchase", "Receipt", "Sales"});
  std::vector<testing::BookVoucher> book;
  book.reserve(kVouchers);
  const auto start = std::chrono::sys_days(std::chrono::year{2025} / 4 / 1);
  for (int i = 0; i < kVouchers; ++i) {
    const auto day = std::chrono::year_month_day(start + std::chrono::days(i * 365 / kVouchers));
    auto v = testing::book_voucher("b-" + std::to_string(i), iso_date(day), i % 3 ? "Sales" : "Receipt", i + 1);
    v.narration = "Invoice " + std::to_string(i) + " for goods supplied";
    book.push_back(std::move(v));
  }
  books.add_vouchers(std::move(book));
  books.set_voucher_counter(testing::kCompany, kVouchers);
  auto clock = std::make_shared<ManualClock>(testing::kToday);
  // The measure ends with the last upload, not with the self-audit after it.
  testing::stamp_self_audit(dir.path(), testing::kCompany, testing::kToday);
  testing::SyncServices services(dir.path(), tally.port(), cloud.url(), clock, Config{}, std::move(sleeper));
  auto cpu = std::make_shared<WorkerCpu>();
  log::set_root_level(log::Level::Info);
  log::add_handler(cpu);

  const auto began = std::chrono::steady_clock::now();
  services.sync.trigger_sync(true);
  while (!services.sync.wait_idle(60)) {
  }
  const auto ended = std::chrono::steady_clock::now();

  log::remove_handler(cpu);
  log::set_root_level(log::Level::Warning);
  Measured out;
  out.vouchers = services.sync.sync_progress()["vouchers_uploaded"].get<double>();
  out.ok = services.sync.last_sync_status() == "success" && out.vouchers == kVouchers;
  out.wall_s = std::chrono::duration<double>(ended - began).count();
  out.cpu_s = cpu->seconds;
  return out;
}

void BM_VoucherSyncBackfillYear(benchmark::State& state) {
  Measured spaced, alone;
  for (auto _ : state) {
    spaced = backfill_year(std::make_shared<InterruptibleSleeper>());
    alone = backfill_year(nullptr);
    if (!spaced.ok || !alone.ok) state.SkipWithError("a run did not upload every voucher");
  }
  const double per_s_spaced = spaced.vouchers / spaced.wall_s;
  const double per_s_alone = alone.vouchers / alone.wall_s;
  const double cpu_ms_per_1000 = 1000.0 * alone.cpu_s / (alone.vouchers / 1000.0);
  state.counters["end_to_end_vouchers_per_s"] = per_s_spaced;
  state.counters["connector_vouchers_per_s"] = per_s_alone;
  state.counters["spacing_s"] = spaced.wall_s - alone.wall_s;
  state.counters["worker_cpu_ms_per_1000"] = cpu_ms_per_1000;
  std::printf(
      "voucher sync, %d vouchers: end to end with the 120 ms window spacing %.0f vouchers/s (%.1f s) | connector "
      "alone %.0f vouchers/s (%.1f s) | spacing %.1f s | worker CPU %.1f ms per 1,000 vouchers\n",
      kVouchers, per_s_spaced, spaced.wall_s, per_s_alone, alone.wall_s, spaced.wall_s - alone.wall_s,
      cpu_ms_per_1000);
}
BENCHMARK(BM_VoucherSyncBackfillYear)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace tally_agent

BENCHMARK_MAIN();
