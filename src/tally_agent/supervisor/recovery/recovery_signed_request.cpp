/*
 * Builds the signed requests through one routine: the three public builders differ in method,
 * route and body, and build() does the rest. It settles the nonce, timestamp and sequence, fills
 * the canonical form with them, signs its serialized text and copies the same values into the
 * headers. A build that can't finish returns a failure kind and no request, so a caller has to
 * test `request` before sending.
 */
#include "tally_agent/supervisor/recovery/recovery_signed_request.hpp"

#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/random_id.hpp"
#include "tally_agent/supervisor/recovery/recovery_link.hpp"

namespace tally_agent::recovery {
namespace {

SignedBuild build(RecoveryIdentity& identity, std::string method, std::string path, std::optional<std::string> body,
                  const WallClock& wall, const SignedFields& fields) {
  SignedBuild out;
  std::string nonce;
  if (fields.nonce) {
    nonce = *fields.nonce;
  } else if (auto fresh = random_hex(32)) {
    nonce = std::move(*fresh);
  } else {
    out.failure = "RandomUnavailable";
    return out;
  }
  SignedRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.body = body.value_or(std::string());
  CanonicalRequest& canonical = request.canonical;
  canonical.method = request.method;
  canonical.path = request.path;
  canonical.timestamp = fields.timestamp ? *fields.timestamp : utc_isoformat(wall.now());
  canonical.nonce = nonce;
  // Drawn after the nonce is settled, so a failed random source uses up no sequence number. A
  // number drawn here is not given back when signing fails below, which leaves a gap in the
  // sequence.
  const std::optional<long long> sequence = fields.sequence ? fields.sequence : identity.next_sequence();
  if (!sequence) {
    out.failure = "SequenceExhausted";
    return out;
  }
  canonical.sequence = *sequence;
  canonical.device_id = identity.device_id();
  canonical.installation_id = identity.installation_id();
  // Takes the optional and not request.body, where an absent body has already become an empty
  // string.
  canonical.body_sha256 = body_sha256(body);
  const auto signature = identity.sign(canonical.serialize());
  if (!signature) {
    out.failure = "SigningFailed";
    return out;
  }
  // Copied from the canonical request instead of being worked out again: a second reading of the
  // clock or the sequence would give headers that disagree with the signature.
  request.headers = {
      {std::string(headers::DEVICE_ID), canonical.device_id},
      {std::string(headers::INSTALLATION_ID), canonical.installation_id},
      {std::string(headers::KEY_VERSION), std::to_string(identity.key_version())},
      {std::string(headers::TIMESTAMP), canonical.timestamp},
      {std::string(headers::NONCE), canonical.nonce},
      {std::string(headers::SEQUENCE), std::to_string(canonical.sequence)},
      {std::string(headers::SIGNATURE), base64_encode(*signature)},
  };
  // The poll passes no body and so sends no content type.
  if (body) request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("User-Agent", std::string(SUPERVISOR_USER_AGENT));
  out.request = std::move(request);
  return out;
}

}  // namespace

std::string encode_signed_body(const nlohmann::json& body) { return json_text::sorted_ascii(body); }

SignedBuild build_signed_heartbeat(RecoveryIdentity& identity, const nlohmann::json& record, const WallClock& wall,
                                   const SignedFields& fields) {
  return build(identity, "POST", std::string(routes::SIGNED_HEARTBEAT), encode_signed_body(record), wall, fields);
}

SignedBuild signed_poll_headers(RecoveryIdentity& identity, const WallClock& wall, const SignedFields& fields) {
  return build(identity, "GET", std::string(routes::COMMANDS_NEXT), std::nullopt, wall, fields);
}

SignedBuild build_signed_reissue(RecoveryIdentity& identity, const nlohmann::json& body, const WallClock& wall,
                                 const SignedFields& fields) {
  return build(identity, "POST", std::string(routes::CREDENTIAL_REISSUE), encode_signed_body(body), wall, fields);
}

}  // namespace tally_agent::recovery
