// Owner-only file and folder permissions (Windows: icacls; here: chmod 0600 / 0700).
#pragma once

#include <filesystem>

namespace tally_agent::platform {

// Restricts an existing file to its owner (read/write); answers false on failure.
bool make_owner_only_file(const std::filesystem::path& path);
// Restricts an existing folder to its owner (rwx); answers false on failure.
bool make_owner_only_dir(const std::filesystem::path& path);
// Can this process create and delete a file in `dir`? (creates the folder when missing)
bool dir_is_writable(const std::filesystem::path& dir);

}  // namespace tally_agent::platform
