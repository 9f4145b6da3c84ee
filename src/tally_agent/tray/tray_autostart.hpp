// The logon registration of the tray and `run` roles: whether the settings ask for it, and
// the entry that starts this executable in the tray role at logon. Thread-safe.
#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tally_agent::tray {

// The name of the logon entry (the Run value of the Windows build).
inline constexpr std::string_view AUTOSTART_NAME = "WexelTallyConnector";

// Python's truth of a settings value: false, null, 0, "" and empty lists and objects are false.
bool json_truthy(const nlohmann::ordered_json& value);

// Tray role: only an explicit true-ish `autostart`. `run` role: unless `autostart` is present
// and false-ish.
bool autostart_wanted(const nlohmann::ordered_json& settings, std::string_view role);

// True while this user's logon entry exists and is switched on.
bool autostart_registered();

// Writes the logon entry for `program` (the tray role: no arguments); a failure is logged as a
// warning and ignored.
void register_autostart(const std::filesystem::path& program);

}  // namespace tally_agent::tray
