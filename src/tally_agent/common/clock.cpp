/*
 * Reads the kernel's clocks through clock_gettime, hands each out as one object shared by the
 * whole process, and implements the real and the manual sleeping. The real sleeper waits on a
 * condition variable over a flag that stays set from wake until reset. The manual clock keeps one
 * time under a mutex, and a sleep on it only moves that time forward.
 */
#include "tally_agent/common/clock.hpp"

#include <time.h>

namespace tally_agent {
namespace {

double read_clock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class SystemWall : public WallClock {
 public:
  double now() const override { return read_clock(CLOCK_REALTIME); }
};
class SystemMonotonic : public MonotonicClock {
 public:
  double now() const override { return read_clock(CLOCK_MONOTONIC); }
};
class SystemBoot : public BootClock {
 public:
  double now() const override { return read_clock(CLOCK_BOOTTIME); }
};

}  // namespace

std::shared_ptr<WallClock> system_wall_clock() {
  static const auto clock = std::make_shared<SystemWall>();
  return clock;
}
std::shared_ptr<MonotonicClock> system_monotonic_clock() {
  static const auto clock = std::make_shared<SystemMonotonic>();
  return clock;
}
std::shared_ptr<BootClock> system_boot_clock() {
  static const auto clock = std::make_shared<SystemBoot>();
  return clock;
}

bool InterruptibleSleeper::sleep_for(double seconds) {
  std::unique_lock lock(mu_);
  // Nothing to wait for, but a wake that is still pending is reported all the same.
  if (seconds <= 0) return woken_;
  // The flag is tested before waiting, so a wake that came earlier is not lost, and a spurious
  // wake-up does not end the sleep.
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return woken_; });
}

void InterruptibleSleeper::wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

void InterruptibleSleeper::reset() {
  std::lock_guard lock(mu_);
  woken_ = false;
}

double ManualClock::now() const {
  std::lock_guard lock(mu_);
  return t_;
}
void ManualClock::set(double t) {
  std::lock_guard lock(mu_);
  t_ = t;
}
void ManualClock::advance(double seconds) {
  std::lock_guard lock(mu_);
  t_ += seconds;
}
bool ManualClock::sleep_for(double seconds) {
  if (seconds > 0) advance(seconds);
  return false;
}

}  // namespace tally_agent
