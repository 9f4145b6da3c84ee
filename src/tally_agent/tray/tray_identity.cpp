/*
 * Collects the ids, token, URL and task name that make up the update record, and brings the
 * settings' device id into line with the one Security reports. Each value is looked up through a
 * chain of sources, and a source that throws counts as one that has nothing. The chains read the
 * files afresh on every call, so a change on disk shows up in the next record.
 */
#include "tally_agent/tray/tray_identity.hpp"

#include <cstdlib>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/foundation/security.hpp"
#include "tally_agent/tray/state/firm_rules.hpp"

namespace tally_agent::tray {

namespace {

// A missing, unparsable or non-object file gives an empty object, so the callers' lookups simply
// find no keys.
ordered_json identity_file(const TrayPlace& place) {
  auto parsed = read_ordered_json_file(place.data_dir / IDENTITY_FILE);
  if (!parsed || !parsed->is_object()) return ordered_json::object();
  return *parsed;
}

Security connector_security(const TrayPlace& place) {
  SecurityOptions options;
  options.data_dir = place.data_dir;
  return Security(options);
}

}  // namespace

std::pair<std::string, std::string> read_connector_identity(const TrayPlace& place, const ordered_json& settings) {
  std::string device_id;
  std::string agent_id;
  try {
    const ordered_json identity = identity_file(place);
    device_id = trim_text(settings_text(identity, "device_id"));
    agent_id = trim_text(settings_text(identity, "agent_id"));
  } catch (const std::exception&) {
    // Both ids are dropped even if only the second lookup threw, so the pair is then sought again
    // from Security as a whole.
    device_id.clear();
    agent_id.clear();
  }
  // Security is built only when an id is still missing, and it fills just the gap: a file holding
  // only a device id keeps it and takes the agent id from here.
  if (device_id.empty() || agent_id.empty()) {
    try {
      const Security security = connector_security(place);
      if (device_id.empty()) device_id = trim_text(security.device_id());
      if (agent_id.empty()) agent_id = trim_text(security.agent_id().value_or(""));
    } catch (const std::exception&) {
    }
  }
  // The settings are a last resort for the device id alone; the agent id can stay empty.
  if (device_id.empty()) device_id = trim_text(settings_text(settings, "device_id"));
  return {device_id, agent_id};
}

std::string read_connector_token(const TrayPlace& place, const ordered_json& provision) {
  try {
    const std::string token = trim_text(settings_text(identity_file(place), "agent_token"));
    // The text "None" counts as no token, so the provision's token is used instead of sending that
    // word.
    if (!token.empty() && token != "None") return token;
  } catch (const std::exception&) {
  }
  return trim_text(settings_text(provision, "agent_token"));
}

std::string update_task_name() {
  const char* user = std::getenv("USERNAME");
  std::string name = (user != nullptr && *user != '\0') ? std::string(user) : std::string("CurrentUser");
  for (char& c : name) {
    // A user name of "front desk" becomes "front_desk"; an empty USERNAME was already treated as
    // unset above.
    if (c == '\\' || c == '/' || c == ' ' || c == ':') c = '_';
  }
  return "VedivUvaveviza-" + name;
}

ordered_json update_identity(const TrayPlace& place, const ordered_json& settings) {
  const ordered_json provision = load_provision(place);
  std::string base = get_wexel_url(place, settings);
  if (base.empty()) base = settings_text(provision, "cloud_url");
  const auto [device_id, agent_id] = read_connector_identity(place, settings);
  ordered_json record = ordered_json::object();
  record["base_url"] = clean_url(base);
  record["agent_id"] = agent_id;
  record["token"] = read_connector_token(place, provision);
  record["device_id"] = device_id;
  record["task_name"] = update_task_name();
  return record;
}

void reconcile_device_id(const TrayPlace& place, const ordered_json& settings) {
  try {
    const std::string canonical = trim_text(connector_security(place).device_id());
    const std::string old = settings_text(settings, "device_id");
    // An empty canonical id must not overwrite a stored one, and equal ids need no write.
    if (canonical.empty() || canonical == old) return;
    // Keeps a missing key (nullopt) apart from a key with empty text in the log line below.
    const std::optional<std::string> shown_old =
        settings.is_object() && settings.contains("device_id") ? std::optional<std::string>(old) : std::nullopt;
    SettingsChange change;
    change.set["device_id"] = canonical;
    std::string error;
    if (!save_config(place, change, &error)) {
      tray_logger().debug("device_id reconcile skipped: %s", error);
      return;
    }
    tray_logger().info("DEVICE_ID_RECONCILED | config.json %s -> canonical %s (identity.json)", shown_old, canonical);
  } catch (const std::exception& e) {
    tray_logger().debug("device_id reconcile skipped: %s", e.what());
  }
}

}  // namespace tally_agent::tray
