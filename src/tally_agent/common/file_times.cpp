/*
 * Converts the file clock's time to system time before counting seconds, since the two clocks may
 * have different epochs; a failed read gives nothing.
 */
#include "tally_agent/common/file_times.hpp"

#include <chrono>
#include <system_error>

namespace tally_agent {

std::optional<double> file_mtime_epoch(const std::filesystem::path& path) {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
  return std::chrono::duration<double>(since_epoch).count();
}

}  // namespace tally_agent
