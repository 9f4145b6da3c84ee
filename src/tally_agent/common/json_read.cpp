/*
 * Text passes a blank check and a linear depth scan before the library parser sees it, so text
 * nested too deeply is never built into a tree. Both public parsers share one template and differ
 * only in the JSON type they build.
 */
#include "tally_agent/common/json_read.hpp"

#include <algorithm>

namespace tally_agent {
namespace {

// "line L column C" of the offending byte (the parser counts bytes read from 1), counting
// lines and columns from 1 like the usual JSON error texts.
std::string position_text(std::string_view text, std::size_t bytes_read) {
  const std::size_t at = bytes_read == 0 ? 0 : std::min(bytes_read - 1, text.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

template <typename J>
std::optional<J> parse(std::string_view text, std::string* error) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    if (error) *error = "line 1 column 1";
    return std::nullopt;
  }
  if (nests_deeper_than(text, MAX_JSON_DEPTH)) {
    if (error) *error = "nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
    return std::nullopt;
  }
  try {
    return J::parse(text.begin(), text.end());
  } catch (const typename J::parse_error& e) {
    // The library's own message quotes the bytes it read.
    if (error) *error = position_text(text, e.byte);
  } catch (...) {
    // Other exceptions carry no byte position, such as the out-of-range error for 1e999.
    if (error) *error = "line 1 column 1";
  }
  return std::nullopt;
}

}  // namespace

bool nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Steps over the escaped character, so an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closer at depth 0 is ignored; a negative depth would hide later nesting from the
      // limit.
      --depth;
    }
  }
  return false;
}

std::optional<nlohmann::json> parse_json(std::string_view text, std::string* error) {
  return parse<nlohmann::json>(text, error);
}

std::optional<nlohmann::ordered_json> parse_ordered_json(std::string_view text, std::string* error) {
  return parse<nlohmann::ordered_json>(text, error);
}

}  // namespace tally_agent
