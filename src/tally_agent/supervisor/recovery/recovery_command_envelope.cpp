/*
 * Defines the signed text of commands and results and decides which commands are acceptable.
 * verify_backend_command rebuilds the envelope from the command's own members and checks the
 * cloud's signature over it. validate_command then applies the local rules on type, addressee,
 * expiry, parameters and sequence; it does not look at the signature, so it has to follow
 * verification. sign_result produces the device's matching signature over an outcome. Both signed
 * texts carry a JSON hash instead of the JSON itself.
 */
#include "tally_agent/supervisor/recovery/recovery_command_envelope.hpp"

#include <algorithm>

#include "tally_agent/common/numbers.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/supervisor/recovery/recovery_text.hpp"
#include "tally_agent/supervisor/recovery/recovery_verifier.hpp"

namespace tally_agent::recovery {
namespace {

using nlohmann::json;

bool listed(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// One envelope line, or nothing when the member cannot be written as one line.
std::optional<std::string> envelope_line(const json& command, std::string_view key) {
  const auto it = command.find(key);
  // An absent or falsy member still takes up an empty line, so the later fields keep their
  // positions.
  if (it == command.end() || !truthy(*it)) return std::string();
  if (it->is_structured()) return std::nullopt;
  std::string text = value_text(*it);
  // Without this refusal, a value like "a\nb" would read as two fields, and different commands
  // could share one signed text.
  if (text.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  return text;
}

// Makes absent, null and {} the same thing, so all three hash alike in the envelope. Other types
// come back unchanged, for validate_command to refuse.
json parameters_of(const json& command) {
  const auto it = command.find("parameters");
  if (it == command.end() || it->is_null()) return json::object();
  return *it;
}

// Goes by the stored JSON type, not the numeric value: 50 passes, 50.0 does not.
bool is_integer(const json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

}  // namespace

// A name added here also needs a branch in run_handler or poll_and_execute; otherwise it passes
// validation, is journaled and ends as UNSUPPORTED.
const std::vector<std::string>& allowed_commands() {
  static const std::vector<std::string> list = {"PING_SUPERVISOR",
                                                "CHECK_CONNECTOR_PROCESS",
                                                "COLLECT_SUPERVISOR_DIAGNOSTICS",
                                                "RUN_LOCAL_STATE_DIAGNOSTICS",
                                                "AUTH_ONLY_REPAIR",
                                                "CHECK_STATUS",
                                                "RESTART_CONNECTOR",
                                                "RESUME_AUTO_RESTART",
                                                "SEND_LOGS"};
  return list;
}

// Each name must also be in allowed_commands, which is checked first. This list selects the
// parameter rules below and the hook that run_handler calls.
const std::vector<std::string>& remote_button_commands() {
  static const std::vector<std::string> list = {"CHECK_STATUS", "RESTART_CONNECTOR", "RESUME_AUTO_RESTART",
                                                "SEND_LOGS"};
  return list;
}

const std::vector<std::string>& allowed_profiles() {
  static const std::vector<std::string> list = {"BASIC", "PROCESS", "STORAGE", "CONNECTIVITY"};
  return list;
}

std::optional<std::string> serialize_command_envelope(const json& command) {
  if (!command.is_object()) return std::nullopt;
  std::string out = "COMMAND\n";
  // The signer must write the same nine keys in the same order; with the "COMMAND" tag and the
  // parameter hash they make eleven lines.
  for (const char* key : {"command_id", "device_id", "installation_id", "command_type", "issued_at", "expires_at",
                          "nonce", "sequence", "idempotency_key"}) {
    auto line = envelope_line(command, key);
    if (!line) return std::nullopt;
    out += *line;
    out.push_back('\n');
  }
  const auto hash = hash_json_body(parameters_of(command));
  if (!hash) return std::nullopt;
  out += *hash;
  out.push_back('\n');
  return out;
}

// Returns false for a wrong shape, an unusable key or bad base64 just as for a wrong signature, so
// the caller needs only one refusal path.
bool verify_backend_command(const json& command, std::string_view raw_public_key) {
  try {
    if (!command.is_object()) return false;
    const auto verifier = Ed25519Verifier::create(raw_public_key);
    if (!verifier) return false;
    const auto envelope = serialize_command_envelope(command);
    if (!envelope) return false;
    const auto it = command.find("signature");
    if (it == command.end() || !it->is_string()) return false;
    const auto signature = base64_decode(trim_text(it->get_ref<const std::string&>()));
    return signature && verifier->verify(*envelope, *signature);
  } catch (...) {
    return false;
  }
}

std::optional<long long> command_sequence(const json& command) {
  const auto it = command.find("sequence");
  if (it == command.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_string()) return parse_whole_number(it->get_ref<const std::string&>());
  return std::nullopt;
}

// Returns the code of the first rule broken, or nothing when the command is acceptable. Nothing is
// recorded here; the caller supplies the clock and the highest sequence so far.
std::optional<std::string> validate_command(const json& command, std::string_view device_id,
                                            std::string_view installation_id, double now,
                                            long long highest_sequence_run) {
  if (!command.is_object()) return "INVALID_PAYLOAD";
  const std::string type = member_text(command, "command_type");
  if (!listed(allowed_commands(), type)) return "UNSUPPORTED_COMMAND";
  if (member_text(command, "command_id").empty()) return "INVALID_PAYLOAD";
  if (member_text(command, "device_id") != device_id) return "WRONG_DEVICE";
  // The member must be present, so a command that names no installation is refused before any text
  // is compared.
  if (!command.contains("installation_id") || member_text(command, "installation_id") != installation_id) {
    return "WRONG_INSTALLATION";
  }
  const std::string expires = member_text(command, "expires_at");
  // A command without an expiry is not limited in time; one with an unreadable expiry is refused.
  if (!expires.empty()) {
    const auto instant = verifier::parse_iso_instant(trim_text(expires));
    if (!instant) return "INVALID";
    // The last instant still counts: with now at 1000, an expiry of 1000 passes and 999.5 is
    // EXPIRED.
    if (instant->epoch_seconds < now) return "EXPIRED";
  }
  const json parameters = parameters_of(command);
  if (!parameters.is_object()) return "INVALID_PARAMETERS";
  if (type == "COLLECT_SUPERVISOR_DIAGNOSTICS") {
    const auto profile = parameters.find("diagnostic_profile");
    if (profile != parameters.end() && !profile->is_null() &&
        !(profile->is_string() && listed(allowed_profiles(), profile->get_ref<const std::string&>()))) {
      return "INVALID_PARAMETERS";
    }
  }
  if (listed(remote_button_commands(), type)) {
    for (auto it = parameters.begin(); it != parameters.end(); ++it) {
      // "lines" on SEND_LOGS is the only parameter a button may carry. An empty object skips the
      // loop and passes.
      if (type != "SEND_LOGS" || it.key() != "lines") return "INVALID_PARAMETERS";
      if (!is_integer(it.value())) return "INVALID_PARAMETERS";
      const long long lines = it.value().get<long long>();
      // Both ends are allowed: 20 and 400 pass, 19 and 401 do not.
      if (lines < 20 || lines > 400) return "INVALID_PARAMETERS";
    }
  }
  const auto sequence = command_sequence(command);
  // Sequences must rise but may skip: after 7, both 8 and 12 pass, while 7 and 5 are refused.
  if (!sequence || *sequence <= 0 || *sequence <= highest_sequence_run) return "SEQUENCE_REPLAY_OR_ROLLBACK";
  return std::nullopt;
}

std::optional<SignedResult> sign_result(const RecoveryIdentity& identity, std::string_view command_id,
                                        std::string_view device_id, std::string_view status, const json& result) {
  // A null result is hashed as {}. NaN or an infinity in the result gives no hash, and so no
  // signature.
  const auto hash = hash_json_body(result.is_null() ? json::object() : result);
  if (!hash) return std::nullopt;
  // The different first line keeps a signed result from ever having the same text as a command
  // envelope.
  std::string text = "RESULT\n";
  for (std::string_view part : {command_id, device_id, status, std::string_view(*hash)}) {
    text.append(part);
    text.push_back('\n');
  }
  const auto signature = identity.sign(text);
  if (!signature) return std::nullopt;
  // Returns the very hash that was signed, so the caller posts it without computing it again.
  return SignedResult{*hash, base64_encode(*signature)};
}

}  // namespace tally_agent::recovery
