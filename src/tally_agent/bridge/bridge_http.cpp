/*
 * Builds what a bridge request needs and sends it: ids and token are read from the shared identity
 * and settings on each call, not kept here, so a change there shows in the next request. A caller
 * turns one JSON body into headers with headers_for and into bytes with body_text, then hands both
 * to post, which resolves the path and sends through the cloud client's session.
 */
#include "tally_agent/bridge/bridge_http.hpp"

#include <cctype>

#include "tally_agent/cloud/cloud_client.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/event_log.hpp"
#include "tally_agent/foundation/security.hpp"

namespace tally_agent {

BridgeHttp::BridgeHttp(std::shared_ptr<CloudClient> cloud, std::shared_ptr<Security> security,
                       std::shared_ptr<Config> config)
    : cloud_(std::move(cloud)), security_(std::move(security)), config_(std::move(config)) {}

std::optional<std::string> BridgeHttp::agent_id_if_any() const {
  // An empty stored id counts as none, so agent_id falls back to the device id instead of sending
  // an empty one.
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
  // The token is registered with the event log before it is returned, so this happens ahead of its
  // use in a header.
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

std::string BridgeHttp::path_segment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : id) {
    // The unsigned cast keeps bytes from 0x80 up non-negative; a negative value would be invalid
    // for isalnum and would index outside kHex. "/" is 0x2F and becomes "%2F".
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  // "." and ".." are segments of their own meaning.
  if (out == "." || out == "..") {
    // Dots pass the loop unchanged, so a segment made only of one or two is escaped here: ".."
    // becomes "%2E%2E".
    std::string dots;
    for (std::size_t i = 0; i < out.size(); ++i) dots += "%2E";
    return dots;
  }
  return out;
}

HttpHeaderList BridgeHttp::headers_for(const nlohmann::ordered_json& body) const {
  // The headers depend on this body, and post does not check that its bytes match them.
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
