/*
 * Guards update actions with one process-wide mutex; moving a token clears the source's flag, so
 * only its last holder unlocks.
 */
#include "tally_agent/update/update_flight.hpp"

namespace tally_agent {
std::mutex& update_flight_mutex() {
  static std::mutex mu;
  return mu;
}

std::optional<UpdateFlight> UpdateFlight::try_enter() {
  if (!update_flight_mutex().try_lock()) return std::nullopt;
  return UpdateFlight();
}

UpdateFlight::~UpdateFlight() {
  if (held_) update_flight_mutex().unlock();
}

}  // namespace tally_agent
