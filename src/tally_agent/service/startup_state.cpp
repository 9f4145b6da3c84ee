/*
 * Keeps a start time and a flag that only goes from false to true. The grace ends when the flag is
 * set or the wall clock reaches grace_seconds past the start, whichever comes first.
 */
#include "tally_agent/service/startup_state.hpp"

#include "tally_agent/common/log.hpp"

namespace tally_agent {

// wall_ is declared before boot_started_at_ and so is initialised first; it must not be null.
StartupState::StartupState(std::shared_ptr<WallClock> wall, double grace_seconds)
    : wall_(std::move(wall)), boot_started_at_(wall_->now()), grace_seconds_(grace_seconds) {}

void StartupState::mark_initial_sync_complete() {
  // exchange answers the old value, so of several threads arriving together just one logs.
  if (initial_sync_complete_.exchange(true)) return;
  log::get_logger("VedivUvaveviza").info("INITIAL_CONTEXT_RESOLVED: Connector has resolved its first company context.");
}

bool StartupState::is_startup_grace_active() const {
  if (initial_sync_complete_.load()) return false;
  return wall_->now() - boot_started_at_ < grace_seconds_;
}

}  // namespace tally_agent
