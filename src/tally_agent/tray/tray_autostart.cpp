/*
 * Decides from the settings whether the tray should start at logon, and reads or writes the logon
 * entry through the platform layer. The answer for a missing setting depends on the role. Deciding
 * and registering are separate steps; neither triggers the other.
 */
#include "tally_agent/tray/tray_autostart.hpp"

#include "platform/autostart.hpp"
#include "tally_agent/tray/tray_settings.hpp"

namespace tally_agent::tray {

bool json_truthy(const nlohmann::ordered_json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get<std::string>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

bool autostart_wanted(const nlohmann::ordered_json& settings, std::string_view role) {
  const bool present = settings.is_object() && settings.contains("autostart");
  // `present` is tested before at(), which would throw for a missing key. Settings of {} give true
  // here and false on the line below.
  if (role == "run") return !present || json_truthy(settings.at("autostart"));
  return present && json_truthy(settings.at("autostart"));
}

bool autostart_registered() { return platform::autostart_enabled(std::string(AUTOSTART_NAME)); }

void register_autostart(const std::filesystem::path& program) {
  const std::string name(AUTOSTART_NAME);
  if (const auto error = platform::register_autostart(name, "Wexel Connector", {program.string()})) {
    tray_logger().warning("TRAY: Could not register autostart: %s", *error);
    return;
  }
  tray_logger().info("TRAY: Registered autostart %s -> %s", platform::autostart_entry_path(name).string(),
                     program.string());
}

}  // namespace tally_agent::tray
