/*
 * Collects build facts from small data files by trying a list of folders in order. The two plain
 * text files are searched separately, so they may come from different folders, while the JSON file
 * supplies its three values from one folder. The process-wide accessors all go through one cached
 * record, which is filled from the default folders on first use.
 */
#include "tally_agent/foundation/build_metadata.hpp"

#include <algorithm>

#include "platform/process.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/text.hpp"

namespace tally_agent {
namespace fs = std::filesystem;

namespace {

// Trimmed text, without the UTF-8 byte-order mark an editor may have written first.
std::string trimmed(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return trim_text(text);
}

std::string first_trimmed_text(const std::vector<fs::path>& dirs, const char* name) {
  for (const auto& dir : dirs) {
    if (auto text = read_file_text(dir / name)) {
      // A blank file counts as absent: a VERSION holding only spaces in the first folder lets the
      // one in the second folder decide.
      std::string value = trimmed(*text);
      if (!value.empty()) return value;
    }
  }
  return {};
}

// A key that is missing, empty or not a text keeps its fallback.
void take_text(const nlohmann::json& object, const char* key, std::string& field) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return;
  const std::string value = it->get<std::string>();
  if (!value.empty()) field = value;
}

}  // namespace

nlohmann::ordered_json BuildMetadata::to_json() const {
  nlohmann::ordered_json out;
  out["agent_version"] = version;
  out["build_id"] = build_id;
  out["build_commit"] = build_commit;
  out["built_at"] = built_at;
  return out;
}

BuildMetadata read_build_metadata(const std::vector<fs::path>& candidate_dirs) {
  BuildMetadata meta;
  if (std::string version = first_trimmed_text(candidate_dirs, "VERSION"); !version.empty()) {
    meta.version = version;
  }
  // The first file that reads as an object ends the search, even when it lacks some keys, so
  // values of two builds are never mixed. With {"build_id": "a1"} the record gets "a1" and keeps
  // "unknown" as its commit.
  for (const auto& dir : candidate_dirs) {
    auto object = read_json_object_file(dir / "BUILD_INFO.json");
    if (!object) continue;
    take_text(*object, "build_id", meta.build_id);
    take_text(*object, "build_commit", meta.build_commit);
    take_text(*object, "built_at", meta.built_at);
    break;
  }
  meta.terms_revision = first_trimmed_text(candidate_dirs, "TERMS_REVISION");
  return meta;
}

std::vector<fs::path> default_build_data_dirs() {
  std::vector<fs::path> dirs;
  const fs::path exe_dir = platform::executable_path().parent_path();
  for (const fs::path& dir : {exe_dir / "tally_agent", exe_dir, exe_dir / "_internal" / "tally_agent"}) {
    const fs::path normal = dir.lexically_normal();
    // Normalising first lets two spellings of one folder compare equal; the order stays, as it
    // sets the search priority.
    if (std::find(dirs.begin(), dirs.end(), normal) == dirs.end()) dirs.push_back(normal);
  }
  return dirs;
}

const BuildMetadata& process_build_metadata() {
  // A function-local static is initialised once even when several threads arrive together, so
  // later calls return the same object without reading files.
  static const BuildMetadata meta = read_build_metadata(default_build_data_dirs());
  return meta;
}

const std::string& build_version() { return process_build_metadata().version; }

nlohmann::ordered_json build_metadata() { return process_build_metadata().to_json(); }

}  // namespace tally_agent
