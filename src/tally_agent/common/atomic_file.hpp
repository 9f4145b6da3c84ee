// Atomic file writes and tolerant JSON-file reads for every state file of the data directory.
// A write goes to a uniquely named temporary file beside the target, is flushed (and fsync'ed
// when asked), then renamed over the target; the directory is fsync'ed for durable writes.
// Thread-safe: several threads may write the same target at once (last rename wins).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tally_agent {

struct AtomicWriteOptions {
  bool fsync = false;          // fsync the file before rename and the directory after
  bool owner_only = false;     // create with mode 0600 before any byte is written
  bool sync_directory = true;  // with fsync: also the directory (journals); beacons need the file only
};

// Answers true on success; on failure removes its temporary file, leaves the target as it
// was and answers false (`error`, when given, receives the reason). Missing parent folders
// are created. Never throws.
bool atomic_write_text(const std::filesystem::path& target, std::string_view content,
                       AtomicWriteOptions options = {}, std::string* error = nullptr);

// Removes what writers of `target` leave beside it when they are killed between creating
// their temporary file and renaming it: ".<name>.tmp.<pid>.<...>" (the form atomic_write_text
// and the owner-only secret writer use), links of that name included. A temporary whose
// process still runs (this one too) is kept, since it may be being written now. Answers how
// many were removed. Never throws.
std::size_t remove_stale_temporaries(const std::filesystem::path& target);

// Forces the folder's entries (a rename into it) to disk; a folder that cannot be opened is
// left as it is.
void fsync_directory(const std::filesystem::path& dir);

// The file's bytes, or nothing when missing or unreadable.
std::optional<std::string> read_file_text(const std::filesystem::path& path);

// JSON value of the file, or nothing when missing, unreadable, empty, half-written, not JSON
// or nested deeper than MAX_JSON_DEPTH (json_read.hpp). `parse_error`, when given, receives
// what parse_json tells (never file bytes, since the file may hold a credential),
// "unreadable" for a missing or unreadable file, and for read_json_object_file "not an
// object" for JSON of another type.
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path,
                                             std::string* parse_error = nullptr);
std::optional<nlohmann::ordered_json> read_ordered_json_file(const std::filesystem::path& path,
                                                             std::string* parse_error = nullptr);
// As read_json_file, but only an object counts; any other JSON type reads as nothing.
std::optional<nlohmann::json> read_json_object_file(const std::filesystem::path& path,
                                                    std::string* parse_error = nullptr);

// Moves an unreadable file aside to "<name>.<suffix>" (e.g. "identity.json.unreadable-<UTC>";
// ".1", ".2", ... behind it when that name is taken, so no earlier copy is lost) before
// anything replaces it; answers the new path, or nothing when the move failed.
std::optional<std::filesystem::path> move_aside(const std::filesystem::path& path,
                                                std::string_view suffix);

}  // namespace tally_agent
