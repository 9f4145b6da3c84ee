// The stacks of this process's threads, for the periodic thread dump and for a failure record:
// every live thread's stack taken in one snapshot, or the calling thread's own, each frame
// resolved to source file, line and function. Free functions; every call is thread-safe (one
// snapshot runs at a time) and none throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tally_agent::platform {

struct StackFrame {
  std::uintptr_t address = 0;
  std::string function;  // "" when unknown
  std::string file;      // "" when unknown
  int line = 0;          // 0 when unknown
  std::string object;    // the executable or library holding the address
};

struct ThreadStack {
  long os_id = 0;           // the kernel's thread id (gettid)
  std::string os_name;      // the kernel's 15-character name hint
  bool captured = false;    // false: the thread did not answer within the time-out
  std::vector<StackFrame> frames;  // outermost call first
};

// The kernel's id of the calling thread.
long current_os_thread_id();

// Every live thread's stack, taken while each other thread waits in a signal handler until all
// have recorded theirs (so none runs on while the others are taken); threads that do not answer
// within `timeout_s` come back with `captured` false. The calling thread's own stack is taken
// directly. Frames are resolved after every thread has been let go.
std::vector<ThreadStack> capture_all_thread_stacks(double timeout_s = 1.0);

// The calling thread's stack, outermost call first, without this function's own frame.
std::vector<StackFrame> capture_current_stack();

}  // namespace tally_agent::platform
