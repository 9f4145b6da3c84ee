/*
 * Turns JSON values of differing types into plain text or a truth value by switching on the stored
 * type, so callers need no type checks of their own; member_text() builds on value_text() with its
 * default fallback.
 */
#include "tally_agent/supervisor/recovery/recovery_text.hpp"

#include "tally_agent/common/json_text.hpp"

namespace tally_agent::recovery {

std::string value_text(const nlohmann::json& value, std::string_view fallback) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: return value.get<std::string>();
    case nlohmann::json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    // Parsed non-negative integers are stored as unsigned, so a value above the signed range, such
    // as 18446744073709551615, keeps its digits here.
    case nlohmann::json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return json_text::number(value.get<double>());
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case nlohmann::json::value_t::null: return "";
    default: return std::string(fallback);
  }
}

// An absent member, null, an empty string, an array and an object give the same "", so the result
// can't tell them apart.
std::string member_text(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return "";
  const auto it = object.find(key);
  return it == object.end() ? std::string() : value_text(*it);
}

bool truthy(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return false;
    case nlohmann::json::value_t::boolean: return value.get<bool>();
    case nlohmann::json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float: return value.get<double>() != 0.0;
    // Length alone decides, so the texts "0" and "false" are true.
    case nlohmann::json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: return !value.empty();
    default: return false;
  }
}

}  // namespace tally_agent::recovery
