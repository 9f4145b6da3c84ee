// Helpers shared by the store's source files only: how values are encoded into the file.
// Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tally_agent/store/db.hpp"

namespace tally_agent::db_detail {

inline constexpr std::string_view kLoggerName = "VedivUvaveviza";

// A JSON string is kept as its text; any other value becomes its JSON text in the one-line
// form with ASCII escapes.
std::string json_text_of(const DbJson& value);
// NULL for nothing, else json_text_of.
std::optional<std::string> json_or_null(const std::optional<DbJson>& value);
// NULL for nothing and for a value that counts as empty (null, false, 0, "", [], {}).
std::optional<std::string> json_unless_empty(const std::optional<DbJson>& value);


}  // namespace tally_agent::db_detail
