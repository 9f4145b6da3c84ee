// The device's recovery identity: an Ed25519 key pair whose private half is kept through the
// platform's data protection (never sent, never logged), a stable installation id, a key
// version and one persistent, strictly rising sequence counter that every signed request of
// the supervisor draws from. All of it lives in the `recovery` folder of the data directory.
// The supervisor builds one at start and shares it (std::shared_ptr) between its hooks;
// sign and next_sequence are thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tally_agent/supervisor/recovery/recovery_channel.hpp"

namespace tally_agent::recovery {

inline constexpr std::string_view RECOVERY_DIR = "recovery";
inline constexpr std::string_view RECOVERY_KEY_FILE = "recovery_key.dpapi";
inline constexpr std::string_view RECOVERY_META_FILE = "recovery_meta.json";
inline constexpr std::string_view RECOVERY_SEQ_FILE = "recovery_seq";
inline constexpr std::string_view RECOVERY_KEY_DESCRIPTION = "WexelRecovery";

// The `recovery` folder of a data directory; ensure_recovery_dir also creates it, owner-only.
std::filesystem::path recovery_dir(const std::filesystem::path& data_dir);
std::filesystem::path ensure_recovery_dir(const std::filesystem::path& data_dir);
// Creates `dir` when missing, owner-only (0700); an existing folder is left as it is.
void ensure_private_dir(const std::filesystem::path& dir);

// "ED25:" and the first 32 hex digits of the SHA-256 of the raw public key.
std::string key_fingerprint(std::string_view raw_public_key);

class RecoveryIdentity;

struct RecoveryIdentityLoad {
  std::shared_ptr<RecoveryIdentity> identity;  // nothing when construction failed
  std::string error;                           // why (no secret in it)
};

class RecoveryIdentity {
 public:
  // Loads the identity of `data_dir`, or makes and stores a new key pair when either half is
  // missing or unusable (an installation id the meta file holds is kept when only the key
  // is unusable). Fails when the meta file's key version is not an integer, or when a new key
  // cannot be protected or written.
  static RecoveryIdentityLoad load(const std::filesystem::path& data_dir, std::string device_id, std::string agent_id);

  const std::string& device_id() const { return device_id_; }
  const std::string& agent_id() const { return agent_id_; }
  long long key_version() const { return key_version_; }
  const std::string& public_key() const { return signer_.public_key(); }
  const std::string& installation_id() const { return installation_id_; }
  std::string fingerprint() const { return key_fingerprint(public_key()); }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // The 64-byte Ed25519 signature of `message`, or nothing when OpenSSL fails.
  std::optional<std::string> sign(std::string_view message) const { return signer_.sign(message); }

  // The next sequence number, written back to `recovery_seq` before it is handed out. A
  // failed write is ignored, but numbers still rise within this process. Nothing once the
  // counter stands at the top of its range (a stored number that large is garbled): no later
  // number could be above it, so nothing more is signed rather than wrap to negatives.
  std::optional<long long> next_sequence();

 private:
  RecoveryIdentity(std::filesystem::path data_dir, std::string device_id, std::string agent_id, long long version,
                   std::string installation_id, Ed25519Signer signer)
      : data_dir_(std::move(data_dir)),
        device_id_(std::move(device_id)),
        agent_id_(std::move(agent_id)),
        key_version_(version),
        installation_id_(std::move(installation_id)),
        signer_(std::move(signer)) {}

  std::filesystem::path data_dir_;
  std::string device_id_;
  std::string agent_id_;
  long long key_version_ = 1;
  std::string installation_id_;
  Ed25519Signer signer_;
  std::mutex seq_mu_;
  long long last_sequence_ = 0;
  bool exhausted_logged_ = false;
};

}  // namespace tally_agent::recovery
