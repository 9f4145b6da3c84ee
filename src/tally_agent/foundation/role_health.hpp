// Per-role liveness file health-<role>.json: who this process is, when its heartbeat and job
// poll last tried and succeeded, and counters that only rise within one process start.
// One process-wide RoleHealth per role (tests build their own); every call is thread-safe
// and none raises: liveness reporting never breaks the connector.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tally_agent/common/clock.hpp"

namespace tally_agent::role_health {

// Replaces bearer values, credential query values and key=value credentials by "<redacted>".
std::string scrub_credentials(std::string_view text);

struct InitOptions {
  std::optional<std::string> version;
  std::optional<std::string> agent_id;
  std::optional<std::string> device_id;
  std::optional<std::filesystem::path> data_dir;  // default: the process data directory
  std::optional<std::string> build_id;
};

class RoleHealth {
 public:
  explicit RoleHealth(std::string role, Clocks clocks = {});

  const std::string& role() const { return role_; }
  bool is_initialised() const;
  // The file of `role` (default this one) in `data_dir` (default the process data directory).
  std::filesystem::path status_path(std::optional<std::filesystem::path> data_dir = std::nullopt,
                                    std::optional<std::string> role = std::nullopt) const;

  // Sets the target and starts a fresh record. When the file there names another live
  // process of this executable (a second start that the single-instance lock is about to
  // refuse), every write is held in memory until take_over(): the running owner's pid and
  // start id stay in the file the supervisor reads.
  void init(const InitOptions& options = {});
  // This process now owns the role (it holds the single-instance lock): held writes resume
  // and the record is written at once.
  void take_over();
  bool writes_held() const;
  void ensure_identity(std::optional<std::string> version, std::optional<std::string> agent_id,
                       std::optional<std::string> device_id);
  // Merges the members of `fields` (an object) into the record, then writes.
  void record(const nlohmann::ordered_json& fields);

  void heartbeat_attempt();
  void heartbeat_success(const nlohmann::ordered_json& active_company,
                         const nlohmann::ordered_json& fingerprint_status);
  void poll_attempt();
  void poll_success(const nlohmann::ordered_json& claimed);
  void loop_progress(std::optional<long long> sequence = std::nullopt);
  void set_phase(std::string_view phase);
  void operation_started(std::string_view name);
  void operation_finished(std::string_view name, std::string_view outcome);
  void runtime_metrics(std::optional<double> memory_rss_mb, std::optional<long long> thread_count,
                       std::optional<long long> handle_count);
  void update_state(std::string_view state);
  void error(std::string_view message);

  // Atomic replace of the file with the record; swallows every failure.
  void write();
  // A copy of the record in memory (without written_at and monotonic).
  nlohmann::ordered_json snapshot() const;

 private:
  void write_locked();
  std::string now_text() const;
  void raise_counter(const char* key);

  std::string role_;
  Clocks clocks_;
  mutable std::mutex mu_;
  nlohmann::ordered_json record_ = nlohmann::ordered_json::object();
  std::optional<std::filesystem::path> target_;
  bool held_ = false;
};

// This process's role ("tray" until the bootstrap sets it from the command line).
void set_current_role(std::string_view role);
std::string current_role();
// The process's record for current_role(); built at first use.
RoleHealth& process_role_health();

}  // namespace tally_agent::role_health
