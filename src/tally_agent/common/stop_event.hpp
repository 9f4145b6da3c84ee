// A run's stop event: set once by whoever stops the run, read by every loop of the run, and
// waited on by loops between their passes. Waits go through the event's sleeper, which the
// event wakes when set, so tests can give it a manual clock. Shared by pointer; thread-safe.
#pragma once

#include <atomic>
#include <memory>

#include "tally_agent/common/clock.hpp"

namespace tally_agent {

class StopEvent {
 public:
  explicit StopEvent(std::shared_ptr<Sleeper> sleeper = std::make_shared<InterruptibleSleeper>());
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  void set();
  bool is_set() const { return set_.load(); }
  // Waits up to `seconds` (through the sleeper); answers whether the event is set afterwards.
  bool wait(double seconds);

 private:
  std::shared_ptr<Sleeper> sleeper_;
  std::atomic<bool> set_{false};
};

}  // namespace tally_agent
