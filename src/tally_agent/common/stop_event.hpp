// A stop event shared by the threads of one run (orchestrator, command bridge, gatekeeper):
// once set it stays set, and every wait on it ends at once. Owned by whoever starts the run;
// every call is thread-safe. Waits are real waits on a condition variable, or go through an
// injected sleeper (which set() wakes), so a test can run a loop on a manual clock.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "tally_agent/common/clock.hpp"

namespace tally_agent {

class StopEvent {
 public:
  StopEvent() = default;
  explicit StopEvent(std::shared_ptr<Sleeper> sleeper) : sleeper_(std::move(sleeper)) {}
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  void set();
  bool is_set() const;
  // Waits until the event is set or `seconds` have passed; answers whether it is set.
  bool wait(double seconds) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
  std::shared_ptr<Sleeper> sleeper_;
};

}  // namespace tally_agent
