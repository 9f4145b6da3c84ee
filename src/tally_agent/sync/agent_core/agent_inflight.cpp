/*
 * Keeps a mutex-guarded list of job id and lock token pairs, searched in sequence, which retains
 * the order of first registration. Reads hand out copies taken under the lock, so a caller can
 * build a request from them while jobs come and go.
 */
#include "tally_agent/sync/agent_core/agent_inflight.hpp"

#include <algorithm>

namespace tally_agent::agent_core {

nlohmann::ordered_json InflightLease::to_json() const {
  return nlohmann::ordered_json{{"job_id", job_id}, {"lock_token", lock_token}};
}

void InflightRegistry::register_job(const std::string& job_id, const std::string& lock_token) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(leases_.begin(), leases_.end(), [&](const InflightLease& l) { return l.job_id == job_id; });
  if (it != leases_.end()) {
    it->lock_token = lock_token;
    return;
  }
  leases_.push_back(InflightLease{job_id, lock_token});
}

void InflightRegistry::unregister_job(const std::string& job_id) {
  std::lock_guard lock(mu_);
  std::erase_if(leases_, [&](const InflightLease& l) { return l.job_id == job_id; });
}

std::vector<InflightLease> InflightRegistry::snapshot() const {
  std::lock_guard lock(mu_);
  return leases_;
}

nlohmann::ordered_json InflightRegistry::snapshot_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // Iterates over the copy from snapshot(), which takes and releases the mutex itself; holding mu_
  // here as well would deadlock, since std::mutex is not recursive.
  for (const auto& lease : snapshot()) out.push_back(lease.to_json());
  return out;
}

std::size_t InflightRegistry::size() const {
  std::lock_guard lock(mu_);
  return leases_.size();
}

void InflightRegistry::clear() {
  std::lock_guard lock(mu_);
  leases_.clear();
}

}  // namespace tally_agent::agent_core
