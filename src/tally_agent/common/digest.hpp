// SHA-256 and HMAC-SHA256 as lower-case hex, through OpenSSL: body hashes, signatures,
// fingerprints and the short id hashes of the event log; and SHA-256 over data that arrives in
// pieces (downloads) or over files read in 1 MiB blocks (installers, program trees), so no file
// is ever held in memory whole. The free functions are pure and thread-safe; a Sha256Stream
// belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tally_agent {

// 64 lower-case hex digits ("" only if OpenSSL itself fails).
std::string sha256_hex(std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

inline constexpr std::size_t FILE_DIGEST_BLOCK_BYTES = 1024 * 1024;

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;

  void update(std::string_view bytes);
  // 64 lower-case hex digits of everything fed so far; the stream is done afterwards.
  std::string hex_digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct FileDigest {
  std::uint64_t size = 0;  // bytes read
  std::string sha256;      // lower-case hex; "" when reading stopped early
  bool complete = true;    // false when reading stopped past `stop_after`
};

// Reads the file in blocks of FILE_DIGEST_BLOCK_BYTES, counting and hashing. With
// `stop_after`, reading ends as soon as more than that many bytes were seen (the size then
// tells only that the file is longer). Nothing when the file cannot be opened or read.
std::optional<FileDigest> sha256_file(const std::filesystem::path& path,
                                      std::optional<std::uint64_t> stop_after = std::nullopt);

}  // namespace tally_agent
