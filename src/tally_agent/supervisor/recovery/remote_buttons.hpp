// The four buttons an administrator presses for one PC on the cloud's connectors page, as the
// supervisor carries them out once the signed command has been verified: the status report
// (facts and the tray's own status text), a restart request and a resume request (left in the
// supervisor's request files for its next cycle, never acted on here), and the redacted tails
// of the two logs. Missing or unreadable files are answers, never failures. Runs on the
// supervisor's one thread; the functions hold no state of their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/supervisor/recovery/recovery_command_client.hpp"

namespace tally_agent::recovery::remote_buttons {

inline constexpr double SNAPSHOT_STALE_S = 180;
inline constexpr int LOG_LINES_DEFAULT = 200;
inline constexpr int LOG_LINES_MIN = 20;
inline constexpr int LOG_LINES_MAX = 400;
inline constexpr std::size_t LOG_BYTES_MAX = 98'304;
inline constexpr std::size_t MIN_USER_NAME_LEN = 3;
inline constexpr std::size_t LOG_LINE_MAX_CHARS = 400;
inline constexpr std::size_t LAST_PROBLEM_MAX_CHARS = 200;

inline constexpr std::string_view STOP_REASON_RESTART_REQUESTED = "RESTART_REQUESTED";
inline constexpr std::string_view REPAIR_KIND_REMOTE = "REMOTE";

// The command types the buttons carry out are remote_button_commands()
// (recovery_command_envelope.hpp), the read-only CHECK_STATUS first.

// A duration as the texts say it: "1 minute", "2 minutes", "59 seconds".
std::string minutes_text(double seconds);

// {status: "OK", headline, text, facts}. `now` is epoch seconds.
nlohmann::ordered_json check_status(const std::filesystem::path& data_dir, bool connector_running,
                                    const std::string& connector_version, double now);
nlohmann::ordered_json request_restart(const std::filesystem::path& data_dir, double now);
nlohmann::ordered_json request_resume(const std::filesystem::path& data_dir, double now);
// `lines` held within 20 to 400 (200 when none is given).
nlohmann::ordered_json send_logs(const std::filesystem::path& data_dir, std::optional<long long> lines = std::nullopt);

// The Windows user names redaction removes: USERNAME and the last folder of USERPROFILE,
// those of at least three characters, without repeats, sorted.
std::vector<std::string> windows_user_names();
// The line with tokens, passwords, e-mail addresses, profile folders and user names removed.
std::string redact(std::string_view line, const std::optional<std::vector<std::string>>& user_names = std::nullopt);

// The button of `type` over the context's data directory; {status: "UNAVAILABLE"} without
// one, {status: "UNSUPPORTED"} for any other type. Never throws.
nlohmann::ordered_json run(const std::string& type, const nlohmann::json& parameters, const PollContext& context,
                           double now);

}  // namespace tally_agent::recovery::remote_buttons
