/*
 * Keeps a flag that stays set until cleared, so a set() made before a wait begins is not lost and
 * later waits return at once.
 */
#include "tally_agent/service/wake_event.hpp"

#include <chrono>

namespace tally_agent {

void WakeEvent::set() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

void WakeEvent::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  set_ = false;
}

bool WakeEvent::is_set() const {
  std::lock_guard<std::mutex> lock(mu_);
  return set_;
}

bool WakeEvent::wait(double seconds) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Zero or a negative time polls the flag without blocking.
  if (seconds <= 0) return set_;
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return set_; });
}

}  // namespace tally_agent
