/*
 * Keeps named sections in one JSON file and converts the awaited launch to and from its stored
 * form. A write merges its section into what the file holds at that moment, while reading back a
 * launch checks shape, action, pid and age before anything is returned. The two halves meet only
 * through JSON values, so a section is stored without a check of its content.
 */
#include "tally_agent/supervisor/supervisor_handover.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/supervisor/recovery/recovery_log.hpp"

namespace tally_agent::supervisor {

using nlohmann::ordered_json;

HandoverFile::HandoverFile(std::optional<std::filesystem::path> data_dir) {
  if (data_dir) path_ = *data_dir / std::string(HANDOVER_FILE);
}

std::optional<ordered_json> HandoverFile::section(std::string_view name) const {
  if (!path_) return std::nullopt;
  const auto stored = read_ordered_json_file(*path_);
  if (!stored || !stored->is_object()) return std::nullopt;
  const auto it = stored->find(std::string(name));
  if (it == stored->end() || it->is_null()) return std::nullopt;
  return *it;
}

bool HandoverFile::put(std::string_view name, const ordered_json& value) {
  if (!path_) return false;
  // Read again before each write so that sections put there by other owners survive. An unreadable
  // file or a non-object body is replaced by a fresh object.
  ordered_json body = read_ordered_json_file(*path_).value_or(ordered_json::object());
  if (!body.is_object()) body = ordered_json::object();
  if (value.is_null()) {
    body.erase(std::string(name));
  } else {
    body[std::string(name)] = value;
  }
  AtomicWriteOptions options;
  options.fsync = true;
  options.sync_directory = false;
  if (atomic_write_text(*path_, json_text::indented(body), options)) return true;
  recovery::supervisor_logger().warning("SUPERVISOR: could not persist %s", path_->filename().string());
  return false;
}

ordered_json awaited_launch_json(const AwaitedLaunch& launch) {
  return ordered_json{{"action", launch.action}, {"pid", launch.pid}, {"launched_at", launch.launched_at}};
}

std::optional<AwaitedLaunch> awaited_launch_from(const ordered_json& value, double now) {
  // A small step of the wall clock back is no reason to forget a launch.
  constexpr double kFutureSlackS = 60.0;
  if (!value.is_object()) return std::nullopt;
  const auto action = value.find("action");
  const auto pid = value.find("pid");
  const auto at = value.find("launched_at");
  if (action == value.end() || !action->is_string() || pid == value.end() || !pid->is_number_integer() ||
      at == value.end() || !at->is_number()) {
    return std::nullopt;
  }
  AwaitedLaunch out;
  out.action = action->get<std::string>();
  if (out.action != "START" && out.action != "RESTART") return std::nullopt;
  constexpr std::int64_t kMaxPid = std::numeric_limits<int>::max();
  // Unsigned values above the int range become 0 before the signed conversion could change their
  // meaning, so 2147483648 ends as 0 and is refused below.
  const std::int64_t raw = pid->is_number_unsigned() && pid->get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxPid)
                               ? 0
                               : pid->get<std::int64_t>();
  if (raw <= 0 || raw > kMaxPid) return std::nullopt;
  out.pid = static_cast<int>(raw);
  out.launched_at = at->get<double>();
  // With now at 10000, launch times from 6400 to 10060 are kept, while 6399 and 10061 are refused.
  // The finite check is needed because comparisons with NaN are false and would let it through.
  if (!std::isfinite(out.launched_at) || out.launched_at > now + kFutureSlackS ||
      now - out.launched_at > AWAITED_LAUNCH_MAX_AGE_S) {
    return std::nullopt;
  }
  return out;
}

}  // namespace tally_agent::supervisor
