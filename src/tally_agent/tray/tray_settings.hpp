// The tray's settings beside the connector's record in config.json, the provision file that
// ships with a download, the effective cloud URL and the connector's health snapshot. Plain
// functions over files; readers answer an empty record or text on any failure, and every
// write goes through the config-file lock, re-reading the file and changing only its own
// keys, so no other writer's keys are lost. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/common/log.hpp"

namespace tally_agent::tray {

using nlohmann::ordered_json;

// The build's default cloud API base URL.
std::string_view default_wexel_url();

// The tray entry's own lines.
const log::Logger& tray_logger();

// Where the tray finds its files; on this platform the settings folder and the connector
// data directory are the same folder.
struct TrayPlace {
  std::filesystem::path config_dir;   // folder of config.json (the log folder)
  std::filesystem::path data_dir;     // connector data directory
  std::filesystem::path working_dir;  // first provision candidate
  std::filesystem::path program_dir;  // folder of the executable
  std::filesystem::path config_path() const;
  // The process's folders (after bootstrap): data directory, current folder, program folder.
  static TrayPlace of_process();
  // Every folder the same (tests).
  static TrayPlace in(const std::filesystem::path& dir);
};

// The settings object, or an empty object when config.json is missing, unreadable, not JSON
// or not an object.
ordered_json load_config(const TrayPlace& place);

// A tray writer's change: keys to set and keys to remove; every other key of the file stays.
struct SettingsChange {
  ordered_json set = ordered_json::object();
  std::vector<std::string> remove;
};
// Writes the change (indent 2, non-ASCII escaped, owner-only). False with `error` set when the
// file could not be written.
bool save_config(const TrayPlace& place, const SettingsChange& change, std::string* error = nullptr);

std::vector<std::filesystem::path> candidate_provision_files(const TrayPlace& place);
// The first candidate that parses as an object, else an empty object.
ordered_json load_provision(const TrayPlace& place);
// The provision's `cloud_url`, trimmed and without trailing "/", else empty.
std::string provisioned_wexel_url(const TrayPlace& place);
bool provision_found(const TrayPlace& place);

// True for an empty URL or one of the local development addresses on port 8000.
bool is_local_stub_url(std::string_view url);
// Trimmed, trailing "/" removed.
std::string clean_url(std::string_view url);
// The cloud URL the settings hold: the tray's `wexel_url`, else the connector's `cloud_url`
// (the key a person writes by hand), cleaned; empty when neither is set.
std::string saved_wexel_url(const ordered_json& settings);
// The saved URL, unless it is a local stub and a provisioned URL exists; else the provisioned
// URL (possibly empty).
std::string get_wexel_url(const TrayPlace& place, const ordered_json& settings);
std::string get_wexel_url(const TrayPlace& place);

// health_snapshot.json when at most `max_age_s` old by its modification time, else empty.
ordered_json read_health_snapshot(const TrayPlace& place, const WallClock& wall, double max_age_s = 90.0);

// The host's network name, else "PC".
std::string host_label();

}  // namespace tally_agent::tray
