#include "tally_agent/supervisor/recovery/recovery_link.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include "tally_agent/cloud/url_text.hpp"
#include "tally_agent/common/text.hpp"

namespace tally_agent::recovery {
namespace {

// "localhost", an IPv4 literal in 127.0.0.0/8 or the IPv6 loopback; never a name that merely
// starts like one ("127.example.com").
bool loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  in6_addr v6{};
  return inet_pton(AF_INET6, bare.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

std::string routes::command_result(std::string_view command_id) {
  return "/api/connector/supervisor/commands/" + encode_path_segment(command_id) + "/result";
}

std::string routes::repair_verification(std::string_view repair_id) {
  return "/api/connector/supervisor/repairs/" + encode_path_segment(repair_id) + "/verification";
}

bool secure_or_loopback_url(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return false;
  bool ok = false;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      const std::string s = ascii_lower(scheme);
      const std::string h = ascii_lower(host);
      ok = s == "https" || (s == "http" && loopback_host(h));
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(handle);
  return ok;
}

RecoveryLink::RecoveryLink(std::string base_url, Clocks clocks) : clocks_(std::move(clocks)) {
  base_url_ = trim_text(base_url);
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  HttpClientOptions options;
  options.retry = RetryPolicy::none();
  options.user_agent = std::string(SUPERVISOR_USER_AGENT);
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
  return http_->send(request);
}

}  // namespace tally_agent::recovery
