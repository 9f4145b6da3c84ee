// Waiting in a test for what another thread or process does: the condition is polled until it
// holds or a generous limit passes, so a test waits on the state it needs, never on a sleep
// long enough on one machine.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tally_agent::testing {

// Whether `done` answered true within `limit` (it is asked once more at the end).
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

}  // namespace tally_agent::testing
