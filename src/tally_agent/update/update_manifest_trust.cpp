// The signature, validity, upgrade and terms checks of a signed manifest, the installer
// check, and the trusted-key file.
#include <algorithm>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/base64.hpp"
#include "tally_agent/common/ed25519.hpp"
#include "tally_agent/common/json_read.hpp"
#include "tally_agent/common/digest.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/update/update_manifest.hpp"
#include "tally_agent/update/update_version.hpp"
#include "platform/process.hpp"

namespace tally_agent {

namespace fs = std::filesystem;
using nlohmann::json;

// Refuses at the first check that fails: envelope shape, payload fields, known key, signature,
// validity window, upgrade, then terms. The order decides which code the caller sees, so an
// expired release with a bad signature reports SIGNATURE_INVALID. A given `now_epoch` replaces the
// system clock.
UpdateResult<ReleaseManifest> verify_signed_manifest(const json& envelope, const TrustedKeys& keys,
                                                     std::string_view running_version,
                                                     std::string_view accepted_terms_revision,
                                                     std::optional<double> now_epoch) {
  // Exactly two members are accepted, because anything beside `manifest` would lie outside the
  // signed bytes and still be kept in the stored envelope.
  if (!envelope.is_object() || envelope.size() != 2 || !envelope.contains("manifest") ||
      !envelope.contains("signature") || !envelope["manifest"].is_object()) {
    return update_refusal("ENVELOPE_INVALID");
  }
  const json& payload = envelope["manifest"];
  auto manifest = ReleaseManifest::from_payload(payload);
  if (!manifest) return manifest.error();

  // The key id is read before the signature is checked, so it may only select among the keys
  // passed in and never supply one.
  const auto key = keys.find(manifest->key_id);
  if (key == keys.end()) return update_refusal("SIGNING_KEY_UNKNOWN");

  // The signature covers the canonical form of the parsed payload, so the layout of the envelope's
  // text plays no part in it.
  auto signed_bytes = canonical_bytes(payload);
  if (!signed_bytes) return signed_bytes.error();
  const json& signature_text = envelope["signature"];
  if (!signature_text.is_string()) return update_refusal("SIGNATURE_INVALID");
  const auto signature = base64_decode(signature_text.get_ref<const std::string&>());
  if (!signature || !ed25519::verify(key->second, *signed_bytes, *signature)) {
    return update_refusal("SIGNATURE_INVALID");
  }

  const double now = now_epoch ? *now_epoch : time_format::now_epoch();
  // The window includes its start and excludes its end: with bounds 1000 and 2000, a clock at 1000
  // passes and one at 2000 is refused. These dereferences, and the one on the manifest's version
  // below, rely on from_payload accepting only values that parse.
  if (now < *parse_zoned_time(manifest->not_before)) return update_refusal("RELEASE_NOT_YET_VALID");
  if (now >= *parse_zoned_time(manifest->expires_at)) return update_refusal("RELEASE_EXPIRED");

  const auto running = ReleaseVersion::parse(running_version);
  if (!running) return update_refusal("MANIFEST_VERSION_INVALID");
  // Strictly greater, so a validly signed manifest for the running version or an older one is
  // still refused.
  if (!(*ReleaseVersion::parse(manifest->version) > *running)) return update_refusal("NON_UPGRADE_REFUSED");

  if (manifest->terms_revision != accepted_terms_revision) return update_refusal("TERMS_ACCEPTANCE_REQUIRED");
  // The move comes after the last read through `manifest`. The whole envelope is kept with the
  // result, so the signed form stays available to the caller.
  ReleaseManifest verified = std::move(manifest).value();
  verified.envelope = envelope;
  return verified;
}

// Compares size before hash, so a truncated or overlong installer is reported as a size mismatch
// and not as a hash mismatch.
UpdateStatus verify_artifact(const fs::path& path, const ReleaseManifest& manifest) {
  const auto expected = static_cast<std::uint64_t>(manifest.artifact_size);
  const auto digest = sha256_file(path, expected);
  if (!digest) return update_refusal("ARTIFACT_UNREADABLE");
  if (!digest->complete || digest->size != expected) return update_refusal("ARTIFACT_SIZE_MISMATCH");
  if (digest->sha256 != manifest.artifact_sha256) return update_refusal("ARTIFACT_SHA_MISMATCH");
  return update_ok();
}

UpdateResult<TrustedKeys> load_trusted_keys(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return update_refusal("UPDATE_PUBLIC_KEYS_MISSING");
  const auto text = read_file_text(path);
  if (!text) return update_refusal("UPDATE_PUBLIC_KEYS_MISSING");
  const auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_object()) return update_refusal("UPDATE_PUBLIC_KEY_INVALID");
  const json& file = *parsed;
  const auto listed = file.find("ed25519_public_keys");
  // An absent or null list counts as missing, while a list of the wrong type counts as invalid.
  if (listed == file.end() || listed->is_null()) return update_refusal("UPDATE_PUBLIC_KEYS_MISSING");
  if (!listed->is_object()) return update_refusal("UPDATE_PUBLIC_KEY_INVALID");
  TrustedKeys keys;
  for (const auto& [key_id, value] : listed->items()) {
    if (!value.is_string()) return update_refusal("UPDATE_PUBLIC_KEY_INVALID");
    auto raw = base64_decode(value.get_ref<const std::string&>());
    // One bad entry refuses the whole file: a half-read trust list is not the shipped one.
    if (!raw || raw->size() != ed25519::KEY_BYTES) return update_refusal("UPDATE_PUBLIC_KEY_INVALID");
    keys.emplace(key_id, std::move(*raw));
  }
  // An empty object parses well but could verify nothing, so it is refused like a missing file.
  if (keys.empty()) return update_refusal("UPDATE_PUBLIC_KEYS_MISSING");
  return keys;
}

std::vector<fs::path> release_key_dirs() {
  const fs::path exe_dir = platform::executable_path().parent_path();
  return {exe_dir / "_internal" / "tally_agent", exe_dir / "tally_agent"};
}

// The first folder holding a regular file wins, so the order from release_key_dirs matters. A
// lookup error only moves the search on to the next folder.
UpdateResult<fs::path> release_key_path(const std::vector<fs::path>& dirs) {
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    const fs::path candidate = dir / RELEASE_KEYS_FILE;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return update_refusal("UPDATE_PUBLIC_KEYS_MISSING");
}

}  // namespace tally_agent
