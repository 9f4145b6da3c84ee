// Ed25519 (RFC 8032: pure, no pre-hash, no context) over OpenSSL's EVP layer, for the signed
// releases and the signed recovery channel: key generation from the secure random source,
// signing, verification, and keys as raw 32 bytes or in PEM (PKCS#8 private,
// SubjectPublicKeyInfo public). Every call is pure and thread-safe; nothing here throws.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tally_agent::ed25519 {

inline constexpr std::size_t KEY_BYTES = 32;
inline constexpr std::size_t SIGNATURE_BYTES = 64;

struct KeyPair {
  std::string private_key;  // raw 32 bytes (the seed); never logged or sent
  std::string public_key;   // raw 32 bytes
};

// A fresh pair, or nothing when OpenSSL cannot make one.
std::optional<KeyPair> generate();

// The raw public half of a raw private key, or nothing for a key that is not 32 bytes.
std::optional<std::string> public_key_of(std::string_view raw_private_key);

// The 64-byte signature of `message`, or nothing for a bad key or an OpenSSL failure.
std::optional<std::string> sign(std::string_view raw_private_key, std::string_view message);

// True only for a valid 64-byte signature of `message` by that 32-byte public key; a key or
// signature of another length, and every OpenSSL error, is false.
bool verify(std::string_view raw_public_key, std::string_view message, std::string_view signature) noexcept;

// PEM forms. The readers answer the raw key, or nothing when the text is not a PEM Ed25519 key
// of that kind.
std::optional<std::string> private_key_to_pem(std::string_view raw_private_key);
std::optional<std::string> public_key_to_pem(std::string_view raw_public_key);
std::optional<std::string> private_key_from_pem(std::string_view pem);
std::optional<std::string> public_key_from_pem(std::string_view pem);

}  // namespace tally_agent::ed25519
