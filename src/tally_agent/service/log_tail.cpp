#include "tally_agent/service/log_tail.hpp"

#include <deque>
#include <fstream>
#include <optional>
#include <system_error>

#include "tally_agent/common/utf8.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/foundation/event_log.hpp"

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
    if (ec) continue;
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
    std::ifstream in(*newest, std::ios::binary);
    if (!in) return "";
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size <= 0) return "";
    const bool cut = static_cast<std::size_t>(size) > max_bytes;
    const std::streamoff start = cut ? size - static_cast<std::streamoff>(max_bytes) : 0;
    in.seekg(start);
    std::string bytes(static_cast<std::size_t>(size - start), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (cut) {
      const auto newline = bytes.find('\n');
      bytes = newline == std::string::npos ? std::string() : bytes.substr(newline + 1);
    }
    const std::string text = drop_invalid_utf8(bytes);
    std::deque<std::string> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
      std::size_t end = text.find('\n', begin);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(begin, end - begin);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
      if (lines.size() > max_lines) lines.pop_front();
      begin = end + 1;
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += '\n';
      out += lines[i];
    }
    return event_log::redact_secrets(out);
  } catch (...) {
    return "";
  }
}

}  // namespace tally_agent
