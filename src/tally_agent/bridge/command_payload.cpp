/*
 * Reads single members from a command's JSON payload without throwing on a missing key or a
 * payload that is not an object.
 */
#include "tally_agent/bridge/command_payload.hpp"

#include "tally_agent/common/text.hpp"

namespace tally_agent::command_payload {

std::optional<std::string> text(const nlohmann::ordered_json& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  const auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  // The number 5 gives "5" and true gives "true"; strings return above, as dump would add quotes.
  return it->dump();
}

std::string trimmed(const nlohmann::ordered_json& payload, std::string_view key) {
  const auto value = text(payload, key);
  return value ? trim_text(*value) : std::string();
}

bool truthy(const nlohmann::ordered_json& payload, std::string_view key) {
  if (!payload.is_object()) return false;
  const auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  // Only emptiness counts, so the texts "false" and "0" are true.
  if (it->is_string()) return !it->get<std::string>().empty();
  return !it->empty();
}

}  // namespace tally_agent::command_payload
