/*
 * Answers what can be learned about a process from its pid, and reads pids from files. The pid
 * probes wrap platform calls and turn an unusable pid, a missing answer or an exception into
 * nothing or false. another_supervisor_running chains them, from the file's pid through liveness
 * to the image path, and answers true only if each step succeeds. No process state is held between
 * the steps, so a process may end while they run.
 */
#include "tally_agent/supervisor/evidence/process_probes.hpp"

#include <cctype>
#include <cmath>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/disk_space.hpp"
#include "platform/process.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_read.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/numbers.hpp"
#include "tally_agent/common/text.hpp"

namespace tally_agent::supervisor {

namespace {

log::Logger& logger() { return log::get_logger("VedivUvavevizaSupervisor"); }


// Keeps valid UTF-8 and drops every byte that does not decode.
std::string valid_utf8(const std::string& bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // The high bits of the lead byte give the sequence length; 0 marks a byte that cannot start
    // one, such as a stray continuation byte. The bytes '4', 0xFF, '2' therefore come out as "42".
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(bytes, i, len);
      i += len;
    } else {
      // Skips only the lead byte, so the bytes after it are examined afresh: 0xC3 followed by 'A'
      // loses 0xC3 and keeps 'A'.
      ++i;
    }
  }
  return out;
}

// Refuses zero and whatever does not fit an int. Negative numbers pass through, and pid_running
// and the other pid probes turn them away.
std::optional<int> as_pid(const nlohmann::json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) {
    const auto n = value.get<long long>();
    if (n == 0 || n > std::numeric_limits<int>::max() || n < std::numeric_limits<int>::min()) return std::nullopt;
    return static_cast<int>(n);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Infinities, NaN and oversized values must be refused before the cast, whose result would be
    // undefined for them. A value of 12.9 becomes 12, while 0.5 truncates to 0 and is refused.
    if (!std::isfinite(d) || std::trunc(d) == 0 || std::fabs(d) > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(std::trunc(d));
  }
  if (value.is_string()) {
    const auto n = parse_whole_number(value.get<std::string>());
    if (!n || *n == 0 || *n > std::numeric_limits<int>::max() || *n < std::numeric_limits<int>::min()) {
      return std::nullopt;
    }
    return static_cast<int>(*n);
  }
  return std::nullopt;
}

}  // namespace

const std::vector<std::string> CONNECTOR_IMAGE_MARKERS = {"vedivuvaveviza", "wexel_connector_tray"};

const char* identity_name(Identity identity) {
  switch (identity) {
    case Identity::kTrue:
      return "True";
    case Identity::kFalse:
      return "False";
    case Identity::kUnknown:
      break;
  }
  return "None";
}

std::optional<int> read_pid_file(const std::filesystem::path& path) {
  try {
    const auto bytes = read_file_text(path);
    if (!bytes) return std::nullopt;
    const std::string text = trim_text(valid_utf8(*bytes));
    if (text.empty()) return std::nullopt;
    bool digits = true;
    for (char c : text) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    // Plain digits skip the JSON parser. "-5" is not all digits, so it is parsed as JSON, turns
    // out not to be an object and gives nothing. "0" is returned as 0, which pid_running then
    // reports as not running.
    if (digits) {
      const auto n = parse_whole_number(text);
      if (!n || *n > std::numeric_limits<int>::max()) return std::nullopt;
      return static_cast<int>(*n);
    }
    const auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object() || !parsed->contains("pid")) return std::nullopt;
    return as_pid((*parsed)["pid"]);
  } catch (...) {
    return std::nullopt;
  }
}

bool pid_running(std::optional<int> pid) {
  if (!pid || *pid <= 0) return false;
  try {
    return platform::process_exists(*pid);
  } catch (...) {
    return false;
  }
}

std::optional<std::string> process_image_path(std::optional<int> pid) {
  if (!pid || *pid <= 0) return std::nullopt;
  try {
    const auto path = platform::process_image_path(*pid);
    if (!path || path->empty()) return std::nullopt;
    return path->string();
  } catch (...) {
    return std::nullopt;
  }
}

// kFalse needs a path that was read and held no marker; a path that cannot be read gives kUnknown.
// The whole path is searched, so a marker in a folder name matches as well.
Identity check_pid_identity(std::optional<int> pid, const std::vector<std::string>& markers) {
  const auto image = process_image_path(pid);
  if (!image) return Identity::kUnknown;
  const std::string path = ascii_lower(*image);
  for (const auto& marker : markers) {
    // An empty marker is passed over because it would be found in every path.
    if (!marker.empty() && path.find(ascii_lower(marker)) != std::string::npos) return Identity::kTrue;
  }
  return Identity::kFalse;
}

std::optional<double> process_create_time(std::optional<int> pid) {
  if (!pid || *pid <= 0) return std::nullopt;
  try {
    return platform::process_start_epoch(*pid);
  } catch (...) {
    return std::nullopt;
  }
}

bool create_time_matches(std::optional<double> current, std::optional<double> known, double tolerance_s) {
  // An unknown time on either side is no match, so missing evidence cannot confirm a process. The
  // limit itself still matches: 1000.0 and 1002.0 agree at a tolerance of 2.0.
  if (!current || !known) return false;
  return std::fabs(*current - *known) <= tolerance_s;
}

bool another_supervisor_running(const std::filesystem::path& pid_file, int own_pid,
                                const std::vector<std::string>& markers) {
  const auto pid = read_pid_file(pid_file);
  if (!pid || *pid == own_pid || !pid_running(pid)) return false;
  const Identity identity = check_pid_identity(pid, markers);
  // kUnknown ends here too, so a live process whose image path cannot be read does not count as
  // another supervisor.
  if (identity != Identity::kTrue) {
    logger().warning(
        "SUPERVISOR: supervisor.lock names pid=%s, which is alive but is not a connector image (identity=%s) - "
        "treating the lock as stale rather than withholding recovery",
        *pid, identity_name(identity));
    return false;
  }
  return true;
}

std::optional<long long> disk_free_mb(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  // A bare file name has an empty parent path, so the current directory is measured instead.
  if (folder.empty()) folder = ".";
  const auto space = platform::disk_space(folder);
  if (!space) return std::nullopt;
  // Integer division rounds down: 1572864 free bytes, one and a half MiB, are reported as 1.
  return static_cast<long long>(space->free_bytes / (1024ULL * 1024ULL));
}

}  // namespace tally_agent::supervisor
