// Small rules of the recovery channel's wire forms: a member of a decoded object as text and
// JSON truthiness as the cloud's side reads it. Pure, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tally_agent::recovery {

// A value written as text: a text as it is, an integer in decimal, another number in its
// JSON form, a boolean as "True"/"False", null as "". Arrays and objects have no text form
// here and give `fallback`.
std::string value_text(const nlohmann::json& value, std::string_view fallback = "");
// The member `key` of an object as value_text ("" when absent or when `object` is no object).
std::string member_text(const nlohmann::json& object, std::string_view key);

// Python's truth of a JSON value: false, null, 0, 0.0, "" and empty containers are false.
bool truthy(const nlohmann::json& value);

}  // namespace tally_agent::recovery
