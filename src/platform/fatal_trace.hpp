// The crash trace: when the process dies of a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT) every thread's stack is appended to a file that was opened when the trace was armed,
// so a dying process opens nothing and allocates nothing. Armed once per process; arming again
// keeps the first file. Thread-safe; never throws.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tally_agent::platform {

struct FatalTraceArming {
  bool armed_now = false;            // this call armed the trace
  std::optional<std::string> error;  // why it could not be armed
};

// Opens `path` for appending (kept open for the life of the process) and installs the fatal
// signal handlers. A later call changes nothing and answers armed_now false without an error.
FatalTraceArming arm_fatal_trace(const std::filesystem::path& path);

// Whether the trace is armed in this process.
bool fatal_trace_armed();

}  // namespace tally_agent::platform
