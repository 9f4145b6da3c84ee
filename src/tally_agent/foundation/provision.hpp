// Import of a provision file (agent id and token, cloud URL, firm) shipped with the download:
// the settings-load step that accepts and persists it and writes the identity file, the
// service-start import through Security, and the archive clean-up. Runs once per service
// start before any thread; functions are not meant for concurrent use and never throw.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/common/clock.hpp"

namespace tally_agent {
struct Config;
class Security;
}  // namespace tally_agent

namespace tally_agent::provision {

// SHA-256 over agent id, token and issue time: what the archive keeps to recognise a
// provision it has already applied (never the token itself).
std::string consumed_digest(const nlohmann::json& provision);

// The settings-load candidates: working folder, executable's folder, data directory.
std::vector<std::filesystem::path> default_load_candidates(const std::filesystem::path& data_dir);
// The import candidates: data directory, working folder, beside the executable.
std::vector<std::filesystem::path> default_import_candidates(const std::filesystem::path& data_dir);

// Settings-load step: the accepted provision object (persisted into the data directory, its
// identity written), or nothing.
std::optional<nlohmann::json> load_step(const std::filesystem::path& data_dir,
                                        const std::vector<std::filesystem::path>& candidates,
                                        const WallClock& wall);

struct ImportOutcome {
  bool imported = false;
  // Set when the settings changed by the import could not be saved. Then, as when the
  // identity file could not take the credentials, the provision file is left in place (not
  // archived) so that the next start applies it again.
  std::optional<std::string> settings_save_error;
};

// Service-start import; `candidates` empty: default_import_candidates of the settings' dir.
ImportOutcome import_provision_if_present(Config& settings, Security& security,
                                          const WallClock& wall = *system_wall_clock(),
                                          std::vector<std::filesystem::path> candidates = {});

// Removes an agent_token that an older archive still holds; true when it removed one.
bool sanitize_consumed_provision(const std::filesystem::path& data_dir);

}  // namespace tally_agent::provision
