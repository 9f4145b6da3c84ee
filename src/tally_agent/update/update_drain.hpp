// The drain request and the periodic updater. The request (`update_drain.json` with
// `requested_at`) asks the command loop to stop claiming new commands for at most
// DRAIN_MAX_S; the loop reads it before each claim (command bridge). The updater checks for
// updates about once an hour, every two minutes while a ready update waits for a quiet moment,
// and after half an hour of waiting holds a drain episode so that the update can go in.
// Functions are thread-safe; a PeriodicUpdater is owned by the process that starts it.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tally_agent/bridge/update_drain_gate.hpp"
#include "tally_agent/common/clock.hpp"
#include "tally_agent/update/update_result.hpp"

namespace tally_agent::update_drain {

inline constexpr double HOURLY_MIN_S = 2700;
inline constexpr double HOURLY_MAX_S = 4500;
inline constexpr double DEFERRED_RETRY_S = 120;
inline constexpr double DRAIN_AFTER_S = 1800;
inline constexpr double DRAIN_POLL_S = 15;
// How long a hand-over waits for the command loop to show, by a beacon written after the
// request, that its next claim sees the request.
inline constexpr double CLAIM_PAUSE_WAIT_S = 60;
inline constexpr double CLAIM_PAUSE_POLL_S = 1;

// Writes {"requested_at": now} through a temporary file and a rename; false when it failed.
bool request_drain(const std::filesystem::path& data_dir, std::optional<double> now_epoch = std::nullopt);
// Deletes the request; a missing file is fine, another failure is logged at debug level.
void clear_drain(const std::filesystem::path& data_dir);
// As the command loop reads it (update_drain_gate).
bool drain_is_requested(const std::filesystem::path& data_dir, std::optional<double> now_epoch = std::nullopt);

// True once the command loop's beacon was written at or after `since` (its next claim then
// sees a request made before `since`), waiting up to `max_wait_s`; false at once when the
// beacon is missing or stale (the admission refuses then anyway) and when the wait ends.
bool await_claim_pause(const std::filesystem::path& data_dir, double since, WallClock& wall, Sleeper& sleeper,
                       double max_wait_s = CLAIM_PAUSE_WAIT_S);

struct UpdaterLoop {
  std::function<UpdateResult<std::string>()> apply;  // one update check (no person)
  std::function<UpdateResult<std::string>()> state;  // the journal's state
  std::filesystem::path root;                        // the data directory
  std::function<void(double)> sleep;
  std::function<double()> clock;                     // seconds, for the time spent waiting
  std::function<double()> wall;                      // epoch seconds of a drain request; empty: now
  std::function<long long(long long, long long)> random_int;  // inclusive bounds
  std::function<bool()> running;
};
// Runs until `running` answers false (an update check that installs ends the process).
void updater_loop(const UpdaterLoop& loop);

// The background thread "auto-updater" running updater_loop on real clocks; stop() (or the
// destructor) wakes its sleep and joins it.
class PeriodicUpdater {
 public:
  PeriodicUpdater(std::filesystem::path data_dir, std::function<UpdateResult<std::string>()> apply);
  ~PeriodicUpdater();
  PeriodicUpdater(const PeriodicUpdater&) = delete;
  PeriodicUpdater& operator=(const PeriodicUpdater&) = delete;
  void stop();

 private:
  std::shared_ptr<InterruptibleSleeper> sleeper_ = std::make_shared<InterruptibleSleeper>();
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace tally_agent::update_drain
