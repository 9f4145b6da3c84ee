/*
 * Asks the cloud for a new operational token and for its verdict on a repair, returning JSON in
 * both cases. A reissue is checked for reason and transport, then signed, sent and parsed; the
 * verification is a plain GET naming the device. Neither lets a standard exception out: failures
 * become objects the caller can tell apart by "error" or "status".
 */
#include "tally_agent/supervisor/recovery/recovery_reissue_client.hpp"

#include <algorithm>

#include "tally_agent/common/json_read.hpp"
#include "tally_agent/supervisor/recovery/recovery_signed_request.hpp"

namespace tally_agent::recovery {
namespace {

using nlohmann::json;

std::string cut(std::string_view text, std::size_t n) { return std::string(text.substr(0, n)); }

}  // namespace

const std::vector<std::string>& allowed_reissue_reasons() {
  static const std::vector<std::string> reasons = {"OPERATIONAL_TOKEN_EXPIRED", "OPERATIONAL_TOKEN_INVALID",
                                                   "TOKEN_DESYNCHRONIZED", "ADMIN_APPROVED_ROTATION"};
  return reasons;
}

json request_reissue(RecoveryLink& link, RecoveryIdentity& identity, std::string_view reason_code,
                     std::string_view idempotency_key) {
  const auto& reasons = allowed_reissue_reasons();
  // Checked before anything is signed or sent, so an unknown reason costs no request.
  if (std::find(reasons.begin(), reasons.end(), reason_code) == reasons.end()) return {{"error", "INVALID_REASON"}};
  try {
    // The answer carries the new token: never over a road others can read.
    if (!secure_or_loopback_url(link.url(routes::CREDENTIAL_REISSUE))) {
      return {{"error", "INSECURE_TRANSPORT"}, {"detail", "the cloud URL is not https"}};
    }
    const json body = {{"idempotency_key", std::string(idempotency_key)}, {"reason_code", std::string(reason_code)}};
    auto built = build_signed_reissue(identity, body, *link.clocks().wall);
    // A request that could not be built is reported as NETWORK too, with the cause in detail.
    if (!built.request) return {{"error", "NETWORK"}, {"detail", cut(built.failure, 200)}};
    const auto response = link.send("POST", routes::CREDENTIAL_REISSUE, std::move(built.request->headers),
                                    std::move(built.request->body), REISSUE_TIMEOUT_S);
    if (!response.answered()) return {{"error", "NETWORK"}, {"detail", cut(response.error, 200)}};
    // Here "error" holds the HTTP status as a number, such as 403, while the other failures use
    // text; callers must expect both types.
    if (response.status != 200) return {{"error", response.status}, {"detail", cut(response.body, 200)}};
    auto answer = parse_json(response.body);
    if (!answer) return {{"error", "NETWORK"}, {"detail", "the reissue answer is not JSON"}};
    // Passed on as parsed, with no check that it is an object or holds a token.
    return *answer;
  } catch (const std::exception& e) {
    return {{"error", "NETWORK"}, {"detail", cut(e.what(), 200)}};
  }
}

// Each failure sets backend_side_verified to false, so a lost or malformed answer cannot count as
// a confirmed repair.
json request_backend_verification(RecoveryLink& link, std::string_view device_id, std::string_view repair_id) {
  try {
    const auto response =
        link.send("GET", routes::repair_verification(repair_id), {{"X-Ostrell-Device-ID", std::string(device_id)}});
    if (!response.answered()) {
      return {{"status", "ERROR"}, {"backend_side_verified", false}, {"detail", cut(response.error, 120)}};
    }
    if (response.status != 200)
      return {{"status", "ERROR"}, {"backend_side_verified", false}, {"http", response.status}};
    auto answer = parse_json(response.body);
    if (!answer || !answer->is_object()) {
      return {{"status", "ERROR"}, {"backend_side_verified", false}, {"detail", "the verdict is not a JSON object"}};
    }
    // The cloud's object is returned unchanged, so its fields are the cloud's own and none is
    // filled in here.
    return *answer;
  } catch (const std::exception& e) {
    return {{"status", "ERROR"}, {"backend_side_verified", false}, {"detail", cut(e.what(), 120)}};
  }
}

}  // namespace tally_agent::recovery
