/*
 * Reduces whatever is stored under a key to a start between 0 and the signed 64-bit maximum, then
 * stores that start plus one.
 */
#include "tally_agent/common/state_counter.hpp"

#include <limits>
#include <string>

#include "tally_agent/common/numbers.hpp"

namespace tally_agent {

std::int64_t count_up(nlohmann::ordered_json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t count = 0;
  if (const auto it = object.find(key); it != object.end()) {
    // Asked first, because is_number_integer is true for unsigned values too, and a large one
    // would not survive a signed read.
    if (it->is_number_unsigned()) {
      // Above the signed range only as a count that has already saturated.
      const auto stored = it->get<std::uint64_t>();
      count = stored > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(stored);
    } else if (it->is_number_integer() && it->get<std::int64_t>() > 0) {
      count = it->get<std::int64_t>();
    }
  }
  const std::int64_t raised = saturating_add(count, 1);
  // Also creates a missing key and replaces a garbled value: "abc" or -5 becomes 1.
  object[std::string(key)] = raised;
  return raised;
}

}  // namespace tally_agent
