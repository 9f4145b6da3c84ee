/*
 * Wires the master sync together and decides whether a run may start; the run itself is
 * run_worker. A trigger passes two gates in the worker, no run alive and the time throttle, and
 * then hands a job to a background thread. That job holds its own reference to the shared state,
 * so it can finish after the MasterSync object is gone. The same state holds the guard, the last
 * sync time and the last full read of each company.
 */
#include "tally_agent/sync/master_sync.hpp"

#include <utility>

#include "tally_agent/common/log.hpp"
#include "tally_agent/foundation/boot_diagnostics.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/tally/tally_client.hpp"

namespace tally_agent {

namespace {

log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

// An explicit option wins over the configured folder, and the Tally runtime is asked only when
// both are absent.
std::filesystem::path guard_folder(const Config& config, TallyClient& tally, const MasterSyncOptions& options) {
  if (options.data_dir) return *options.data_dir;
  if (!config.data_dir.empty()) return config.data_dir;
  return tally.runtime().data_dir();
}

}  // namespace

// The guard is built from clocks.wall, which works because clocks is declared before guard in
// State and is therefore already initialised.
MasterSync::State::State(std::shared_ptr<TallyClient> t, std::shared_ptr<CloudClient> c, std::shared_ptr<Database> d,
                         const std::filesystem::path& guard_path, Clocks k)
    : tally(std::move(t)),
      cloud(std::move(c)),
      db(std::move(d)),
      clocks(std::move(k)),
      guard(guard_path, MasterSyncGuardOptions{GUARD_FAIL_THRESHOLD, 1800.0, 21600.0, clocks.wall}) {}

// tally is passed on as a copy, not moved, because guard_folder dereferences it in the same
// argument list.
MasterSync::MasterSync(const Config& config, std::shared_ptr<TallyClient> tally, std::shared_ptr<CloudClient> cloud,
                       std::shared_ptr<Database> db, MasterSyncOptions options)
    : state_(std::make_shared<State>(tally, std::move(cloud), std::move(db),
                                     guard_folder(config, *tally, options) / std::string(MASTER_SYNC_GUARD_FILE),
                                     std::move(options.clocks))) {}

bool MasterSync::trigger_sync(bool force) {
  diag::boot_trace("MASTER_TRIGGER_ENTERED", force ? "force=True" : "force=False");
  const std::shared_ptr<State> state = state_;
  const bool started = worker_.trigger(
      [] {
        diag::boot_trace("MASTER_TRIGGER_SKIPPED_ALREADY_RUNNING");
        logger().debug("MasterSync: Sync already in progress, skipping trigger.");
      },
      [&] {
        // With a last sync at 1000, a trigger at 1059 is skipped and one at 1060 starts.
        if (force || state->clocks.wall->now() - state->last_sync_time.load() >= TRIGGER_THROTTLE_S) return true;
        diag::boot_trace("MASTER_TRIGGER_SKIPPED_THROTTLED");
        logger().debug("MasterSync: Sync throttled, skipping trigger.");
        return false;
      },
      [state, force] { run_worker(*state, force); });
  if (started) diag::boot_trace("MASTER_TRIGGER_THREAD_STARTED");
  return started;
}

// The age limit is strict: a read recorded at 100 still counts at 3699 but not at 3700. An unknown
// counter is never treated as unchanged, so the caller falls back to a full read.
bool MasterSync::counter_unchanged(const State& state, const std::string& company,
                                   std::optional<std::int64_t> counter, double now) {
  if (!counter) return false;
  std::lock_guard<std::mutex> lock(state.reads_mu);
  const auto it = state.last_full_reads.find(company);
  if (it == state.last_full_reads.end() || it->second.first != *counter) return false;
  return now - it->second.second < FULL_REFRESH_MAX_AGE_S;
}

bool MasterSync::masters_unchanged(const std::string& company, std::optional<std::int64_t> counter,
                                   std::optional<double> now) const {
  return counter_unchanged(*state_, company, counter, now ? *now : state_->clocks.monotonic->now());
}

void MasterSync::start() { logger().debug("MasterSync: daemon service started (on-demand mode)"); }

void MasterSync::run() {
  logger().debug("MasterSync: run() called, redirecting to trigger_sync()");
  trigger_sync(false);
}

// Zero makes the elapsed time huge, so the next unforced trigger passes the throttle.
void MasterSync::stop() { state_->last_sync_time.store(0.0); }

}  // namespace tally_agent
