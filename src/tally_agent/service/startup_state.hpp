// The start-up facts of one connector run that the status collector, the heartbeat and the
// truth contract share: when the run was built, the 60 s start-up grace, and whether a first
// company context with a reporting period has been read. One per run (the orchestrator's);
// every call is thread-safe.
#pragma once

#include <atomic>
#include <memory>

#include "tally_agent/common/clock.hpp"

namespace tally_agent {

class StartupState {
 public:
  static constexpr double STARTUP_GRACE_SECONDS = 60.0;

  explicit StartupState(std::shared_ptr<WallClock> wall = system_wall_clock(),
                        double grace_seconds = STARTUP_GRACE_SECONDS);

  // Epoch seconds at which the run was built.
  double boot_started_at() const { return boot_started_at_; }
  double startup_grace_seconds() const { return grace_seconds_; }

  // Records the first resolved company context; logs INITIAL_CONTEXT_RESOLVED the first time.
  void mark_initial_sync_complete();
  bool initial_sync_complete() const { return initial_sync_complete_.load(); }
  // False once a context was resolved; otherwise true for the grace after the run was built.
  bool is_startup_grace_active() const;

 private:
  std::shared_ptr<WallClock> wall_;
  double boot_started_at_;
  double grace_seconds_;
  std::atomic<bool> initial_sync_complete_{false};
};

}  // namespace tally_agent
