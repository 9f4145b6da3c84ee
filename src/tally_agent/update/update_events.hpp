// What the updater tells the cloud about each release: the event body built from the journal,
// the once-only report (a marker file in the release folder, written only after the cloud
// accepted the event), the terminal report of a settled journal, and the best-effort report
// action of an update entry. Reports are telemetry: they decide nothing and callers ignore
// their failures. Thread-safe; the marker makes a repeat a no-op.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tally_agent/update/secure_update_client.hpp"
#include "tally_agent/update/update_journal.hpp"

namespace tally_agent {

inline constexpr std::array<std::string_view, 8> UPDATE_EVENTS = {
    "VERIFIED", "DEFERRED_BUSY", "INSTALLING", "PROBATION", "ROLLBACK_STARTED", "COMMITTED", "ROLLED_BACK", "FAILED"};

inline constexpr double REPORT_TIMEOUT_S = 10;

// UUID version 5 in the URL namespace of "wexel-connector-update:<release_id>:<event>", so one
// event of one release always carries the same id.
std::string update_event_id(std::string_view release_id, std::string_view event);

// {event_id, event, device_id_hash (null when empty), from_version, to_version, reason_code,
//  details: {attempt}}.
nlohmann::json update_event_payload(const UpdateJournal& journal, std::string_view event);

// COMMITTED -> COMMITTED, ROLLED_BACK -> ROLLED_BACK, FAILED_SAFE -> FAILED; nothing otherwise.
std::optional<std::string_view> terminal_update_event(std::string_view state);

// "reported-<event in lower case>" in the journal's release folder.
UpdateResult<std::filesystem::path> update_event_marker(const std::filesystem::path& data_dir,
                                                        const UpdateJournal& journal, std::string_view event);

// Sends the event once per release: nothing when its marker exists; the marker ("accepted" and
// a line break) only after the cloud accepted it, so a failed report is sent again next time
// with the same event id.
UpdateStatus report_state_once(const SecureUpdateClient& client, const std::filesystem::path& data_dir,
                               const UpdateJournal& journal, std::string_view event);
// The terminal event of a settled journal with a release id, once; otherwise nothing.
UpdateStatus report_terminal_once(const SecureUpdateClient& client, const std::filesystem::path& data_dir,
                                  const UpdateJournal& journal);

// Sends one event of a journal once; the action loads the trusted keys anew and builds its own
// client with REPORT_TIMEOUT_S for each report.
using UpdateReportAction = std::function<UpdateStatus(const UpdateJournal& journal, std::string_view event)>;

struct UpdateReporterSettings {
  std::string base_url;
  std::string agent_id;
  std::string token;
  std::string device_id;
  std::string terms_revision;
  std::filesystem::path data_dir;
  std::filesystem::path trusted_keys_path;  // empty: the shipped release_keys.json
  std::string ca_bundle;                    // empty: the system's store
  std::string running_version;              // empty: this build's version
  std::string build_id;                     // empty: this build's id
};

// The client settings of that installation: the trusted keys loaded from its key file (the
// shipped release_keys.json when none is named; its codes when it is missing or broken), and
// this build's version and id where none is given.
UpdateResult<UpdateClientSettings> update_client_settings(UpdateReporterSettings installation, double timeout_s);

// Nothing when the base URL does not begin with "https://" (any case) or the agent id or token
// is empty.
std::optional<UpdateReportAction> make_update_reporter(UpdateReporterSettings settings);

// Sends the event over the journal as it is on disk, ignoring every failure.
void report_best_effort(const std::optional<UpdateReportAction>& action, const std::filesystem::path& data_dir,
                        std::string_view event);

}  // namespace tally_agent
