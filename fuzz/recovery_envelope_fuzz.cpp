// The signed recovery command as the cloud hands it to the supervisor: the envelope text the
// cloud signs (eleven lines, or nothing when a member would move them), the check of the
// cloud's signature (a command signed over its own envelope verifies, with no other key and no
// key of another length), the supervisor's validation (only its own codes, and a command that
// passes is of an accepted type and above the sequence already run) and the device-signed
// result. The input is the command's JSON text.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "tally_agent/common/base64.hpp"
#include "tally_agent/common/ed25519.hpp"
#include "tally_agent/common/json_read.hpp"
#include "tally_agent/supervisor/recovery/recovery_channel.hpp"
#include "tally_agent/supervisor/recovery/recovery_command_envelope.hpp"
#include "tally_agent/supervisor/recovery/recovery_identity.hpp"

namespace {

using nlohmann::json;
using namespace tally_agent;
using namespace tally_agent::recovery;

// The validator gets this as its own device, the identity is loaded under it, and the expected
// result text repeats it, so the three must stay the same value.
constexpr std::string_view kDevice = "dev-fuzz";
constexpr std::string_view kInstallation = "INS-0123456789abcdef";
// A fixed clock keeps the answer for an input the same on every run, whatever the day.
constexpr double kNow = 1772357405.0;  // 2026-03-01T09:30:05Z
// A command that passes must carry sequence 8 or higher; 7 itself counts as already run.
constexpr long long kHighestRun = 7;

// The cloud pair signs and verifies; only the public half of the other pair is used, as the key
// that must fail.
struct Keys {
  ed25519::KeyPair cloud = ed25519::generate().value();
  ed25519::KeyPair other = ed25519::generate().value();
};
// The static is built on the first call and kept, so signing and verifying within a process use
// the same pairs.
const Keys& keys() {
  static const Keys k;
  return k;
}

RecoveryIdentity& identity() {
  static const auto loaded = RecoveryIdentity::load(fuzz::scratch_dir() / "supervisor", std::string(kDevice), "agent-fuzz");
  fuzz::check(loaded.identity != nullptr, "the device identity can be made", loaded.error);
  return *loaded.identity;
}

// This is a closed list: a code that validate_command newly returns fails the check in validation
// until it is added here.
const std::set<std::string>& known_codes() {
  static const std::set<std::string> codes = {"UNSUPPORTED_COMMAND", "INVALID_PAYLOAD",    "WRONG_DEVICE",
                                              "WRONG_INSTALLATION",  "EXPIRED",            "INVALID",
                                              "INVALID_PARAMETERS",  "SEQUENCE_REPLAY_OR_ROLLBACK"};
  return codes;
}

void envelope_and_signature(const json& command) {
  const auto envelope = serialize_command_envelope(command);
  const std::string& cloud_public = keys().cloud.public_key;
  if (!envelope) {
    // The command goes in as parsed, with whatever signature the input gave it.
    fuzz::check(!verify_backend_command(command, cloud_public), "a command without an envelope never verifies");
    return;
  }
  fuzz::check(!envelope->empty() && envelope->back() == '\n', "the envelope ends with a line feed");
  std::size_t lines = 0;
  for (const char c : *envelope) lines += c == '\n';
  // With the last byte already known to be a line feed, eleven feeds mean eleven ended lines; a
  // feed carried in by a member would raise the count.
  fuzz::check(lines == 11, "the envelope has eleven lines", *envelope);
  fuzz::check(envelope->rfind("COMMAND\n", 0) == 0, "the envelope starts with COMMAND");

  // Setting a string key on a JSON array or scalar throws, so only objects go on to be signed.
  if (!command.is_object()) return;
  json signed_command = command;
  // This replaces a signature the input may have brought.
  signed_command["signature"] = base64_encode(ed25519::sign(keys().cloud.private_key, *envelope).value());
  // If the signature were part of the envelope, adding it would change the very text that was
  // signed.
  fuzz::check(serialize_command_envelope(signed_command) == envelope, "the signature is not part of the envelope");
  fuzz::check(verify_backend_command(signed_command, cloud_public), "a command signed over its envelope verifies");
  fuzz::check(!verify_backend_command(signed_command, keys().other.public_key), "no other key verifies it");
  fuzz::check(!verify_backend_command(signed_command, cloud_public.substr(0, 31)), "a 31-byte key verifies nothing");
  fuzz::check(!verify_backend_command(signed_command, cloud_public + "x"), "a 33-byte key verifies nothing");
}

void validation(const json& command) {
  const auto code = validate_command(command, kDevice, kInstallation, kNow, kHighestRun);
  if (code) {
    fuzz::check(known_codes().count(*code) > 0, "validation answers only its own codes", *code);
    return;
  }
  // value() gives null for a missing member, which ends as an empty type, but it throws on a
  // non-object, so this line relies on validate_command having refused those.
  const std::string type = command.value("command_type", json()).is_string() ? command["command_type"].get<std::string>() : "";
  bool accepted = false;
  for (const auto& allowed : allowed_commands()) accepted = accepted || allowed == type;
  fuzz::check(accepted, "a command that passes is of an accepted type", type);
  const auto sequence = command_sequence(command);
  fuzz::check(sequence && *sequence > kHighestRun, "a command that passes is above the sequence already run");
}

void signed_result(const json& command) {
  const json result = command.contains("parameters") ? command["parameters"] : json::object();
  const auto signed_one = sign_result(identity(), "cmd-1", kDevice, "SUCCEEDED", result);
  fuzz::check(signed_one.has_value(), "a parsed result can always be signed");
  // A null result is expected to hash as an empty object, while other values hash as they are.
  fuzz::check(signed_one->result_hash == hash_json_body(result.is_null() ? json::object() : result).value(),
              "the result hash is the canonical JSON's");
  const auto signature = base64_decode(signed_one->signature);
  // The signed text is rebuilt by hand, five lines each ended by a feed, so a change of layout in
  // sign_result shows up here. The result itself enters only through its hash.
  const std::string text = "RESULT\ncmd-1\n" + std::string(kDevice) + "\nSUCCEEDED\n" + signed_one->result_hash + "\n";
  fuzz::check(signature && ed25519::verify(identity().public_key(), text, *signature),
              "the device's result signature verifies");
}

}  // namespace

// Text that does not parse becomes a null command, which still goes through the envelope and
// validation checks but not the result signing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_json(text);
  const json command = parsed ? *parsed : json();
  envelope_and_signature(command);
  validation(command);
  if (command.is_object()) signed_result(command);
  return 0;
}
