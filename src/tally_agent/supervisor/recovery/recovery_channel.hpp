// The security core of the signed recovery channel between the supervisor and the cloud: the
// exact text a request signature binds, the body hashes, the canonical JSON of decoded
// payloads (NaN and infinities refused), standard base64 and Ed25519 over OpenSSL's EVP layer.
// No network, disk or Tally access. Everything here is pure or immutable; all calls are
// thread-safe, and a signer or verifier may be shared between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tally_agent::recovery {

inline constexpr std::size_t ED25519_KEY_BYTES = 32;
inline constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;

// The eight fields a request signature binds, as given (normalised only by serialize).
struct CanonicalRequest {
  std::string method;
  std::string path;
  std::string timestamp;
  std::string nonce;
  long long sequence = 0;
  std::string device_id;
  std::string installation_id;
  std::string body_sha256;

  // Eight lines, each ended by "\n": method trimmed and upper-cased, path trimmed with a
  // leading "/", timestamp, nonce, sequence, device id, installation id trimmed, body hash
  // trimmed and lower-cased.
  std::string serialize() const;
};

// Trimmed, with "/" put in front when missing.
std::string normalize_path(std::string_view path);

// Lower-case hex SHA-256 of bytes; of a body as it travels (absent = the empty string).
std::string sha256_hex(std::string_view bytes);
std::string body_sha256(const std::optional<std::string>& body);

// Keys sorted, "," and ":" without blanks, non-ASCII kept; nothing when the value holds NaN
// or an infinity (no standard JSON text exists for them).
std::optional<std::string> canonical_json_bytes(const nlohmann::json& value);
std::optional<std::string> canonical_json_bytes(const nlohmann::ordered_json& value);
// Lower-case hex SHA-256 of canonical_json_bytes; nothing where that is nothing.
std::optional<std::string> hash_json_body(const nlohmann::json& value);
std::optional<std::string> hash_json_body(const nlohmann::ordered_json& value);

// Standard base64 (RFC 4648 alphabet, with padding). Decoding is strict: nothing for a text
// with other characters, missing padding or stray bits.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// "2026-03-01T09:30:05.123456+00:00" (microseconds left out when they are zero).
std::string utc_isoformat(double epoch_seconds);

struct Ed25519KeyPair {
  std::string private_key;  // raw 32 bytes; never sent anywhere
  std::string public_key;   // raw 32 bytes
};

// A fresh pair from the platform's secure random source, or nothing when OpenSSL fails.
std::optional<Ed25519KeyPair> generate_ed25519_keypair();

// Pure Ed25519 (RFC 8032, no pre-hash, no context) over a raw private key.
class Ed25519Signer {
 public:
  // Nothing for a key that is not 32 bytes long.
  static std::optional<Ed25519Signer> create(std::string_view raw_private_key);
  // The 64-byte signature, or nothing when OpenSSL fails.
  std::optional<std::string> sign(std::string_view message) const;
  // The raw 32-byte public half.
  const std::string& public_key() const { return public_key_; }

 private:
  struct Key;
  explicit Ed25519Signer(std::shared_ptr<const Key> key, std::string public_key)
      : key_(std::move(key)), public_key_(std::move(public_key)) {}
  std::shared_ptr<const Key> key_;
  std::string public_key_;
};

class Ed25519Verifier {
 public:
  // Nothing for a key that is not 32 bytes long (or that OpenSSL refuses).
  static std::optional<Ed25519Verifier> create(std::string_view raw_public_key);
  // True only for a valid 64-byte signature of `message`; every error is false.
  bool verify(std::string_view message, std::string_view signature) const noexcept;

 private:
  struct Key;
  explicit Ed25519Verifier(std::shared_ptr<const Key> key) : key_(std::move(key)) {}
  std::shared_ptr<const Key> key_;
};

}  // namespace tally_agent::recovery
