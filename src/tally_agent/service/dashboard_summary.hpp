// The dashboard summary cache of the heartbeat: the cloud's counts of the active company's
// books (vouchers, groups, ledgers, ...), refreshed on demand by one short-lived thread
// `dashboard-summary` at a time, read through a snapshot that refuses another company's counts.
// One per run; every call is thread-safe, and a refresh holds shared ownership of what it uses,
// so it may outlive the cache.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tally_agent/cloud/http_client.hpp"
#include "tally_agent/common/clock.hpp"
#include "tally_agent/service/tally_status_record.hpp"
#include "tally_agent/sync/on_demand_worker.hpp"

namespace tally_agent {

struct DashboardSummaryOptions {
  std::function<std::string()> cloud_url;                    // the settings' cloud URL as it stands
  std::function<std::optional<std::string>()> bearer_token;  // the credential of the counts request
  Clocks clocks{};
  double timeout_s = 10.0;
};

class DashboardSummaryCache {
 public:
  explicit DashboardSummaryCache(DashboardSummaryOptions options);
  DashboardSummaryCache(const DashboardSummaryCache&) = delete;
  DashboardSummaryCache& operator=(const DashboardSummaryCache&) = delete;

  // The period a summary should cover: the record's period, else its capabilities' period,
  // when it has a from or a to; otherwise an empty object.
  static nlohmann::ordered_json summary_period(const TallyStatusRecord& status);
  // Whether the cached summary must be refreshed for a period with both ends.
  bool summary_incomplete(const nlohmann::ordered_json& period) const;

  // Queues one refresh unless one runs (or the company is blank); answers whether one started.
  bool trigger_refresh(const std::string& company, const nlohmann::ordered_json& period);
  // A copy of the cached summary, or nothing when there is none or it is another company's.
  std::optional<nlohmann::ordered_json> snapshot(const std::optional<std::string>& company) const;

  // Epoch seconds of the last queued or completed refresh; 0 before the first.
  double last_refresh_time() const;
  bool running() const { return worker_.alive(); }
  bool wait_idle(double timeout_s) const { return worker_.wait_idle(timeout_s); }

 private:
  struct State {
    explicit State(DashboardSummaryOptions o) : options(std::move(o)) {}
    DashboardSummaryOptions options;
    HttpClient http{HttpClientOptions{}};
    mutable std::mutex mu;
    nlohmann::ordered_json summary = nullptr;  // null until the first good refresh
    std::string company;
    double refreshed_at = 0;
  };

  static void refresh(State& state, const std::string& company, const nlohmann::ordered_json& period);

  std::shared_ptr<State> state_;
  OnDemandWorker worker_{"dashboard-summary"};
};

}  // namespace tally_agent
