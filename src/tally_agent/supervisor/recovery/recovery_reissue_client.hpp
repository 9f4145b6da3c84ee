// The two cloud exchanges of the credential-only repair: the reissue of a new operational
// token, asked for with a request signed by the device's recovery key (the body names only
// the reason and the idempotency key), and the cloud's own verdict on a repair. Neither
// throws: every failure is an answer object. The token in a reissue answer is never logged.
// Used by the supervisor's one thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/supervisor/recovery/recovery_identity.hpp"
#include "tally_agent/supervisor/recovery/recovery_link.hpp"

namespace tally_agent::recovery {

// OPERATIONAL_TOKEN_EXPIRED, OPERATIONAL_TOKEN_INVALID, TOKEN_DESYNCHRONIZED,
// ADMIN_APPROVED_ROTATION.
const std::vector<std::string>& allowed_reissue_reasons();

// The cloud's answer object on HTTP 200 (the caller checks `error` and `operational_token`);
// {error: "INVALID_REASON"} without any request for an unknown reason, {error:
// "INSECURE_TRANSPORT"} without any request when the base URL is plain http to another
// machine (the answer would carry the token in the clear); {error: <status>,
// detail} for another status; {error: "NETWORK", detail} when nothing was answered.
nlohmann::json request_reissue(RecoveryLink& link, RecoveryIdentity& identity, std::string_view reason_code,
                               std::string_view idempotency_key);

// The verdict object on HTTP 200; {status: "ERROR", backend_side_verified: false, http} for
// another status; {status: "ERROR", backend_side_verified: false, detail} on a failure.
nlohmann::json request_backend_verification(RecoveryLink& link, std::string_view device_id, std::string_view repair_id);

}  // namespace tally_agent::recovery
