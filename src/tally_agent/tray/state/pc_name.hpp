// The name by which the tray's status report and the remote status button call this PC: the
// label the person gave it in the settings, else the machine's host name. Pure apart from
// reading the host name; thread-safe.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tally_agent::tray {

// The machine's host name, trimmed; empty when it cannot be read.
std::string host_pc_name();

// The settings' `node_label` as stored when it is not empty, else host_pc_name().
std::string pc_name(const nlohmann::ordered_json& settings);

}  // namespace tally_agent::tray
