// The JSON text forms the system emits. nlohmann's dump() differs from these in number form,
// separators and escaping, so every hashed, signed or file-stored JSON text is written here.
// Numbers: integers as integers; doubles in the shortest round-trip form with ".0" on integral
// values and exponent form from 1e16 up ("1000000000000000.0", "1e+16"); NaN and infinities
// as null. Text is UTF-8; a malformed byte is written as U+FFFD. Pure, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tally_agent::json_text {

using nlohmann::json;
using nlohmann::ordered_json;

// 1. compact, keys sorted, "," ":" separators, non-ASCII kept (canonical, for hashes/signatures).
std::string canonical(const json& value);
std::string canonical(const ordered_json& value);
// 2. compact, keys sorted, non-ASCII escaped as \uXXXX (the legacy request signature).
std::string sorted_ascii(const json& value);
std::string sorted_ascii(const ordered_json& value);
// 3. caller's key order, compact, non-ASCII kept (bodies as sent).
std::string compact(const ordered_json& value);
// Forms 3 and 2 of an object one of whose members (`key`, at its place in `object`, whose
// own value there is not read) is given as `text`, already written in that form: a body whose
// bulk was serialised once is written around it without reading it back.
std::string compact_with_text(const ordered_json& object, std::string_view key, std::string_view text);
std::string sorted_ascii_with_text(const ordered_json& object, std::string_view key, std::string_view text);
// Form 1 text turned into form 2: every character outside ASCII (they stand only inside
// strings) written as \uXXXX, above U+FFFF as a surrogate pair, exactly as form 2 writes it.
std::string ascii_escaped(std::string_view text);
// The array of the values given as their texts, in this order: "[" + texts joined by "," + "]".
std::string array_of_texts(const std::vector<std::string_view>& texts);
// 4. indented by 2, keys in the value's order, non-ASCII escaped or kept (state files).
std::string indented(const ordered_json& value, bool ensure_ascii = false);
std::string indented(const json& value, bool ensure_ascii = false);
// 5. one line with ", " and ": " separators ({"a": 1, "b": [2, 3]}); keys in the value's order.
std::string spaced(const ordered_json& value, bool ensure_ascii = false);
std::string spaced(const json& value, bool ensure_ascii = false);

// A value that may be absent, as JSON: the value, or null.
template <typename T>
ordered_json or_null(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// The number form alone (as used inside the forms above).
std::string number(double value);

}  // namespace tally_agent::json_text
