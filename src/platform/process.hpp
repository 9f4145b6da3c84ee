// Process facts: this executable's path and pid, and whether another process exists.
#pragma once

#include <filesystem>
#include <optional>

namespace tally_agent::platform {

// Absolute path of the running executable (/proc/self/exe).
std::filesystem::path executable_path();
int current_pid();
// True when a process with that pid exists (kill(pid, 0): success or EPERM); false for
// pid <= 0 or ESRCH.
bool process_exists(int pid);
// Start time of a process in clock ticks since boot (/proc/<pid>/stat field 22), or nothing.
std::optional<unsigned long long> process_start_ticks(int pid);
// Executable image of a process (/proc/<pid>/exe), or nothing when it cannot be read.
std::optional<std::filesystem::path> process_image_path(int pid);

}  // namespace tally_agent::platform
