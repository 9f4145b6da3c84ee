// Keeps a small secret (a private key) so that only this user can read it back: Windows
// protects the bytes for the current user (DPAPI); here the raw bytes live in an owner-only
// file (0600) inside an owner-only folder (0700), and a file that other users could read or
// that belongs to someone else is refused. Stateless; every call is thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tally_agent::platform {

enum class ProtectedReadFailure { None, Missing, Unreadable, Exposed, Empty };

struct ProtectedSecret {
  std::optional<std::string> secret;  // set only when the file was found and trusted
  ProtectedReadFailure failure = ProtectedReadFailure::None;
  std::string reason;  // why it was refused (never holds secret bytes)
};

// Writes `secret` to `path` so that only this user can read it, replacing any earlier file
// in one step (temporary file created owner-only before any byte, forced to disk, renamed).
// The parent folder is created owner-only (an existing one is narrowed to its owner).
// `description` names the secret where the platform records one. False (and `error`) on
// failure, leaving an earlier file as it was.
bool write_protected_secret(const std::filesystem::path& path, std::string_view secret, std::string_view description,
                            std::string* error = nullptr);

// The secret stored at `path`. Refused (`Exposed`) when the file is not a regular file of
// this user, or when group or others have any access to it.
ProtectedSecret read_protected_secret(const std::filesystem::path& path);

}  // namespace tally_agent::platform
