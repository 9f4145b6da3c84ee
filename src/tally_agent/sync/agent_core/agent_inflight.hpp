// The leases of the cloud jobs this connector is running now, by job id, for the renewal
// heartbeat. The job lane owns one registry; every call is thread-safe (one mutex), and a
// snapshot is a copy the caller may keep.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tally_agent::agent_core {

struct InflightLease {
  std::string job_id;
  std::string lock_token;
  nlohmann::ordered_json to_json() const;  // {"job_id", "lock_token"}
  bool operator==(const InflightLease&) const = default;
};

class InflightRegistry {
 public:
  // Stores the lease of a job, or replaces the lease of one already held (which keeps its place).
  void register_job(const std::string& job_id, const std::string& lock_token);
  // Forgets a job; nothing happens when it is not held.
  void unregister_job(const std::string& job_id);
  // The leases in the order their jobs were first registered.
  std::vector<InflightLease> snapshot() const;
  // The snapshot as a JSON list of {"job_id", "lock_token"} records.
  nlohmann::ordered_json snapshot_json() const;
  std::size_t size() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<InflightLease> leases_;
};

}  // namespace tally_agent::agent_core
