/*
 * Builds, reads and edits the one JSON object that holds a command's result. Looking up an absent
 * key gives false, nothing or null instead of an error.
 */
#include "tally_agent/tally/company/command_result.hpp"

namespace tally_agent {

CommandResult CommandResult::ok() {
  CommandResult result;
  result.set("success", true);
  return result;
}

CommandResult CommandResult::failure(std::string_view error_code, std::string_view error_message) {
  CommandResult result;
  result.set("success", false).set("error_code", std::string(error_code)).set("error_message", std::string(error_message));
  return result;
}

CommandResult CommandResult::from_json(const Json& value) {
  if (value.is_object()) {
    CommandResult result;
    result.fields_ = value;
    return result;
  }
  // A text is used as it is, because dump would wrap it in quotes; a JSON null becomes the text
  // null.
  const std::string what = value.is_string() ? value.get<std::string>() : value.dump();
  return failure(COMMAND_EXECUTION_ERROR, what);
}

bool CommandResult::success() const {
  const auto it = fields_.find("success");
  // The type is checked before get, which throws on a mismatch; the number 1 or the text "true"
  // counts as failure.
  return it != fields_.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> CommandResult::text(std::string_view key) const {
  const auto it = fields_.find(key);
  if (it == fields_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool CommandResult::has(std::string_view key) const { return fields_.contains(key); }

const CommandResult::Json& CommandResult::get(std::string_view key) const {
  // Static, so the returned reference outlives the call. A reference to a found value lasts only
  // until the record is changed.
  static const Json kNull;
  const auto it = fields_.find(key);
  return it == fields_.end() ? kNull : *it;
}

CommandResult& CommandResult::set(std::string_view key, Json value) {
  fields_[std::string(key)] = std::move(value);
  return *this;
}

CommandResult& CommandResult::erase(std::string_view key) {
  fields_.erase(std::string(key));
  return *this;
}

}  // namespace tally_agent
