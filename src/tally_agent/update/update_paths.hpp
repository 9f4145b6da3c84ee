// Where the updater keeps its files under the data directory: the `updates` folder (the data
// directory's UPDATES_DIR) with the journal, one folder per release (named by its release id)
// and the saved installers. A release id comes from the cloud, so it names a folder only when
// it is one safe path component. Pure, thread-safe.
#pragma once

#include <filesystem>
#include <string_view>

#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/update/update_result.hpp"

namespace tally_agent {

inline constexpr std::string_view UPDATE_JOURNAL_FILE = "update-journal.json";
inline constexpr std::string_view UPDATE_LEASE_FILE = "update-helper-heartbeat.json";
inline constexpr std::string_view STAGED_INSTALLER_FILE = "VedivUvavevizaSetup.exe";
// The signed envelope of the staged release, beside its installer.
inline constexpr std::string_view STAGED_MANIFEST_FILE = "release-manifest.json";
inline constexpr std::string_view INSTALLER_LAUNCH_FILE = "installer-launch.json";
inline constexpr std::string_view PERSON_REQUESTED_FILE = "person-requested.json";
inline constexpr std::string_view UNKNOWN_RELEASE_DIR = "unknown-release";
inline constexpr std::string_view SAVED_INSTALLERS_DIR = "installers";

std::filesystem::path updates_dir(const std::filesystem::path& data_dir);
std::filesystem::path update_journal_path(const std::filesystem::path& data_dir);

// One path component that stays inside its folder on every platform: not empty, not "." or
// "..", no "/", "\\" or ":" and no control character.
bool is_safe_release_id(std::string_view release_id);

// The release folder `updates/<release_id>`; RELEASE_ID_INVALID for an id that is not safe.
UpdateResult<std::filesystem::path> release_dir(const std::filesystem::path& data_dir, std::string_view release_id);
// As release_dir, but an empty id names `updates/unknown-release` (launch records, counters).
UpdateResult<std::filesystem::path> release_dir_or_unknown(const std::filesystem::path& data_dir,
                                                           std::string_view release_id);

}  // namespace tally_agent
