// Process facts: this executable's path and pid, whether another process exists, when a
// process started and which image it runs, and when this machine booted. Stateless reads of
// the operating system; every call is thread-safe and none throws.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tally_agent::platform {

// Absolute path of the running executable (/proc/self/exe).
std::filesystem::path executable_path();
int current_pid();
// True when a process with that pid runs (kill(pid, 0): success or EPERM, and not a zombie
// that has ended and waits only to be reaped); false for pid <= 0 or ESRCH.
bool process_exists(int pid);
// Start time of a process in clock ticks since boot (/proc/<pid>/stat field 22), or nothing.
std::optional<unsigned long long> process_start_ticks(int pid);
// Executable image of a process (/proc/<pid>/exe), or nothing when it cannot be read.
std::optional<std::filesystem::path> process_image_path(int pid);
// The argument vector a process was started with (/proc/<pid>/cmdline), or nothing when it
// cannot be read (another user's process, one that has ended).
std::optional<std::vector<std::string>> process_arguments(int pid);
// The machine's boot time in seconds since the epoch (/proc/stat btime), or nothing. Stable
// for one boot, unlike "now minus uptime".
std::optional<double> boot_time_epoch();
// The start time of a process in seconds since the epoch (its start ticks over the clock-tick
// rate, plus the boot time), or nothing when either cannot be read.
std::optional<double> process_start_epoch(int pid);

}  // namespace tally_agent::platform
