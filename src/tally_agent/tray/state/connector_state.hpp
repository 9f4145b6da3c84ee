// The tray's picture of the connector (`ConnectorState`): whether Tally and the backend are
// fine as last reported, which company is open, the last problem and when it was last
// healthy; the coloured state the icon shows and its one-line text. One instance per tray
// process, written by the monitor and connector threads and read by the refresher, the click
// threads and the keep-alive loop; every call takes the record's lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tally_agent/common/clock.hpp"

namespace tally_agent::tray {

// How long after its last healthy moment an unhealthy connector still shows amber.
inline constexpr double BUSY_WINDOW_S = 180.0;

enum class TrayState { healthy, busy, offline };
std::string_view tray_state_name(TrayState state);  // "healthy", "busy", "offline"

// The fields the status report needs, copied in one locked step.
struct ConnectorFacts {
  bool connected = false;
  std::string active_company;
  bool backend_ok = false;
  double last_heartbeat = 0;
  double last_healthy_at = 0;
  std::string error;
};

struct StateUpdate {
  std::optional<bool> connected;
  std::optional<std::string> company;
  std::optional<bool> backend_ok;
  std::string error;  // always replaces the stored problem
};

class ConnectorState {
 public:
  explicit ConnectorState(std::shared_ptr<WallClock> wall = system_wall_clock());

  // Sets each given field, replaces the error, stamps the time; a connected and backend-fine
  // result also stamps the healthy time.
  void update(const StateUpdate& change);
  TrayState tray_state() const;
  // "Connected — <company>" (or "No company open"), "Syncing / Busy…" or "Wexel: Offline".
  std::string status_text() const;
  bool is_healthy() const;
  ConnectorFacts facts() const;

 private:
  TrayState state_locked() const;

  std::shared_ptr<WallClock> wall_;
  mutable std::mutex mu_;
  ConnectorFacts facts_;
};

}  // namespace tally_agent::tray
