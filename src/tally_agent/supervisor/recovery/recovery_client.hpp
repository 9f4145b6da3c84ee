// The device side of the recovery channel's enrolment and signed heartbeat: the enrolment
// body, the two-step proof of possession (the cloud's challenge signed with the device key),
// the signed heartbeat, and the heartbeat hook the supervisor calls once per cycle (enrol
// when not enrolled, send, enrol again once on 401). Runs on the supervisor's one thread; the
// hook keeps its own enrolled flag and is not meant to be called from two threads at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tally_agent/supervisor/recovery/recovery_identity.hpp"
#include "tally_agent/supervisor/recovery/recovery_link.hpp"

namespace tally_agent::recovery {

// Longest challenge the device signs; a real one is a short random token.
inline constexpr std::size_t MAX_CHALLENGE_LEN = 512;

// {device_id, agent_id, installation_id, public_key (base64), key_fingerprint, key_version}.
nlohmann::ordered_json build_enrol_body(const RecoveryIdentity& identity);

// True only when the cloud confirms the key as ACTIVE. Never throws. A challenge holding a
// line break (the shape of every signed text of this channel) or longer than
// MAX_CHALLENGE_LEN is not signed, so the enrolment can never be used to obtain the device's
// signature over a request it did not make.
bool enrol(RecoveryLink& link, RecoveryIdentity& identity, std::string_view firm_token);

// The HTTP status of the signed heartbeat, or nothing when nothing was answered (or nothing
// could be signed). Never throws.
std::optional<int> send_signed_heartbeat(RecoveryLink& link, RecoveryIdentity& identity, const nlohmann::json& record);

// What the heartbeat hook tells the supervisor: delivered, or the failure text
// ("signed heartbeat status=401"), after which the supervisor sends its unsigned heartbeat.
struct HeartbeatDelivery {
  bool delivered = false;
  std::string error;
};
using HeartbeatHook = std::function<HeartbeatDelivery(const nlohmann::json& record)>;

// The hook, or nothing when the link has no base URL or there is no identity. Every hook
// enrols anew at its first call.
std::optional<HeartbeatHook> build_signed_sender(std::shared_ptr<RecoveryLink> link,
                                                 std::shared_ptr<RecoveryIdentity> identity, std::string firm_token);

}  // namespace tally_agent::recovery
