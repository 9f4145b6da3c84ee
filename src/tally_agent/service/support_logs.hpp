// The log window the cloud asks for with COLLECT_LOGS: one of the connector's own log files,
// chosen by a fixed key (never a path from the cloud), read as a bounded tail, a forward page
// from a byte offset, or a page from a time stamp, with credentials redacted. Free functions
// without state; they open the files read-only while every role keeps writing and rotating
// them. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/tally/company/command_result.hpp"

namespace tally_agent::support_logs {

inline constexpr int DEFAULT_LINES = 400;
inline constexpr int MIN_LINES = 1;
inline constexpr int MAX_LINES = 5000;
inline constexpr std::uint64_t READ_WINDOW_BYTES = 524'288;
inline constexpr std::size_t TEXT_BUDGET = 60'000;
inline constexpr std::uint64_t SEEK_STOP_RANGE_BYTES = 65'536;
inline constexpr int SEEK_MAX_HALVINGS = 48;
inline constexpr int SEEK_PROBE_LINES = 50;
// The folder name of the connector's files under the per-user application data folders.
inline constexpr std::string_view APP_FOLDER = "VedivUvaveviza";

// Where a log file can be: the data directory, and the connector's folder under the per-user
// application data folders when those are set.
struct LogLocations {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> local_app_data;  // LOCALAPPDATA
  std::optional<std::filesystem::path> app_data;        // APPDATA
  static LogLocations from_environment(const std::filesystem::path& data_dir);
};

// The choice key of a `file` value (blanks trimmed, any case): connector, supervisor, boot or
// run; anything else is connector.
std::string choice_key(std::string_view file);
// connector.log, connector-supervisor.log, boot_trace.log or connector-run.log.
std::string file_for_choice(std::string_view key);

// The places `file_name` may be, in order; existing or not.
std::vector<std::filesystem::path> candidates(const LogLocations& where, std::string_view file_name);

// The `lines` of a request clamped to MIN_LINES..MAX_LINES (absent, null or 0: DEFAULT_LINES).
// Throws std::invalid_argument when the value is not a whole number.
int requested_lines(const nlohmann::ordered_json& payload);

// A byte offset in `in` (of `size` bytes) from which the lines stamped at or after `since`
// begin, found by halving; 0 when the target is earlier than every stamp.
std::uint64_t seek_since(std::istream& in, std::uint64_t size, std::string_view since);

// The COLLECT_LOGS answer for `payload`. Throws std::invalid_argument only for a `lines` or
// `offset_bytes` that is not a whole number; a failure while reading is answered as
// LOG_COLLECT_FAILED.
CommandResult collect(const nlohmann::ordered_json& payload, const LogLocations& where);

}  // namespace tally_agent::support_logs
