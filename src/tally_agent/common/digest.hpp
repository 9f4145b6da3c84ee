// SHA-256 and HMAC-SHA256 as lower-case hex, through OpenSSL: body hashes, signatures,
// fingerprints and the short id hashes of the event log. Pure, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tally_agent {

// 64 lower-case hex digits ("" only if OpenSSL itself fails).
std::string sha256_hex(std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

}  // namespace tally_agent
