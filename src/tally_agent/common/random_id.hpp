// Random identifiers (device ids, idempotency keys, session and start ids, the checked-write
// token) from OpenSSL's secure generator and nothing weaker: when it cannot give every byte,
// no id is made, one ERROR line says so, and the caller decides what to refuse. Thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tally_agent {

// Fills `out` with `size` secure random bytes; false (and one ERROR line) when it could not.
bool secure_random_bytes(unsigned char* out, std::size_t size);

// A version 4 UUID in its 36-character lower-case form, or nothing without secure bytes.
std::optional<std::string> random_uuid();

// `digits` lower-case hex digits of secure random bits, or nothing without secure bytes.
std::optional<std::string> random_hex(std::size_t digits);

// Test helper: every secure read fails while one of these lives.
class ScopedSecureRandomFailure {
 public:
  ScopedSecureRandomFailure();
  ~ScopedSecureRandomFailure();
  ScopedSecureRandomFailure(const ScopedSecureRandomFailure&) = delete;
  ScopedSecureRandomFailure& operator=(const ScopedSecureRandomFailure&) = delete;
};

}  // namespace tally_agent
