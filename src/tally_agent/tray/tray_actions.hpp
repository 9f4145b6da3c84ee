// What the tray's items do with files and processes, as total functions (a missing file or a
// failed call is an answer, never an error): open the log, tell whether the connector is in
// the middle of a command, wait for it to be idle, unlink the firm from the settings and
// leave a repair request for the supervisor. The supervisor and the beacon reader are reached
// through the small links the entry wires. Thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tally_agent/common/clock.hpp"

namespace tally_agent::tray {

// The connector's beacon phase ("IDLE", "COMMAND" or "UNKNOWN") for a data directory.
using BeaconPhaseReader = std::function<std::string(const std::filesystem::path& data_dir)>;

// The supervisor as the tray reaches it. `running`: whether it runs (absent: it does not);
// `ensure`: starts a fresh one, answering nothing on success, else why not (absent: there is
// no supervisor to start).
struct SupervisorLink {
  std::function<bool()> running;
  std::function<std::optional<std::string>()> ensure;
};

// Opens the log with the program the desktop opens it with; nothing on success, else what
// went wrong. `editor` and `association` default to the platform's (xdg-open, which is the
// desktop's association itself: no second one).
using FileOpener = std::function<std::optional<std::string>(const std::filesystem::path&)>;
std::optional<std::string> open_log(const std::filesystem::path& path, const FileOpener& editor = {},
                                    const FileOpener& association = {});

// True exactly while the beacon phase is COMMAND; no reader, a stale or absent beacon and any
// failure count as not busy.
bool connector_busy(const std::filesystem::path& data_dir, const BeaconPhaseReader& phase);
// True as soon as the connector is not busy; false when still busy after `timeout_s`.
bool wait_until_idle(const std::filesystem::path& data_dir, const BeaconPhaseReader& phase, const Clocks& clocks,
                     double timeout_s = 60.0, double poll_s = 1.0);

// A copy of the settings without `firm_id` and `tenant_id`.
nlohmann::ordered_json unlink_firm(const nlohmann::ordered_json& settings);

// Starts a supervisor when none runs (a failure is logged and does not stop the request),
// then leaves the repair request of `kind`; true when the request file was written.
bool ask_supervisor_to_repair(const std::filesystem::path& data_dir, std::string_view kind,
                              const SupervisorLink& supervisor, double now, int pid);

}  // namespace tally_agent::tray
