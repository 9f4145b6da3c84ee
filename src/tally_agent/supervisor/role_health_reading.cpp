/*
 * Finds the health files of a folder and reads whole numbers out of their records, answering with
 * an empty list or nothing where the input is unusable.
 */
#include "tally_agent/supervisor/role_health_reading.hpp"

#include <algorithm>
#include <system_error>

#include "tally_agent/common/numbers.hpp"

namespace tally_agent::supervisor {

namespace fs = std::filesystem;

std::vector<fs::path> health_file_paths(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  // If the listing fails partway, the paths found so far are still sorted and returned.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // 12 is the length of prefix and suffix together, so "health-.json" is the shortest name that
    // passes.
    if (name.size() >= 12 && name.rfind("health-", 0) == 0 && name.compare(name.size() - 5, 5, ".json") == 0) {
      out.push_back(it->path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::int64_t> counter_value(const nlohmann::json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      // Values beyond the signed range are held at its maximum, since a plain cast would turn them
      // negative.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
      return static_cast<std::int64_t>(u);
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) return whole_part(value.get<double>());
  return std::nullopt;
}

std::optional<std::int64_t> pid_value(const nlohmann::json& value) {
  // Only a pid may be text; a counter written as a string yields nothing.
  if (value.is_string()) return parse_whole_number(value.get<std::string>());
  return counter_value(value);
}

}  // namespace tally_agent::supervisor
