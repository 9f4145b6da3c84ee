// Reading a command's payload members as the handlers take them: a text as it is, a number or
// a flag as its JSON text, null or an absent member as nothing. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tally_agent::command_payload {

std::optional<std::string> text(const nlohmann::ordered_json& payload, std::string_view key);
// The text trimmed; empty text for nothing.
std::string trimmed(const nlohmann::ordered_json& payload, std::string_view key);
// Whether the member is there and holds a true value (a non-zero number, a non-empty text or
// container, a true flag).
bool truthy(const nlohmann::ordered_json& payload, std::string_view key);

}  // namespace tally_agent::command_payload
