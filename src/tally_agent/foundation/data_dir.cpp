/*
 * Finds a directory that can really be written and keeps it as one process-wide value.
 * from_environment gathers the places to look; resolve_data_dir tries them in a fixed order,
 * creating each one and having probe_data_dir write a marker there and read it back. Resolving
 * stores nothing: the caller passes the result to set_app_data_dir, which keeps the first path it
 * gets under a mutex. Until then app_data_dir and the folder functions built on it answer nothing.
 */
#include "tally_agent/foundation/data_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/host.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/time_format.hpp"

namespace tally_agent {
namespace fs = std::filesystem;

std::string health_file_name(std::string_view role) {
  return "health-" + std::string(role) + ".json";
}

std::string event_log_file_name(std::string_view role) {
  return "events-" + std::string(role) + ".jsonl";
}

namespace {

// A variable that is set but empty counts as unset. The text is copied because a later change to
// the environment may invalidate the pointer from getenv.
std::optional<std::string> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Absolute and, as far as the folder exists, with links resolved.
fs::path absolute_resolved(const fs::path& dir) {
  std::error_code ec;
  fs::path absolute = fs::absolute(dir, ec);
  if (ec) absolute = dir;
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : canonical;
}

// Creates `dir` and probes it; answers the error text or nothing.
std::optional<std::string> prepare(const fs::path& dir, const WallClock& wall) {
  std::error_code ec;
  // A folder that already exists is no error here. Since an empty answer means success, callers
  // read `!prepare(...)` as "usable".
  fs::create_directories(dir, ec);
  if (ec) return ec.message();
  return probe_data_dir(dir, wall);
}

}  // namespace

DataDirInputs DataDirInputs::from_environment() {
  DataDirInputs inputs;
  inputs.override_dir = non_empty_env("WEXEL_APP_DATA_DIR");
  inputs.xdg_data_home = non_empty_env("XDG_DATA_HOME");
  inputs.home = platform::home_dir();
  return inputs;
}

std::optional<std::string> probe_data_dir(const fs::path& dir, const WallClock& wall) {
  const fs::path marker = dir / BOOT_MARKER_FILE;
  const std::string text = "BOOT_OK: " + time_format::local_iso_micros(wall.now());
  {
    // The enclosing block closes the stream before the marker is opened again for reading.
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    if (!out) return "cannot open " + marker.string() + " for writing";
    out << text;
    // Flushing pushes the buffered text out now, so a full disk shows in the stream state tested
    // next instead of being lost in the destructor.
    out.flush();
    if (!out) return "cannot write " + marker.string();
  }
  std::ifstream in(marker, std::ios::binary);
  if (!in) return "cannot read back " + marker.string();
  std::ostringstream read_back;
  read_back << in.rdbuf();
  if (read_back.str().find("BOOT_OK") == std::string::npos) {
    return std::string("Writability check failed (read-back mismatch)");
  }
  return std::nullopt;
}

DataDirResolution resolve_data_dir(const DataDirInputs& inputs, const WallClock& wall) {
  DataDirResolution result;
  if (inputs.override_dir) {
    const fs::path dir = absolute_resolved(fs::path(*inputs.override_dir));
    // An override is final: if it fails, the answer is a failure and no other folder is tried.
    if (auto error = prepare(dir, wall)) {
      result.critical = "CRITICAL: WEXEL_APP_DATA_DIR override '" + *inputs.override_dir +
                        "' is not writable: " + *error;
      return result;
    }
    result.ok = true;
    // Resolved a second time because prepare has now created the folder, so the whole path exists.
    result.dir = absolute_resolved(dir);
    return result;
  }

  // With home /home/u and XDG_DATA_HOME=/data the order is /data/wexel-connector, then
  // /home/u/.local/share/wexel-connector. The error text of a failed candidate is dropped.
  std::vector<fs::path> candidates;
  if (inputs.xdg_data_home) candidates.push_back(fs::path(*inputs.xdg_data_home) / "wexel-connector");
  candidates.push_back(inputs.home / ".local" / "share" / "wexel-connector");
  for (const auto& candidate : candidates) {
    const fs::path dir = absolute_resolved(candidate);
    if (!prepare(dir, wall)) {
      result.ok = true;
      result.dir = absolute_resolved(dir);
      return result;
    }
  }

  const fs::path last = absolute_resolved(inputs.home / ".wexel-tally-connector");
  // Only this last folder's error reaches the critical line.
  if (auto error = prepare(last, wall)) {
    result.critical = "CRITICAL: No persistent application data directory is writable! " + *error;
    return result;
  }
  result.ok = true;
  result.dir = absolute_resolved(last);
  return result;
}

namespace {
std::mutex g_dir_mu;
std::optional<fs::path> g_dir;
}  // namespace

bool set_app_data_dir(const fs::path& dir) {
  std::lock_guard<std::mutex> lock(g_dir_mu);
  // A second call is refused even when it brings the same path.
  if (g_dir) return false;
  g_dir = dir;
  return true;
}

std::optional<fs::path> app_data_dir() {
  std::lock_guard<std::mutex> lock(g_dir_mu);
  return g_dir;
}

std::optional<fs::path> log_folder() { return app_data_dir(); }

std::optional<fs::path> tray_data_folder() { return app_data_dir(); }

bool debug_dump_xml() {
  static const bool value = [] {
    const char* raw = std::getenv("WEXEL_DUMP_XML");
    return raw != nullptr && std::string_view(raw) == "1";
  }();
  return value;
}

}  // namespace tally_agent
