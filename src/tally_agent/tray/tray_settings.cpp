/*
 * Finds and reads the tray's files: settings, provision and health snapshot. TrayPlace carries the
 * folders, and the functions take it as a parameter instead of keeping state, so each call sees
 * the files as they are now. The effective cloud URL is settled here by weighing the saved address
 * against the provisioned one. Writes go through one function, which passes a small edit to the
 * config-file layer.
 */
#include "tally_agent/tray/tray_settings.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "platform/process.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/foundation/config_file.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/foundation/provision.hpp"
#include "tally_agent/tray/state/firm_rules.hpp"
#include "tally_agent/tray/state/pc_name.hpp"

namespace tally_agent::tray {
namespace fs = std::filesystem;

std::string_view default_wexel_url() { return DEFAULT_CLOUD_URL; }

const log::Logger& tray_logger() { return log::get_logger("WexelTray"); }

fs::path TrayPlace::config_path() const { return config_dir / CONFIG_FILE; }

TrayPlace TrayPlace::of_process() {
  TrayPlace place;
  place.config_dir = log_folder().value_or(fs::path());
  // Without a data folder of its own the tray uses the settings folder for both.
  place.data_dir = tray_data_folder().value_or(place.config_dir);
  std::error_code ec;
  // The error_code form yields an empty path on failure instead of throwing.
  place.working_dir = fs::current_path(ec);
  place.program_dir = platform::executable_path().parent_path();
  return place;
}

TrayPlace TrayPlace::in(const fs::path& dir) { return TrayPlace{dir, dir, dir, dir}; }

ordered_json load_config(const TrayPlace& place) {
  try {
    if (auto object = config_file::read(place.config_path())) return *object;
  } catch (const std::exception&) {
  }
  return ordered_json::object();
}

bool save_config(const TrayPlace& place, const SettingsChange& change, std::string* error) {
  const auto apply = [&](ordered_json& object) {
    // Removals run before the sets, so a key named in both ends up with its new value.
    for (const auto& key : change.remove) object.erase(key);
    for (auto it = change.set.begin(); it != change.set.end(); ++it) object[it.key()] = it.value();
  };
  config_file::WriteOptions options;
  options.ensure_ascii = true;
  return config_file::update(place.config_path(), apply, options, error);
}

std::vector<fs::path> candidate_provision_files(const TrayPlace& place) {
  const fs::path candidates[] = {place.working_dir / PROVISION_FILE, place.program_dir / PROVISION_FILE,
                                 place.data_dir / PROVISION_FILE};
  std::vector<fs::path> out;
  std::set<std::string> seen;
  for (const auto& path : candidates) {
    // Paths are compared normalised and in lower case, but the first spelling is the one kept.
    // When all three folders are the same, one candidate remains, and the order of preference is
    // preserved.
    if (seen.insert(ascii_lower(path.lexically_normal().string())).second) out.push_back(path);
  }
  return out;
}

ordered_json load_provision(const TrayPlace& place) {
  for (const auto& path : candidate_provision_files(place)) {
    std::error_code ec;
    // An absent candidate is normal and passes without a log line; only a file that exists but
    // cannot be parsed is reported.
    if (!fs::exists(path, ec)) continue;
    std::string error;
    auto parsed = read_ordered_json_file(path, &error);
    if (!parsed) {
      // Never the file's bytes: it holds an agent token.
      tray_logger().warning("TRAY: Could not read provision file %s: %s", path.string(), error);
      continue;
    }
    // Valid JSON that is not an object, such as a list, is passed over in favour of the next
    // candidate.
    if (parsed->is_object()) return *parsed;
  }
  return ordered_json::object();
}

// A provision file holding just {} counts as not found.
bool provision_found(const TrayPlace& place) { return !load_provision(place).empty(); }

std::string clean_url(std::string_view url) {
  // Trimming comes first so that trailing blanks cannot hide the slashes: " a/b// " becomes "a/b".
  std::string text = trim_text(url);
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string provisioned_wexel_url(const TrayPlace& place) {
  return clean_url(settings_text(load_provision(place), "cloud_url"));
}

bool is_local_stub_url(std::string_view url) {
  const std::string u = clean_url(url);
  // The match is on the exact text after cleaning, so another port or scheme is not a stub.
  return u.empty() || u == "http://127.0.0.1:8000" || u == "http://localhost:8000";
}

std::string saved_wexel_url(const ordered_json& settings) {
  const std::string tray_url = clean_url(settings_text(settings, "wexel_url"));
  return tray_url.empty() ? clean_url(settings_text(settings, "cloud_url")) : tray_url;
}

std::string get_wexel_url(const TrayPlace& place, const ordered_json& settings) {
  const std::string saved = saved_wexel_url(settings);
  const std::string provisioned = provisioned_wexel_url(place);
  // An empty saved URL counts as a stub too, so the provisioned one wins over both. A stub saved
  // without any provisioned URL is still returned below.
  if (!provisioned.empty() && is_local_stub_url(saved)) return provisioned;
  return saved.empty() ? provisioned : saved;
}

std::string get_wexel_url(const TrayPlace& place) { return get_wexel_url(place, load_config(place)); }

ordered_json read_health_snapshot(const TrayPlace& place, const WallClock& wall, double max_age_s) {
  try {
    const fs::path path = place.data_dir / HEALTH_SNAPSHOT_FILE;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return ordered_json::object();
    // Joins seconds and nanoseconds into one number: 100 s and 500000000 ns give 100.5.
    const double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    // A file exactly max_age_s old is still used, and so is one whose time lies ahead of the
    // clock, as its age is negative.
    if (wall.now() - mtime > max_age_s) return ordered_json::object();
    auto parsed = read_ordered_json_file(path);
    if (!parsed || !parsed->is_object()) return ordered_json::object();
    return *parsed;
  } catch (const std::exception&) {
    return ordered_json::object();
  }
}

std::string host_label() {
  const std::string host = host_pc_name();
  return host.empty() ? std::string("PC") : host;
}

}  // namespace tally_agent::tray
