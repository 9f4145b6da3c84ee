// The update journal `updates/update-journal.json`: the one crash-durable record of where this
// installation's update stands, moved only along the fixed table of allowed transitions and
// written to disk before the step that depends on it. The tray or run process writes it; the
// supervisor only reads it (owns_process). Records are plain values; every function is
// thread-safe, and the atomic rename gives each reader the old or the new record whole.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tally_agent/update/update_result.hpp"

namespace tally_agent {

inline constexpr std::array<std::string_view, 15> UPDATE_JOURNAL_STATES = {
    "IDLE",         "OFFERED",    "DOWNLOADING", "DOWNLOADED", "VERIFIED",
    "DEFERRED_BUSY", "BACKING_UP", "BACKED_UP",   "INSTALLING", "INSTALLED",
    "PROBATION",    "COMMITTED",  "ROLLBACK_STARTED", "ROLLED_BACK", "FAILED_SAFE"};

// While the journal stands in one of these, the update (not the supervisor) owns the
// connector process; the update check calls them its in-flight states.
inline constexpr std::array<std::string_view, 6> PROCESS_OWNING_STATES = {
    "BACKING_UP", "BACKED_UP", "INSTALLING", "INSTALLED", "PROBATION", "ROLLBACK_STARTED"};

inline constexpr std::array<std::string_view, 3> TERMINAL_UPDATE_STATES = {"COMMITTED", "ROLLED_BACK", "FAILED_SAFE"};

inline constexpr double UPDATE_OWNERSHIP_MAX_AGE_S = 90;
inline constexpr double UPDATE_JOURNAL_QUARANTINE_GRACE_S = 900;

bool is_update_journal_state(std::string_view state);
bool is_process_owning_state(std::string_view state);
bool is_terminal_update_state(std::string_view state);
// True when `to` may follow `from`.
bool update_transition_allowed(std::string_view from, std::string_view to);

struct UpdateJournal {
  int schema = 1;
  std::string release_id;
  std::string state = "IDLE";
  std::string from_version;
  std::string to_version;
  std::string expected_build_id;
  std::string expected_agent_id_hash;
  std::string expected_device_id_hash;
  std::string artifact_path;
  std::string artifact_sha256;
  std::string expected_program_tree_sha256;
  std::string backup_path;
  std::string task_backup_path;  // carried, never set
  std::string entered_at;        // UTC ISO 8601 with "+00:00"
  long long attempt = 0;
  std::optional<std::string> last_error_code;

  nlohmann::json to_json() const;
  // The file's text: sorted keys, "," and ":" without blanks, non-ASCII escaped, one line feed.
  std::string file_text() const;
  // UPDATE_JOURNAL_CORRUPT for a value that is not an object, a key that is no journal field, a
  // value of the wrong type, a schema other than 1 or an unknown state; missing keys default.
  static UpdateResult<UpdateJournal> from_json(const nlohmann::json& value);

  bool operator==(const UpdateJournal&) const = default;
};

// The record on disk; the default record (IDLE) when the file is missing;
// UPDATE_JOURNAL_CORRUPT when it cannot be read or is not a journal.
UpdateResult<UpdateJournal> load_update_journal(const std::filesystem::path& journal_path);

// Durable write (temporary file beside it, flushed and synced, renamed over it, folder synced);
// UPDATE_JOURNAL_WRITE_FAILED leaves the previous record in place.
UpdateStatus persist_update_journal(const std::filesystem::path& journal_path, const UpdateJournal& record);

// Moves `current` to `target`: UPDATE_TRANSITION_REFUSED:<from>-><to> (nothing written) when the
// table does not allow it; otherwise `edit` changes further fields, then `state`, `entered_at`
// (now, UTC) and `last_error_code` (the given code, null without one) are set and the record is
// persisted and returned. `now_epoch` defaults to the current time.
UpdateResult<UpdateJournal> transition_update_journal(
    const std::filesystem::path& journal_path, const UpdateJournal& current, std::string_view target,
    std::optional<std::string> error_code = std::nullopt,
    const std::function<void(UpdateJournal&)>& edit = nullptr, std::optional<double> now_epoch = std::nullopt);

// True while an update owns the connector process: a corrupt journal while its file is fresh;
// an owning state while the lease file (when it exists) or else the state's entry time is
// fresh. Fresh means at most `max_age_s` from now either way, so a time stamp in the future
// (a clock set back) holds the supervisor back no longer than a current one.
bool update_owns_process(const std::filesystem::path& journal_path, std::optional<double> now_epoch = std::nullopt,
                         double max_age_s = UPDATE_OWNERSHIP_MAX_AGE_S);

// Sets a corrupt journal aside as "<name>.corrupt-<epoch seconds>" once it is `grace_s` old and
// answers the new path; nothing for a journal that loads or is missing;
// UPDATE_JOURNAL_CORRUPT_RECENT while it is younger; UPDATE_JOURNAL_QUARANTINE_FAILED when the
// rename fails. An earlier copy of the same name is never overwritten.
UpdateResult<std::optional<std::filesystem::path>> quarantine_stale_corrupt_journal(
    const std::filesystem::path& journal_path, std::optional<double> now_epoch = std::nullopt,
    double grace_s = UPDATE_JOURNAL_QUARANTINE_GRACE_S);

// The state of the journal under a data directory; fails like load_update_journal.
UpdateResult<std::string> update_journal_state(const std::filesystem::path& data_dir);

}  // namespace tally_agent
