// Whether an update may close the connector now: a pure policy over the evidence that the
// connector is not working for the cloud (no write running, about to run or unsettled, the
// command loop idle, no credential repair under way) and that the disk has room. The first
// refusal in a fixed order wins. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tally_agent {

inline constexpr std::uint64_t UPDATE_MIN_FREE_BYTES = 1024ULL * 1024 * 1024;

struct IdleEvidence {
  std::string command_phase = "UNKNOWN";  // the command loop's beacon phase: IDLE, COMMAND or UNKNOWN
  bool write_running = false;             // a journaled write is about to be sent
  long long uncertain_writes = 0;         // writes whose outcome is not settled
  long long sent_unverified_writes = 0;   // writes sent and not yet verified
  bool repair_active = false;             // a credential repair of the supervisor is under way
  bool supervisor_update_owner = false;   // the supervisor agreed that the update may own the process
  bool blackout_active = false;           // a blackout window forbids updates
};

// Free bytes on the disk that holds a path; nothing when it cannot be learnt.
using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
std::optional<std::uint64_t> free_space_bytes(const std::filesystem::path& path);

// The first of UPDATE_DEFERRED_WRITE_RUNNING, UPDATE_DEFERRED_UNCERTAIN_WRITE,
// UPDATE_DEFERRED_UNVERIFIED_WRITE, UPDATE_DEFERRED_COMMAND_LOOP_BUSY (any phase but IDLE),
// UPDATE_DEFERRED_REPAIR_ACTIVE, UPDATE_OWNER_NOT_CONFIRMED, UPDATE_BLACKOUT_WINDOW and
// UPDATE_DISK_SPACE_LOW (also when the free space cannot be learnt) that applies; nothing
// when the update may start.
std::optional<std::string> idle_refusal(const IdleEvidence& evidence, const std::filesystem::path& data_path,
                                        std::uint64_t min_free_bytes = UPDATE_MIN_FREE_BYTES,
                                        const FreeSpaceQuery& free_space = free_space_bytes);

}  // namespace tally_agent
