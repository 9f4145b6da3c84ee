#include "tally_agent/common/stop_event.hpp"

namespace tally_agent {

StopEvent::StopEvent(std::shared_ptr<Sleeper> sleeper)
    : sleeper_(sleeper ? std::move(sleeper) : std::make_shared<InterruptibleSleeper>()) {}

void StopEvent::set() {
  set_.store(true);
  sleeper_->wake();
}

bool StopEvent::wait(double seconds) {
  if (is_set()) return true;
  if (seconds > 0) sleeper_->sleep_for(seconds);
  return is_set();
}

}  // namespace tally_agent
