// The runner of the signed AUTH_ONLY_REPAIR command: the self-repair gate, the eligibility from
// the local-state diagnostics, the live dependencies, the repair journal and lock, the
// executor, and whether the lock and the supervisor's restart authority are given back. Its
// result is what the command answers. Runs synchronously on the supervisor's one thread,
// inside one cycle.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "tally_agent/supervisor/recovery/recovery_command_client.hpp"
#include "tally_agent/supervisor/recovery/recovery_identity.hpp"
#include "tally_agent/supervisor/recovery/recovery_link.hpp"

namespace tally_agent::recovery {

inline constexpr std::string_view AUTH_ONLY_PROFILE = "AUTH_ONLY";
inline constexpr std::string_view DEFAULT_REPAIR_REASON = "TOKEN_DESYNCHRONIZED";
inline constexpr std::string_view DEFAULT_BACKEND_MODE = "DISABLED";

// The gate inputs the command cannot prove: a person is taken to be present and the trigger
// to be manual. Every result names them, so nobody reads a run as proof of either.
inline constexpr bool ASSUMED_PERSON_PRESENT = true;
inline constexpr std::string_view ASSUMED_TRIGGER = "manual";

using RepairRunner = decltype(CommandHandlers::repair_runner);

// The runner: (command, poll context) -> (command status, result object). Never throws.
RepairRunner build_repair_runner(std::shared_ptr<RecoveryLink> link, std::shared_ptr<RecoveryIdentity> identity,
                                 std::string device_id);

}  // namespace tally_agent::recovery
