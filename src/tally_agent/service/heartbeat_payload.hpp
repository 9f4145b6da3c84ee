// The parts of the connector heartbeat's body that depend only on what they are given: the
// company rows, the error entry, the identity request and its status, and the agent block.
// Pure functions (the agent block reads two file times); thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tally_agent/service/tally_status_record.hpp"

namespace tally_agent {

struct Config;

// One row per named company of the record's list (its status READY when the truth says Tally is
// reachable, else ERROR; the capabilities only on the active company's row), else one row for
// the active company, else none. Every caps object carries can_import_vouchers as a flag.
nlohmann::ordered_json heartbeat_company_rows(const TallyStatusRecord& status, const nlohmann::ordered_json& truth);

// The one error entry of the truth's connector error, or nothing when there is none.
std::optional<nlohmann::ordered_json> heartbeat_error_entry(const TallyStatusRecord& status,
                                                            const nlohmann::ordered_json& truth);

// The record the company fingerprint's identity fields are computed from.
nlohmann::ordered_json heartbeat_identity_request(const nlohmann::ordered_json& truth,
                                                  const nlohmann::ordered_json& profile);

// EMITTED, NO_GUID, INCOMPLETE_PROFILE or NO_BOOKS_DATE.
std::string heartbeat_identity_status(const nlohmann::ordered_json& emitted, const nlohmann::ordered_json& request);

// What the agent block is built from.
struct AgentFacts {
  std::filesystem::path identity_file;  // identity.json: its creation time is the install time
  std::filesystem::path executable;     // its modification time is the last update
  std::string node_label;               // "" for the host name
};

// {agent_version, build_id, build_commit, built_at, installed_at, last_updated_at, mode,
// hostname, node_label}.
nlohmann::ordered_json heartbeat_agent_block(const Config& settings, const AgentFacts& facts);

}  // namespace tally_agent
