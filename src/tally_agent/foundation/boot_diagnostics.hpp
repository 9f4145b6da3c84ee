// Best-effort boot and thread markers in the data directory: boot_trace.log (one line per
// stage, forced to disk) and thread_health.json (last state per named worker thread).
// A process-default instance serves the free functions; every call is thread-safe and none
// raises. WEXEL_DIAG_DISABLED=1 at process start turns both markers off.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tally_agent/common/clock.hpp"

namespace tally_agent::diag {

class BootDiagnostics {
 public:
  BootDiagnostics(std::filesystem::path data_dir, std::shared_ptr<WallClock> wall, bool disabled);

  // Appends "<local time> | <thread> | <stage> | <extra>" and forces it to disk.
  void boot_trace(std::string_view stage, std::string_view extra = {});
  // The connector's own lines in the same file, without the thread: "<local time> | <stage> |
  // <extra>", forced to disk.
  void connector_trace(std::string_view stage, std::string_view extra = {});
  // Sets the thread's state and time, then rewrites thread_health.json with the whole map.
  void thread_health(std::string_view thread_name, std::string_view state);

 private:
  void append_trace_line(const std::string& line);

  std::filesystem::path dir_;
  std::shared_ptr<WallClock> wall_;
  bool disabled_;
  std::mutex trace_mu_;
  std::mutex map_mu_;
  nlohmann::ordered_json threads_ = nlohmann::ordered_json::object();
};

// Local ISO time to the microsecond without zone; the fraction is left out when it is zero.
std::string marker_time(double epoch_seconds);

// Whether WEXEL_DIAG_DISABLED was "1" at the first call (fixed for the process).
bool diagnostics_disabled();

// The process markers in the process data directory; before the data directory is resolved
// both are no-ops.
void boot_trace(std::string_view stage, std::string_view extra = {});
void thread_health(std::string_view thread_name, std::string_view state);

}  // namespace tally_agent::diag
