// The atomic swap of the connector's operational token into `identity.json`: a candidate
// `identity.json.new` written owner-only and forced to disk, read back and checked, a copy of
// the old file kept as `identity.json.previous` (owner-only too), and one rename over the
// active file, so the connector reads either the whole old or the whole new credential. The
// token is never logged. Used by the supervisor's one thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tally_agent::recovery {

// The config.json key and environment variable that set the cloud's token prefix; without
// either, the prefix the connector already knows its agent tokens by.
inline constexpr std::string_view TOKEN_PREFIX_SETTING = "operational_token_prefix";
inline constexpr std::string_view TOKEN_PREFIX_ENV = "WEXEL_OPERATIONAL_TOKEN_PREFIX";
inline constexpr std::size_t MIN_TOKEN_LEN = 8;
inline constexpr std::size_t MAX_TOKEN_LEN = 256;

namespace activation_codes {
inline constexpr std::string_view INVALID_TOKEN_FORMAT = "INVALID_TOKEN_FORMAT";
inline constexpr std::string_view CURRENT_IDENTITY_UNREADABLE = "CURRENT_IDENTITY_UNREADABLE";
inline constexpr std::string_view DEVICE_ID_MISMATCH = "DEVICE_ID_MISMATCH";
inline constexpr std::string_view TEMP_WRITE_FAILED = "TEMP_WRITE_FAILED";
inline constexpr std::string_view TEMP_VERIFY_UNREADABLE = "TEMP_VERIFY_UNREADABLE";
inline constexpr std::string_view TEMP_VERIFY_MISMATCH = "TEMP_VERIFY_MISMATCH";
inline constexpr std::string_view BACKUP_FAILED = "BACKUP_FAILED";
inline constexpr std::string_view ACTIVATE_RENAME_FAILED = "ACTIVATE_RENAME_FAILED";
}  // namespace activation_codes

// The kind of a swap refusal, as the repair journal records it.
inline constexpr std::string_view CREDENTIAL_ACTIVATION_ERROR = "CredentialActivationError";

struct TokenRules {
  std::string prefix;  // four characters: three lower-case letters and "_"
};
// The prefix from the environment variable, else config.json's setting, else the default; a
// value not of the four-character form is ignored with a warning.
TokenRules load_token_rules(const std::filesystem::path& data_dir);
bool is_valid_operational_token(std::string_view token, const TokenRules& rules);

// Steps after which a crash may happen; the tests use them to end a process there.
enum class SwapStep { CandidateWritten, CandidateVerified, PreviousKept, Activated };
using SwapObserver = std::function<void(SwapStep)>;

struct CredentialActivation {
  std::optional<nlohmann::ordered_json> identity;  // the new identity object (holds the token)
  std::string code;                                // the CredentialActivationError code
  bool ok() const { return identity.has_value(); }
};

// Before the final rename every failure leaves `identity.json` untouched and removes the
// candidate; a failed rename leaves the candidate in place.
CredentialActivation activate_new_credential(const std::filesystem::path& identity_path, std::string_view new_token,
                                             const std::optional<std::string>& expected_device_id,
                                             const TokenRules& rules, const SwapObserver& observer = {});

// Run at the supervisor's start: removes the temporaries that a swap or a key write killed
// midway left beside identity.json, its candidate and its copy, and beside the recovery key
// (owner-only files that hold a credential nothing will ever use); a writer that still runs
// keeps its own. Answers how many were removed; never throws.
std::size_t remove_stale_credential_temporaries(const std::filesystem::path& data_dir);

}  // namespace tally_agent::recovery
