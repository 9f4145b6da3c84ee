// Uploads the profile of the company open in Tally (names, PAN, GSTIN, address, contacts,
// books and financial-year dates, base currency) to the cloud: on demand, one upload at a time
// on a short-lived thread `profile-sync`, at most once per 300 s unless forced (a company
// switch forces one). One per connector run; every call is thread-safe, and an upload holds
// shared ownership of the client and the cloud.
#pragma once

#include <atomic>
#include <memory>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/sync/on_demand_worker.hpp"

namespace tally_agent {

class TallyClient;
class CloudClient;

class CompanyProfileSync {
 public:
  static constexpr double THROTTLE_S = 300.0;

  CompanyProfileSync(std::shared_ptr<TallyClient> tally, std::shared_ptr<CloudClient> cloud, Clocks clocks = {});
  CompanyProfileSync(const CompanyProfileSync&) = delete;
  CompanyProfileSync& operator=(const CompanyProfileSync&) = delete;

  // Starts an upload unless one runs or, unforced, the last successful one is under 300 s
  // old. Returns at once; answers whether an upload was started.
  bool trigger_sync(bool force = false);

  // Wall-clock epoch seconds of the last successful upload; 0 before the first.
  double last_sync_time() const { return state_->last_sync_time.load(); }
  bool initial_sync_done() const { return state_->initial_sync_done.load(); }
  bool running() const { return worker_.alive(); }
  bool wait_idle(double timeout_s) const { return worker_.wait_idle(timeout_s); }

 private:
  struct State {
    std::shared_ptr<TallyClient> tally;
    std::shared_ptr<CloudClient> cloud;
    Clocks clocks;
    std::atomic<double> last_sync_time{0.0};
    std::atomic<bool> initial_sync_done{false};
  };

  static void run_worker(State& state);

  std::shared_ptr<State> state_;
  OnDemandWorker worker_{"profile-sync"};
};

}  // namespace tally_agent
