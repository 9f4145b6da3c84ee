// The last lines of a text file without reading more than its last bytes: the log tails of
// the support commands and the diagnostic bundle. Free function without state; thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tally_agent {

// At most the last `max_bytes` of the file (a line cut by that start dropped), undecodable
// bytes dropped, split at line feeds (a carriage return before one dropped), at most the
// last `max_lines` lines. Nothing when the file cannot be opened or read; never throws.
std::optional<std::vector<std::string>> read_tail_lines(const std::filesystem::path& path, std::size_t max_bytes,
                                                        std::size_t max_lines);

}  // namespace tally_agent
