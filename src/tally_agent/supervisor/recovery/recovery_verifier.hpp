// The rules the cloud applies to what the supervisor signs, kept beside the signing side so
// the two stay byte-compatible: the timestamp window, the nonce, sequence and replay guards,
// signed-request verification, the core validation of a recovery command and an in-memory
// idempotency journal. The supervisor itself never calls them; the fake cloud of the tests
// checks every signed request with them. NonceGuard locks itself; SequenceGuard, ReplayGuard
// and IdempotencyJournal belong to one caller each; the free functions are pure.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "tally_agent/supervisor/recovery/recovery_channel.hpp"

namespace tally_agent::recovery::verifier {

namespace codes {
inline constexpr std::string_view OK = "OK";
inline constexpr std::string_view INVALID_SIGNATURE = "INVALID_SIGNATURE";
inline constexpr std::string_view MALFORMED_TIMESTAMP = "MALFORMED_TIMESTAMP";
inline constexpr std::string_view TIMEZONE_REQUIRED = "TIMEZONE_REQUIRED";
inline constexpr std::string_view TIMESTAMP_TOO_OLD = "TIMESTAMP_TOO_OLD";
inline constexpr std::string_view TIMESTAMP_TOO_FAR_IN_FUTURE = "TIMESTAMP_TOO_FAR_IN_FUTURE";
inline constexpr std::string_view NONCE_REPLAY_OR_INVALID = "NONCE_REPLAY_OR_INVALID";
inline constexpr std::string_view SEQUENCE_REPLAY_OR_ROLLBACK = "SEQUENCE_REPLAY_OR_ROLLBACK";
inline constexpr std::string_view WRONG_DEVICE = "WRONG_DEVICE";
inline constexpr std::string_view WRONG_INSTALLATION = "WRONG_INSTALLATION";
inline constexpr std::string_view COMMAND_EXPIRED = "COMMAND_EXPIRED";
inline constexpr std::string_view UNSUPPORTED_COMMAND = "UNSUPPORTED_COMMAND";
inline constexpr std::string_view INVALID_PARAMETERS = "INVALID_PARAMETERS";
inline constexpr std::string_view INVALID_PAYLOAD = "INVALID_PAYLOAD";
inline constexpr std::string_view IDEMPOTENCY_CONFLICT = "IDEMPOTENCY_CONFLICT";
}  // namespace codes

inline constexpr double DEFAULT_MAX_PAST_SKEW_S = 300;
inline constexpr double DEFAULT_MAX_FUTURE_SKEW_S = 60;
inline constexpr std::size_t MIN_NONCE_LEN = 16;
inline constexpr double NONCE_MEMORY_S = 600;

// An ISO 8601 date and time ("Z" as "+00:00"); `has_zone` false when no offset was written
// (the time is then read as UTC).
struct IsoInstant {
  double epoch_seconds = 0;
  bool has_zone = false;
};
std::optional<IsoInstant> parse_iso_instant(std::string_view text);

struct TimestampValidation {
  bool accepted = false;
  std::string code;
  std::optional<double> age_seconds;
};
TimestampValidation validate_timestamp(std::string_view value, double now, double max_past_s = DEFAULT_MAX_PAST_SKEW_S,
                                       double max_future_s = DEFAULT_MAX_FUTURE_SKEW_S);

// Nonces first accepted in the last 600 s (an entry exactly 600 s old is still held).
class NonceGuard {
 public:
  static bool valid(std::string_view nonce) { return nonce.size() >= MIN_NONCE_LEN; }
  bool seen(const std::string& nonce, double now);
  void remember(const std::string& nonce, double now);
  // Refuses an invalid or already seen nonce; else remembers it. Atomic.
  bool accept(const std::string& nonce, double now);

 private:
  void prune_locked(double now);
  std::mutex mu_;
  std::unordered_map<std::string, double> first_seen_;
};

// The last accepted sequence per identity key (none accepted counts as -1).
class SequenceGuard {
 public:
  bool is_newer(const std::string& key, std::optional<long long> sequence) const;
  bool accept(const std::string& key, std::optional<long long> sequence);
  nlohmann::json snapshot() const;
  // Takes an object of key -> integer; anything else leaves the state as it was (false).
  bool restore(const nlohmann::json& state);

 private:
  std::map<std::string, long long> last_;
};

class ReplayGuard {
 public:
  // Timestamp window, then nonce, then sequence; only when all pass are the nonce
  // remembered and the sequence accepted. Answers a code ("OK" when accepted).
  std::string check(const std::string& identity_key, std::string_view timestamp, const std::string& nonce,
                    std::optional<long long> sequence, double now);
  NonceGuard& nonces() { return nonces_; }
  SequenceGuard& sequences() { return sequences_; }

 private:
  NonceGuard nonces_;
  SequenceGuard sequences_;
};

struct VerificationResult {
  bool accepted = false;
  std::string code;
};

// The signature over the serialised request first (a failure leaves the replay state as it
// was), then the replay guard under the key "<device id>:<installation id>".
VerificationResult verify_signed_request(const CanonicalRequest& request, std::string_view signature,
                                         const Ed25519Verifier& verifier, ReplayGuard& replay, double now);

// The command types the core knows and the parameter keys each may carry.
const std::map<std::string, std::vector<std::string>, std::less<>>& allowed_parameters();
const std::vector<std::string>& forbidden_parameter_keys();

// Nothing when the decoded command may run, else its code. Signatures are checked apart.
std::optional<std::string> validate_command(const nlohmann::json& command, std::string_view expected_device_id,
                                            const std::optional<std::string>& expected_installation_id, double now);

enum class IdempotencyStatus { STARTED, SUCCEEDED, FAILED };
std::string_view status_name(IdempotencyStatus status);

struct IdempotencyRecord {
  std::string key;
  std::string request_hash;
  IdempotencyStatus status = IdempotencyStatus::STARTED;
  std::optional<nlohmann::json> result;
};

struct IdempotencyBegin {
  std::optional<IdempotencyRecord> record;  // nothing on a conflict
  bool is_new = false;
  std::string error;  // IDEMPOTENCY_CONFLICT when the key is known with another hash
};

class IdempotencyJournal {
 public:
  IdempotencyBegin begin(const std::string& key, const std::string& request_hash);
  // False for an unknown key.
  bool complete(const std::string& key, bool succeeded, std::optional<nlohmann::json> result);
  nlohmann::json snapshot() const;
  // Takes key -> {request_hash, status, result}; a missing hash reads as "", a missing status
  // as STARTED; anything malformed leaves the records as they were (false).
  bool restore(const nlohmann::json& state);

 private:
  std::map<std::string, IdempotencyRecord> records_;
};

}  // namespace tally_agent::recovery::verifier
