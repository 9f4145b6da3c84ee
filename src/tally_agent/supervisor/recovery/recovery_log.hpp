// The supervisor's logger, under which every line of the recovery channel is written
// ("RECOVERY:", "RECOVERY_CMD:", "AUTH_ONLY:"). Process-wide; thread-safe.
#pragma once

#include "tally_agent/common/log.hpp"

namespace tally_agent::recovery {

inline constexpr std::string_view SUPERVISOR_LOGGER = "VedivUvavevizaSupervisor";

inline const log::Logger& supervisor_logger() { return log::get_logger(SUPERVISOR_LOGGER); }

}  // namespace tally_agent::recovery
