/*
 * Talks to the release service: asks whether an update is due, and reports events about a release.
 * Both calls go through exchange, which enforces HTTPS, adds the credentials and turns transport
 * problems into refusal codes. The callers then judge the status and the JSON. A manifest is
 * handed out only after its signature check and the test that its installer URL lies under the
 * configured base.
 */
#include "tally_agent/update/secure_update_client.hpp"

#include <algorithm>

#include "tally_agent/cloud/http_client.hpp"
#include "tally_agent/cloud/url_text.hpp"
#include "tally_agent/common/json_read.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/update/update_paths.hpp"

namespace tally_agent {
namespace {

using nlohmann::json;

std::string trimmed_base(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The body as JSON; discarded when it is not JSON or nests too deeply to be an answer.
json parsed(const std::string& body) {
  auto value = parse_json(body);
  return value ? std::move(*value) : json(json::value_t::discarded);
}

}  // namespace

bool is_https_url(std::string_view url) { return ascii_lower(url.substr(0, 8)) == "https://"; }

// Codes are compared whole, so UPDATE_EVENT_HTTP_ERROR is not a transport failure although it
// contains similar words.
bool is_transport_failure(std::string_view code) {
  for (const std::string_view transport : {"UPDATE_NETWORK_ERROR", "UPDATE_HTTP_ERROR", "UPDATE_REDIRECT_REFUSED",
                                           "UPDATE_CHECK_HTTP_ERROR", "UPDATE_CHECK_RESPONSE_INVALID"}) {
    if (code == transport) return true;
  }
  return false;
}

struct SecureUpdateClient::Answer {
  int status = 0;
  json body;  // discarded when the answer was not JSON
};

SecureUpdateClient::SecureUpdateClient(UpdateClientSettings settings, std::shared_ptr<WallClock> wall)
    : settings_(std::move(settings)), wall_(wall ? std::move(wall) : system_wall_clock()) {
  // The routes appended later begin with "/", so a slash left here would double it.
  settings_.base_url = trimmed_base(settings_.base_url);
  HttpClientOptions options;
  // One exchange is one attempt; repeating a failed check or event report is left to the caller.
  options.retry = RetryPolicy::none();
  options.ca_bundle = settings_.ca_bundle;
  http_ = std::make_unique<HttpClient>(std::move(options));
}

// Defined here, where HttpClient is a complete type, because deleting it through unique_ptr
// requires that.
SecureUpdateClient::~SecureUpdateClient() = default;

UpdateResult<HttpResponse> SecureUpdateClient::exchange(const std::string& method, const std::string& url,
                                                        const std::string* body, double timeout_s, double stall_s,
                                                        std::function<bool(int, std::string_view)> sink) const {
  // The bearer token never travels in the clear.
  if (!is_https_url(settings_.base_url) || !is_https_url(url)) return update_refusal("UPDATE_HTTPS_REQUIRED");
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + settings_.token},
                     {"X-Wexel-Agent-Id", settings_.agent_id},
                     {"Accept", "application/json"},
                     {"User-Agent", "VedivUvaveviza/" + settings_.running_version}};
  if (body != nullptr) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *body;
  }
  request.timeout_s = timeout_s;
  // The connect limit comes from the settings whatever overall timeout the caller passes.
  request.connect_timeout_s = settings_.timeout_s;
  request.stall_timeout_s = stall_s;
  // Without a reader of its own, the answer is kept up to the cap and the rest is never read,
  // so a larger body is cut and fails to parse.
  std::string kept;
  // The lambda holds a reference to `kept`, which is why `kept` is declared outside it and lives
  // until send has returned.
  request.body_sink = sink ? std::move(sink) : [&kept](int, std::string_view piece) {
    // With a cap of 10, 8 bytes kept and a piece of 5, only 2 are added and the sink returns false
    // to end the reading. The min keeps the unsigned subtraction from wrapping below zero.
    kept.append(piece.substr(0, UPDATE_ANSWER_MAX_BYTES - std::min(kept.size(), UPDATE_ANSWER_MAX_BYTES)));
    return kept.size() < UPDATE_ANSWER_MAX_BYTES;
  };
  HttpResponse response = http_->send(request);
  // Stopped is let through because the sink itself can end the transfer, for example at the cap;
  // that is not a network error.
  if (!response.answered() && response.failure != HttpFailure::Stopped) {
    return update_refusal("UPDATE_NETWORK_ERROR", "UPDATE_NETWORK_ERROR: " + response.error);
  }
  if (response.status >= 300 && response.status < 400) return update_refusal("UPDATE_REDIRECT_REFUSED");
  if (response.status >= 400 && response.status < 600) {
    return update_refusal("UPDATE_HTTP_ERROR", "HTTP Error " + std::to_string(response.status));
  }
  // When the caller brought its own sink, `kept` is empty and so is the body returned.
  response.body = std::move(kept);
  return response;
}

