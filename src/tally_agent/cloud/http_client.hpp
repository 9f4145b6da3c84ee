// Our one HTTP client over libcurl: an easy handle per request (idle ones kept for the next
// requests, reset in between), a share handle as the pool's connection cache, retries with back-off (honouring Retry-After) in this wrapper, a wall
// deadline and a size cap, abort from another thread, and the refusal of every request that
// carries a credential over plain http to another machine. An HttpClient is one pool, owned by
// its user (the cloud client holds two); send() may be called from many threads at once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tally_agent/common/clock.hpp"

namespace tally_agent {

class CurlHandlePool;

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

// A header name or value with CR, LF and every other control character but the tab removed,
// so outside text cannot end the header line early and start one of its own.
std::string clean_header_text(std::string_view text);

// The value of the first header of that name (any letter case).
std::optional<std::string> find_header(const HttpHeaderList& headers, std::string_view name);

// Whether a header of that name carries a credential: Authorization, Cookie, the agent token,
// the firm token and the request signatures (any letter case).
bool is_credential_header(std::string_view name);

// Seconds asked by a Retry-After value (delta seconds or an HTTP date, trimmed), or nothing
// for a value that is neither.
std::optional<double> retry_after_seconds(const std::string& value);

// The text percent-encoded for a URL query value: every byte but A-Z, a-z, 0-9 and "-._~"
// as %XX, so a value can never add a parameter, a fragment or a path.
std::string url_query_escape(std::string_view value);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaderList headers;
  std::string body;
  double timeout_s = 30;                 // wall deadline of one attempt
  double connect_timeout_s = 0;          // 0: the smaller of timeout_s and 10 s
  std::size_t max_response_bytes = 0;    // 0: no cap
  std::shared_ptr<std::atomic<bool>> abort;  // set from any thread to end the exchange
  // Ends the exchange when no byte moved for this long (0: only the wall deadline), so a
  // long download may take longer than one stalled read may wait.
  double stall_timeout_s = 0;
  // When set, the answer's body goes here piece by piece (with the answer's status) instead of
  // into the response; answering false ends the exchange with HttpFailure::Stopped.
  std::function<bool(int status, std::string_view piece)> body_sink;
  // Set when the request carries a credential that no header name shows (a signature in the
  // body). Such a request, and every one with a credential header, goes only to an https URL
  // or to loopback (secure_or_loopback_url).
  bool carries_credential = false;
};

// True when the request carries a credential, by its flag or by a header.
bool carries_credential(const HttpRequest& request);

enum class HttpFailure { None, Connect, Timeout, Read, TooLarge, Aborted, Stopped, Other };

struct HttpResponse {
  int status = 0;  // 0 when nothing was answered; kept when the body sink stopped the exchange
  HttpHeaderList headers;
  std::string body;
  HttpFailure failure = HttpFailure::None;
  std::string error;  // transport failure text; "" when answered
  int attempts = 0;
  double elapsed_s = 0;

  bool answered() const { return failure == HttpFailure::None; }
  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

struct RetryPolicy {
  int total = 0;    // retries in all (not counting the first attempt)
  int connect = 0;  // of which on connect failures
  int read = 0;     // of which on failures after the request went out
  double backoff_factor = 0;  // sleep factor * 2^(n-1) before retry n
  double backoff_max_s = 120;
  std::set<int> statuses;           // answers retried while retries remain
  std::set<std::string> methods;    // methods that may be retried
  bool respect_retry_after = true;  // Retry-After of a retried status replaces the back-off
  double retry_after_max_s = 300;

  static RetryPolicy none() { return {}; }
};

inline constexpr std::string_view DEFAULT_URL_SETTING =
    "cloud_url (the tray's wexel_url) in config.json, or WEXEL_CLOUD_URL,";

struct HttpClientOptions {
  RetryPolicy retry;
  std::string user_agent;  // default User-Agent; a request header of that name wins
  int max_hosts = 10;
  int max_per_host = 10;
  // Certificate authorities trusted for https instead of the system's store (a PEM bundle);
  // empty: the system's store. Peer and host verification are never switched off.
  std::string ca_bundle;
  // The setting that names the pool's URLs, as the refusal of a credential over plain http
  // tells the person to change it; empty: the cloud URL's settings (DEFAULT_URL_SETTING).
  std::string url_setting;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {}, std::shared_ptr<Sleeper> sleeper = nullptr);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange with this pool's retries. Never throws: a transport failure after the
  // retries is a response with `failure` set; when status retries run out the last answer
  // is returned as it is. A request that carries a credential to a URL that is neither https
  // nor loopback is not sent: failure Other, and one warning per pool naming url_setting.
  HttpResponse send(const HttpRequest& request);

  const HttpClientOptions& options() const { return options_; }

 private:
  struct Share;
  HttpResponse attempt(const HttpRequest& request);
  double retry_wait(const HttpResponse& last, int retry_number) const;

  HttpClientOptions options_;
  std::shared_ptr<Sleeper> sleeper_;
  std::unique_ptr<Share> share_;
  std::unique_ptr<CurlHandlePool> handles_;
  std::atomic<bool> insecure_url_told_{false};
};

}  // namespace tally_agent
