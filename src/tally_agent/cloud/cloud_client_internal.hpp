// Small text and JSON helpers shared by the cloud client's sources (not part of its interface).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tally_agent::cloud_detail {

// Trimmed and lower-cased (ASCII).
std::string lower_trim(std::string_view text);
// The body as JSON, or nothing when it is not JSON.
std::optional<nlohmann::ordered_json> parse_json(const std::string& body);
// The first `n` characters (UTF-8).
std::string head(const std::string& text, std::size_t n);
// An answer body fit for a log line: secret-keyed JSON values, credentials, tax ids and long
// numbers masked, then the first `n` characters.
std::string loggable(const std::string& body, std::size_t n);

}  // namespace tally_agent::cloud_detail
