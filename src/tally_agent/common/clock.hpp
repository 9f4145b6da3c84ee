// Injectable clocks and an interruptible sleeper. Production objects take a `Clocks` in their
// constructor (default: the real clocks); tests pass a ManualClock and never sleep for seconds.
// All clocks are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace tally_agent {

// Seconds as double everywhere a clock is read (like Python's time.time()/monotonic()).
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual double now() const = 0;  // seconds since the Unix epoch, UTC
};

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual double now() const = 0;  // seconds, never goes back; does not count sleep
};

class BootClock {
 public:
  virtual ~BootClock() = default;
  virtual double now() const = 0;  // seconds since boot, counts suspend (CLOCK_BOOTTIME)
};

// Sleeps that end early when `wake` is called (stop); answers true when woken early.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual bool sleep_for(double seconds) = 0;
  virtual void wake() = 0;
};

std::shared_ptr<WallClock> system_wall_clock();
std::shared_ptr<MonotonicClock> system_monotonic_clock();
std::shared_ptr<BootClock> system_boot_clock();

// Real sleeper on a condition variable; `wake` ends the current and all later sleeps
// until `reset` is called.
class InterruptibleSleeper : public Sleeper {
 public:
  bool sleep_for(double seconds) override;
  void wake() override;
  void reset();
 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// One settable time that serves as wall, monotonic and boot clock at once; its sleeper
// advances the time instead of waiting (sleep_for(5) moves all three clocks by 5 s).
class ManualClock : public WallClock, public MonotonicClock, public BootClock, public Sleeper {
 public:
  explicit ManualClock(double start = 1'800'000'000.0) : t_(start) {}
  double now() const override;
  void set(double t);
  void advance(double seconds);
  bool sleep_for(double seconds) override;  // advances; answers false
  void wake() override {}
 private:
  mutable std::mutex mu_;
  double t_;
};

// The clocks one component uses.
struct Clocks {
  std::shared_ptr<WallClock> wall = system_wall_clock();
  std::shared_ptr<MonotonicClock> monotonic = system_monotonic_clock();
  std::shared_ptr<BootClock> boot = system_boot_clock();
  std::shared_ptr<Sleeper> sleeper = std::make_shared<InterruptibleSleeper>();

  static Clocks manual(const std::shared_ptr<ManualClock>& clock) {
    return Clocks{clock, clock, clock, clock};
  }
};

}  // namespace tally_agent
