/*
 * Decides whether a run that cannot pair has a firm to work for, and words the message if it has
 * none. Sources are tried in turn: a stored connector token or provision file, the environment,
 * then the settings; the first that suffices ends the check with no message.
 */
#include "tally_agent/tray/run_settings.hpp"

#include <vector>

#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/tray/state/firm_rules.hpp"
#include "tally_agent/tray/tray_identity.hpp"

namespace tally_agent::tray {

namespace {

// A variable holding only spaces counts as unset.
bool env_set(const char* name) { return !trim_text(env::get(name).value_or("")).empty(); }

}  // namespace

std::optional<std::string> missing_run_settings(const TrayPlace& place, const ordered_json& settings) {
  try {
    // A registered PC needs no firm to start; a provision file brings its own.
    if (!read_connector_token(place, ordered_json::object()).empty() || provision_found(place)) return std::nullopt;
    if (env_set("WEXEL_TENANT_ID") || env_set("WEXEL_FIRM_ID")) return std::nullopt;
    if (!is_unpaired_firm(settings_text(settings, "tenant_id"))) return std::nullopt;
    std::vector<std::string> missing = {"tenant_id (the firm this PC works for)"};
    // A missing URL never causes the message by itself, since a default exists; it is only listed
    // beside a missing firm.
    if (saved_wexel_url(settings).empty() && !env_set("WEXEL_CLOUD_URL")) {
      missing.push_back("cloud_url (else " + std::string(default_wexel_url()) + " is used)");
    }
    std::string list;
    for (const auto& item : missing) list += (list.empty() ? "" : ", ") + item;
    return "HEADLESS: this PC is not linked to a firm and `run` does not pair it. Missing in " +
           place.config_path().string() + ": " + list +
           ". Write them there, for example {\"cloud_url\": \"https://wexel.example\", \"tenant_id\": \"My-Firm\", "
           "\"tally_port\": 9000}, or start the tray (no argument) to pair this PC.";
  } catch (const std::exception&) {
    // An exception gives the same answer as complete settings.
    return std::nullopt;
  }
}

}  // namespace tally_agent::tray
