// What counts as a firm in the tray's settings: the strict rule that decides whether a firm is
// exported to the connector and shown as linked, the weaker test of the pairing thread, and
// the settings' firm text (firm_id, else tenant_id). Pure, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tally_agent::tray {

// Trimmed and lower-cased: not empty, not "default"/"none"/"null", starts with "firm-" and
// holds more than those five characters.
bool is_valid_firm_id(std::optional<std::string_view> firm);

// The pairing thread's weaker test: trimmed and lower-cased, not empty and not
// "default"/"none"/"null".
bool firm_counts_as_linked(std::string_view firm);

// The text of a settings value: a string as it is, a number as its JSON text, anything else
// (absent, null, a flag, a list) empty.
std::string settings_text(const nlohmann::ordered_json& settings, std::string_view key);

// The settings' firm: `firm_id` when non-empty, else `tenant_id`, trimmed.
std::string settings_firm(const nlohmann::ordered_json& settings);

}  // namespace tally_agent::tray
