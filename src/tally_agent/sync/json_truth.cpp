/*
 * Reduces a JSON value of any type to true or false, and looks up an object's member without
 * throwing when there is none.
 */
#include "tally_agent/sync/json_truth.hpp"

namespace tally_agent {

bool json_truthy(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::boolean: return value.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer: return value.get<long long>() != 0;
    case nlohmann::ordered_json::value_t::number_unsigned: return value.get<unsigned long long>() != 0;
    case nlohmann::ordered_json::value_t::number_float: return value.get<double>() != 0.0;
    // Only the length counts, so "0", "false" and " " are all true.
    case nlohmann::ordered_json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case nlohmann::ordered_json::value_t::array:
    case nlohmann::ordered_json::value_t::object: return !value.empty();
    default: return false;
  }
}

nlohmann::ordered_json json_member_or_null(const nlohmann::ordered_json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  // Both arms must have the JSON type, hence the explicit null; the member is returned as a copy.
  return it == object.end() ? nlohmann::ordered_json(nullptr) : *it;
}

}  // namespace tally_agent
