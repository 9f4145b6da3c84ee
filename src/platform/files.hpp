// Owner-only file and folder permissions (Windows: icacls; here: chmod 0600 / 0700) and the
// creation and modification times of a file. Free functions; thread-safe.
#pragma once

#include <filesystem>
#include <optional>

namespace tally_agent::platform {

// Restricts an existing file to its owner (read/write); answers false on failure.
bool make_owner_only_file(const std::filesystem::path& path);
// Restricts an existing folder to its owner (rwx); answers false on failure.
bool make_owner_only_dir(const std::filesystem::path& path);
// Can this process create and delete a file in `dir`? (creates the folder when missing)
bool dir_is_writable(const std::filesystem::path& dir);

// When the file was created (its birth time), in Unix seconds; nothing when it is missing or
// the file system keeps no creation time.
std::optional<double> file_creation_time(const std::filesystem::path& path);
// When the file was last modified, in Unix seconds; nothing when it cannot be read.
std::optional<double> file_modified_time(const std::filesystem::path& path);

}  // namespace tally_agent::platform
