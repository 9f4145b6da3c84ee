// Free and total space of the volume that holds a path (Windows: GetDiskFreeSpaceExW), for the
// supervisor's disk figures and the crash-evidence floor. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tally_agent::platform {

struct DiskSpace {
  std::uint64_t free_bytes = 0;   // available to this (unprivileged) process
  std::uint64_t total_bytes = 0;
};

// The space of the volume holding `path`; nothing when it cannot be read (`error`, when given,
// receives the system's reason).
std::optional<DiskSpace> disk_space(const std::filesystem::path& path, std::string* error = nullptr);

}  // namespace tally_agent::platform
