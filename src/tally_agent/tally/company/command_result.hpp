// The result record every command handler returns and the command bridge reports: a JSON
// object with text keys ("success" always, "error_code"/"error_message" on failure, and
// each command's own keys). A plain value type; not shared between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tally_agent {

inline constexpr std::string_view COMMAND_EXECUTION_ERROR = "COMMAND_EXECUTION_ERROR";

class CommandResult {
 public:
  using Json = nlohmann::ordered_json;

  // An empty record (no "success": it counts as failed).
  CommandResult() : fields_(Json::object()) {}

  static CommandResult ok();
  static CommandResult failure(std::string_view error_code, std::string_view error_message);

  // Whatever a handler produced: an object is taken as the record; any other value becomes
  // {success: false, error_code: COMMAND_EXECUTION_ERROR, error_message: its text}.
  static CommandResult from_json(const Json& value);

  // True only for a boolean true under "success".
  bool success() const;
  // The text under the key, when it holds a text.
  std::optional<std::string> text(std::string_view key) const;
  std::optional<std::string> error_code() const { return text("error_code"); }
  std::optional<std::string> error_message() const { return text("error_message"); }

  bool has(std::string_view key) const;
  // The value under the key, or null.
  const Json& get(std::string_view key) const;
  CommandResult& set(std::string_view key, Json value);
  CommandResult& erase(std::string_view key);

  const Json& json() const { return fields_; }

  bool operator==(const CommandResult& other) const = default;

 private:
  Json fields_;
};

}  // namespace tally_agent
