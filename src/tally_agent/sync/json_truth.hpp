// The truth of a JSON value in the cloud's and the settings' sense, for the flags and lists
// the sync engine reads out of answers and records ("hard_blocks", "identity_complete"), and
// the value of one member as it stands. Pure and thread-safe.
#pragma once

#include <nlohmann/json.hpp>

namespace tally_agent {

// False for null, false, a zero number, "", [] and {}; true for every other value.
bool json_truthy(const nlohmann::ordered_json& value);

// The member `key` of `object` as it was read; null when it is absent or `object` is not an
// object.
nlohmann::ordered_json json_member_or_null(const nlohmann::ordered_json& object, const char* key);

}  // namespace tally_agent
