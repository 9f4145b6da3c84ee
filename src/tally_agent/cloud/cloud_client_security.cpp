/*
 * Connects the cloud client to the run's Config and Security. cloud_settings_from copies the
 * record's values into a CloudSettings, and SecurityCloudIdentity forwards each identity request
 * to Security, turning its header maps into the client's header list. ConnectorCloudClient joins
 * the two: the client gets a function that reads the settings afresh and a reference to the
 * adapter. The adapter keeps only references, so Config and Security must outlive it, and agent
 * tokens are registered with the event log as they pass through.
 */
#include "tally_agent/cloud/cloud_client_security.hpp"

#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/event_log.hpp"
#include "tally_agent/foundation/security.hpp"

namespace tally_agent {
namespace {

// The map yields its headers sorted by name, each name once, and the list keeps that order.
HttpHeaderList to_list(const std::map<std::string, std::string>& headers) {
  return HttpHeaderList(headers.begin(), headers.end());
}

}  // namespace

CloudSettings cloud_settings_from(const Config& config) {
  // A copy taken at one moment: a caller that needs values belonging together should hold one
  // result rather than ask twice.
  CloudSettings s;
  s.cloud_url = config.cloud_url.get();
  s.api_heartbeat_path = config.api_heartbeat_path;
  s.api_sync_path = config.api_sync_path;
  s.tenant_id = config.tenant_id.get();
  s.workspace_id = config.workspace_id;
  s.firm_token = config.firm_token;
  s.api_key = config.api_key;
  s.api_key_id = config.api_key_id;
  s.server_mode = config.server_mode;
  s.retry_attempts = config.retry_attempts;
  s.retry_delay = config.retry_delay;
  return s;
}

std::string SecurityCloudIdentity::device_id() const { return security_.device_id(); }

std::pair<std::optional<std::string>, std::optional<std::string>> SecurityCloudIdentity::agent_credentials() const {
  const AgentCredentials c = security_.credentials();
  // Registered before the token is handed out, so the event log knows it before a caller can write
  // it anywhere. Without a token there is nothing to register.
  if (c.agent_token) event_log::register_secret(*c.agent_token);
  return {c.agent_id, c.agent_token};
}

void SecurityCloudIdentity::save_server_identity(const std::string& agent_id, const std::string& agent_token) {
  // Comes before the save so that the new token is already registered if saving logs or throws.
  event_log::register_secret(agent_token);
  security_.save_server_identity(agent_id, agent_token);
}

std::string SecurityCloudIdentity::fingerprint() const { return security_.get_fingerprint(); }

HttpHeaderList SecurityCloudIdentity::legacy_headers(const nlohmann::ordered_json& payload,
                                                     const std::optional<std::string>& idempotency_key) const {
  return to_list(security_.get_headers(payload, &config_, idempotency_key));
}

SignedBody SecurityCloudIdentity::signed_request(const nlohmann::ordered_json& payload, const std::string& path,
                                                 const std::string& method) const {
  // The signer returns the body along with its headers, and that body is the text to send, rather
  // than a new rendering of `payload`.
  SignedRequest s = security_.get_signed_request(payload, config_, path, method);
  return {std::move(s.body), to_list(s.headers), std::move(s.idempotency_key)};
}

HttpHeaderList SecurityCloudIdentity::legacy_headers_for(const JsonBody& body,
                                                         const std::optional<std::string>& idempotency_key) const {
  // Only the signing text matters for these headers; the text that is sent stays with the caller.
  return to_list(security_.get_headers_for_text(body.signing_text, &config_, idempotency_key));
}

SignedBody SecurityCloudIdentity::signed_request_for(const JsonBody& body, const std::string& path,
                                                     const std::string& method) const {
  // Both texts must be renderings of the same document: one is sent, the other is what gets
  // signed.
  SignedRequest s = security_.get_signed_request_for_text(body.text, body.signing_text, config_, path, method);
  return {std::move(s.body), to_list(s.headers), std::move(s.idempotency_key)};
}

// The order of the bases in the class, not of this list, builds the identity first; swapping them
// there would hand CloudClient a reference to an object not yet built. The lambda keeps a
// reference to `config` and runs after this constructor too.
ConnectorCloudClient::ConnectorCloudClient(const Config& config, Security& security, Database* db,
                                           std::filesystem::path data_dir, Clocks clocks, CloudClientOptions options)
    : cloud_detail::IdentityHolder{SecurityCloudIdentity(security, config)},
      CloudClient([&config] { return cloud_settings_from(config); }, IdentityHolder::identity, db,
                  std::move(data_dir), std::move(clocks), std::move(options)) {}

}  // namespace tally_agent
