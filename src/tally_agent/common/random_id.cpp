/*
 * Turns bytes from OpenSSL's generator into lower-case hex ids. Both id makers draw through
 * secure_random_bytes and stop with nothing when it answers false, so no id is built from a buffer
 * that was not filled. A process-wide count of forced failures, held up while a scoped helper
 * lives, makes that draw fail on demand.
 */
#include "tally_agent/common/random_id.hpp"

#include <openssl/rand.h>

#include <atomic>
#include <climits>
#include <vector>

#include "tally_agent/common/log.hpp"

namespace tally_agent {
namespace {

std::atomic<int> g_forced_failures{0};

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

bool secure_random_bytes(unsigned char* out, std::size_t size) {
  // RAND_bytes takes an int, so a size above INT_MAX is refused before the cast could change it.
  bool ok = g_forced_failures.load() == 0 && size <= static_cast<std::size_t>(INT_MAX);
  if (ok && size > 0) ok = RAND_bytes(out, static_cast<int>(size)) == 1;
  if (!ok) {
    // A predictable id would let two installations, two writes or two sessions share one.
    log::get_logger("VedivUvaveviza").error("SECURE_RANDOM_UNAVAILABLE | no secure random bytes; no id was made");
  }
  return ok;
}

std::optional<std::string> random_uuid() {
  unsigned char b[16] = {};
  if (!secure_random_bytes(b, sizeof b)) return std::nullopt;
  // Byte 6 gets the version nibble 4 and byte 8 the variant bits 10: 0xFF becomes 0x4F and 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

std::optional<std::string> random_hex(std::size_t digits) {
  // Rounded up: 5 digits draw 3 bytes, which give 6 digits, and resize drops the last.
  std::vector<unsigned char> bytes((digits + 1) / 2);
  if (!secure_random_bytes(bytes.data(), bytes.size())) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  out.resize(digits);
  return out;
}

ScopedSecureRandomFailure::ScopedSecureRandomFailure() { g_forced_failures.fetch_add(1); }
ScopedSecureRandomFailure::~ScopedSecureRandomFailure() { g_forced_failures.fetch_sub(1); }

}  // namespace tally_agent
