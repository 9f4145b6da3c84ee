// The one form of every signed request of the supervisor (signed heartbeat, command poll,
// credential reissue): the body as sorted, compact, pure-ASCII JSON hashed exactly as sent,
// a canonical request over method, path, timestamp, nonce, sequence, device, installation and
// body hash, the device key's signature and the seven X-Ostrell- headers. Each build draws one
// number from the identity's sequence unless one is given. Thread-safe as the identity is.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tally_agent/cloud/http_client.hpp"
#include "tally_agent/common/clock.hpp"
#include "tally_agent/supervisor/recovery/recovery_identity.hpp"

namespace tally_agent::recovery {

namespace headers {
inline constexpr std::string_view DEVICE_ID = "X-Ostrell-Device-ID";
inline constexpr std::string_view INSTALLATION_ID = "X-Ostrell-Installation-ID";
inline constexpr std::string_view KEY_VERSION = "X-Ostrell-Key-Version";
inline constexpr std::string_view TIMESTAMP = "X-Ostrell-Timestamp";
inline constexpr std::string_view NONCE = "X-Ostrell-Nonce";
inline constexpr std::string_view SEQUENCE = "X-Ostrell-Sequence";
inline constexpr std::string_view SIGNATURE = "X-Ostrell-Signature";
}  // namespace headers

// Values a caller may fix instead of the current time, a fresh nonce and the next sequence.
struct SignedFields {
  std::optional<std::string> timestamp;
  std::optional<std::string> nonce;
  std::optional<long long> sequence;
};

struct SignedRequest {
  std::string method;
  std::string path;
  HttpHeaderList headers;
  std::string body;  // the exact bytes to send ("" for the poll)
  CanonicalRequest canonical;
};

struct SignedBuild {
  std::optional<SignedRequest> request;
  std::string failure;  // the kind of failure when nothing could be signed
};

// Keys sorted, "," ":" separators, every non-ASCII character as \uXXXX.
std::string encode_signed_body(const nlohmann::json& body);

SignedBuild build_signed_heartbeat(RecoveryIdentity& identity, const nlohmann::json& record, const WallClock& wall,
                                   const SignedFields& fields = {});
SignedBuild signed_poll_headers(RecoveryIdentity& identity, const WallClock& wall, const SignedFields& fields = {});
SignedBuild build_signed_reissue(RecoveryIdentity& identity, const nlohmann::json& body, const WallClock& wall,
                                 const SignedFields& fields = {});

}  // namespace tally_agent::recovery
