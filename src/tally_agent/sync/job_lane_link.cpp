/*
 * Sends the cloud lane's requests and supplies the identity and tokens they carry. The constructor
 * copies the settings that name the lane, and post() then joins the base URL with a route, builds
 * fresh headers and hands the request to one HTTP client. Firm, workspace, version and session
 * stay as first read, while the tokens and the ids from Security are looked up again on each call.
 * The posts share one abort flag, which stays set until resume() clears it.
 */
#include "tally_agent/sync/job_lane_link.hpp"

#include "platform/host.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/xml_text.hpp"
#include "tally_agent/foundation/build_metadata.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/event_log.hpp"
#include "tally_agent/foundation/runtime_protocol.hpp"
#include "tally_agent/foundation/security.hpp"

namespace tally_agent {
namespace {

std::string or_default(std::string_view text, std::string_view fallback) {
  std::string t = trim_text(text);
  return t.empty() ? std::string(fallback) : t;
}

HttpClientOptions lane_http(const std::string& version) {
  HttpClientOptions o;
  o.retry = RetryPolicy::none();
  o.user_agent = "VedivUvaveviza/" + version;
  return o;
}

}  // namespace

JobLaneLink::JobLaneLink(Config& config, Security& security, JobLaneLinkOptions options)
    : config_(config),
      security_(security),
      protocol_(options.protocol ? options.protocol : &process_runtime_protocol()) {
  // All trailing slashes go, so a base ending in "//" and a route starting with "/" still meet in
  // a single slash.
  base_url_ = config.cloud_url.get();
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  firm_id_ = or_default(config.tenant_id.get(), "default");
  workspace_id_ = or_default(config.workspace_id, "default");
  device_name_ = config.selected_company.empty() ? std::string("agent") : config.selected_company;
  agent_version_ = options.agent_version ? *options.agent_version : build_version();
  // An empty version, passed in or built in, becomes "0.0.0". This must precede the creation of
  // the client, whose default user agent contains the version.
  if (agent_version_.empty()) agent_version_ = "0.0.0";
  session_id_ = protocol_->session_id();
  host_name_ = options.host_name ? *options.host_name : platform::host_name();
  http_ = std::make_unique<HttpClient>(options.http ? *options.http : lane_http(agent_version_));
  event_log::register_secret(config.firm_token);
  event_log::register_secret(config.api_key);
}

std::string JobLaneLink::stable_identity() { return security_.get_stable_identity(); }

std::string JobLaneLink::device_id() {
  std::string id = trim_text(security_.device_id());
  return id.empty() ? stable_identity() : id;
}

// A blank token counts as none, so the search moves on to the next source. The result is
// registered on each call because the agent token is read afresh and may differ from the keys
// registered in the constructor.
std::string JobLaneLink::ws_token() {
  const auto credentials = security_.credentials();
  std::string token = trim_text(credentials.agent_token.value_or(""));
  if (token.empty()) token = trim_text(config_.firm_token);
  if (token.empty()) token = trim_text(config_.api_key);
  event_log::register_secret(token);
  return token;
}

std::string JobLaneLink::ws_agent_id() {
  const auto agent = security_.agent_id();
  if (agent && !trim_text(*agent).empty()) return *agent;
  return security_.device_id();
}

HttpHeaderList JobLaneLink::headers() {
  HttpHeaderList h = {
      {"Content-Type", "application/json"},
      {"X-Agent-Id", stable_identity()},
      {"X-Device-Id", device_id()},
      {"X-Agent-Version", agent_version_},
      {"X-Agent-Session-Id", session_id_},
      {"X-Firm-Id", firm_id_},
      {"X-Workspace-Id", workspace_id_},
      {"X-Hostname", host_name_},
  };
  const std::string api_key = trim_text(config_.api_key);
  // The API key stands in for a blank firm token: with no firm token and the key "k1", both
  // X-HALVORINE-TOKEN and Authorization carry "k1".
  std::string firm_token = trim_text(config_.firm_token);
  if (firm_token.empty()) firm_token = api_key;
  if (!firm_token.empty()) h.emplace_back("X-HALVORINE-TOKEN", firm_token);
  // The key id is sent only when there is no API key, so a request never has both headers.
  if (!config_.api_key.empty()) {
    h.emplace_back("Authorization", "Bearer " + config_.api_key);
  } else if (!config_.api_key_id.empty()) {
    h.emplace_back("X-API-Key-ID", config_.api_key_id);
  }
  return h;
}

HttpResponse JobLaneLink::post(std::string_view route, const nlohmann::ordered_json& body, double timeout_s) {
  HttpRequest request;
  request.method = "POST";
  request.url = base_url_ + std::string(route);
  request.headers = headers();
  request.body = json_text::compact(body);
  request.timeout_s = timeout_s;
  request.abort = abort_;
  return http_->send(request);
}

void JobLaneLink::abort() { abort_->store(true); }

void JobLaneLink::resume() { abort_->store(false); }

}  // namespace tally_agent
