// What the connector's command loop is doing right now, as its freshness beacon tells it:
// "IDLE", "COMMAND" or "UNKNOWN". The updater's idle admission, the tray's busy test and the
// supervisor's wait for a gap between jobs all ask this one reader. A beacon that is missing,
// unreadable, older than two minutes or written by another role proves nothing and reads as
// UNKNOWN, which none of them treats as busy. Stateless and thread-safe; never throws.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tally_agent {

// A beacon whose file was last written longer ago than this says nothing about now.
inline constexpr double BEACON_PHASE_MAX_AGE_S = 120.0;

// The phase of `connector_freshness.json` in `data_dir`, upper-cased; `now` in epoch seconds
// (default: the wall clock).
std::string connector_beacon_phase(const std::filesystem::path& data_dir,
                                   std::optional<double> now = std::nullopt);

}  // namespace tally_agent
