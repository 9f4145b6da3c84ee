/*
 * Builds the updater's paths by joining names onto the data directory, and lets a release id
 * become a folder name only after is_safe_release_id accepts it.
 */
#include "tally_agent/update/update_paths.hpp"

namespace tally_agent {

namespace fs = std::filesystem;

fs::path updates_dir(const fs::path& data_dir) { return data_dir / UPDATES_DIR; }

fs::path update_journal_path(const fs::path& data_dir) { return updates_dir(data_dir) / UPDATE_JOURNAL_FILE; }

bool is_safe_release_id(std::string_view release_id) {
  if (release_id.empty() || release_id == "." || release_id == "..") return false;
  for (const char c : release_id) {
    // Where char is signed, bytes from 0x80 up would be negative and fall below 0x20; the cast
    // lets non-ASCII ids pass.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

UpdateResult<fs::path> release_dir(const fs::path& data_dir, std::string_view release_id) {
  if (!is_safe_release_id(release_id)) return update_refusal("RELEASE_ID_INVALID");
  return updates_dir(data_dir) / fs::path(std::string(release_id));
}

UpdateResult<fs::path> release_dir_or_unknown(const fs::path& data_dir, std::string_view release_id) {
  // Only an empty id gets the fallback folder; an unsafe one is still refused by release_dir.
  if (release_id.empty()) return updates_dir(data_dir) / UNKNOWN_RELEASE_DIR;
  return release_dir(data_dir, release_id);
}

}  // namespace tally_agent
