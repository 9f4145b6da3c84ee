/*
 * Leaves a trail of thread starts, ends and deaths on disk and wraps thread bodies so that an
 * exception is recorded instead of ending the process. A failure caught by supervised is turned
 * into a text and a trace once, then goes to the stage trace, the logger and the failure file in
 * that order. The helpers that describe the failure rely on running inside the catch block.
 */
#include "tally_agent/service/boot_trace.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "platform/thread_stacks.hpp"
#include "tally_agent/common/exception_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/utf8.hpp"
#include "tally_agent/foundation/data_dir.hpp"

namespace tally_agent {
namespace {

log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

// "<type>: <message>" of the exception being handled.
std::string failure_heading(const std::exception_ptr& error) {
  std::string type = "unknown exception";
  // Answers null unless an exception is being handled, which leaves the default text in place.
  if (const std::type_info* info = abi::__cxa_current_exception_type()) {
    int status = 0;
    // The demangled name is allocated with malloc, hence std::free as the deleter; if demangling
    // fails the raw type name is used.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(info->name(), nullptr, nullptr, &status),
                                                std::free);
    type = status == 0 && name ? name.get() : info->name();
  }
  return type + ": " + exception_text(error);
}

// The failure as a trace: its type and text, then where it was caught (outermost call first).
std::string failure_trace(const std::exception_ptr& error) {
  std::string trace = "Traceback (caught in this thread, outermost call first):\n";
  // The stack has already unwound to the catch block, so these frames do not include the place of
  // the throw. A frame without a source file shows its object instead.
  for (const auto& frame : platform::capture_current_stack()) {
    trace += "  File \"" + (frame.file.empty() ? frame.object : frame.file) + "\", line " + std::to_string(frame.line) +
             ", in " + (frame.function.empty() ? std::string("??") : frame.function) + "\n";
  }
  return trace + failure_heading(error);
}

}  // namespace

// trace_ is built from the members because the parameters have been moved from; data_dir_ and
// wall_ must stay declared before it.
BootTrace::BootTrace(std::filesystem::path data_dir, std::shared_ptr<WallClock> wall, bool disabled)
    : data_dir_(std::move(data_dir)), wall_(std::move(wall)), trace_(data_dir_, wall_, disabled) {}

void BootTrace::stage(std::string_view stage, std::string_view extra) { trace_.connector_trace(stage, extra); }

void BootTrace::thread_failure(std::string_view thread, std::string_view text, std::string_view trace) {
  try {
    std::string record = diag::marker_time(wall_->now()) + " | " + std::string(thread) + " DIED: " +
                         std::string(text) + "\n" + std::string(trace) + "\n\n";
    std::lock_guard<std::mutex> lock(failures_mu_);
    const std::filesystem::path path = data_dir_ / std::string(THREAD_FAILURES_FILE);
    // O_APPEND with a single write puts the whole record at the current end of the file, also when
    // another process appends to it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const ssize_t written = ::write(fd, record.data(), record.size());
    (void)written;
    ::close(fd);
  } catch (...) {
    // Diagnostics never disturb the connector.
  }
}

void BootTrace::supervised(std::string_view name, const std::function<void()>& body) {
  const std::string thread(name);
  stage(thread + "_THREAD_ENTER");
  try {
    body();
    stage(thread + "_THREAD_EXITED", "target returned (thread ended)");
  } catch (...) {
    // An exception leaving a thread's function would terminate the process, so reporting has its
    // own try block.
    try {
      const std::exception_ptr error = std::current_exception();
      const std::string text = exception_text(error);
      const std::string trace = failure_trace(error);
      // Just the stage line is shortened; the logger and the failure file get the full text.
      stage(thread + "_THREAD_DIED", utf8_prefix(text, 200));
      logger().error("SUBSYSTEM_THREAD_DIED name=%s\n%s", thread, trace);
      thread_failure(thread, text, trace);
    } catch (...) {
      // The failure is recorded as far as it can be; the thread ends either way.
    }
  }
}

}  // namespace tally_agent
