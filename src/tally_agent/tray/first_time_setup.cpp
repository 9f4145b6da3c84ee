/*
 * Settles which cloud URL and PC label this run uses, then publishes them as process environment
 * variables. Settings are loaded once, filled in memory, saved as a small change and read back
 * from memory for the export, so the environment matches the returned settings even when the disk
 * write fails. The exports have to come before anything that reads those variables.
 */
#include "tally_agent/tray/first_time_setup.hpp"

#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/tray/state/firm_rules.hpp"

namespace tally_agent::tray {

SetupOutcome first_time_setup(const TrayPlace& place, std::string_view host_name) {
  SetupOutcome out;
  out.settings = load_config(place);
  const std::string provisioned = provisioned_wexel_url(place);
  const std::string host = host_name.empty() ? std::string("PC") : std::string(host_name);

  // A cloud_url written by hand is the saved URL while the tray has none of its own.
  const std::string saved = saved_wexel_url(out.settings);
  // A provisioned URL displaces a saved one only when the saved one is a local stub; any other
  // saved URL wins over it.
  const bool replace_stub = !provisioned.empty() && is_local_stub_url(saved);
  if (settings_text(out.settings, "wexel_url").empty() || replace_stub) {
    std::string url = replace_stub ? provisioned : saved;
    if (url.empty()) url = std::string(default_wexel_url());
    out.settings["wexel_url"] = url;
    out.settings["node_label"] = host;
    SettingsChange change;
    // The change carries just these two keys, while out.settings holds the whole configuration.
    change.set["wexel_url"] = url;
    change.set["node_label"] = host;
    std::string error;
    if (!save_config(place, change, &error)) {
      tray_logger().warning("SETUP: could not save the settings (%s); going on with them for this run", error);
    }
    tray_logger().info("SETUP: auto-configured \u2192 %s  node=%s", url, host);
  }

  std::string url = settings_text(out.settings, "wexel_url");
  if (url.empty()) url = std::string(default_wexel_url());
  env::set("WEXEL_API_URL", url);
  env::set("WEXEL_CLOUD_URL", url);
  std::string label = settings_text(out.settings, "node_label");
  if (label.empty()) label = host;
  env::set("NODE_LABEL", label);

  out.start_pairing = !provision_found(place);

  const std::string firm = settings_firm(out.settings);
  // An invalid firm leaves both variables as they were, and an empty one does so without a
  // warning.
  if (is_valid_firm_id(firm)) {
    env::set("WEXEL_FIRM_ID", firm);
    env::set("WEXEL_TENANT_ID", firm);
    tray_logger().info("TRAY: Exported WEXEL_FIRM_ID=%s from tray config", firm);
  } else if (!firm.empty()) {
    tray_logger().warning("TRAY: NOT exporting invalid firm_id %r \u2014 connector stays unpaired", firm);
  }
  return out;
}

// Unlike first_time_setup, no default is filled in: an empty setting leaves its variable
// unchanged.
void export_settings_environment(const ordered_json& settings) {
  if (const std::string url = settings_text(settings, "wexel_url"); !url.empty()) {
    env::set("WEXEL_API_URL", url);
    env::set("WEXEL_CLOUD_URL", url);
  }
  if (const std::string label = settings_text(settings, "node_label"); !label.empty()) env::set("NODE_LABEL", label);
}

}  // namespace tally_agent::tray
