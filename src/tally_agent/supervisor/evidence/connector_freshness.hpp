// The beacon as the connector writes it and the supervisor reads it: the process's one start
// nonce, the writer that fills the record with this process's identity, and the ages the
// supervisor judges (plain age since the write, and the effective age that a running command
// holds at 0 up to its deadline). Thread-safe; the writer answers false instead of throwing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tally_agent::supervisor {

// This process's start nonce, drawn on the first call and kept until the process exits.
const std::string& start_nonce();

struct FreshnessWrite {
  std::optional<int> connector_pid;  // default: this process
  std::string instance_id;           // the device id ("" when unknown)
  long long loop_sequence = 0;
  std::string connector_version = "0.0.0";
  std::string phase = "IDLE";
  std::optional<std::string> command_id;
  std::optional<std::string> command_type;
  std::optional<std::string> command_deadline;  // ISO 8601 UTC
  std::optional<std::string> agent_id;
  std::optional<std::string> device_id;  // falls back to the instance id
  std::string role = "connector";
};

// Builds the record with this process's creation time, image path, boot id and start nonce
// and writes it at `now` (epoch seconds). False, with `error` set, when the write failed.
bool write_freshness_atomic(const std::filesystem::path& path, const FreshnessWrite& fields, double now,
                            std::string* error = nullptr);

std::optional<nlohmann::json> read_freshness_record(const std::filesystem::path& path);
// Seconds since the record's write time, never negative; nothing when there is no usable record.
std::optional<double> read_freshness_age_s(const std::filesystem::path& path, double now);
// The age, except 0 while phase COMMAND's deadline has not passed; nothing without evidence.
std::optional<double> freshness_deadline_age_s(const std::filesystem::path& path, double now);

}  // namespace tally_agent::supervisor
