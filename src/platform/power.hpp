// Keeping the PC awake while the connector runs (Windows: SetThreadExecutionState with
// ES_CONTINUOUS | ES_SYSTEM_REQUIRED). Stateless; thread-safe.
#pragma once

#include <optional>
#include <string>

namespace tally_agent::platform {

// Asks the system not to sleep while this process runs; nothing on success, else why it
// could not be asked.
std::optional<std::string> keep_system_awake();

}  // namespace tally_agent::platform
