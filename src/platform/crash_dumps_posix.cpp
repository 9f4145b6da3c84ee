#include "platform/crash_dumps.hpp"

namespace tally_agent::platform {

std::filesystem::path default_crash_dump_folder() { return "/var/tmp/connector-crashdumps"; }

std::optional<std::string> recent_application_crash_entries(int /*window_s*/, double /*timeout_s*/) {
  // No system crash log exists here that names the program the way the Application log does.
  return std::nullopt;
}

}  // namespace tally_agent::platform
