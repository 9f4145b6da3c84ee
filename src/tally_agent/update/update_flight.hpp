// One update action at a time in this process: the start-up check, the periodic updater, a
// person's check and the after-start settle all enter the same single-flight lock before they
// read or move the update journal, so two of them can never stage or hand over one release
// twice or delete each other's download. Entering never waits: a busy lock is the answer
// UPDATE_IN_PROGRESS. Thread-safe.
#pragma once

#include <mutex>
#include <optional>

namespace tally_agent {

// The lock itself: the settle at start waits for it (it runs before the checks begin);
// the checks only try it, through UpdateFlight.
std::mutex& update_flight_mutex();

class UpdateFlight {
 public:
  // The held lock, or nothing while another update action holds it.
  static std::optional<UpdateFlight> try_enter();

  UpdateFlight(UpdateFlight&& other) noexcept : held_(other.held_) { other.held_ = false; }
  UpdateFlight& operator=(UpdateFlight&&) = delete;
  UpdateFlight(const UpdateFlight&) = delete;
  UpdateFlight& operator=(const UpdateFlight&) = delete;
  ~UpdateFlight();

 private:
  UpdateFlight() : held_(true) {}
  bool held_;
};

}  // namespace tally_agent
