/*
 * Chooses the most recently written log, reads a bounded tail of it, joins the lines and redacts
 * credentials; a failure on the way gives empty text.
 */
#include "tally_agent/service/log_tail.hpp"

#include <optional>
#include <system_error>

#include "tally_agent/common/file_tail.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/foundation/secret_redaction.hpp"

namespace tally_agent {

std::vector<std::filesystem::path> connector_log_candidates(const std::filesystem::path& data_dir) {
  return {data_dir / std::string(LOG_FILE), data_dir / std::string(RUN_LOG_FILE)};
}

std::optional<std::filesystem::path> newest_existing_file(const std::vector<std::filesystem::path>& candidates) {
  std::optional<std::filesystem::path> newest;
  std::filesystem::file_time_type newest_time{};
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(candidate, ec)) continue;
    const auto written = std::filesystem::last_write_time(candidate, ec);
    // The file can vanish between the two calls, so an error here skips it as well.
    if (ec) continue;
    // The first file found is taken whatever its time, since real times may lie before the clock's
    // epoch that newest_time starts from. The strict comparison keeps the earlier candidate on a
    // tie.
    if (!newest || written > newest_time) {
      newest = candidate;
      newest_time = written;
    }
  }
  return newest;
}

std::string recent_log_tail(const std::vector<std::filesystem::path>& candidates, std::size_t max_bytes,
                            std::size_t max_lines) {
  try {
    const auto newest = newest_existing_file(candidates);
    if (!newest) return "";
    const auto lines = read_tail_lines(*newest, max_bytes, max_lines);
    if (!lines) return "";
    std::string out;
    for (std::size_t i = 0; i < lines->size(); ++i) {
      if (i > 0) out += '\n';
      out += (*lines)[i];
    }
    // If redaction throws, the catch answers with empty text, so the unredacted tail is never
    // returned.
    return secret_redaction::redact(out);
  } catch (...) {
    return "";
  }
}

}  // namespace tally_agent
