// Waiting on a condition in tests that run real threads or processes: the condition is asked
// every few milliseconds (or every `poll`, for a condition that costs more to ask) until it
// holds or the real-time limit has passed, so a test waits on what it needs rather than on a
// fixed sleep. Any thread may call it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tally_agent::testing {

// True once `done` answers true; false when it still does not after `limit`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(poll);
  }
  return done();
}

}  // namespace tally_agent::testing
