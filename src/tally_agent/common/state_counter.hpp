// Counters kept in JSON state files that more than one process writes and reads (the
// supervisor's state file, the tray's request files). A file may hold anything, so raising a
// counter never trusts the stored value's type or size. Pure, thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tally_agent {

// Raises the counter `object[key]` by one and answers the new count. A value that is no whole
// number, or a negative one, is garbled and counts from 0; the count stops at the largest
// 64-bit value instead of wrapping. A non-object `object` is left alone and answers 0.
std::int64_t count_up(nlohmann::ordered_json& object, std::string_view key);

}  // namespace tally_agent
