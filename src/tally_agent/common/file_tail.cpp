/*
 * Measures the file by seeking to its end, reads only the closing block, then trims, decodes and
 * splits it. All of it runs inside one try block, so a failed allocation also ends as nothing.
 */
#include "tally_agent/common/file_tail.hpp"

#include <deque>
#include <fstream>

#include "tally_agent/common/utf8.hpp"

namespace tally_agent {

std::optional<std::vector<std::string>> read_tail_lines(const std::filesystem::path& path, std::size_t max_bytes,
                                                        std::size_t max_lines) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) return std::nullopt;
    if (size == 0) return std::vector<std::string>{};
    const bool cut = static_cast<std::size_t>(size) > max_bytes;
    const std::streamoff start = cut ? size - static_cast<std::streamoff>(max_bytes) : 0;
    in.seekg(start);
    std::string bytes(static_cast<std::size_t>(size - start), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The file may shrink after it was measured; without this the unread part would stay as NUL
    // bytes.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (cut) {
      // A block with no line feed lies within one line and gives no lines.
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
      // Dropping from the front holds memory to the newest `max_lines` lines.
      if (lines.size() > max_lines) lines.pop_front();
      // A closing line feed adds no empty line: "a\nb\n" gives two lines.
      begin = end + 1;
    }
    return std::vector<std::string>(lines.begin(), lines.end());
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace tally_agent
