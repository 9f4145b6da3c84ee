#include "tally_agent/bridge/bridge_http.hpp"

#include "tally_agent/cloud/cloud_client.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/event_log.hpp"
#include "tally_agent/foundation/security.hpp"

namespace tally_agent {

BridgeHttp::BridgeHttp(std::shared_ptr<CloudClient> cloud, std::shared_ptr<Security> security,
                       std::shared_ptr<Config> config)
    : cloud_(std::move(cloud)), security_(std::move(security)), config_(std::move(config)) {}

std::optional<std::string> BridgeHttp::agent_id_if_any() const {
  auto id = security_->credentials().agent_id;
  if (id && id->empty()) id.reset();
  return id;
}

std::string BridgeHttp::agent_id() const {
  const auto id = agent_id_if_any();
  return id ? *id : security_->device_id();
}

std::string BridgeHttp::device_id() const { return trim_text(security_->device_id()); }

std::optional<std::string> BridgeHttp::agent_token() const {
  auto token = security_->credentials().agent_token;
  if (!token || token->empty()) return std::nullopt;
  event_log::register_secret(*token);
  return token;
}

std::string BridgeHttp::firm_id() const {
  std::string firm = trim_text(config_->tenant_id.get());
  return firm.empty() ? std::string("default") : firm;
}

std::string BridgeHttp::workspace_id() const {
  std::string workspace = trim_text(config_->workspace_id);
  return workspace.empty() ? std::string("default") : workspace;
}

std::string BridgeHttp::url(std::string_view path) const { return cloud_->build_url(path); }

HttpHeaderList BridgeHttp::headers_for(const nlohmann::ordered_json& body) const {
  const HttpHeaders identity = security_->get_headers(body, config_.get());
  HttpHeaderList headers(identity.begin(), identity.end());
  if (const auto token = agent_token()) headers.emplace_back("Authorization", "Bearer " + *token);
  return headers;
}

std::string BridgeHttp::body_text(const nlohmann::ordered_json& body) {
  return json_text::spaced(body, /*ensure_ascii=*/true);
}

HttpResponse BridgeHttp::post(std::string_view path, std::string bytes, HttpHeaderList headers,
                              double connect_timeout_s, double timeout_s) const {
  HttpRequest request;
  request.method = "POST";
  request.url = url(path);
  request.headers = std::move(headers);
  request.body = std::move(bytes);
  request.connect_timeout_s = connect_timeout_s;
  request.timeout_s = timeout_s;
  return cloud_->hb_session().send(request);
}

}  // namespace tally_agent
