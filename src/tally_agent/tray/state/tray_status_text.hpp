// The status report a person reads (Show Status, the Repair question, the supervisor's remote
// status button): one fact per line and a verdict at the end. A pure function of the facts
// the caller gathered; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tally_agent/tray/state/supervisor_safe_mode.hpp"

namespace tally_agent::tray {

// For this long after the tray started, an unconnected Tally reads as still connecting.
inline constexpr double STARTING_UP_S = 120.0;

inline constexpr std::string_view VERDICT_ATTENTION =
    "Something needs attention - right-click the icon and choose Repair.";
inline constexpr std::string_view VERDICT_STARTING = "Still starting up - check again in a minute.";
inline constexpr std::string_view VERDICT_WORKING = "Everything is working.";

struct StatusFacts {
  std::string version;
  std::string pc_name;
  bool tally_connected = false;
  std::string company;
  bool server_ok = false;
  std::string error;
  std::string firm_id;   // only a valid firm; empty otherwise
  std::string pair_code;
  std::optional<supervisor_safe_mode::SafeModeStatus> safe_mode;
  bool supervisor_running = false;
  std::optional<double> started_s_ago;  // absent for the remote status button
};

std::string status_text(const StatusFacts& facts);

// A safe-mode time as a person reads it: local "%d-%m-%Y %H:%M", or "an unknown time" for
// anything that is no usable epoch value.
std::string safe_mode_time_text(const nlohmann::ordered_json& since);

}  // namespace tally_agent::tray
