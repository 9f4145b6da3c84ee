#include "tally_agent/foundation/build_metadata.hpp"

#include <algorithm>

#include "platform/process.hpp"
#include "tally_agent/common/atomic_file.hpp"

namespace tally_agent {
namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string text) {
  const auto blank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  // A UTF-8 byte-order mark written by an editor is not part of the version.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && blank(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

std::string first_trimmed_text(const std::vector<fs::path>& dirs, const char* name) {
  for (const auto& dir : dirs) {
    if (auto text = read_file_text(dir / name)) {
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
    if (std::find(dirs.begin(), dirs.end(), normal) == dirs.end()) dirs.push_back(normal);
  }
  return dirs;
}

const BuildMetadata& process_build_metadata() {
  static const BuildMetadata meta = read_build_metadata(default_build_data_dirs());
  return meta;
}

const std::string& build_version() { return process_build_metadata().version; }

nlohmann::ordered_json build_metadata() { return process_build_metadata().to_json(); }

}  // namespace tally_agent
