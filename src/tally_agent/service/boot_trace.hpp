// The connector's breadcrumbs on disk: its stage lines in boot_trace.log (forced to disk before
// the connector moves on), a record in thread_failures.log for every supervised thread that
// dies, and the wrapper that writes both around a thread body. Every writer swallows its own
// failures. One per run (the orchestrator's); every call is thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/foundation/boot_diagnostics.hpp"

namespace tally_agent {

class BootTrace {
 public:
  // `disabled`: WEXEL_DIAG_DISABLED's verdict, which silences the boot trace (not the records).
  explicit BootTrace(std::filesystem::path data_dir, std::shared_ptr<WallClock> wall = system_wall_clock(),
                     bool disabled = diag::diagnostics_disabled());

  const std::filesystem::path& data_dir() const { return data_dir_; }

  // "<local time> | <stage> | <extra>".
  void stage(std::string_view stage, std::string_view extra = {});
  // "<local time> | <thread> DIED: <text>", the failure's trace, an empty line.
  void thread_failure(std::string_view thread, std::string_view text, std::string_view trace);

  // Runs `body` as the thread `name`: <name>_THREAD_ENTER, then <name>_THREAD_EXITED when it
  // returns, or <name>_THREAD_DIED (its text cut to 200 characters), the error line
  // SUBSYSTEM_THREAD_DIED and a thread_failures.log record when it fails. Never throws.
  void supervised(std::string_view name, const std::function<void()>& body);

 private:
  std::filesystem::path data_dir_;
  std::shared_ptr<WallClock> wall_;
  diag::BootDiagnostics trace_;
  std::mutex failures_mu_;
};

}  // namespace tally_agent
