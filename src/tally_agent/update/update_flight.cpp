#include "tally_agent/update/update_flight.hpp"

#include <mutex>

namespace tally_agent {
namespace {

std::mutex& flight_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::optional<UpdateFlight> UpdateFlight::try_enter() {
  if (!flight_mutex().try_lock()) return std::nullopt;
  return UpdateFlight();
}

UpdateFlight::~UpdateFlight() {
  if (held_) flight_mutex().unlock();
}

}  // namespace tally_agent
