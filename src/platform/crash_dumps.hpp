// Where the system writes the connector's crash dumps and what the system's own crash log says
// about the connector's recent crashes. On Windows the dumps come from Windows Error Reporting
// into C:\connector-crashdumps and the log is the Application log (asked through powershell);
// POSIX has no per-program dump folder of that kind and no Application log, so the folder is a
// fixed machine-wide one that a core handler may fill and the log answers nothing.
// Stateless; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tally_agent::platform {

std::filesystem::path default_crash_dump_folder();

// The raw JSON text of up to five crash entries naming the connector from the last
// `window_s` seconds, bounded by `timeout_s`; nothing when the log cannot be asked.
std::optional<std::string> recent_application_crash_entries(int window_s, double timeout_s);

}  // namespace tally_agent::platform
