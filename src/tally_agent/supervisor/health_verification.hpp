// Whether the loops of one connector process are still attempting work, judged from the role
// health files (health-<role>.json) alone: the write time of the file and the attempt times of
// the heartbeat and the command poller, never the success times, so a connector that keeps
// trying while the cloud is away passes. Problems that only say the evidence is missing begin
// with EVIDENCE_UNAVAILABLE and are read by the supervisor as "unknown", never as a stall.
// The offline verifier (`verify` and its parts) judges every role at once for tools.
// Free functions, pure apart from reading files and probing pids; thread-safe; none throws.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tally_agent::supervisor::health_verify {

inline constexpr std::string_view EVIDENCE_UNAVAILABLE = "EVIDENCE_UNAVAILABLE";

inline constexpr double STALE_STATUS_SECONDS = 120;
inline constexpr double STALE_HEARTBEAT_ATTEMPT_SECONDS = 120;
inline constexpr double STALE_POLL_ATTEMPT_SECONDS = 300;
inline constexpr double STALE_HEARTBEAT_SECONDS = 180;
inline constexpr double STALE_POLL_SECONDS = 600;
inline constexpr double STARTUP_GRACE_HEARTBEAT_SECONDS = 180;
inline constexpr double STARTUP_GRACE_POLL_SECONDS = 420;

// The log in which the supervisor announces the identity it works for.
inline constexpr std::string_view SUPERVISOR_LOG_FILE = "connector-supervisor.log";

// Role (or file name) -> record, in the order the files were read (by file name). A file that
// cannot be read or parsed stands as {"role": file name, "unreadable": true}.
using Statuses = nlohmann::ordered_json;

Statuses read_statuses(const std::filesystem::path& data_dir);

// The live problems of one record (empty: its loops are turning).
std::vector<std::string> local_progress_problems(const nlohmann::json& record, double now,
                                                 std::optional<long long> expected_pid = std::nullopt);

// The live problems of the first record (by file name) that belongs to `pid`.
std::vector<std::string> process_local_progress(const std::filesystem::path& data_dir, long long pid, double now);

bool is_evidence_unavailable(std::string_view problem);

// --- The supervisor's use of the live check -------------------------------------------------

enum class Progress { FRESH, UNKNOWN, NOT_FRESH };

// No problems: FRESH; only EVIDENCE_UNAVAILABLE problems: UNKNOWN; any other: NOT_FRESH.
Progress progress_of(const std::vector<std::string>& problems);

using ProgressCheck = std::function<std::vector<std::string>(const std::filesystem::path&, long long, double)>;

// The check as the supervisor's tick runs it: a failure of the check itself becomes the one
// EVIDENCE_UNAVAILABLE problem naming the failure's type, and any problems are logged as
// "SUPERVISOR: local progress stale | ..." at error level.
std::vector<std::string> supervisor_progress_problems(const std::filesystem::path& data_dir, long long pid,
                                                      double now, const ProgressCheck& check = process_local_progress);

// --- Offline verifier ----------------------------------------------------------------------

// Problems of one record: write time, a pid that no longer exists, and (not for the
// "supervisor" role) heartbeat and poll successes after their start graces.
std::vector<std::string> verify_status(const nlohmann::json& record, double now);

struct AnnouncedIdentity {
  std::optional<std::string> device_id;
  std::optional<std::string> agent_id;
};

// The identity in the last "SUPERVISOR: starting" line with "agent=" of the supervisor log in
// `data_dir`; nothing when there is no such line.
std::optional<AnnouncedIdentity> announced_identity(const std::filesystem::path& data_dir);

// Every readable record whose non-empty agent_id or device_id differs from the announcement.
std::vector<std::string> identity_disagreements(const Statuses& statuses, const AnnouncedIdentity& announced);

// (healthy, problems) over every role file of `data_dir`.
std::pair<bool, std::vector<std::string>> verify(const std::filesystem::path& data_dir, double now,
                                                 const std::vector<std::string>& required_roles = {"tray"});

// Counters of two records of one role: nothing when they cannot be compared (schema below 2,
// process start ids missing or different); a counter that went down is reported as
// untrustworthy; no watched counter rising is reported as a stall.
std::vector<std::string> counter_progress_problems(const nlohmann::json& before, const nlohmann::json& after);

// counter_progress_problems of the record of `pid` against the previous record of its role
// in `previous`; nothing when there is no such record.
std::vector<std::string> process_counter_progress(const std::filesystem::path& data_dir, long long pid,
                                                  const Statuses& previous);

}  // namespace tally_agent::supervisor::health_verify
