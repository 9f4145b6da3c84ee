// The security core of the signed recovery channel between the supervisor and the cloud: the
// exact text a request signature binds, the body hashes and the canonical JSON of decoded
// payloads (NaN and infinities refused). Keys and signatures travel as the common strict
// base64 and are made and checked by the common Ed25519 signer and verifier. No network, disk
// or Tally access. Everything here is pure or immutable; all calls are thread-safe, and a
// signer or verifier may be shared between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tally_agent/common/base64.hpp"
#include "tally_agent/common/digest.hpp"
#include "tally_agent/common/ed25519.hpp"
#include "tally_agent/common/time_format.hpp"

namespace tally_agent::recovery {

inline constexpr std::size_t ED25519_KEY_BYTES = ed25519::KEY_BYTES;
inline constexpr std::size_t ED25519_SIGNATURE_BYTES = ed25519::SIGNATURE_BYTES;
using Ed25519KeyPair = ed25519::KeyPair;
using Ed25519Signer = ed25519::Signer;
using Ed25519Verifier = ed25519::Verifier;

// A fresh pair from the platform's secure random source, or nothing when OpenSSL fails.
inline std::optional<Ed25519KeyPair> generate_ed25519_keypair() { return ed25519::generate(); }

// "2026-03-01T09:30:05.123456+00:00" (microseconds left out when they are zero).
using time_format::utc_isoformat;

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

// Lower-case hex SHA-256 of a body as it travels (absent = the empty string).
std::string body_sha256(const std::optional<std::string>& body);

// Keys sorted, "," and ":" without blanks, non-ASCII kept; nothing when the value holds NaN
// or an infinity (no standard JSON text exists for them).
std::optional<std::string> canonical_json_bytes(const nlohmann::json& value);
std::optional<std::string> canonical_json_bytes(const nlohmann::ordered_json& value);
// Lower-case hex SHA-256 of canonical_json_bytes; nothing where that is nothing.
std::optional<std::string> hash_json_body(const nlohmann::json& value);
std::optional<std::string> hash_json_body(const nlohmann::ordered_json& value);

}  // namespace tally_agent::recovery
