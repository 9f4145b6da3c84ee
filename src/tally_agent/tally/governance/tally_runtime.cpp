/*
 * Supplies the one-slot semaphore, the construction of the runtime and the access to the one
 * instance a process shares. A successful acquire hands out a Slot, which gives the slot back when
 * it is released or destroyed, so callers need no release of their own. The process instance is
 * either installed beforehand or built by the first call of process; both paths run under
 * g_process_mu, and the first one to set it wins.
 */
#include "tally_agent/tally/governance/tally_runtime.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/foundation/data_dir.hpp"

namespace tally_agent {

// ---- One-slot semaphore ----

TallyIoSemaphore::Slot& TallyIoSemaphore::Slot::operator=(Slot&& other) noexcept {
  // Gives back the slot held so far before taking over the other one. Without the self-check,
  // moving a Slot onto itself would release it.
  if (this != &other) {
    release();
    sem_ = std::exchange(other.sem_, nullptr);
  }
  return *this;
}

void TallyIoSemaphore::Slot::release() {
  // Clears the pointer before releasing, so a later release or the destructor does not give the
  // same slot back twice.
  if (sem_ != nullptr) std::exchange(sem_, nullptr)->release();
}

// A free slot is taken at once, even with a time-out of 0 and without asking abandoned; the limits
// matter only while the slot is taken.
std::optional<TallyIoSemaphore::Slot> TallyIoSemaphore::acquire(std::optional<double> timeout_s,
                                                                 const std::function<bool()>& abandoned) {
  // Waits in short slices against the clock, as the scheduler does, so the deadline is the
  // clock's (an injected one too) and not the condition variable's own.
  constexpr double kMaxWaitSliceS = 0.25;
  constexpr double kAbandonSliceS = 0.05;
  std::unique_lock<std::mutex> lock(mu_);
  if (!timeout_s && !abandoned) {
    cv_.wait(lock, [&] { return !taken_; });
  } else {
    const double slice = abandoned ? kAbandonSliceS : kMaxWaitSliceS;
    const bool timed = timeout_s.has_value();
    const double deadline = timed ? clock_->now() + std::max(0.0, *timeout_s) : 0.0;
    while (taken_) {
      // Runs with mu_ held, so the callback must not call back into this semaphore: even busy
      // would deadlock.
      if (abandoned && abandoned()) return std::nullopt;
      // Without a time-out the remainder is a full slice each round, so only a free slot or
      // abandoned ends the loop. With 0.12 s left and a callback, the waits are at most 0.05, 0.05
      // and about 0.02 s.
      const double remaining = timed ? deadline - clock_->now() : slice;
      if (remaining <= 0) return std::nullopt;
      cv_.wait_for(lock, std::chrono::duration<double>(std::min(remaining, slice)));
    }
  }
  taken_ = true;
  return Slot(this);
}

bool TallyIoSemaphore::release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!taken_) {
      log::get_logger("TallyClient").error("_GLOBAL_TALLY_IO released more times than acquired");
      return false;
    }
    taken_ = false;
  }
  // Signalled after the lock is gone, so the woken waiter can take mu_ straight away.
  cv_.notify_one();
  return true;
}

bool TallyIoSemaphore::busy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return taken_;
}

bool tally_scheduler_enabled_from_env() { return env::default_on("WEXEL_TALLY_SCHEDULER", true); }

// ---- Runtime ----

TallyRuntime::TallyRuntime(std::filesystem::path data_dir, TallyRuntimeOptions options)
    : data_dir_(std::move(data_dir)),
      clocks_(std::move(options.clocks)),
      pressure(clocks_.monotonic),
      global_breaker(data_dir_, clocks_.wall,
                            [this](const std::string& reason) { pressure.note_tally_away(reason); }),
      port_manager(data_dir_, clocks_.wall, std::make_shared<OwnPorts>(), options.tally_host),
      scheduler(clocks_.monotonic, options.user_wait_warning_ms, options.user_wait_hard_ms),
      global_io(clocks_.monotonic),
      scheduler_enabled(tally_scheduler_enabled_from_env()),
      execution_lane(clocks_.monotonic),
      circuit(TallyCircuitBreaker::params_from_env(), clocks_.monotonic),
      period_guard(clocks_.monotonic),
      period_memory(data_dir_ / PERIOD_MEMORY_FILE, clocks_.monotonic) {}

namespace {

std::mutex g_process_mu;
std::unique_ptr<TallyRuntime> g_process;  // lives until exit; never replaced once in use

}  // namespace

TallyRuntime& TallyRuntime::process() {
  // Held through the whole construction, so threads arriving together get the same instance. The
  // reference stays valid after unlocking because g_process is not replaced once set.
  std::lock_guard<std::mutex> lock(g_process_mu);
  if (!g_process) {
    std::filesystem::path dir;
    if (auto resolved = app_data_dir()) {
      dir = *resolved;
    } else {
      if (auto env_dir = env::get("WEXEL_APP_DATA_DIR"); env_dir && !env_dir->empty()) {
        dir = *env_dir;
      } else {
        std::error_code ec;
        // With an error code, an unreadable working folder gives an empty path instead of an
        // exception.
        dir = std::filesystem::current_path(ec);
      }
      log::get_logger("TallyClient").warning("Tally runtime built before the data directory was resolved; using %r",
                                             dir.string());
    }
    g_process = std::make_unique<TallyRuntime>(std::move(dir));
  }
  return *g_process;
}

// A null runtime is refused as well. A refused runtime still belongs to the parameter and is
// destroyed with it.
bool TallyRuntime::install_process(std::unique_ptr<TallyRuntime> runtime) {
  std::lock_guard<std::mutex> lock(g_process_mu);
  if (g_process || !runtime) return false;
  g_process = std::move(runtime);
  return true;
}

}  // namespace tally_agent
