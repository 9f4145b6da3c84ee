/*
 * Builds signed release manifests around an Ed25519 key pair generated in the constructor. The
 * private key signs, while the public key goes into the keys file under the same key_id that each
 * manifest names, which ties a signature to the key that checks it. A manifest is built first and
 * signed afterwards, so a test can alter fields in between and still get a valid signature.
 */
#include "support/test_release.hpp"

#include <fstream>
#include <stdexcept>

#include "tally_agent/common/base64.hpp"
#include "tally_agent/common/ed25519.hpp"
#include "tally_agent/common/digest.hpp"
#include "tally_agent/common/json_text.hpp"

namespace tally_agent::testing {

TestReleaseSigner::TestReleaseSigner(std::string key_id) : key_id_(std::move(key_id)) {
  auto pair = ed25519::generate();
  if (!pair) throw std::runtime_error("test release key: generation failed");
  private_key_ = std::move(pair->private_key);
  public_key_ = std::move(pair->public_key);
}

std::filesystem::path TestReleaseSigner::write_keys_file(const std::filesystem::path& path) const {
  std::filesystem::create_directories(path.parent_path());
  const nlohmann::json file = {{"ed25519_public_keys", {{key_id_, base64_encode(public_key_)}}}};
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << file.dump(2) << "\n";
  if (!out) throw std::runtime_error("test release key: cannot write " + path.string());
  return path;
}

nlohmann::json TestReleaseSigner::manifest(const std::string& cloud_url, const std::string& release_id,
                                           const std::string& version, const std::string& installer,
                                           const std::string& terms_revision, const std::string& not_before,
                                           const std::string& expires_at) const {
  Sha256Stream digest;
  // Size and hash both come from these installer bytes, so a download that differs by one byte no
  // longer matches the manifest. The commit and program tree values are fixed and do not depend on
  // the installer.
  digest.update(installer);
  return nlohmann::json{
      {"release_id", release_id},
      {"version", version},
      {"commit_sha", "0123456789abcdef0123456789abcdef01234567"},
      {"build_id", "build-" + version},
      {"artifact_url", cloud_url + "/api/connector/releases/" + release_id + "/installer"},
      {"artifact_size", installer.size()},
      {"artifact_sha256", digest.hex_digest()},
      {"program_tree_sha256", std::string(64, 'a')},
      {"key_id", key_id_},
      {"channel", "stable"},
      {"terms_revision", terms_revision},
      {"not_before", not_before},
      {"expires_at", expires_at},
  };
}

std::string TestReleaseSigner::signature_of(const std::string& bytes) const {
  auto signature = ed25519::sign(private_key_, bytes);
  if (!signature) throw std::runtime_error("test release key: signing failed");
  return base64_encode(*signature);
}

// The signature covers the canonical text, not the layout in which the envelope is later written.
// Changing a manifest field after this call makes the signature invalid.
nlohmann::json TestReleaseSigner::sign(const nlohmann::json& manifest) const {
  return nlohmann::json{{"manifest", manifest}, {"signature", signature_of(json_text::canonical(manifest))}};
}

}  // namespace tally_agent::testing
