// The company profile cache of the heartbeat: the active company's names, contacts and
// identity data read from Tally, completed with the GUID of the one open company of that name.
// Refreshed on demand by one short-lived thread `company-profile` at a time and read through a
// snapshot that refuses another company's profile. One per run; every call is thread-safe, and
// a refresh holds shared ownership of the Tally client, so it may outlive the cache.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/sync/on_demand_worker.hpp"

namespace tally_agent {

class TallyClient;

class CompanyProfileCache {
 public:
  CompanyProfileCache(std::shared_ptr<TallyClient> tally, Clocks clocks = {});
  CompanyProfileCache(const CompanyProfileCache&) = delete;
  CompanyProfileCache& operator=(const CompanyProfileCache&) = delete;

  // Queues one refresh unless one runs (or the company is blank); answers whether one started.
  bool trigger_refresh(const std::string& company);
  // A copy of the cached profile, or an empty object when there is none or it is another
  // company's.
  nlohmann::ordered_json snapshot(const std::optional<std::string>& company) const;

  bool empty() const;
  // Epoch seconds of the last queued or completed refresh; 0 before the first.
  double last_refresh_time() const;
  bool running() const { return worker_.alive(); }
  bool wait_idle(double timeout_s) const { return worker_.wait_idle(timeout_s); }

 private:
  struct State {
    std::shared_ptr<TallyClient> tally;
    Clocks clocks;
    mutable std::mutex mu;
    nlohmann::ordered_json profile = nlohmann::ordered_json::object();
    std::string company;
    double refreshed_at = 0;
  };

  static void refresh(State& state, const std::string& company);

  std::shared_ptr<State> state_;
  OnDemandWorker worker_{"company-profile"};
};

}  // namespace tally_agent
