// An event that wakes one waiting loop early and can be cleared again: the company switch seen
// by the status collector cuts the heartbeat loop's wait short. Owned by the run; every call is
// thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>

namespace tally_agent {

class WakeEvent {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits until the event is set or `seconds` have passed; answers whether it is set.
  bool wait(double seconds) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace tally_agent
