/*
 * Turns the evidence the caller gathered into a single refusal code or none, asking for the free
 * space last, once the other checks have passed.
 */
#include "tally_agent/update/update_policy.hpp"

namespace tally_agent {

std::optional<std::uint64_t> free_space_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  const auto info = std::filesystem::space(path, ec);
  if (ec) return std::nullopt;
  // `available` is the room an unprivileged process can use, which may be less than what is free.
  return static_cast<std::uint64_t>(info.available);
}

std::optional<std::string> idle_refusal(const IdleEvidence& evidence, const std::filesystem::path& data_path,
                                        std::uint64_t min_free_bytes, const FreeSpaceQuery& free_space) {
  if (evidence.write_running) return "UPDATE_DEFERRED_WRITE_RUNNING";
  if (evidence.uncertain_writes > 0) return "UPDATE_DEFERRED_UNCERTAIN_WRITE";
  if (evidence.sent_unverified_writes > 0) return "UPDATE_DEFERRED_UNVERIFIED_WRITE";
  // Evidence that was never filled in keeps the phase UNKNOWN and is refused here.
  if (evidence.command_phase != "IDLE") return "UPDATE_DEFERRED_COMMAND_LOOP_BUSY";
  if (evidence.repair_active) return "UPDATE_DEFERRED_REPAIR_ACTIVE";
  if (!evidence.supervisor_update_owner) return "UPDATE_OWNER_NOT_CONFIRMED";
  if (evidence.blackout_active) return "UPDATE_BLACKOUT_WINDOW";
  // A disk whose room cannot be learnt is not known to have room.
  const auto free = free_space ? free_space(data_path) : std::nullopt;
  // Exactly `min_free_bytes` is enough. An empty query function gives no value and so also ends
  // here.
  if (!free || *free < min_free_bytes) return "UPDATE_DISK_SPACE_LOW";
  return std::nullopt;
}

}  // namespace tally_agent
