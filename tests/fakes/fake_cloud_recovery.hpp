// The recovery side of the fake cloud: enrolment with a challenge, signed heartbeats, the
// command-signing key (a test key made at start, rotatable), a queue of signed commands (and
// the means to tamper with them), results checked by their device signature, credential
// reissue and repair verdicts. Every signed request is checked with the connector's own
// verifier rules and the outcome recorded. Owned by FakeCloud; every method is thread-safe.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/scripted_http_server.hpp"
#include "tally_agent/supervisor/recovery/recovery_channel.hpp"
#include "tally_agent/supervisor/recovery/recovery_verifier.hpp"

namespace tally_agent::testing {

namespace recovery_routes {
inline constexpr std::string_view kEnrol = "/api/connector/supervisor/enrol";
inline constexpr std::string_view kEnrolConfirm = "/api/connector/supervisor/enrol/confirm";
inline constexpr std::string_view kSignedHeartbeat = "/api/connector/supervisor/heartbeat/signed";
inline constexpr std::string_view kSigningKey = "/api/connector/supervisor/command-signing-key";
inline constexpr std::string_view kCommandsNext = "/api/connector/supervisor/commands/next";
inline constexpr std::string_view kCommandResult = "/api/connector/supervisor/commands/{command_id}/result";
inline constexpr std::string_view kRepairVerification = "/api/connector/supervisor/repairs/{repair_id}/verification";
inline constexpr std::string_view kReissue = "/api/connector/recovery/credentials/reissue";
}  // namespace recovery_routes

class FakeRecoveryCloud {
 public:
  FakeRecoveryCloud();

  // The answer of a recovery route, or nothing when the request is for none of them.
  std::optional<ScriptedResponse> answer(const RecordedRequest& request);

  // The time the verifier judges timestamps and expiries by (default: the system clock).
  void set_clock(std::function<double()> now);
  // When set, the enrolment's X-HALVORINE-TOKEN must equal it (else 403).
  void require_firm_token(std::string token);

  struct Enrolment {
    std::string device_id;
    std::string agent_id;
    std::string installation_id;
    std::string public_key;  // raw
    long long key_version = 0;
    bool active = false;
    std::string challenge;
  };
  std::optional<Enrolment> enrolment(const std::string& device_id) const;
  // Enrolment requests (the first step) seen so far.
  int enrol_requests() const;
  // Drops the device's enrolment, as a cloud that revoked the key would: its next signed
  // request is refused with 401 until it enrols again.
  void forget_enrolment(const std::string& device_id);

  // One signed request as the fake judged it ("OK" or the refusal code).
  struct SignedCheck {
    std::string route;
    std::string device_id;
    std::string installation_id;
    std::string sequence;
    std::string nonce;
    std::string code;
  };
  std::vector<SignedCheck> checks() const;

  // The command-signing key: raw public half; a rotation signs later commands with a new key
  // and serves it on the key route.
  std::string signing_public_key() const;
  void rotate_signing_key();

  // A command for this device, signed with the current key: issued now, expiring in 10 min.
  nlohmann::json make_command(const std::string& command_id, const std::string& type, nlohmann::json parameters,
                              const std::string& device_id, const std::string& installation_id,
                              long long sequence) const;
  // The command with its signature made again over its members as they stand.
  nlohmann::json sign(nlohmann::json command) const;
  // Delivered by the poll route in order, each once.
  void queue_command(nlohmann::json command);
  std::size_t queued() const;

  struct PostedResult {
    std::string command_id;  // as decoded from the URL
    nlohmann::json body;
    bool verified = false;
    std::string problem;
  };
  std::vector<PostedResult> results() const;

  // Answers of the reissue route after its signed request passed (in order, then the default:
  // a fresh "wxa_" token).
  void script_reissue(std::vector<ScriptedResponse> answers);
  std::vector<std::string> issued_tokens() const;
  // Verdicts of the verification route in order, then {"status":"SUCCEEDED",
  // "backend_side_verified":true}.
  void script_verdicts(std::vector<nlohmann::json> verdicts);
  std::vector<std::string> verification_requests() const;  // repair ids, decoded

 private:
  // Checks the seven headers against the device's enrolled key; answers the code.
  std::string check_signed(std::string_view route, const RecordedRequest& request);
  ScriptedResponse enrol(const RecordedRequest& request);
  ScriptedResponse confirm(const RecordedRequest& request);
  ScriptedResponse result(const RecordedRequest& request, const std::string& command_id);
  double now() const;

  mutable std::mutex mu_;
  std::function<double()> clock_;
  std::optional<std::string> firm_token_;
  std::map<std::string, Enrolment> enrolments_;
  int enrol_requests_ = 0;
  recovery::verifier::ReplayGuard replay_;
  std::vector<SignedCheck> checks_;
  std::string signing_private_;
  std::string signing_public_;
  std::deque<nlohmann::json> commands_;
  std::vector<PostedResult> results_;
  std::deque<ScriptedResponse> reissue_answers_;
  std::vector<std::string> issued_tokens_;
  std::deque<nlohmann::json> verdicts_;
  std::vector<std::string> verification_requests_;
};

}  // namespace tally_agent::testing
