// The small pieces shared by everything that reads the connector's role health files from the
// outside: which files of a folder are health files, and how a counter or a pid is read from a
// record. Pure apart from listing the folder; thread-safe; never throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace tally_agent::supervisor {

// The files of `dir` whose names begin "health-" and end ".json", sorted by name so that the
// same folder is always read in the same order; empty when the folder cannot be listed.
std::vector<std::filesystem::path> health_file_paths(const std::filesystem::path& dir);

// A counter of a record: a JSON number (never a boolean), truncated to a whole number.
std::optional<std::int64_t> counter_value(const nlohmann::json& value);

// A pid of a record: a whole number, a finite fraction (truncated) or a decimal text; a
// boolean or anything else is no pid.
std::optional<std::int64_t> pid_value(const nlohmann::json& value);

}  // namespace tally_agent::supervisor
