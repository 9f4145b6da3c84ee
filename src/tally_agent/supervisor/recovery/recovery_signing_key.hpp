// The cloud's command-signing key: fetched only over https (loopback excepted), only as a
// valid 32-byte Ed25519 key, and pinned on first use in `recovery/command_signing_key.json`.
// A later fetch that answers another key is refused; the pin changes only when a person at
// the PC removes that file. Used by the supervisor's one thread; not locked.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tally_agent/supervisor/recovery/recovery_link.hpp"

namespace tally_agent::recovery {

inline constexpr std::string_view SIGNING_KEY_PIN_FILE = "command_signing_key.json";

// The cloud's raw 32-byte key, or nothing on any failure (a plain-http base URL that is not
// loopback included: the key is the trust anchor of every command). Never throws.
std::optional<std::string> fetch_backend_public_key(RecoveryLink& link);

class SigningKeyPin {
 public:
  explicit SigningKeyPin(const std::filesystem::path& data_dir);

  // The pinned key, or nothing when none is pinned (a garbled pin file is moved aside and
  // counts as none).
  std::optional<std::string> pinned() const;
  // The key to verify commands with: the fetched key when it equals the pin, or when there is
  // no pin yet (it is then pinned); nothing when the fetch failed or the cloud now answers a
  // different key (logged as a warning), so the caller fetches again next cycle.
  std::optional<std::string> trusted_key(RecoveryLink& link);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tally_agent::recovery
