// Small text and JSON helpers shared by the cloud client's sources (not part of its interface).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tally_agent/common/utf8.hpp"

namespace tally_agent::cloud_detail {

// Trimmed and lower-cased (ASCII).
std::string lower_trim(std::string_view text);
// The body as JSON, or nothing when it is not JSON (or nests too deep: see json_read.hpp).
std::optional<nlohmann::ordered_json> parse_json(const std::string& body);
// An answer body fit for a log line: secret-keyed JSON values, credentials, tax ids and long
// numbers masked, then the first `n` characters.
std::string loggable(const std::string& body, std::size_t n);

}  // namespace tally_agent::cloud_detail
