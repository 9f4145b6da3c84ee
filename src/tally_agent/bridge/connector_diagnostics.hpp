// The diagnostic bundle: a bounded, redacted evidence pack that tells why an agent is blocked
// (health, circuit, lane, journal metadata, safe settings, a log tail), refused whole when its
// own last scan still finds a secret. Text and value redaction, the secret scan, safe file
// names, the bundle's assembly and its writing into a folder the connector owns. Pure
// functions except the two that read or write files; every call is thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tally_agent {
struct Config;
}

namespace tally_agent::connector_diagnostics {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view REDACTED = "***REDACTED***";
inline constexpr std::string_view UNREADABLE_LOG_LINE = "<unreadable log line>";
inline constexpr std::size_t MAX_LOG_LINES = 5000;
inline constexpr std::size_t MAX_BYTES = 5'000'000;
inline constexpr int MAX_UNRESOLVED_ROWS = 100;
// The folder under the data directory that holds every bundle written to disk.
inline constexpr std::string_view DIAGNOSTICS_FOLDER = "diagnostics";
inline constexpr std::string_view MANIFEST_FILE = "manifest.json";
inline constexpr std::string_view LOG_FILE_NAME = "connector.log";

// CONNECTOR_DIAGNOSTICS_ENABLED, else the settings attribute of that name (which the settings
// record does not declare), else off. It gates nothing: the bundle is always collected.
bool connector_diagnostics_enabled(const Config* config);

// Every secret an outgoing text loses (secret_redaction) as REDACTED, then GSTINs and PANs.
std::string redact_secrets(std::string_view text);
// Members with a secret key get REDACTED (recursively, lists member by member); texts are
// passed through redact_secrets; other values stay.
Json redact_config(const Json& value);
// "dev-" and the first 16 hex digits of the SHA-256 of the trimmed id; "unknown" when empty.
std::string hash_device_id(std::string_view device_id);

struct SecretFinding {
  std::string type;    // pan, gstin, then the types of secret_redaction::scan
  std::string sample;  // the first 24 characters of the match
};
// Findings by type in that order, each type's matches in text order.
std::vector<SecretFinding> scan_for_secrets(std::string_view text);

// The last path component (back slashes taken as slashes) with every character outside
// [A-Za-z0-9._-] as "_", leading dots stripped, "file.txt" for nothing left, cut to 128.
std::string sanitize_filename(std::string_view name);

// The safe metadata of one journal row (never its payload, XML or posting identity).
Json safe_journal_row(const Json& row);

struct BundleInputs {
  std::string generated_at;
  std::string connector_version;
  std::string device_id;  // already hashed
  Json health_snapshot = Json::object();
  Json journal_summary = Json::object();
  Json unresolved = Json::array();   // safe rows
  Json quarantined = Json::array();  // safe rows
  Json config = Json::object();      // the safe settings record, key-redacted
  std::vector<std::string> log_lines;
  std::optional<Json> outbox;
  std::optional<Json> process;
  std::size_t max_log_lines = MAX_LOG_LINES;
  std::size_t max_bytes = MAX_BYTES;
};

struct Bundle {
  Json manifest;
  // File name -> text, in the bundle's order (manifest.json last).
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> sorted_names() const;  // every file, manifest.json included
  std::string joined() const;                     // every text joined by line feeds
};

Bundle build_diagnostic_bundle(const BundleInputs& inputs);

// Writes every file into `folder` (created with its parents) under its safe name; answers
// the written paths. Throws std::runtime_error "path escape blocked for '<name>'" when a
// destination does not lie within the folder, and on a failed write.
std::vector<std::filesystem::path> write_diagnostic_bundle(
    const std::filesystem::path& folder, const std::vector<std::pair<std::string, std::string>>& files);

// Where a bundle asked for with `target_dir` may go: diagnostics/<safe leaf> under the data
// directory. Nothing (with `problem` set) for an absolute folder, one with a parent step,
// one naming no leaf, or one that resolves outside the diagnostics folder.
std::optional<std::filesystem::path> bundle_folder(const std::filesystem::path& data_dir, std::string_view target_dir,
                                                   std::string* problem);

// The log file this process writes (its role's log), when it lies in the data directory.
std::optional<std::filesystem::path> process_log_file(const std::filesystem::path& data_dir);

// The tail of the first connector log found in the data directory: this process's own log,
// then connector.log, the headless role's connector-run.log, wexel_connector.log, agent.log;
// undecodable bytes dropped, at most `max_lines` last lines; none when no file is there or
// reading fails.
std::vector<std::string> read_log_tail(const std::filesystem::path& data_dir, std::size_t max_lines = MAX_LOG_LINES);

}  // namespace tally_agent::connector_diagnostics
