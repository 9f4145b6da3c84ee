// The freshness beacon `connector_freshness.json`: which process generation wrote it, whether
// the command loop still turns (a counter and a write time), and whether the loop is inside a
// command that may legitimately take long (phase COMMAND with its hard deadline). Building,
// writing, reading and validating records, and the effective age the supervisor judges.
// One writer thread per process (the command bridge's loop); readers in any process. Pure
// functions apart from the file and process reads; thread-safe; nothing here throws.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tally_agent::supervisor {

inline constexpr int BEACON_SCHEMA = 2;
inline constexpr double BEACON_FUTURE_TOLERANCE_S = 120.0;
inline constexpr double BEACON_CREATE_TIME_TOLERANCE_S = 1.0;

// Evidence verdicts and reasons of validation.
inline constexpr std::string_view EVIDENCE_VALID = "EVIDENCE_VALID";
inline constexpr std::string_view EVIDENCE_UNREADABLE = "EVIDENCE_UNREADABLE";
inline constexpr std::string_view EVIDENCE_LEGACY_SCHEMA = "EVIDENCE_LEGACY_SCHEMA";
inline constexpr std::string_view EVIDENCE_IDENTITY_INCOMPLETE = "EVIDENCE_IDENTITY_INCOMPLETE";
inline constexpr std::string_view EVIDENCE_FOREIGN_GENERATION = "EVIDENCE_FOREIGN_GENERATION";
// The beacon's writer had the running pid but another creation time: that pid now belongs to a
// later process, and the writer is gone.
inline constexpr std::string_view BEACON_PID_REUSED = "BEACON_PID_REUSED";

// Progress classifications of two beacons of one generation.
inline constexpr std::string_view PROGRESS_ADVANCING = "PROGRESS_ADVANCING";
inline constexpr std::string_view PROGRESS_NONE = "PROGRESS_NONE";
inline constexpr std::string_view PROGRESS_UNCOMPARABLE = "PROGRESS_UNCOMPARABLE";
inline constexpr std::string_view TALLY_OPERATION_STALLED = "TALLY_OPERATION_STALLED";

// "boot-" and the boot time over ten seconds, rounded half to even: stable within a boot.
std::string boot_id_from_boot_time(double boot_epoch_seconds);
// This machine's boot identifier, or nothing when the boot time cannot be read.
std::optional<std::string> boot_id();
// 16 lower-case hex digits: the first 16 of a random UUID's hex form.
std::string new_start_nonce();

// Everything a record holds; absent identity texts are written as null.
struct BeaconFields {
  double now = 0;  // epoch seconds of the write
  std::optional<std::string> agent_id;
  std::optional<std::string> device_id;
  std::string role = "connector";
  std::optional<int> pid;  // default: this process
  std::optional<double> process_created_at;
  std::optional<std::string> executable;
  std::optional<std::string> start_nonce;  // default: a fresh one
  long long sequence_number = 0;
  long long poll_sequence = 0;
  long long heartbeat_sequence = 0;
  long long tally_lane_sequence = 0;
  long long tally_lane_progress_counter = 0;
  std::string phase = "IDLE";
  std::optional<std::string> command_id;    // COMMAND only
  std::optional<std::string> command_type;  // COMMAND only: also the current operation
  std::optional<std::string> operation_deadline;  // COMMAND only
  std::string version = "0.0.0";
  std::string instance_id;
  bool compute_boot_id = true;  // false: take `boot_id` as given
  std::optional<std::string> boot_id;
};

// The schema-2 record (keys sorted when written), `identity_complete` computed.
nlohmann::json build_beacon(const BeaconFields& fields);
// The file's text: keys ascending, no blanks, non-ASCII as \u escapes, no trailing newline.
std::string beacon_text(const nlohmann::json& record);
// Atomic replace, synced to disk, owner-only. False (with `error`) when it could not be written.
bool write_beacon(const std::filesystem::path& path, const nlohmann::json& record, std::string* error = nullptr);
// The file's object, or nothing when absent, unreadable, not JSON or not an object.
std::optional<nlohmann::json> read_beacon(const std::filesystem::path& path);

// Facts about the process that runs now, as the reader knows them.
struct RunningProcess {
  std::optional<int> pid;
  std::optional<double> created_at;
  std::optional<std::string> executable;
  std::optional<std::string> agent_id;
  std::optional<std::string> device_id;
  std::optional<std::string> role;
  std::optional<std::string> start_nonce;
  bool compute_boot_id = true;  // false: take `boot_id` as given
  std::optional<std::string> boot_id;
  double now = 0;
};

struct EvidenceVerdict {
  std::string verdict;
  std::optional<std::string> reason;
  // "VERDICT:REASON" (or the verdict alone) as the supervisor logs it.
  std::string text() const { return reason ? verdict + ":" + *reason : verdict; }
};

// First failing check wins; never judges staleness.
EvidenceVerdict validate(const std::optional<nlohmann::json>& record, const RunningProcess& running);

// Both objects agree exactly on pid, start_nonce, windows_boot_id and process_created_at.
bool same_generation(const std::optional<nlohmann::json>& a, const std::optional<nlohmann::json>& b);

struct ProgressVerdict {
  std::string classification;
  std::vector<std::string> advanced;
  std::optional<std::string> reason;
};
ProgressVerdict progress_between(const std::optional<nlohmann::json>& previous,
                                 const std::optional<nlohmann::json>& current, double now);

// The record's write time (`written_at_utc`, else `ts`) in epoch seconds, or nothing.
std::optional<double> beacon_write_time(const nlohmann::json& record);

}  // namespace tally_agent::supervisor
