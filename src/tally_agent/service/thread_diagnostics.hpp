// The periodic dump of every thread's stack (thread_dump.txt, rewritten whole every 45 s by the
// thread ThreadDumper) and the crash trace (crash_trace.txt, written as the process dies of a
// fatal signal). Both are armed once per process, whatever the number of runs; a ThreadDumper
// object is owned by whoever starts it (the process's lives until exit). Thread-safe.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread_stacks.hpp"
#include "tally_agent/common/clock.hpp"

namespace tally_agent {

class BootTrace;

inline constexpr double THREAD_DUMP_INTERVAL_S = 45.0;

// "thread dump <UTC time>", then per thread an empty line, "--- thread <name> (<id>) ---" and
// its frames, outermost first, as `  File "<file>", line <n>, in <function>`. Names come from
// `names` (kernel id -> logical name); the main thread without one is "MainThread", any other
// "?".
std::string format_thread_dump(const std::vector<platform::ThreadStack>& stacks,
                               const std::map<long, std::string>& names, double now_epoch);

// Takes one snapshot of every thread and replaces `path` with it; false when it could not be
// written. Never throws.
bool write_thread_dump(const std::filesystem::path& path, const WallClock& wall);

class ThreadDumper {
 public:
  ThreadDumper(std::filesystem::path target, double interval_s = THREAD_DUMP_INTERVAL_S, Clocks clocks = {});
  ~ThreadDumper();
  ThreadDumper(const ThreadDumper&) = delete;
  ThreadDumper& operator=(const ThreadDumper&) = delete;

  // Starts the thread; false when it could not be started, already runs or was stopped.
  bool start();
  // Wakes and joins the thread; a stopped dumper does not start again.
  void stop();

 private:
  void run();

  std::filesystem::path target_;
  double interval_s_;
  Clocks clocks_;
  std::mutex mu_;
  std::thread thread_;
  bool stopping_ = false;
};

// Arms the crash trace and starts the process's ThreadDumper, each the first time it succeeds
// in this process; writes CRASH_TRACE_ARMED / CRASH_TRACE_FAILED and THREAD_DUMPER_ARMED /
// THREAD_DUMPER_FAILED for each attempt. Called at the start of every run; later calls find
// both armed and do nothing.
void start_thread_dumper(BootTrace& trace);

}  // namespace tally_agent