UpdateResult<SecureUpdateClient::Answer> SecureUpdateClient::get_json(const std::string& url) const {
  auto response = exchange("GET", url, nullptr, settings_.timeout_s, 0, nullptr);
  if (!response) return response.error();
  // A body that is not JSON still gives an Answer; the caller has to test for a discarded value
  // before reading it.
  return Answer{response->status, parsed(response->body)};
}

UpdateStatus SecureUpdateClient::artifact_in_scope(const ReleaseManifest& manifest) const {
  const auto base = split_url(settings_.base_url);
  const auto artifact = split_url(manifest.artifact_url);
  // For release "r7" the path must be /api/connector/releases/r7/installer. Scheme, host and port
  // must equal the base's too, so a manifest cannot point the download at another server.
  const std::string expected_path = "/api/connector/releases/" + manifest.release_id + "/installer";
  // The target holds the query, so only the exact path passes; a fragment is refused too.
  if (!base || !artifact || artifact->scheme != base->scheme || artifact->host != base->host ||
      artifact->port != base->port || artifact->target != expected_path ||
      manifest.artifact_url.find('#') != std::string::npos) {
    return update_refusal("ARTIFACT_URL_SCOPE_REFUSED");
  }
  return update_ok();
}

UpdateResult<ReleaseCheck> SecureUpdateClient::check(std::optional<double> now_epoch) const {
  const std::string url = settings_.base_url + std::string(RELEASE_CHECK_ROUTE) + "?" +
                          form_encode({{"current_version", settings_.running_version},
                                       {"build_id", settings_.build_id},
                                       {"terms_revision", settings_.terms_revision}});
  auto answer = get_json(url);
  if (!answer) return answer.error();
  // exchange refuses 3xx to 5xx, but another 2xx such as 204 gets this far and is refused here.
  if (answer->status != 200) return update_refusal("UPDATE_CHECK_HTTP_ERROR");
  const json& body = answer->body;
  if (body.is_discarded() || !body.is_object()) return update_refusal("UPDATE_CHECK_RESPONSE_INVALID");
  const auto action = body.find("action");
  if (action == body.end() || !action->is_string()) return update_refusal("UPDATE_CHECK_RESPONSE_INVALID");
  const std::string& name = action->get_ref<const std::string&>();
  // These two answers carry no manifest, so they return before any signature work.
  if (name == "NONE" || name == "TERMS_ACCEPTANCE_REQUIRED") return ReleaseCheck{name, std::nullopt};
  if (name != "UPDATE") return update_refusal("UPDATE_CHECK_RESPONSE_INVALID");
  const auto envelope = body.find("manifest");
  // A missing manifest is passed on as an empty object, so the verifier gives the verdict on it
  // too. The time is the caller's `now_epoch` when given, else the wall clock's.
  auto manifest = verify_signed_manifest(envelope == body.end() ? json::object() : *envelope, settings_.trusted_keys,
                                         settings_.running_version, settings_.terms_revision,
                                         now_epoch ? *now_epoch : wall_->now());
  if (!manifest) return manifest.error();
  // The scope test comes after verification because it relies on the release id and URL that the
  // verified manifest holds.
  if (auto scope = artifact_in_scope(*manifest); !scope) return scope.error();
  return ReleaseCheck{"UPDATE", std::move(manifest).value()};
}

UpdateResult<json> SecureUpdateClient::report_event(const std::string& release_id, const json& body) const {
  // The id becomes part of the request path, so it is checked before the URL is built and nothing
  // is sent for a bad one.
  if (!is_safe_release_id(release_id)) return update_refusal("RELEASE_ID_INVALID");
  const std::string url = settings_.base_url + "/api/connector/releases/" + encode_path_segment(release_id) + "/events";
  // exchange takes the body by pointer, so the text needs a named variable that lasts through the
  // call.
  const std::string text = json_text::sorted_ascii(body);
  auto response = exchange("POST", url, &text, settings_.timeout_s, 0, nullptr);
  if (!response) return response.error();
  if (response->status != 200) return update_refusal("UPDATE_EVENT_HTTP_ERROR");
  const json answer = parsed(response->body);
  if (answer.is_discarded() || !answer.is_object()) return update_refusal("UPDATE_EVENT_REFUSED");
  const auto accepted = answer.find("accepted");
  // Only the JSON boolean true confirms the event; the text "true" or the number 1 is refused. The
  // type test also has to precede get<bool>(), which throws on other types.
  if (accepted == answer.end() || !accepted->is_boolean() || !accepted->get<bool>()) {
    return update_refusal("UPDATE_EVENT_REFUSED");
  }
  return answer;
}

}  // namespace tally_agent
