#include "platform/power.hpp"

namespace tally_agent::platform {

// There is no per-process keep-awake request to make here; callers log the reason and go on.
std::optional<std::string> keep_system_awake() { return std::string("no keep-awake request on this platform"); }

}  // namespace tally_agent::platform
