/*
 * Proves possession of the device key to the cloud and then delivers heartbeats signed with it.
 * enrol makes two posts: the first presents the public key and brings back a challenge, the second
 * returns that challenge with its signature. send_signed_heartbeat makes one signed post and hands
 * back the bare HTTP status. build_signed_sender ties both into a hook whose copies share one
 * enrolled flag, so enrolment comes before the first heartbeat and again after a 401.
 */
#include "tally_agent/supervisor/recovery/recovery_client.hpp"

#include "tally_agent/common/json_read.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/supervisor/recovery/recovery_log.hpp"
#include "tally_agent/supervisor/recovery/recovery_signed_request.hpp"
#include "tally_agent/supervisor/recovery/recovery_text.hpp"

namespace tally_agent::recovery {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::optional<json> json_answer(const HttpResponse& response) { return parse_json(response.body); }

// Works on the challenge exactly as received, without trimming, so a line break at either end
// refuses it too. A length of 512 still passes, 513 does not.
bool signable_challenge(std::string_view challenge) {
  return !challenge.empty() && challenge.size() <= MAX_CHALLENGE_LEN &&
         challenge.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

ordered_json build_enrol_body(const RecoveryIdentity& identity) {
  ordered_json body;
  body["device_id"] = identity.device_id();
  body["agent_id"] = identity.agent_id();
  body["installation_id"] = identity.installation_id();
  body["public_key"] = base64_encode(identity.public_key());
  body["key_fingerprint"] = identity.fingerprint();
  body["key_version"] = identity.key_version();
  return body;
}

// Each step returns false as soon as it fails, so the confirm post is sent only after a 200
// answer, an acceptable challenge and a successful signature. Nothing is remembered here; the
// caller keeps the outcome.
bool enrol(RecoveryLink& link, RecoveryIdentity& identity, std::string_view firm_token) {
  const auto& log = supervisor_logger();
  try {
    HttpHeaderList vouch_headers = {
        {"Content-Type", "application/json"},
        {"X-Device-Id", identity.device_id()},
        {"X-Agent-Id", identity.agent_id()},
        {"User-Agent", std::string(SUPERVISOR_USER_AGENT)},
    };
    const std::string token = trim_text(firm_token);
    // A blank token leaves the header out altogether instead of sending it empty.
    if (!token.empty()) vouch_headers.emplace_back("X-HALVORINE-TOKEN", token);
    const auto vouch =
        link.send("POST", routes::ENROL, std::move(vouch_headers), json_text::compact(build_enrol_body(identity)));
    if (!vouch.answered()) {
      log.debug("RECOVERY: enrol error: %s", vouch.error);
      return false;
    }
    if (vouch.status != 200) {
      log.warning("RECOVERY: enrol vouch failed status=%s", vouch.status);
      return false;
    }
    const auto answer = json_answer(vouch);
    if (!answer || !answer->is_object()) {
      log.debug("RECOVERY: enrol error: %s", "the enrolment answer is not a JSON object");
      return false;
    }
    const auto challenge = answer->find("challenge");
    // The type test must come before get_ref, which throws when the value is not a string.
    if (challenge == answer->end() || !challenge->is_string() || challenge->get_ref<const std::string&>().empty()) {
      return false;
    }
    const std::string& text = challenge->get_ref<const std::string&>();
    if (!signable_challenge(text)) {
      log.warning("RECOVERY: enrol challenge refused (%d characters, not a plain token)", text.size());
      return false;
    }
    const auto signature = identity.sign(text);
    if (!signature) {
      log.debug("RECOVERY: enrol error: %s", "the challenge could not be signed");
      return false;
    }
    ordered_json confirm;
    confirm["device_id"] = identity.device_id();
    confirm["installation_id"] = identity.installation_id();
    // Sends back the same characters that were signed; any change here would make the signature
    // fail against the challenge.
    confirm["challenge"] = text;
    confirm["signature"] = base64_encode(*signature);
    confirm["key_version"] = identity.key_version();
    const auto confirmed =
        link.send("POST", routes::ENROL_CONFIRM, {{"Content-Type", "application/json"}}, json_text::compact(confirm));
    if (!confirmed.answered()) {
      log.debug("RECOVERY: enrol error: %s", confirmed.error);
      return false;
    }
    const auto verdict = json_answer(confirmed);
    // is_object must be tested before value(), which throws on other types. A missing status falls
    // back to null, which does not equal "ACTIVE", so it counts as a failure.
    const bool active = confirmed.status == 200 && verdict && verdict->is_object() &&
                        verdict->value("status", json()) == json("ACTIVE");
    log.info("RECOVERY: enrol confirm %s", active ? "ACTIVE" : "FAILED");
    return active;
  } catch (const std::exception& e) {
    log.debug("RECOVERY: enrol error: %s", e.what());
    return false;
  }
}

// A status such as 401 or 500 is still a result here, and judging it is left to the hook; only a
// request that could not be built, got no answer or threw gives nothing.
std::optional<int> send_signed_heartbeat(RecoveryLink& link, RecoveryIdentity& identity, const json& record) {
  const auto& log = supervisor_logger();
  try {
    auto built = build_signed_heartbeat(identity, record, *link.clocks().wall);
    if (!built.request) {
      log.debug("RECOVERY: signed heartbeat error: %s", built.failure);
      return std::nullopt;
    }
    const auto response =
        link.send("POST", routes::SIGNED_HEARTBEAT, std::move(built.request->headers), std::move(built.request->body));
    if (!response.answered()) {
      log.debug("RECOVERY: signed heartbeat error: %s", response.error);
      return std::nullopt;
    }
    return response.status;
  } catch (const std::exception& e) {
    log.debug("RECOVERY: signed heartbeat error: %s", e.what());
    return std::nullopt;
  }
}

std::optional<HeartbeatHook> build_signed_sender(std::shared_ptr<RecoveryLink> link,
                                                 std::shared_ptr<RecoveryIdentity> identity, std::string firm_token) {
  if (!link || !link->configured() || !identity) return std::nullopt;
  // Kept behind a shared pointer because std::function copies its target: all copies of one hook
  // then see the same flag, and the non-mutable lambda can still change it.
  auto enrolled = std::make_shared<bool>(false);
  return HeartbeatHook([link, identity, enrolled, token = trim_text(firm_token)](const json& record) {
    // A failed enrolment does not stop the heartbeat below; the flag stays false, so the next call
    // tries to enrol again.
    if (!*enrolled) *enrolled = enrol(*link, *identity, token);
    auto status = send_signed_heartbeat(*link, *identity, record);
    // Runs at most once per call, so one call makes at most two enrolments and two heartbeats. The
    // second heartbeat goes out even if enrolling again failed, and its status is the one
    // reported.
    if (status && *status == 401) {
      *enrolled = enrol(*link, *identity, token);
      status = send_signed_heartbeat(*link, *identity, record);
    }
    HeartbeatDelivery out;
    // Only 200 counts: a 204 is reported as "signed heartbeat status=204", and no answer as
    // "status=None".
    out.delivered = status && *status == 200;
    if (!out.delivered)
      out.error = "signed heartbeat status=" + (status ? std::to_string(*status) : std::string("None"));
    return out;
  });
}

}  // namespace tally_agent::recovery
