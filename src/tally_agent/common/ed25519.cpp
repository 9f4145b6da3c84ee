/*
 * Makes Ed25519 keys, signs and verifies with them, and converts them between raw bytes and PEM,
 * all through OpenSSL. Raw bytes become an EVP_PKEY in private_pkey or public_pkey, on which the
 * other functions build. Signer and Verifier hold such a key ready for many messages, while the
 * free sign and verify import it again on each call. OpenSSL objects sit in unique_ptrs with
 * matching deleters, so an early return frees them, and failures come back as nothing or false.
 */
#include "tally_agent/common/ed25519.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace tally_agent::ed25519 {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Null for a wrong length or a key OpenSSL does not accept, so callers must test the result before
// using it.
Pkey private_pkey(std::string_view raw) {
  if (raw.size() != KEY_BYTES) return nullptr;
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(raw), raw.size()));
}

Pkey public_pkey(std::string_view raw) {
  if (raw.size() != KEY_BYTES) return nullptr;
  return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(raw), raw.size()));
}

std::optional<std::string> raw_private(EVP_PKEY* key) {
  std::string out(KEY_BYTES, '\0');
  // Goes in as the room in the buffer and comes back as the number of bytes written, which must
  // again be KEY_BYTES.
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != KEY_BYTES) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> raw_public(EVP_PKEY* key) {
  std::string out(KEY_BYTES, '\0');
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != KEY_BYTES) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> bio_text(BIO* bio) {
  char* data = nullptr;
  // The pointer refers to memory the BIO owns, so the text is copied out before the caller frees
  // the BIO.
  const long len = BIO_get_mem_data(bio, &data);
  if (len <= 0 || data == nullptr) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(len));
}

// PEM text can hold other kinds of key, such as RSA, which are turned away here. Null, the result
// of a failed PEM read, gives false too.
bool is_ed25519(EVP_PKEY* key) { return key != nullptr && EVP_PKEY_get_id(key) == EVP_PKEY_ED25519; }

Bio read_bio(std::string_view pem) {
  if (pem.size() > 64 * 1024) return nullptr;  // no PEM key comes near this
  // The BIO reads the caller's memory without copying it, so the PEM text must outlive the BIO.
  // The size limit above also keeps the cast to int in range.
  return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

}  // namespace

std::optional<KeyPair> generate() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return std::nullopt;
  auto priv = raw_private(key.get());
  auto pub = raw_public(key.get());
  // Both halves or nothing: a pair is never returned with one part missing.
  if (!priv || !pub) return std::nullopt;
  return KeyPair{std::move(*priv), std::move(*pub)};
}

std::optional<std::string> public_key_of(std::string_view raw_private_key) {
  Pkey key = private_pkey(raw_private_key);
  if (!key) return std::nullopt;
  return raw_public(key.get());
}

struct Signer::Key {
  Pkey pkey;
};
struct Verifier::Key {
  Pkey pkey;
};

std::optional<Signer> Signer::create(std::string_view raw_private_key) {
  Pkey pkey = private_pkey(raw_private_key);
  if (!pkey) return std::nullopt;
  // The public half is derived from the private key while pkey still holds it; the move below
  // leaves pkey empty.
  auto pub = raw_public(pkey.get());
  if (!pub) return std::nullopt;
  auto key = std::make_shared<Key>();
  key->pkey = std::move(pkey);
  return Signer(std::move(key), std::move(*pub));
}

std::optional<std::string> Signer::sign(std::string_view message) const {
  // Each call has its own context, so calls on one Signer share nothing but the key.
  MdCtx ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing. For the same reason the message goes
  // to OpenSSL in one piece below, not through update calls.
  if (!key_ || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1) {
    return std::nullopt;
  }
  std::string signature(SIGNATURE_BYTES, '\0');
  std::size_t len = signature.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len, bytes(message),
                     message.size()) != 1 ||
      len != SIGNATURE_BYTES) {
    return std::nullopt;
  }
  return signature;
}

std::optional<Verifier> Verifier::create(std::string_view raw_public_key) {
  Pkey pkey = public_pkey(raw_public_key);
  if (!pkey) return std::nullopt;
  auto key = std::make_shared<Key>();
  key->pkey = std::move(pkey);
  return Verifier(std::move(key));
}

bool Verifier::verify(std::string_view message, std::string_view signature) const noexcept {
  // A signature of another length cannot match, so it is refused before OpenSSL is called.
  if (signature.size() != SIGNATURE_BYTES || !key_) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1) return false;
  // OpenSSL answers 1 for a match, 0 for a mismatch and possibly a negative number for an error.
  // Comparing with 1 matters, since a plain truth test would take an error for a match.
  return EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message), message.size()) == 1;
}

std::optional<std::string> sign(std::string_view raw_private_key, std::string_view message) {
  const auto signer = Signer::create(raw_private_key);
  if (!signer) return std::nullopt;
  return signer->sign(message);
}

bool verify(std::string_view raw_public_key, std::string_view message, std::string_view signature) noexcept {
  // Tested here as well, so that a wrong length does not cost a key import.
  if (signature.size() != SIGNATURE_BYTES) return false;
  // Creating the verifier allocates memory and can throw, and an exception leaving a noexcept
  // function would end the program.
  try {
    const auto verifier = Verifier::create(raw_public_key);
    return verifier && verifier->verify(message, signature);
  } catch (...) {
    return false;  // no memory for the key: not a valid signature
  }
}

std::optional<std::string> private_key_to_pem(std::string_view raw_private_key) {
  Pkey key = private_pkey(raw_private_key);
  Bio bio(BIO_new(BIO_s_mem()));
  if (!key || !bio) return std::nullopt;
  // With no cipher given the key is written unencrypted, so the returned text is as secret as the
  // raw key.
  if (PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) return std::nullopt;
  return bio_text(bio.get());
}

std::optional<std::string> public_key_to_pem(std::string_view raw_public_key) {
  Pkey key = public_pkey(raw_public_key);
  Bio bio(BIO_new(BIO_s_mem()));
  if (!key || !bio) return std::nullopt;
  if (PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) return std::nullopt;
  return bio_text(bio.get());
}

std::optional<std::string> private_key_from_pem(std::string_view pem) {
  Bio bio = read_bio(pem);
  if (!bio) return std::nullopt;
  // No pass phrase callback: an encrypted key is refused, never prompted for.
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  // A failed read leaves the key null, so this one test covers unreadable text, encrypted keys and
  // other key types.
  if (!is_ed25519(key.get())) return std::nullopt;
  return raw_private(key.get());
}

std::optional<std::string> public_key_from_pem(std::string_view pem) {
  Bio bio = read_bio(pem);
  if (!bio) return std::nullopt;
  // Reads the "PUBLIC KEY" block that public_key_to_pem writes; the PEM of a private key gives
  // null here.
  Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!is_ed25519(key.get())) return std::nullopt;
  return raw_public(key.get());
}

}  // namespace tally_agent::ed25519
