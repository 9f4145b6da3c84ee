// Who this PC is, as the tray and the updater need it: the device and agent ids and the agent
// token (identity.json first, the connector's Security next, the settings last), the record
// handed to every update entry, and the reconciliation that makes the settings' device id the
// one identity.json keeps. Readers never throw and answer empty texts on failure.
#pragma once

#include <string>
#include <utility>

#include "tally_agent/tray/tray_settings.hpp"

namespace tally_agent::tray {

// (device id, agent id); either may be empty.
std::pair<std::string, std::string> read_connector_identity(const TrayPlace& place, const ordered_json& settings);

// identity.json's agent_token unless empty or "None", else the provision's, else empty.
std::string read_connector_token(const TrayPlace& place, const ordered_json& provision);

// "VedivUvaveviza-" and the user name (USERNAME, else "CurrentUser") with every backslash,
// "/", blank and ":" made "_".
std::string update_task_name();

// {base_url, agent_id, token, device_id, task_name}; holds the token: never log it.
ordered_json update_identity(const TrayPlace& place, const ordered_json& settings);

// Makes the settings' device_id the one Security keeps in identity.json (logging
// DEVICE_ID_RECONCILED when they differed); a failure leaves the settings as they were.
void reconcile_device_id(const TrayPlace& place, const ordered_json& settings);

}  // namespace tally_agent::tray
