// A stop event shared by the threads of one run (orchestrator, command bridge, gatekeeper):
// once set it stays set, and every wait on it ends at once. Owned by whoever starts the run;
// every call is thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>

namespace tally_agent {

class StopEvent {
 public:
  void set();
  bool is_set() const;
  // Waits until the event is set or `seconds` have passed; answers whether it is set.
  bool wait(double seconds) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace tally_agent
