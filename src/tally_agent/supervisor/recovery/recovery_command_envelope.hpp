// What the supervisor checks and signs around one cloud command: the envelope text the cloud
// signs, the check of the cloud's signature, the supervisor's own list of accepted command
// types and parameters, and the device-signed result. Pure (sign_result uses the identity's
// key); thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/supervisor/recovery/recovery_identity.hpp"

namespace tally_agent::recovery {

// The command types the supervisor runs, in the order the handlers are listed.
const std::vector<std::string>& allowed_commands();
// The types the remote buttons carry out.
const std::vector<std::string>& remote_button_commands();
// Accepted `diagnostic_profile` values.
const std::vector<std::string>& allowed_profiles();

inline constexpr std::string_view STATUS_SUCCEEDED = "SUCCEEDED";
inline constexpr std::string_view STATUS_FAILED = "FAILED";

// The eleven lines the cloud signs ("COMMAND", command id, device id, installation id, type,
// issued at, expires at, nonce, sequence, idempotency key, hash of the canonical JSON of the
// parameters), each ended by "\n". An absent member, null, "", 0 and false give an empty
// line. Nothing when the text would not say what the command says: a member holding a line
// break (which would move the lines) or a list or object, or parameters holding NaN.
std::optional<std::string> serialize_command_envelope(const nlohmann::json& command);

// True only when `signature` (base64) verifies over the envelope with the 32-byte key; any
// failure, a bad key or a bad envelope included, is false.
bool verify_backend_command(const nlohmann::json& command, std::string_view raw_public_key);

// Nothing when the command may run, else a code (only logged): UNSUPPORTED_COMMAND,
// INVALID_PAYLOAD (no command id), WRONG_DEVICE, WRONG_INSTALLATION, EXPIRED, INVALID (an
// unreadable expiry), INVALID_PARAMETERS, and SEQUENCE_REPLAY_OR_ROLLBACK for a sequence that
// is missing, not above 0, or not above `highest_sequence_run` (the highest of the commands
// already answered), so an old signed command cannot be played again.
std::optional<std::string> validate_command(const nlohmann::json& command, std::string_view device_id,
                                            std::string_view installation_id, double now,
                                            long long highest_sequence_run = 0);

// The command's sequence as an integer, or nothing.
std::optional<long long> command_sequence(const nlohmann::json& command);

struct SignedResult {
  std::string result_hash;
  std::string signature;  // base64
};
// Over "RESULT\n<command id>\n<device id>\n<status>\n<hash of the canonical JSON of result>\n"
// (a null result hashed as {}); nothing when the result holds NaN or signing fails.
std::optional<SignedResult> sign_result(const RecoveryIdentity& identity, std::string_view command_id,
                                        std::string_view device_id, std::string_view status,
                                        const nlohmann::json& result);

}  // namespace tally_agent::recovery
