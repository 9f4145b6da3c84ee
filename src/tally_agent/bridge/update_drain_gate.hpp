// The updater's request that the command loop stop claiming new commands for a while, as the
// loop reads it: `update_drain.json` in the data directory with `requested_at` (epoch
// seconds). Read-only here; the updater writes and deletes the file. Thread-safe.
#pragma once

#include <filesystem>

namespace tally_agent::update_drain {

inline constexpr double DRAIN_MAX_S = 180;   // longest life of one request
inline constexpr double WRITE_QUIET_S = 120;  // a request is ignored this long after a posting command

// True only when the file holds a `requested_at` between 0 and DRAIN_MAX_S seconds before
// `now` (both ends included); a stale, future-dated or unreadable file means no.
bool drain_requested(const std::filesystem::path& data_dir, double now);

}  // namespace tally_agent::update_drain
