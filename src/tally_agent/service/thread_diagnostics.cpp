/*
 * Writes the stacks of the process's threads to a text file at an interval and arms the trace for
 * fatal signals. start_thread_dumper sets up both; from then on the dumper's thread alternates
 * between a sleep and a dump, which collects names and stacks, formats them and replaces the file.
 * The stop flag and the thread handle are shared under one mutex, and waking the sleeper cuts the
 * wait short on a stop.
 */
#include "tally_agent/service/thread_diagnostics.hpp"

#include <unistd.h>

#include "platform/fatal_trace.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/thread_name.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/common/utf8.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/service/boot_trace.hpp"

namespace tally_agent {

std::string format_thread_dump(const std::vector<platform::ThreadStack>& stacks,
                               const std::map<long, std::string>& names, double now_epoch) {
  std::string text = "thread dump " + time_format::utc_micros(now_epoch) + "\n";
  // On Linux the main thread's kernel id equals the process id, which identifies it when it has no
  // registered name.
  const long main_id = ::getpid();
  for (const auto& stack : stacks) {
    const auto named = names.find(stack.os_id);
    const std::string name = named != names.end()    ? named->second
                             : stack.os_id == main_id ? std::string("MainThread")
                                                      : std::string("?");
    text += "\n--- thread " + name + " (" + std::to_string(stack.os_id) + ") ---\n";
    if (!stack.captured) {
      text += "  (no stack: the thread did not answer)\n";
      continue;
    }
    for (const auto& frame : stack.frames) {
      const std::string file = !frame.file.empty()   ? frame.file
                               : !frame.object.empty() ? frame.object
                                                       : std::string("??");
      text += "  File \"" + file + "\", line " + std::to_string(frame.line) + ", in " +
              (frame.function.empty() ? std::string("??") : frame.function) + "\n";
    }
  }
  return text;
}

bool write_thread_dump(const std::filesystem::path& path, const WallClock& wall) {
  // Catching everything keeps a failure, such as running out of memory, from leaving the dumper's
  // thread, which would end the process.
  try {
    const std::map<long, std::string> names = thread_names_by_os_id();
    const std::vector<platform::ThreadStack> stacks = platform::capture_all_thread_stacks();
    return atomic_write_text(path, format_thread_dump(stacks, names, wall.now()));
  } catch (...) {
    return false;
  }
}

ThreadDumper::ThreadDumper(std::filesystem::path target, double interval_s, Clocks clocks)
    : target_(std::move(target)), interval_s_(interval_s), clocks_(std::move(clocks)) {}

ThreadDumper::~ThreadDumper() { stop(); }

bool ThreadDumper::start() {
  std::lock_guard<std::mutex> lock(mu_);
  // Assigning over a joinable std::thread would terminate the process; stopping_ is never reset,
  // so a stop is final even before a first start.
  if (thread_.joinable() || stopping_) return false;
  try {
    thread_ = start_named_thread("ThreadDumper", [this] { run(); });
    return true;
  } catch (...) {
    return false;
  }
}

void ThreadDumper::stop() {
  std::thread joining;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // Moved out under the lock but joined outside it: run() takes mu_ to read stopping_, so
    // joining with the lock held would deadlock. A second stop() finds an empty handle and skips
    // the join.
    joining = std::move(thread_);
  }
  clocks_.sleeper->wake();
  if (joining.joinable()) joining.join();
}

void ThreadDumper::run() {
  for (;;) {
    // The sleep comes first, so no dump is written until one interval has passed.
    clocks_.sleeper->sleep_for(interval_s_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
    }
    write_thread_dump(target_, *clocks_.wall);  // a failed dump is tried again next time
  }
}

void start_thread_dumper(BootTrace& trace) {
  static std::mutex mu;
  static ThreadDumper* dumper = nullptr;  // lives with the process, like the crash handler
  std::lock_guard<std::mutex> lock(mu);
  if (!platform::fatal_trace_armed()) {
    const platform::FatalTraceArming armed =
        platform::arm_fatal_trace(trace.data_dir() / std::string(CRASH_TRACE_FILE));
    if (armed.error) {
      trace.stage("CRASH_TRACE_FAILED", utf8_prefix(*armed.error, 120));
    } else if (armed.armed_now) {
      trace.stage("CRASH_TRACE_ARMED", "fatal errors -> crash_trace.txt");
    }
  }
  if (dumper == nullptr) {
    auto candidate = std::make_unique<ThreadDumper>(trace.data_dir() / std::string(THREAD_DUMP_FILE));
    // Ownership is given up only once the thread runs; a candidate that fails is destroyed, and
    // the next call tries again.
    if (candidate->start()) {
      dumper = candidate.release();
      trace.stage("THREAD_DUMPER_ARMED", "every 45s -> thread_dump.txt");
    } else {
      trace.stage("THREAD_DUMPER_FAILED", "the ThreadDumper thread could not be started");
    }
  }
}

}  // namespace tally_agent
