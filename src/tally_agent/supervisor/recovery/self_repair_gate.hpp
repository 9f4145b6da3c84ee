// The switch that decides whether the credential-only repair may run on this PC: three states
// read from `self_repair_gate.json` in the data directory (nothing in the system writes it),
// the local kill switch first, and the cloud's rollout mode consulted only after the local
// gate allows and only able to refuse. Pure; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tally_agent::recovery {

inline constexpr std::string_view SELF_REPAIR_GATE_FILE = "self_repair_gate.json";

namespace gate_states {
inline constexpr std::string_view DISABLED = "DISABLED";
inline constexpr std::string_view MANUAL_TEST_ONLY = "MANUAL_TEST_ONLY";
inline constexpr std::string_view AUTOMATIC = "AUTOMATIC";
}  // namespace gate_states

namespace gate_codes {
inline constexpr std::string_view KILL_SWITCH_ACTIVE = "SELF_REPAIR_KILL_SWITCH_ACTIVE";
inline constexpr std::string_view DISABLED = "SELF_REPAIR_DISABLED";
inline constexpr std::string_view AUTOMATIC_TRIGGER_NOT_ALLOWED = "AUTOMATIC_TRIGGER_NOT_ALLOWED";
inline constexpr std::string_view DEVICE_NOT_ALLOWLISTED = "DEVICE_NOT_ALLOWLISTED";
inline constexpr std::string_view REPAIR_ID_NOT_APPROVED = "REPAIR_ID_NOT_APPROVED";
inline constexpr std::string_view PROMOTER_NOT_PRESENT = "PROMOTER_NOT_PRESENT";
inline constexpr std::string_view NO_POSTING_CONFIRMATION_MISSING = "NO_POSTING_CONFIRMATION_MISSING";
inline constexpr std::string_view NOT_CERTIFIED_FOR_AUTOMATIC = "NOT_CERTIFIED_FOR_AUTOMATIC";
inline constexpr std::string_view BACKEND_GATE_DISABLED = "BACKEND_GATE_DISABLED";
}  // namespace gate_codes

struct GateConfig {
  std::string state = std::string(gate_states::DISABLED);
  bool kill_switch = false;
  std::vector<std::string> allowed_devices;
  std::optional<std::string> approved_repair_id;
  bool no_posting_confirmed = false;
  bool certified_for_automatic = false;
};

// The decoded settings file, or nothing when it is missing, unreadable or not an object.
std::optional<nlohmann::json> read_gate_file(const std::filesystem::path& data_dir);

// The settings from the decoded file. A state that is not one of the three gives DISABLED;
// the kill switch takes any truthy value (erring towards off); the two confirmations that
// enable a repair take only JSON true, so a text such as "false" never enables one.
GateConfig load_gate_config(const std::optional<nlohmann::json>& settings);

// Nothing when the repair may run, else the refusal code. `trigger` is "manual" or
// "automatic".
std::optional<std::string> evaluate_gate(const GateConfig& gate, std::string_view device_id, std::string_view repair_id,
                                         bool person_present, std::string_view trigger);
std::optional<std::string> evaluate_dual_gate(const GateConfig& gate, const std::optional<std::string>& backend_mode,
                                              std::string_view device_id, std::string_view repair_id,
                                              bool person_present, std::string_view trigger);

}  // namespace tally_agent::recovery
