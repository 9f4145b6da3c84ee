/*
 * Merges partial reports into one record under a mutex and works out the shown state afresh at
 * each read. The state itself is not stored: busy can turn into offline by the passing of time
 * alone, with no further update. Locking happens in the public methods, and the shared state rule
 * runs inside their lock.
 */
#include "tally_agent/tray/state/connector_state.hpp"

namespace tally_agent::tray {

std::string_view tray_state_name(TrayState state) {
  switch (state) {
    case TrayState::healthy: return "healthy";
    case TrayState::busy: return "busy";
    case TrayState::offline: return "offline";
  }
  return "offline";
}

ConnectorState::ConnectorState(std::shared_ptr<WallClock> wall) : wall_(std::move(wall)) {}

void ConnectorState::update(const StateUpdate& change) {
  std::lock_guard<std::mutex> lock(mu_);
  if (change.connected) facts_.connected = *change.connected;
  if (change.company) facts_.active_company = *change.company;
  if (change.backend_ok) facts_.backend_ok = *change.backend_ok;
  facts_.error = change.error;
  const double now = wall_->now();
  facts_.last_heartbeat = now;
  // Tests the merged record, not the change: a report holding only backend_ok = true still stamps
  // the healthy time if connected was already true.
  if (facts_.connected && facts_.backend_ok) facts_.last_healthy_at = now;
}

// The caller must hold mu_, which is not recursive, so locking again here would be an error. With
// the backend down and the last healthy moment at 1000, the answer is busy at 1179 and offline
// from 1180.
TrayState ConnectorState::state_locked() const {
  if (facts_.connected && facts_.backend_ok) return TrayState::healthy;
  if (facts_.backend_ok) return TrayState::busy;
  if (wall_->now() - facts_.last_healthy_at < BUSY_WINDOW_S) return TrayState::busy;
  return TrayState::offline;
}

TrayState ConnectorState::tray_state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_locked();
}

std::string ConnectorState::status_text() const {
  std::lock_guard<std::mutex> lock(mu_);
  switch (state_locked()) {
    case TrayState::healthy:
      return "Connected \u2014 " + (facts_.active_company.empty() ? std::string("No company open") : facts_.active_company);
    case TrayState::busy: return "Syncing / Busy\u2026";
    case TrayState::offline: return "Wexel: Offline";
  }
  return "Wexel: Offline";
}

bool ConnectorState::is_healthy() const {
  std::lock_guard<std::mutex> lock(mu_);
  return facts_.connected && facts_.backend_ok;
}

ConnectorFacts ConnectorState::facts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return facts_;
}

}  // namespace tally_agent::tray
