// The one data directory of an installation: its resolution and write probe, the boot report,
// and the names of every file that lives in it. The process value is set once by
// bootstrap_process and read-only afterwards; all functions here are thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tally_agent/common/clock.hpp"

namespace tally_agent {

// --- File names inside the data directory -------------------------------------------------
inline constexpr std::string_view CONFIG_FILE = "config.json";
inline constexpr std::string_view PROVISION_FILE = "wexel_connector_provision.json";
inline constexpr std::string_view PROVISION_CONSUMED_FILE =
    "wexel_connector_provision.consumed.json";
inline constexpr std::string_view REGISTERED_EMAIL_FILE = "registered_email.txt";
inline constexpr std::string_view DB_FILE = "sync.db";
inline constexpr std::string_view DB_WAL_FILE = "sync.db-wal";
inline constexpr std::string_view DB_SHM_FILE = "sync.db-shm";
inline constexpr std::string_view LOG_FILE = "connector.log";
inline constexpr std::string_view RUN_LOG_FILE = "connector-run.log";
inline constexpr std::string_view SUPERVISOR_LOG_FILE = "connector-supervisor.log";
inline constexpr std::string_view IDENTITY_FILE = "identity.json";
inline constexpr std::string_view MASTER_KEY_FILE = "master.key";
inline constexpr std::string_view LOCK_FILE = "connector.lock";
inline constexpr std::string_view STOP_FLAG = "stop.flag";
inline constexpr std::string_view DEBUG_XML_DIR = "debug_xml";
inline constexpr std::string_view BOOT_MARKER_FILE = ".boot_marker";
inline constexpr std::string_view CONNECTOR_GENERATION_FILE = "connector_generation.json";
inline constexpr std::string_view BOOT_TRACE_FILE = "boot_trace.log";
inline constexpr std::string_view THREAD_HEALTH_FILE = "thread_health.json";
inline constexpr std::string_view TALLY_PORT_FILE = "tally_port.json";
inline constexpr std::string_view TALLY_CIRCUIT_FILE = "tally_circuit.json";
inline constexpr std::string_view TALLY_GLOBAL_BREAKER_FILE = "tally_global_breaker.json";
inline constexpr std::string_view LAST_OP_FILE = "last_op.json";
inline constexpr std::string_view CURRENT_OP_FILE = "current_op.json";
inline constexpr std::string_view COMPANY_POST_CAPABILITY_FILE = "company_post_capability.json";
inline constexpr std::string_view PERIOD_MEMORY_FILE = "period_memory.json";
inline constexpr std::string_view THREAD_FAILURES_FILE = "thread_failures.log";
inline constexpr std::string_view THREAD_DUMP_FILE = "thread_dump.txt";
inline constexpr std::string_view CRASH_TRACE_FILE = "crash_trace.txt";
inline constexpr std::string_view CLOUD_BLOCKED_FILE = "cloud_blocked.json";
inline constexpr std::string_view HEALTH_SNAPSHOT_FILE = "health_snapshot.json";
inline constexpr std::string_view CONNECTOR_FRESHNESS_FILE = "connector_freshness.json";
inline constexpr std::string_view SHUTDOWN_REQUEST_FILE = "shutdown.request";
inline constexpr std::string_view CONNECTOR_STOPPED_FILE = "connector_stopped.json";
inline constexpr std::string_view SUPERVISOR_LOCK_FILE = "supervisor.lock";
inline constexpr std::string_view UPDATE_DRAIN_FILE = "update_drain.json";
inline constexpr std::string_view UPDATES_DIR = "updates";

// "health-<role>.json" and "events-<role>.jsonl" of one process role.
std::string health_file_name(std::string_view role);
std::string event_log_file_name(std::string_view role);

// --- Shared constants ---------------------------------------------------------------------
inline constexpr int PROXY_PORT = 9001;
// The build version when none can be read.
inline constexpr std::string_view FALLBACK_VERSION = "0.0.0";

// --- Resolution -----------------------------------------------------------------------------

// Outcome of resolving the data directory. On failure `critical` holds the exact line the
// process prints to standard error before it ends with exit code 1.
struct DataDirResolution {
  bool ok = false;
  std::filesystem::path dir;  // absolute, links resolved (when ok)
  std::string critical;
};

// Where resolution looks; production fills it from the environment and the home folder,
// tests pass their own.
struct DataDirInputs {
  std::optional<std::string> override_dir;   // WEXEL_APP_DATA_DIR (set and not empty)
  std::optional<std::string> xdg_data_home;  // XDG_DATA_HOME (set and not empty)
  std::filesystem::path home;
  static DataDirInputs from_environment();
};

// Writes "BOOT_OK: <local ISO time>" to `.boot_marker` in `dir` (created with all parents)
// and reads it back. Answers nothing on success, else the reason.
std::optional<std::string> probe_data_dir(const std::filesystem::path& dir, const WallClock& wall);

// Override, then platform candidates, then the last resort in the home folder. Never throws.
DataDirResolution resolve_data_dir(const DataDirInputs& inputs, const WallClock& wall);

// --- The process value ----------------------------------------------------------------------

// Fixes the process's data directory; only the first call takes effect (answers whether this
// call set it).
bool set_app_data_dir(const std::filesystem::path& dir);
// The process's data directory, or nothing before bootstrap_process resolved it.
std::optional<std::filesystem::path> app_data_dir();
// On this platform the log folder and the tray's view of the connector data folder are the
// data directory itself, so the tray, the connector and the supervisor read the same
// config.json and health_snapshot.json. Nothing before bootstrap_process resolved it.
std::optional<std::filesystem::path> log_folder();
std::optional<std::filesystem::path> tray_data_folder();

// Every role's main calls this first, before any other file is touched: resolves and probes
// the data directory, prints BOOT_PATH_RESOLUTION and BOOT_ENV, points the role's log file
// into the data directory, logs BOOT_READY, fixes the process value and the role, and starts
// the role health file and the event log. When no
// directory can be written it prints the CRITICAL line to standard error and ends the process
// with exit code 1. Answers the data directory.
std::filesystem::path bootstrap_process(std::optional<std::string_view> first_arg);

// The one-line BOOT_ENV object: os, arch, runtime, version, data_dir.
std::string boot_env_json(std::string_view version, const std::filesystem::path& dir);

// True exactly when WEXEL_DUMP_XML was "1" at the first call (fixed for the process).
bool debug_dump_xml();

}  // namespace tally_agent
