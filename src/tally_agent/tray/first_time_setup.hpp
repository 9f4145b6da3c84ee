// First-time setup at every tray start: fills a missing cloud URL (from a `cloud_url` written
// by hand, else a provision file, else the default) and PC label, exports them (and a valid
// firm) to the environment for the connector and the supervisor this process starts, and says
// whether the pairing thread should run (no provision file found). Runs on the main thread
// before the threads that read the environment start.
#pragma once

#include "tally_agent/tray/tray_settings.hpp"

namespace tally_agent::tray {

struct SetupOutcome {
  ordered_json settings;         // as loaded (and filled) by the setup
  bool start_pairing = false;    // no provision file was found
};

// Steps 1-3 and 5: fill, save, export WEXEL_API_URL, WEXEL_CLOUD_URL, NODE_LABEL and, for a
// valid firm, WEXEL_FIRM_ID and WEXEL_TENANT_ID. A save that fails is logged and the values
// are exported all the same.
SetupOutcome first_time_setup(const TrayPlace& place, std::string_view host_name);

// The entry's own export (tray step 3 and the headless road): WEXEL_API_URL and
// WEXEL_CLOUD_URL from a non-empty `wexel_url`, NODE_LABEL from a non-empty `node_label`.
void export_settings_environment(const ordered_json& settings);

}  // namespace tally_agent::tray
