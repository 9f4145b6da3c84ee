/*
 * Decides whether a repair may run, from a settings object and facts the caller passes in.
 * load_gate_config starts from a disabled default and takes over a state only when it is
 * recognised, so missing or malformed settings leave the gate shut. evaluate_gate tests its
 * conditions in a fixed order and returns the first refusal code, no value meaning permission;
 * evaluate_dual_gate adds the backend's mode as a further condition.
 */
#include "tally_agent/supervisor/recovery/self_repair_gate.hpp"

#include <algorithm>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/supervisor/recovery/recovery_text.hpp"

namespace tally_agent::recovery {
namespace {
using nlohmann::json;

// A missing key gives JSON null, so the type checks and the comparisons with true below simply
// fail instead of throwing.
json member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? json() : *it;
}

}  // namespace

std::optional<json> read_gate_file(const std::filesystem::path& data_dir) {
  return read_json_object_file(data_dir / std::string(SELF_REPAIR_GATE_FILE));
}

GateConfig load_gate_config(const std::optional<json>& settings) {
  GateConfig gate;
  if (!settings || !settings->is_object()) return gate;
  const json& s = *settings;
  const json state = member(s, "auth_only_self_repair_state");
  if (state.is_string()) {
    const std::string text = state.get<std::string>();
    // The match is exact, so "automatic" in lower case leaves the state at DISABLED.
    if (text == gate_states::MANUAL_TEST_ONLY || text == gate_states::AUTOMATIC) gate.state = text;
  }
  gate.kill_switch = truthy(member(s, "disable_auth_only_repair"));
  const json devices = member(s, "auth_only_allowed_devices");
  if (devices.is_array()) {
    for (const auto& item : devices) {
      // Integers are turned into text because evaluate_gate compares ids as text; fractions,
      // booleans, null and nested values are skipped.
      if (item.is_string() || item.is_number_integer() || item.is_number_unsigned()) {
        gate.allowed_devices.push_back(value_text(item));
      }
    }
  }
  const json approved = member(s, "auth_only_approved_repair_id");
  // An array or object is not taken as an id even when truthy; the id then stays unset and manual
  // mode refuses.
  if (truthy(approved) && !approved.is_structured()) gate.approved_repair_id = value_text(approved);
  gate.certified_for_automatic = member(s, "auth_only_certified_for_automatic") == json(true);
  gate.no_posting_confirmed = member(s, "auth_only_no_posting_confirmed") == json(true);
  return gate;
}

std::optional<std::string> evaluate_gate(const GateConfig& gate, std::string_view device_id, std::string_view repair_id,
                                         bool person_present, std::string_view trigger) {
  if (gate.kill_switch) return std::string(gate_codes::KILL_SWITCH_ACTIVE);
  if (gate.state == gate_states::MANUAL_TEST_ONLY) {
    // Any trigger text other than exactly "manual" is refused in this state.
    if (trigger != "manual") return std::string(gate_codes::AUTOMATIC_TRIGGER_NOT_ALLOWED);
    // An empty list matches no device, so it refuses them all rather than allowing them all.
    if (std::find(gate.allowed_devices.begin(), gate.allowed_devices.end(), device_id) == gate.allowed_devices.end()) {
      return std::string(gate_codes::DEVICE_NOT_ALLOWLISTED);
    }
    if (!gate.approved_repair_id || *gate.approved_repair_id != repair_id) {
      return std::string(gate_codes::REPAIR_ID_NOT_APPROVED);
    }
    if (!person_present) return std::string(gate_codes::PROMOTER_NOT_PRESENT);
    if (!gate.no_posting_confirmed) return std::string(gate_codes::NO_POSTING_CONFIRMATION_MISSING);
    return std::nullopt;
  }
  if (gate.state == gate_states::AUTOMATIC) {
    // Certification is the only condition here: the device list, the approved id, the person's
    // presence and the trigger are not looked at, so a manual trigger passes as well.
    if (!gate.certified_for_automatic) return std::string(gate_codes::NOT_CERTIFIED_FOR_AUTOMATIC);
    return std::nullopt;
  }
  return std::string(gate_codes::DISABLED);
}

std::optional<std::string> evaluate_dual_gate(const GateConfig& gate, const std::optional<std::string>& backend_mode,
                                              std::string_view device_id, std::string_view repair_id,
                                              bool person_present, std::string_view trigger) {
  if (auto refusal = evaluate_gate(gate, device_id, repair_id, person_present, trigger)) return refusal;
  // The two modes need not agree: a local MANUAL_TEST_ONLY with a backend AUTOMATIC passes, but
  // only after the stricter local conditions were met. An absent or unknown mode refuses.
  if (!backend_mode || (*backend_mode != gate_states::MANUAL_TEST_ONLY && *backend_mode != gate_states::AUTOMATIC)) {
    return std::string(gate_codes::BACKEND_GATE_DISABLED);
  }
  return std::nullopt;
}

}  // namespace tally_agent::recovery
