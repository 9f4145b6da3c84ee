// The supervisor's road to the cloud for the recovery channel: the base URL (trimmed, without
// a trailing "/"), the routes, one HTTP pool without retries (every exchange of the channel is
// tried once per supervisor cycle) and the clocks. Every exchange counts as one that carries a
// credential, so none goes over plain http to another machine. One per supervisor, shared by
// its hooks; send() is thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tally_agent/cloud/http_client.hpp"
#include "tally_agent/cloud/url_text.hpp"
#include "tally_agent/common/clock.hpp"

namespace tally_agent::recovery {

namespace routes {
inline constexpr std::string_view ENROL = "/api/connector/supervisor/enrol";
inline constexpr std::string_view ENROL_CONFIRM = "/api/connector/supervisor/enrol/confirm";
inline constexpr std::string_view SIGNED_HEARTBEAT = "/api/connector/supervisor/heartbeat/signed";
inline constexpr std::string_view COMMAND_SIGNING_KEY = "/api/connector/supervisor/command-signing-key";
inline constexpr std::string_view COMMANDS_NEXT = "/api/connector/supervisor/commands/next";
inline constexpr std::string_view CREDENTIAL_REISSUE = "/api/connector/recovery/credentials/reissue";
// "/api/connector/supervisor/commands/{command_id}/result", the id percent-encoded.
std::string command_result(std::string_view command_id);
// "/api/connector/supervisor/repairs/{repair_id}/verification", the id percent-encoded.
std::string repair_verification(std::string_view repair_id);
}  // namespace routes

inline constexpr std::string_view SUPERVISOR_USER_AGENT = "VedivUvavevizaSupervisor";
inline constexpr double RECOVERY_TIMEOUT_S = 15;
inline constexpr double REISSUE_TIMEOUT_S = 20;
// No answer of the channel is larger; a bigger one is cut off as a failure.
inline constexpr std::size_t MAX_ANSWER_BYTES = 1 << 20;

// The channel judges its URLs with the cloud link's one rule.
using tally_agent::secure_or_loopback_url;

class RecoveryLink {
 public:
  explicit RecoveryLink(std::string base_url, Clocks clocks = {});

  const std::string& base_url() const { return base_url_; }
  bool configured() const { return !base_url_.empty(); }
  std::string url(std::string_view route) const { return base_url_ + std::string(route); }

  // One exchange, no retries; a transport failure is a response with `failure` set.
  HttpResponse send(std::string method, std::string_view route, HttpHeaderList headers, std::string body = {},
                    double timeout_s = RECOVERY_TIMEOUT_S);

  double now() const { return clocks_.wall->now(); }
  const Clocks& clocks() const { return clocks_; }

 private:
  std::string base_url_;
  Clocks clocks_;
  std::unique_ptr<HttpClient> http_;
};

}  // namespace tally_agent::recovery
