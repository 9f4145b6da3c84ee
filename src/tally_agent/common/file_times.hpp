// When a file was last modified, in wall-clock seconds since the epoch, for the age rules of
// leases, beacons and journals that judge a file by its modification time. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>

namespace tally_agent {

// The modification time (with its fraction), or nothing when it cannot be read.
std::optional<double> file_mtime_epoch(const std::filesystem::path& path);

}  // namespace tally_agent
