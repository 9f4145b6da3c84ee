// The voucher sync end to end on loopback: a year of 50,000 vouchers backfilled from the fake
// Tally (answering at once) to the fake cloud (acknowledging at once) through the real store.
// Reports vouchers per second from the first Tally answer to the last acknowledged chunk and
// the sync worker's own CPU time per 1,000 vouchers (the fakes run on threads of their own), so
// the connector's side can be compared with Tally's pace of a few hundred vouchers a second.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>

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

void BM_VoucherSyncBackfillYear(benchmark::State& state) {
  double vouchers = 0, cpu_s = 0, wall_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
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
    testing::SyncServices services(dir.path(), tally.port(), cloud.url(), clock, Config{});
    auto cpu = std::make_shared<WorkerCpu>();
    log::set_root_level(log::Level::Info);
    log::add_handler(cpu);
    state.ResumeTiming();

    const auto began = std::chrono::steady_clock::now();
    services.sync.trigger_sync(true);
    while (!services.sync.wait_idle(60)) {
    }
    const auto ended = std::chrono::steady_clock::now();

    state.PauseTiming();
    log::remove_handler(cpu);
    log::set_root_level(log::Level::Warning);
    const auto uploaded = services.sync.sync_progress()["vouchers_uploaded"].get<double>();
    if (services.sync.last_sync_status() != "success" || uploaded != kVouchers) {
      state.SkipWithError("the run did not upload every voucher");
    }
    vouchers += uploaded;
    cpu_s += cpu->seconds;
    wall_s += std::chrono::duration<double>(ended - began).count();
    state.ResumeTiming();
  }
  state.counters["vouchers_per_s"] = vouchers / wall_s;
  state.counters["worker_cpu_ms_per_1000"] = 1000.0 * cpu_s / (vouchers / 1000.0);
}
BENCHMARK(BM_VoucherSyncBackfillYear)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace tally_agent

BENCHMARK_MAIN();
