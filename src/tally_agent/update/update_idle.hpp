// The live evidence of idleness, gathered read-only from the data directory: the command
// loop's beacon phase (beacon_phase),
// the command journal's unsettled writes in sync.db, and whether a credential repair is under
// way. Every uncertainty counts against the update. Plain functions; thread-safe (the store is
// opened read-only by its own connection for each call).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tally_agent/update/beacon_phase.hpp"
#include "tally_agent/update/update_launch.hpp"
#include "tally_agent/update/update_policy.hpp"

namespace tally_agent {

inline constexpr double WRITE_ABOUT_TO_HAPPEN_S = 15 * 60;
inline constexpr double UNCERTAIN_WRITE_WINDOW_S = 24 * 3600;
inline constexpr double STORE_LOCK_WAIT_S = 2;

struct StoreWriteCounts {
  long long uncertain = 0;        // DISPATCHED, RESPONSE_RECEIVED, VERIFYING, OUTCOME_UNKNOWN within 24 h
  long long sent_unverified = 0;  // rows in SENT
  bool running = false;           // PREPARED within 15 min, or any write begun within the drain's quiet time
};
// The counts of sync.db's command journal, opened read-only with a 2 s lock wait; an
// unreadable or missing store counts one uncertain write.
StoreWriteCounts store_write_counts(const std::filesystem::path& data_dir, double now_epoch);

// True while a credential repair is under way: an unreadable recovery/repair_journal.json, a
// repair record in RECEIVED up to VERIFYING, or a repair lock whose owner pid is alive and
// whose repair has no settled record.
bool credential_repair_active(const std::filesystem::path& data_dir, const ProcessProbes& probes);

// The evidence above, with the supervisor's consent given and no blackout.
IdleEvidence local_idle_evidence(const std::filesystem::path& data_dir, double now_epoch, const ProcessProbes& probes);

// The refusal code of the live evidence, or nothing when the update may start.
std::optional<std::string> local_idle_refusal(const std::filesystem::path& data_dir,
                                              std::optional<double> now_epoch = std::nullopt,
                                              const ProcessProbes& probes = ProcessProbes::of_this_platform(),
                                              const FreeSpaceQuery& free_space = free_space_bytes);

}  // namespace tally_agent
