/*
 * Builds the channel's addresses and passes its exchanges to one HTTP client. The constructor
 * normalises the base URL and fixes the client's options; send then joins a route to that base and
 * applies the same answer limit and credential mark to each request.
 */
#include "tally_agent/supervisor/recovery/recovery_link.hpp"

#include "tally_agent/cloud/url_text.hpp"
#include "tally_agent/common/text.hpp"

namespace tally_agent::recovery {

// Encoding the id keeps a "/" or "?" in it from changing the route.
std::string routes::command_result(std::string_view command_id) {
  return "/api/connector/supervisor/commands/" + encode_path_segment(command_id) + "/result";
}

std::string routes::repair_verification(std::string_view repair_id) {
  return "/api/connector/supervisor/repairs/" + encode_path_segment(repair_id) + "/verification";
}

RecoveryLink::RecoveryLink(std::string base_url, Clocks clocks) : clocks_(std::move(clocks)) {
  // Routes begin with "/", so trailing slashes are dropped to avoid a double one. A base of just
  // "/" ends up empty and makes configured() false.
  base_url_ = trim_text(base_url);
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  HttpClientOptions options;
  options.retry = RetryPolicy::none();
  options.user_agent = std::string(SUPERVISOR_USER_AGENT);
  options.url_setting = "wexel_url in config.json (or WEXEL_CLOUD_URL)";
  http_ = std::make_unique<HttpClient>(options, clocks_.sleeper);
}

HttpResponse RecoveryLink::send(std::string method, std::string_view route, HttpHeaderList headers, std::string body,
                                double timeout_s) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = url(route);
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.timeout_s = timeout_s;
  request.max_response_bytes = MAX_ANSWER_BYTES;
  // Every exchange of the channel carries a credential or a signature, or fetches the key
  // that every command is checked with.
  request.carries_credential = true;
  return http_->send(request);
}

}  // namespace tally_agent::recovery
