// Ed25519 (RFC 8032: pure, no pre-hash, no context) over OpenSSL's EVP layer, for the signed
// releases and the signed recovery channel: key generation from the secure random source,
// signing, verification, a signer and a verifier that hold one parsed key, and keys as raw 32
// bytes or in PEM (PKCS#8 private, SubjectPublicKeyInfo public). Every call is pure and
// thread-safe, a Signer or Verifier may be shared between threads; nothing here throws.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// One private key, parsed once (a process that signs many requests with one key, such as the
// recovery identity). Copies share the key.
class Signer {
 public:
  // Nothing for a key that is not 32 bytes long (or that OpenSSL refuses).
  static std::optional<Signer> create(std::string_view raw_private_key);
  // The 64-byte signature, or nothing when OpenSSL fails.
  std::optional<std::string> sign(std::string_view message) const;
  // The raw 32-byte public half.
  const std::string& public_key() const { return public_key_; }

 private:
  struct Key;
  Signer(std::shared_ptr<const Key> key, std::string public_key)
      : key_(std::move(key)), public_key_(std::move(public_key)) {}
  std::shared_ptr<const Key> key_;
  std::string public_key_;
};

// One public key, parsed once. Copies share the key.
class Verifier {
 public:
  // Nothing for a key that is not 32 bytes long (or that OpenSSL refuses).
  static std::optional<Verifier> create(std::string_view raw_public_key);
  // True only for a valid 64-byte signature of `message`; every error is false.
  bool verify(std::string_view message, std::string_view signature) const noexcept;

 private:
  struct Key;
  explicit Verifier(std::shared_ptr<const Key> key) : key_(std::move(key)) {}
  std::shared_ptr<const Key> key_;
};

// PEM forms. The readers answer the raw key, or nothing when the text is not a PEM Ed25519 key
// of that kind.
std::optional<std::string> private_key_to_pem(std::string_view raw_private_key);
std::optional<std::string> public_key_to_pem(std::string_view raw_public_key);
std::optional<std::string> private_key_from_pem(std::string_view pem);
std::optional<std::string> public_key_from_pem(std::string_view pem);

}  // namespace tally_agent::ed25519
