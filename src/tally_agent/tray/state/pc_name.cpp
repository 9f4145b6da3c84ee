/*
 * Picks the PC's name from the settings' label through settings_text, so a numeric label works
 * too, and falls back to the trimmed host name when that text is empty.
 */
#include "tally_agent/tray/state/pc_name.hpp"

#include "platform/host.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/tray/state/firm_rules.hpp"

namespace tally_agent::tray {

std::string host_pc_name() { return trim_text(platform::host_name()); }

std::string pc_name(const nlohmann::ordered_json& settings) {
  std::string name = settings_text(settings, "node_label");
  if (name.empty()) name = host_pc_name();
  return name;
}

}  // namespace tally_agent::tray
