// The cloud job lane's own road to the cloud: the identity it reads once per lane (firm,
// workspace, device name, version, session, host), the headers of every lane call, the token
// and agent id of its WebSocket, and an HTTP client without automatic retries whose calls a
// stop ends at once. Owned by the JobConsumer; every call is thread-safe (the lane thread and
// the lease renewal thread share it).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tally_agent/cloud/http_client.hpp"

namespace tally_agent {

struct Config;
class Security;
class RuntimeProtocol;

struct JobLaneLinkOptions {
  RuntimeProtocol* protocol = nullptr;      // default: the process's
  std::optional<std::string> host_name{};   // default: this computer's network name
  std::optional<std::string> agent_version{};  // default: the build version
  std::optional<HttpClientOptions> http{};  // default: no retries
};

class JobLaneLink {
 public:
  JobLaneLink(Config& config, Security& security, JobLaneLinkOptions options = {});

  Config& config() { return config_; }
  Security& security() { return security_; }
  RuntimeProtocol& protocol() { return *protocol_; }

  // The settings' cloud URL without a trailing "/".
  const std::string& base_url() const { return base_url_; }
  // Read once: a later change of the settings' firm reaches the lane of the next run.
  const std::string& firm_id() const { return firm_id_; }
  const std::string& workspace_id() const { return workspace_id_; }
  const std::string& device_name() const { return device_name_; }
  const std::string& agent_version() const { return agent_version_; }
  const std::string& session_id() const { return session_id_; }
  const std::string& host_name() const { return host_name_; }

  // The agent id, else the device id (repaired when both are blank).
  std::string stable_identity();
  // The device id trimmed, else the stable identity.
  std::string device_id();
  // For the WebSocket: the agent token, else the firm token, else the API key (trimmed; ""
  // when none), registered for redaction; and the stored agent id, else the device id.
  std::string ws_token();
  std::string ws_agent_id();

  // Content-Type, X-Agent-Id, X-Device-Id, X-Agent-Version, X-Agent-Session-Id, X-Firm-Id,
  // X-Workspace-Id, X-Hostname, and the firm token and API key headers when set.
  HttpHeaderList headers();
  // POST of `body` (compact JSON) to the base URL plus `route`, one attempt.
  HttpResponse post(std::string_view route, const nlohmann::ordered_json& body, double timeout_s);

  // Ends the calls in flight and every later one until resume(); for a stop.
  void abort();
  void resume();

 private:
  Config& config_;
  Security& security_;
  RuntimeProtocol* protocol_;
  std::string base_url_;
  std::string firm_id_;
  std::string workspace_id_;
  std::string device_name_;
  std::string agent_version_;
  std::string session_id_;
  std::string host_name_;
  std::unique_ptr<HttpClient> http_;
  std::shared_ptr<std::atomic<bool>> abort_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tally_agent
