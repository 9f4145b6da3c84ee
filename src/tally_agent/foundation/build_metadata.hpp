// The build version, build id/commit/time and terms revision read from the data files that
// ship beside the program (VERSION, BUILD_INFO.json, TERMS_REVISION). The process values are
// read once at first use and never change; every function here is thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tally_agent {

struct BuildMetadata {
  std::string version = "0.0.0";
  std::string build_id = "dev";
  std::string build_commit = "unknown";
  std::string built_at;
  std::string terms_revision;

  // {"agent_version", "build_id", "build_commit", "built_at"} for heartbeats and reports.
  nlohmann::ordered_json to_json() const;
};

// Reads the three files from the first usable candidate folder each; never fails (every
// problem leads to the next candidate and at the end to the fallbacks).
BuildMetadata read_build_metadata(const std::vector<std::filesystem::path>& candidate_dirs);

// The folders searched for this process: `tally_agent` beside the executable, the
// executable's folder, then `_internal/tally_agent` (duplicates dropped).
std::vector<std::filesystem::path> default_build_data_dirs();

// The process's values (read on first call).
const BuildMetadata& process_build_metadata();
const std::string& build_version();
nlohmann::ordered_json build_metadata();

}  // namespace tally_agent
