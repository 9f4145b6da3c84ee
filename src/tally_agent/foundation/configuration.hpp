// The connector's one settings record `Config`, loaded once per service start from
// config.json, the environment and an accepted provision file, and shared by reference with
// every component. Plain fields are written only before threads start; the three fields
// changed while threads run (cloud_url, tenant_id, company_policy) are SharedText, whose
// reads and writes are thread-safe. load/save/forget_firm_if_unknown never throw.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/common/clock.hpp"

namespace tally_agent {

inline constexpr std::string_view DEFAULT_CLOUD_URL = "https://api.wexel.app";

// A text field that one thread may replace while others read it: a reader always sees the
// whole old or the whole new value.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string value) : value_(std::move(value)) {}
  SharedText(const char* value) : value_(value) {}
  SharedText(const SharedText& other) : value_(other.get()) {}
  SharedText& operator=(const SharedText& other);
  SharedText& operator=(std::string value);
  SharedText& operator=(const char* value) { return *this = std::string(value); }

  std::string get() const;
  void set(std::string value);
  operator std::string() const { return get(); }
  bool empty() const { return get().empty(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.get() == b; }

 private:
  mutable std::mutex mu_;
  std::string value_;
};

// Field list in file order: kind, name, default.
#define TALLY_AGENT_CONFIG_FIELDS(X)                                        \
  X(SHARED, cloud_url, std::string(DEFAULT_CLOUD_URL))                     \
  X(TEXT, api_heartbeat_path, "/api/agent/heartbeat")                      \
  X(TEXT, api_health_path, "/api/agent/health")                            \
  X(TEXT, api_sync_path, "/api/tally/sync")                                \
  X(TEXT, api_heartbeat_latest_path, "/api/agent/heartbeat/latest")        \
  X(TEXT, tally_host, "localhost")                                         \
  X(INT, tally_port, 9000)                                                 \
  X(INT, sync_interval, 30)                                                \
  X(INT, retry_attempts, 3)                                                \
  X(INT, retry_delay, 5)                                                   \
  X(INT, batch_size, 200)                                                  \
  X(FLAG, enable_network_scan, false)                                      \
  X(FLAG, enable_deletion_scan, true)                                      \
  X(INT, deletion_scan_minutes, 1440)                                      \
  X(INT, master_sync_minutes, 10)                                          \
  X(INT, initial_sync_years, 5)                                            \
  X(FLAG, pause_sync, false)                                               \
  X(TEXT, log_level, "INFO")                                               \
  X(TEXT, selected_company, "")                                            \
  X(TEXT, workspace_id, "")                                                \
  X(SHARED, tenant_id, "default")                                          \
  X(TEXT, firm_token, "")                                                  \
  X(TEXT, api_key_id, "")                                                  \
  X(TEXT, api_key, "")                                                     \
  X(FLAG, server_mode, false)                                              \
  X(FLAG, force_initial_sync, false)                                       \
  X(INT, voucher_sync_window_days, 7)                                      \
  X(INT, voucher_sync_whole_range_probe_max_days, 31)                      \
  X(FLAG, voucher_sync_recent_first, true)                                 \
  X(INT, voucher_sync_count_plan_min_types, 8)                             \
  X(INT, voucher_sync_chunk_keep_acknowledged, 5000)                       \
  X(INT, voucher_sync_chunk_max_prepared, 1000)                            \
  X(TEXT, source_path, "DEFAULT")                                          \
  X(SHARED, company_policy, "connector_decides")                           \
  X(FLAG, tally_io_lock_enabled, true)                                     \
  X(INT, tally_backoff_max_sec, 60)                                        \
  X(FLAG, minimal_mode, false)                                             \
  X(FLAG, command_admission_control_enabled, true)                         \
  X(FLAG, tally_admission_control_enabled, true)                           \
  X(FLAG, tally_adaptive_circuit_enabled, true)                            \
  X(FLAG, stale_detection_enabled, true)                                   \
  X(FLAG, durable_post_journal_enabled, true)                              \
  X(FLAG, durable_post_reconciliation_enabled, true)                       \
  X(FLAG, durable_post_outbox_enabled, true)                               \
  X(FLAG, durable_master_journal_enabled, true)                            \
  X(FLAG, durable_master_reconciliation_enabled, true)

#define TALLY_AGENT_CONFIG_TYPE_TEXT std::string
#define TALLY_AGENT_CONFIG_TYPE_SHARED SharedText
#define TALLY_AGENT_CONFIG_TYPE_INT int
#define TALLY_AGENT_CONFIG_TYPE_FLAG bool

struct ConfigLoadOptions {
  std::filesystem::path data_dir;  // empty: the process data directory
  // Provision file candidates of the settings load; empty: working folder, executable's
  // folder, data directory.
  std::vector<std::filesystem::path> provision_candidates;
  std::shared_ptr<WallClock> wall = system_wall_clock();
};

struct ConfigSaveOptions {
  // Keys of other writers of config.json to remove in the same save (all others are kept).
  std::vector<std::string> drop_keys;
};

struct Config {
#define TALLY_AGENT_CONFIG_DECLARE(kind, name, value) TALLY_AGENT_CONFIG_TYPE_##kind name = value;
  TALLY_AGENT_CONFIG_FIELDS(TALLY_AGENT_CONFIG_DECLARE)
#undef TALLY_AGENT_CONFIG_DECLARE

  // Where save() writes; set by load (not a field of the file).
  std::filesystem::path data_dir;

  // Defaults, then provision step, config.json, environment, provision payload, fix-ups.
  static Config load(const ConfigLoadOptions& options = {});

  // Writes every field in file order to config.json (owner-only), keeping keys of other
  // writers. Answers false with `error` set on failure.
  bool save(const ConfigSaveOptions& options = {}, std::string* error = nullptr) const;

  // The record as the JSON object save writes (fields only).
  nlohmann::ordered_json to_json() const;
  // Sets every field named in `object` whose value has the field's type; answers the keys
  // that were skipped for a wrong type.
  std::vector<std::string> apply_json(const nlohmann::json& object);

  // Older name of api_heartbeat_path.
  const std::string& api_endpoint() const { return api_heartbeat_path; }

  // The feature switch of that field name: its upper-case environment variable when set,
  // else the field; off for a name that is not a flag field.
  bool switch_enabled(std::string_view field) const;
};

// As Config::switch_enabled; with no record, only the environment variable decides.
bool feature_enabled(const Config* config, std::string_view field);

// True when `tenant` names no firm: empty, or "default", "none", "null", "local", "unknown"
// or "undefined" in any case and with blanks around it.
bool is_unpaired_firm(std::string_view tenant);

// While the record names no firm: takes the `tenant_id` that config.json holds now (the tray's
// pairing stores it there while the service runs), unless WEXEL_TENANT_ID or WEXEL_FIRM_ID
// decide the firm. Answers whether the record's firm changed; never throws.
bool adopt_stored_firm(Config& config);

// The firm-unknown rule on a cloud answer (HTTP status and body; nothing when there was no
// answer): clears tenant_id (and the tray's firm_id) for a 409 AGENT_FIRM_UNKNOWN.
bool forget_firm_if_unknown(Config& config, std::optional<int> http_status, std::string_view body);

}  // namespace tally_agent
