// The release manifest, its canonical bytes and signature envelope, the trusted-key file and
// the installer check: the update channel's trust boundary. Nothing here touches the network
// or starts anything; every refusal is a coded UpdateError and no caller treats one as leave
// to try something weaker. Pure functions over values and files; all calls are thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/update/update_result.hpp"

namespace tally_agent {

inline constexpr std::array<std::string_view, 13> MANIFEST_FIELDS = {
    "release_id", "version",  "commit_sha", "build_id",       "artifact_url", "artifact_size", "artifact_sha256",
    "program_tree_sha256", "key_id", "channel", "terms_revision", "not_before", "expires_at"};

inline constexpr std::array<std::string_view, 3> RELEASE_CHANNELS = {"pilot", "canary", "stable"};

inline constexpr std::string_view RELEASE_KEYS_FILE = "release_keys.json";

// Key id -> raw 32-byte Ed25519 public key.
using TrustedKeys = std::map<std::string, std::string>;

// A manifest that passed from_payload. Built only there (or copied from one that was).
struct ReleaseManifest {
  std::string release_id;
  std::string version;
  std::string commit_sha;
  std::string build_id;
  std::string artifact_url;
  std::int64_t artifact_size = 0;
  std::string artifact_sha256;
  std::string program_tree_sha256;
  std::string key_id;
  std::string channel;
  std::string terms_revision;
  std::string not_before;
  std::string expires_at;
  // The signed envelope it was verified from, exactly as received (null for a payload that
  // was only validated): staging keeps it so the release can be checked again offline.
  nlohmann::json envelope;

  // Validates in the fixed order: MANIFEST_FIELDS_INVALID, MANIFEST_TYPES_INVALID,
  // MANIFEST_IDENTITY_MISSING, MANIFEST_RELEASE_ID_INVALID, MANIFEST_CHANNEL_INVALID,
  // MANIFEST_SIZE_INVALID, MANIFEST_SHA_INVALID, MANIFEST_TREE_SHA_INVALID,
  // MANIFEST_URL_INVALID, MANIFEST_VERSION_INVALID, MANIFEST_TIME_INVALID.
  static UpdateResult<ReleaseManifest> from_payload(const nlohmann::json& payload);
};

// Keys sorted, "," and ":" without blanks, non-ASCII kept, UTF-8; MANIFEST_FLOAT_FORBIDDEN
// when a floating-point number stands anywhere in the value.
UpdateResult<std::string> canonical_bytes(const nlohmann::json& value);

// An ISO 8601 time that carries its zone ("Z" or an offset), in epoch seconds; nothing for a
// time without a zone or one that does not parse.
std::optional<double> parse_zoned_time(std::string_view text);

// The envelope {"manifest": {...}, "signature": "<base64>"} checked in the fixed order:
// ENVELOPE_INVALID, the manifest's own codes, SIGNING_KEY_UNKNOWN, MANIFEST_FLOAT_FORBIDDEN,
// SIGNATURE_INVALID, RELEASE_NOT_YET_VALID, RELEASE_EXPIRED, MANIFEST_VERSION_INVALID (the
// running version), NON_UPGRADE_REFUSED, TERMS_ACCEPTANCE_REQUIRED. `now_epoch` defaults to
// the current UTC time.
UpdateResult<ReleaseManifest> verify_signed_manifest(const nlohmann::json& envelope, const TrustedKeys& keys,
                                                     std::string_view running_version,
                                                     std::string_view accepted_terms_revision,
                                                     std::optional<double> now_epoch = std::nullopt);

// The file against the signed size (ARTIFACT_SIZE_MISMATCH, compared first) and SHA-256
// (ARTIFACT_SHA_MISMATCH), read in 1 MiB blocks; ARTIFACT_UNREADABLE when it cannot be read.
UpdateStatus verify_artifact(const std::filesystem::path& path, const ReleaseManifest& manifest);

// The trusted keys of a release_keys.json: UPDATE_PUBLIC_KEYS_MISSING when the file is missing
// or lists no key, UPDATE_PUBLIC_KEY_INVALID when it is not the expected JSON or any entry is
// not the strict base64 of exactly 32 bytes.
UpdateResult<TrustedKeys> load_trusted_keys(const std::filesystem::path& path);

// The folders that may hold the shipped release_keys.json, in the order they are tried: the
// packaged data folder (`_internal/tally_agent` beside the executable), then the `tally_agent`
// folder beside the executable. No environment variable adds to them.
std::vector<std::filesystem::path> release_key_dirs();
// The first of `dirs` that holds release_keys.json; UPDATE_PUBLIC_KEYS_MISSING when none does.
UpdateResult<std::filesystem::path> release_key_path(const std::vector<std::filesystem::path>& dirs = release_key_dirs());

}  // namespace tally_agent
