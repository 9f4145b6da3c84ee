/*
 * Reduces loosely typed settings values to plain text and judges firm names after trimming and
 * lower-casing, with one placeholder list shared by the strict and the weak test.
 */
#include "tally_agent/tray/state/firm_rules.hpp"

#include "tally_agent/common/text.hpp"

namespace tally_agent::tray {

namespace {

bool is_placeholder(std::string_view lowered) {
  return lowered.empty() || lowered == "default" || lowered == "none" || lowered == "null";
}

}  // namespace

bool is_valid_firm_id(std::optional<std::string_view> firm) {
  if (!firm) return false;
  const std::string lowered = ascii_lower(trim_view(*firm));
  if (is_placeholder(lowered)) return false;
  // The size test demands something after the prefix: "firm-" has 5 characters and fails, "firm-7"
  // has 6 and passes.
  return lowered.size() > 5 && lowered.compare(0, 5, "firm-") == 0;
}

bool firm_counts_as_linked(std::string_view firm) { return !is_placeholder(ascii_lower(trim_view(firm))); }

std::string settings_text(const nlohmann::ordered_json& settings, std::string_view key) {
  if (!settings.is_object()) return {};
  const auto it = settings.find(std::string(key));
  if (it == settings.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  // A firm stored as the number 42 thus reads as "42" instead of being lost.
  if (it->is_number()) return it->dump();
  return {};
}

std::string settings_firm(const nlohmann::ordered_json& settings) {
  std::string firm = settings_text(settings, "firm_id");
  if (firm.empty()) firm = settings_text(settings, "tenant_id");
  return trim_text(firm);
}

}  // namespace tally_agent::tray
