// The short tail of the connector's log that the heartbeat carries: the last lines of the most
// recently written connector log, read from at most its last few kilobytes. Free functions
// without state; thread-safe; never throw.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tally_agent {

inline constexpr std::size_t LOG_TAIL_MAX_BYTES = 6000;
inline constexpr std::size_t LOG_TAIL_MAX_LINES = 30;

// The connector's logs in the data directory: the tray role's connector.log and the headless
// role's connector-run.log (on this platform both live there).
std::vector<std::filesystem::path> connector_log_candidates(const std::filesystem::path& data_dir);

// The existing regular file among `candidates` written last (the first of equal times), or
// nothing.
std::optional<std::filesystem::path> newest_existing_file(const std::vector<std::filesystem::path>& candidates);

// The last `max_lines` lines (joined by line feeds) of the existing candidate modified last;
// longer than `max_bytes`, only its last `max_bytes` bytes are read and their first, partial
// line dropped. Bytes that are not UTF-8 are dropped and credentials redacted (the tail leaves
// the PC). Empty text when no file can be read.
std::string recent_log_tail(const std::vector<std::filesystem::path>& candidates,
                            std::size_t max_bytes = LOG_TAIL_MAX_BYTES, std::size_t max_lines = LOG_TAIL_MAX_LINES);

}  // namespace tally_agent
