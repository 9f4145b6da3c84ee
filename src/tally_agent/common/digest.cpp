/*
 * Computes SHA-256 and HMAC-SHA256 through OpenSSL and writes the raw bytes as hex. The one-shot
 * functions take all data at once, while sha256_file feeds a Sha256Stream block by block. In a
 * stream, a null context stands for both failed and finished: update then does nothing and
 * hex_digest gives an empty text.
 */
#include "tally_agent/common/digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fstream>
#include <vector>

namespace tally_agent {
namespace {

std::string hex(const unsigned char* bytes, unsigned int length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // The high four bits come first, so byte 0xA7 gives "a7".
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  return hex(digest, length);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length) == nullptr) {
    return {};
  }
  return hex(digest, length);
}

struct Sha256Stream::State {
  EVP_MD_CTX* ctx = nullptr;
  State() : ctx(EVP_MD_CTX_new()) {
    if (ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(ctx);
      ctx = nullptr;
    }
  }
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {}
// Defaulted here, where State is a complete type, because unique_ptr needs that to delete it.
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(std::string_view bytes) {
  // A stream that was moved from has no state at all, hence the first test.
  if (!state_ || state_->ctx == nullptr || bytes.empty()) return;
  if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) {
    // Dropping the context makes hex_digest answer "" later, rather than a digest that lacks these
    // bytes.
    EVP_MD_CTX_free(state_->ctx);
    state_->ctx = nullptr;
  }
}

std::string Sha256Stream::hex_digest() {
  if (!state_ || state_->ctx == nullptr) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool ok = EVP_DigestFinal_ex(state_->ctx, digest, &len) == 1;
  EVP_MD_CTX_free(state_->ctx);
  state_->ctx = nullptr;
  if (!ok) return {};
  return hex(digest, len);
}

std::optional<FileDigest> sha256_file(const std::filesystem::path& path, std::optional<std::uint64_t> stop_after) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<char> block(FILE_DIGEST_BLOCK_BYTES);
  Sha256Stream hash;
  FileDigest result;
  for (;;) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // The last block is usually short, which sets the end and the failure flag together. So its
    // bytes are used first, and the end is tested before the failure.
    const std::streamsize got = in.gcount();
    if (got > 0) {
      result.size += static_cast<std::uint64_t>(got);
      // The test follows each whole block: with a limit of 10, a 5 MiB file stops at size 1048576.
      // A file of exactly the limit is hashed in full.
      if (stop_after && result.size > *stop_after) {
        result.complete = false;
        return result;
      }
      hash.update(std::string_view(block.data(), static_cast<std::size_t>(got)));
    }
    if (in.eof()) break;
    if (!in) return std::nullopt;
  }
  result.sha256 = hash.hex_digest();
  if (result.sha256.empty()) return std::nullopt;
  return result;
}

}  // namespace tally_agent
