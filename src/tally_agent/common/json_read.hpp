// The one reader of JSON text from outside the process (state files, provision and config
// files, cloud answers): well-formed JSON nested at most MAX_JSON_DEPTH levels deep, so that
// no later step (copy, compare, save) recurses deeply enough to overflow the stack. Pure,
// thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tally_agent {

// Arrays and objects inside one another: `[[1]]` is two levels.
inline constexpr int MAX_JSON_DEPTH = 64;

// The value of `text`, or nothing when it is not JSON, is empty or blank, or nests deeper than
// MAX_JSON_DEPTH. `error`, when given, receives only where the text stopped being JSON
// ("line L column C") or "nested deeper than 64 levels", never the text itself, which may
// hold a credential.
std::optional<nlohmann::json> parse_json(std::string_view text, std::string* error = nullptr);
std::optional<nlohmann::ordered_json> parse_ordered_json(std::string_view text, std::string* error = nullptr);

// True when the arrays and objects of `text` nest more than `limit` levels deep (strings are
// skipped; the text need not be valid JSON). Linear, and no recursion.
bool nests_deeper_than(std::string_view text, int limit);

}  // namespace tally_agent
