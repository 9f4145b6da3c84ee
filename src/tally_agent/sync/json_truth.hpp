// The truth of a JSON value in the cloud's and the settings' sense, for the flags and lists
// the sync engine reads out of answers and records ("hard_blocks", "identity_complete").
// Pure and thread-safe.
#pragma once

#include <nlohmann/json.hpp>

namespace tally_agent {

// False for null, false, a zero number, "", [] and {}; true for every other value.
bool json_truthy(const nlohmann::ordered_json& value);

}  // namespace tally_agent
