// The small file contract between the people at the PC (tray, remote buttons) and the
// supervisor: resume, stand-down and repair requests, the repair result, the safe-mode status
// read from the supervisor's state file, its plain reasons and the automatic release rule.
// The tray writes requests and takes results; the supervisor reads requests and writes
// results with the same functions. Stateless: every call takes the data directory, never
// throws, and answers nothing or false for a missing or unreadable file (a request file that
// exists but cannot be parsed still counts as an empty request). Files are replaced by
// atomic rename, so a reader in another process never sees half a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tally_agent::supervisor_safe_mode {

inline constexpr std::string_view RESUME_REQUEST_FILE = "supervisor_resume_request.json";
inline constexpr std::string_view STAND_DOWN_FILE = "supervisor_stand_down.json";
inline constexpr std::string_view REPAIR_REQUEST_FILE = "supervisor_repair_request.json";
inline constexpr std::string_view REPAIR_RESULT_FILE = "supervisor_repair_result.json";
inline constexpr std::string_view SUPERVISOR_STATE_FILE = "supervisor_state_v2.json";
inline constexpr std::string_view SAFE_MODE_STATE = "CRASH_LOOP_SAFE_MODE";

// Release reasons and the heartbeat's suppression code while in safe mode.
inline constexpr std::string_view RESUMED_BY_USER = "RESUMED_BY_USER";
inline constexpr std::string_view STORAGE_RECOVERED = "STORAGE_RECOVERED";
inline constexpr std::string_view NO_CRASH_EVIDENCE = "NO_CRASH_EVIDENCE";
inline constexpr std::string_view SAFE_MODE_CODE = "SAFE_MODE";

inline constexpr double RECENT_RESULT_MAX_AGE_S = 600.0;

using nlohmann::ordered_json;

// Safe mode as the supervisor's state file records it: `since` is its `entered_at` and
// `reason_code` its `reason_code`, both as stored (either may be null).
struct SafeModeStatus {
  ordered_json since;
  ordered_json reason_code;
};

// The text shown to people for a safe-mode reason (nothing or null: none recorded).
std::string plain_reason(const std::optional<std::string>& reason_code);
std::string plain_reason(const ordered_json& reason_code);
std::optional<SafeModeStatus> read_safe_mode(const std::filesystem::path& data_dir);

// Writers take the time of writing (epoch seconds) and the writer's pid.
bool request_resume(const std::filesystem::path& data_dir, double now, int pid);
std::optional<ordered_json> take_resume_request(const std::filesystem::path& data_dir);

bool request_stand_down(const std::filesystem::path& data_dir, double now, int pid);
bool stand_down_requested(const std::filesystem::path& data_dir);
// Deletes the stand-down file (a missing one is fine); false only when it could not be removed.
bool clear_stand_down(const std::filesystem::path& data_dir, std::string* error = nullptr);

bool request_repair(const std::filesystem::path& data_dir, double now, int pid, std::string_view kind = "REPAIR");
std::optional<ordered_json> peek_repair_request(const std::filesystem::path& data_dir);
// Writes the peeked request back with `busy_waits` one higher; answers the new count. A stored
// count that is garbled or negative counts from 0, and one at the top stays there.
std::int64_t note_repair_waited(const std::filesystem::path& data_dir, const ordered_json& request);
std::optional<ordered_json> take_repair_request(const std::filesystem::path& data_dir);

// Writes `result` with `written_at` = now added.
bool write_repair_result(const std::filesystem::path& data_dir, ordered_json result, double now);
std::optional<ordered_json> peek_repair_result(const std::filesystem::path& data_dir);
// Reads and deletes the result; answers it only when `written_at` lies at most `max_age_s`
// before `now` (a missing or non-numeric `written_at` counts as 0, so such a result is too old).
std::optional<ordered_json> take_recent_repair_result(const std::filesystem::path& data_dir, double now,
                                                      double max_age_s = RECENT_RESULT_MAX_AGE_S);

// Dumps written from entry - window - slack to entry + slack, both ends included; 0 when the
// entry time is absent or not a number.
int crashes_near(const std::vector<double>& dump_times, const ordered_json& entered_at, double window_s,
                 double slack_s = 60.0);
// The automatic release of safe mode, or nothing while a person must decide.
std::optional<std::string> automatic_release_reason(const ordered_json& reason_code, const ordered_json& entered_at,
                                                    bool storage_ok, const std::vector<double>& dump_times,
                                                    int crash_loop_count, double crash_loop_window_s);

}  // namespace tally_agent::supervisor_safe_mode
