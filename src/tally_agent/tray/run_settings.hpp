// What the `run` role needs from its settings before it can reach the cloud. That role never
// pairs: its firm comes from config.json, the environment, a provision file or an earlier
// registration, and without one it would wait for a pairing that never comes. Plain functions
// over files and the environment; thread-safe, never throw.
#pragma once

#include <optional>
#include <string>

#include "tally_agent/tray/tray_settings.hpp"

namespace tally_agent::tray {

// The one line that tells the person which settings are missing and where config.json goes,
// or nothing when the connector can register as it is.
std::optional<std::string> missing_run_settings(const TrayPlace& place, const ordered_json& settings);

}  // namespace tally_agent::tray
