// Cost of the per-request traffic gates: every Tally exchange passes a scheduler lease and
// feeds the pressure meter, so both must stay far below a millisecond.
#include <benchmark/benchmark.h>

#include <string>

#include "tally_agent/common/log.hpp"
#include "tally_agent/tally/governance/tally_io_scheduler.hpp"
#include "tally_agent/tally/governance/tally_operation_class.hpp"
#include "tally_agent/tally/governance/tally_pressure.hpp"

namespace tally_agent {
namespace {

// The static's initialiser runs once, even when several benchmark threads arrive together; the
// later ones wait until it has finished.
void quiet_logs() {
  static bool done = [] {
    log::clear_handlers();
    log::set_root_level(log::Level::Critical);
    return true;
  }();
  (void)done;
}

void BM_SchedulerLeaseUncontended(benchmark::State& state) {
  quiet_logs();
  TallyIoScheduler scheduler;
  for (auto _ : state) {
    // The grant leaves scope at the end of each pass, so no pass starts while an earlier grant
    // object is still alive.
    auto grant = scheduler.acquire({.priority = 20, .operation = "COMPANYLIST"});
    benchmark::DoNotOptimize(grant.ok());
  }
}
BENCHMARK(BM_SchedulerLeaseUncontended);

void BM_SchedulerLeaseContended(benchmark::State& state) {
  quiet_logs();
  // Static, so that all threads compete for one scheduler; a local one would give each thread its
  // own and no contention.
  static TallyIoScheduler scheduler;
  // Threads 0 to 3 get priorities 0, 30, 60 and 90; with eight threads, two share each.
  const int priority = static_cast<int>(state.thread_index() % 4) * 30;
  for (auto _ : state) {
    auto grant = scheduler.acquire({.priority = priority, .operation = "VCHCOLL"});
    benchmark::DoNotOptimize(grant.ok());
  }
}
BENCHMARK(BM_SchedulerLeaseContended)->Threads(4)->Threads(8);

void BM_PressureNote(benchmark::State& state) {
  quiet_logs();
  TallyPressure meter;
  long i = 0;
  for (auto _ : state) {
    // Labels repeat after 400 notes, so the meter meets new names first and known ones from then
    // on. Building the string is part of the measured time.
    const std::string op = "PROXY:LABEL" + std::to_string(i++ % 400);
    benchmark::DoNotOptimize(meter.note(op, 120, true, 300000, 110));
  }
}
BENCHMARK(BM_PressureNote);

void BM_ClassifyOperation(benchmark::State& state) {
  for (auto _ : state) {
    // The outer blanks and mixed case belong to the input, so any clean-up of the name is timed
    // too.
    benchmark::DoNotOptimize(classify_operation("  Vozudu Voucher Collection "));
  }
}
BENCHMARK(BM_ClassifyOperation);

}  // namespace
}  // namespace tally_agent

BENCHMARK_MAIN();
