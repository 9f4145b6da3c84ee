// Signed test releases: an Ed25519 release key made at test time, the release_keys.json of a
// test install that trusts it, and manifests and envelopes signed with it exactly as the cloud
// signs them (over the manifest's canonical JSON). No private key is stored anywhere but in
// the object. Owned by a test; const calls are thread-safe.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace tally_agent::testing {

class TestReleaseSigner {
 public:
  explicit TestReleaseSigner(std::string key_id = "test-release-key-1");

  const std::string& key_id() const { return key_id_; }
  const std::string& public_key() const { return public_key_; }  // raw 32 bytes

  // {"ed25519_public_keys": {key_id: base64 of the public key}} written to `path` (folders
  // created), answering the path.
  std::filesystem::path write_keys_file(const std::filesystem::path& path) const;

  // The 13 manifest fields for an installer served by `cloud_url` under `release_id`: version
  // `version`, the installer's exact size and SHA-256, channel "stable", terms revision
  // `terms_revision`, valid from `not_before` to `expires_at`.
  nlohmann::json manifest(const std::string& cloud_url, const std::string& release_id, const std::string& version,
                          const std::string& installer, const std::string& terms_revision = "2026-01",
                          const std::string& not_before = "2026-01-01T00:00:00Z",
                          const std::string& expires_at = "2099-01-01T00:00:00Z") const;

  // {"manifest": manifest, "signature": base64 Ed25519 over its canonical JSON}.
  nlohmann::json sign(const nlohmann::json& manifest) const;
  // The same over exactly these bytes (for signatures over another serialisation).
  std::string signature_of(const std::string& bytes) const;

 private:
  std::string key_id_;
  std::string private_key_;
  std::string public_key_;
};

}  // namespace tally_agent::testing
