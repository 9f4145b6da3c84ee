/*
 * Latches a flag under a mutex; waits run on the condition variable, or on the sleeper when one
 * was injected.
 */
#include "tally_agent/common/stop_event.hpp"

#include <algorithm>
#include <chrono>

namespace tally_agent {

void StopEvent::set() {
  {
    // Changed under the lock, so a condition-variable waiter cannot test the flag, miss the change
    // and then sleep through the notification.
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
  if (sleeper_) sleeper_->wake();
}

bool StopEvent::is_set() const {
  std::lock_guard<std::mutex> lock(mu_);
  return set_;
}

bool StopEvent::wait(double seconds) const {
  if (sleeper_) {
    if (is_set()) return true;
    if (seconds > 0) sleeper_->sleep_for(seconds);
    return is_set();
  }
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)), [&] { return set_; });
}

}  // namespace tally_agent
