// The local-state diagnostics of the credential-only repair: which pieces of the connector's
// local state are present and valid (device identity, recovery identity, operational
// credential, pairing, configuration and its last good copy, local store), as booleans and
// the caller's HTTP status only - never a file's content, a token or a key. Reads files,
// writes none; thread-safe.
#pragma once

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

namespace tally_agent::recovery {

// The report with `device_identity`, `recovery_identity`, `operational_auth`, `pairing`,
// `configuration`, `cache` and their flat `selector_input`. With no status given, a present
// credential counts as valid; a 401 makes it invalid.
nlohmann::ordered_json collect_local_state_diagnostics(const std::filesystem::path& data_dir,
                                                       std::optional<int> last_http_status = std::nullopt);

}  // namespace tally_agent::recovery
