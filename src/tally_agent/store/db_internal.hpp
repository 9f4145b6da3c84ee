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

// Leading and trailing white space removed.
std::string strip_space(std::string_view text);
// Stripped, and every run of white space made one blank.
std::string collapse_space(std::string_view text);

// The first `max_chars` characters (not bytes) of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t max_chars);

}  // namespace tally_agent::db_detail
