// Copies the masters of the company open in Tally to the cloud (groups, stock groups, ledgers,
// units, stock items, godowns, voucher types, currencies, in that order) and keeps the local
// unit and stock-item caches that the posting path's inventory check reads. Runs on demand,
// one run at a time on a short-lived thread `master-sync`, behind the cloud's governor check,
// the persistent MasterSyncGuard and Tally's change counter. One per connector run; every
// call is thread-safe, and a run holds shared ownership of the client, cloud and store.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/sync/master_sync_guard.hpp"
#include "tally_agent/sync/on_demand_worker.hpp"

namespace tally_agent {

struct Config;
class TallyClient;
class CloudClient;
class Database;

struct MasterSyncOptions {
  // Folder of master_sync_guard.json; default the settings' data directory, else the Tally
  // runtime's.
  std::optional<std::filesystem::path> data_dir{};
  Clocks clocks{};
};

class MasterSync {
 public:
  static constexpr double FULL_REFRESH_MAX_AGE_S = 3600.0;
  static constexpr double TRIGGER_THROTTLE_S = 60.0;
  static constexpr int GUARD_FAIL_THRESHOLD = 1;

  // `tally` and `cloud` are required; without a store the local caches are not written.
  MasterSync(const Config& config, std::shared_ptr<TallyClient> tally, std::shared_ptr<CloudClient> cloud,
             std::shared_ptr<Database> db, MasterSyncOptions options = {});
  MasterSync(const MasterSync&) = delete;
  MasterSync& operator=(const MasterSync&) = delete;

  // Starts a run unless one is alive or, unforced, the last sync time is under 60 s old.
  // Returns at once; answers whether a run was started.
  bool trigger_sync(bool force = false);
  // True only when the counter is known, a complete read of this company recorded exactly it,
  // and that read is under FULL_REFRESH_MAX_AGE_S old (`now`: monotonic seconds).
  bool masters_unchanged(const std::string& company, std::optional<std::int64_t> counter,
                         std::optional<double> now = std::nullopt) const;

  void start();
  void run();
  // Clears the last sync time; a running worker goes on.
  void stop();

  // Wall-clock epoch seconds of the last completed (or unchanged) sync; 0 before the first.
  double last_sync_time() const { return state_->last_sync_time.load(); }
  // True once a full sync has read and uploaded every kind.
  bool initial_sync_done() const { return state_->initial_sync_done.load(); }
  bool running() const { return worker_.alive(); }
  // Waits until no run is alive or `timeout_s` passed; answers whether none is.
  bool wait_idle(double timeout_s) const { return worker_.wait_idle(timeout_s); }
  MasterSyncGuard& guard() { return state_->guard; }

 private:
  // What a run shares with the object that started it (a run may outlive the object).
  struct State {
    State(std::shared_ptr<TallyClient> t, std::shared_ptr<CloudClient> c, std::shared_ptr<Database> d,
          const std::filesystem::path& guard_path, Clocks k);

    std::shared_ptr<TallyClient> tally;
    std::shared_ptr<CloudClient> cloud;
    std::shared_ptr<Database> db;
    Clocks clocks;
    MasterSyncGuard guard;
    std::atomic<double> last_sync_time{0.0};
    std::atomic<bool> initial_sync_done{false};
    mutable std::mutex reads_mu;
    // Company (as Tally names the active one) -> (change counter, monotonic time of the read).
    std::map<std::string, std::pair<std::int64_t, double>> last_full_reads;
  };

  // One run, on the worker thread (master_sync_run.cpp).
  static void run_worker(State& state, bool forced);
  static bool counter_unchanged(const State& state, const std::string& company, std::optional<std::int64_t> counter,
                                double now);

  std::shared_ptr<State> state_;
  OnDemandWorker worker_{"master-sync"};
};

}  // namespace tally_agent
