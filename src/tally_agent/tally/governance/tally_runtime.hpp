// The process-wide Tally traffic singletons in one object: pressure meter, crash breaker, port
// manager, I/O scheduler and its one-slot fallback semaphore, execution lane, adaptive
// circuit, period guard and period memory. Every Tally client, the proxy and the gatekeeper of one process share one runtime;
// tests build fresh ones with their own data directory, clocks and environment. Members are
// thread-safe objects; the runtime itself is immutable after construction.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/tally/governance/tally_circuit.hpp"
#include "tally_agent/tally/governance/tally_execution_lane.hpp"
#include "tally_agent/tally/governance/tally_governor.hpp"
#include "tally_agent/tally/governance/tally_io_scheduler.hpp"
#include "tally_agent/tally/governance/period_guard.hpp"
#include "tally_agent/tally/governance/period_memory.hpp"
#include "tally_agent/tally/governance/tally_port_manager.hpp"
#include "tally_agent/tally/governance/tally_pressure.hpp"

namespace tally_agent {

// One slot for the wire while the scheduler is switched off. Releasing more than was
// acquired is refused (answers false) instead of opening a second slot.
class TallyIoSemaphore {
 public:
  // Time-outs are measured on `clock` (the runtime's monotonic clock).
  explicit TallyIoSemaphore(std::shared_ptr<MonotonicClock> clock = system_monotonic_clock())
      : clock_(std::move(clock)) {}

  class Slot {
   public:
    Slot(Slot&& other) noexcept : sem_(std::exchange(other.sem_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    void release();

   private:
    friend class TallyIoSemaphore;
    explicit Slot(TallyIoSemaphore* sem) : sem_(sem) {}
    TallyIoSemaphore* sem_;
  };

  // The slot, or nothing when it did not come free within `timeout_s` (absent: no limit) or
  // `abandoned` (asked at least every 50 ms while waiting) answered true.
  std::optional<Slot> acquire(std::optional<double> timeout_s = std::nullopt,
                              const std::function<bool()>& abandoned = {});
  bool release();
  bool busy() const;

 private:
  std::shared_ptr<MonotonicClock> clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool taken_ = false;
};

// WEXEL_TALLY_SCHEDULER: on unless its trimmed value is exactly "0", "false", "off" or "no".
bool tally_scheduler_enabled_from_env();

struct TallyRuntimeOptions {
  Clocks clocks{};
  std::optional<std::string> tally_host{};  // default: TALLY_HOST, else localhost
  double user_wait_warning_ms = 3000;
  double user_wait_hard_ms = 10000;
};

class TallyRuntime {
 public:
  explicit TallyRuntime(std::filesystem::path data_dir, TallyRuntimeOptions options = {});
  TallyRuntime(const TallyRuntime&) = delete;
  TallyRuntime& operator=(const TallyRuntime&) = delete;

  // The process instance: the one installed at start-up (install_process), else one built on
  // first use for the process's resolved data directory (before the bootstrap has resolved
  // one: WEXEL_APP_DATA_DIR, else the working folder, with a warning).
  static TallyRuntime& process();
  // Makes `runtime` the process instance; only before the first call of process().
  // Answers false (and keeps the current one) when an instance is already in use.
  static bool install_process(std::unique_ptr<TallyRuntime> runtime);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const Clocks& clocks() const { return clocks_; }

  // The lane's and the client circuit's switches are read at every request (environment only).
  static bool execution_lane_enabled() { return tally_lane_enabled(); }
  static bool client_circuit_enabled() { return tally_adaptive_circuit_enabled(); }

 private:
  std::filesystem::path data_dir_;
  Clocks clocks_;

 public:
  // Declared in construction order: the crash breaker tells the pressure meter when Tally
  // went away, so the meter comes first.
  TallyPressure pressure;
  GlobalTallyBreaker global_breaker;
  TallyPortManager port_manager;
  TallyIoScheduler scheduler;
  TallyIoSemaphore global_io;
  const bool scheduler_enabled;
  TallyExecutionLane execution_lane;
  TallyCircuitBreaker circuit;
  PeriodGuard period_guard;
  PeriodMemory period_memory;  // <data_dir>/period_memory.json
};

}  // namespace tally_agent
