/*
 * Sends HTTP requests through libcurl and sorts each outcome. send() first refuses a request whose
 * credential would go to a URL that fails secure_or_loopback_url(), then loops over attempt(),
 * which makes one exchange, and asks retry_wait() how long to pause before the next try. During an
 * exchange libcurl calls on_header, on_body and on_progress with one Exchange record, whose flags
 * attempt() later turns into an HttpFailure. The Share and the handle pool serve all attempts of a
 * client, and global_init() has to run before either is built.
 */
#include "tally_agent/cloud/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "tally_agent/cloud/url_text.hpp"
#include "tally_agent/common/curl_handle_pool.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/text.hpp"

namespace tally_agent {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The length test comes first because std::equal gets no end for b and would read past a shorter
// one.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one attempt, on the stack of attempt() and handed to the callbacks as their user
// pointer. libcurl runs them inside curl_easy_perform on the calling thread, so the flags need no
// atomics.
struct Exchange {
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  CURL* curl = nullptr;
  bool sink_stopped = false;
  SteadyClock::time_point deadline;
  bool too_large = false;
  bool deadline_hit = false;
  bool aborted = false;
};

// The abort flag is read first, so a request that is both aborted and past its deadline is
// reported as Aborted. The flag set here tells attempt() which reason ended the exchange.
bool should_stop(Exchange& x) {
  if (x.request->abort && x.request->abort->load()) {
    x.aborted = true;
    return true;
  }
  if (SteadyClock::now() >= x.deadline) {
    x.deadline_hit = true;
    return true;
  }
  return false;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  // Taking fewer bytes than were offered makes libcurl end the transfer with an error, so 0 is the
  // way to stop from here.
  if (should_stop(x)) return 0;
  if (x.request->body_sink) {
    long status = 0;
    curl_easy_getinfo(x.curl, CURLINFO_RESPONSE_CODE, &status);
    if (!x.request->body_sink(static_cast<int>(status), std::string_view(data, n))) {
      x.sink_stopped = true;
      return 0;
    }
    return n;
  }
  const size_t cap = x.request->max_response_bytes;
  // Tested before the append, so the stored body never exceeds the cap: with a cap of 100 and 60
  // bytes stored, a piece of 40 still fits and a piece of 41 sets too_large.
  if (cap > 0 && x.response->body.size() + n > cap) {
    x.too_large = true;
    return 0;
  }
  x.response->body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    x.response->headers.clear();  // a new answer (after 100 Continue or a redirect)
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    x.response->headers.emplace_back(trim_text(line.substr(0, colon)), trim_text(line.substr(colon + 1)));
  }
  return n;
}

// libcurl calls this also while no body bytes arrive, which lets an abort or the deadline end a
// silent connection; a nonzero result stops the transfer. It stays uncalled unless attempt() sets
// NOPROGRESS to 0.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return should_stop(*static_cast<Exchange*>(user)) ? 1 : 0;
}

}  // namespace

std::optional<double> retry_after_seconds(const std::string& value) {
  const std::string v = trim_text(value);
  if (v.empty()) return std::nullopt;
  if (std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::strtod(v.c_str(), nullptr);
  }
  // curl_getdate gives -1 for text it can't read; a date already past becomes 0, meaning no wait.
  const time_t when = curl_getdate(v.c_str(), nullptr);
  if (when < 0) return std::nullopt;
  return std::max(0.0, std::difftime(when, std::time(nullptr)));
}

// A header line built from outside data (a company name in an idempotency key, say) must
// not end early and start a header of its own: CR, LF and every other control character but
// the tab go. The same rule for names keeps one malformed name from splitting the line.
std::string clean_header_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) continue;
    out.push_back(c);
  }
  return out;
}

std::optional<std::string> find_header(const HttpHeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (same_name(k, name)) return v;
  }
  return std::nullopt;
}

std::string url_query_escape(std::string_view value) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // Spelled-out ASCII ranges keep the result independent of the locale. Other bytes are escaped
    // one by one: a space becomes %20, the UTF-8 pair C3 A9 becomes %C3%A9.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Easy handles kept between exchanges: enough for the few threads that use one pool at once.
constexpr std::size_t kIdleHandles = 4;

// The pool's connection and DNS cache, shared by every easy handle of the client.
struct HttpClient::Share {
  CURLSH* handle = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Share() {
    handle = curl_share_init();
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    // The callbacks are static and find their mutexes through this pointer, so a Share must stay
    // at one address; the client holds it by unique_ptr.
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // libcurl refuses to free a share that an easy handle still uses. HttpClient declares handles_
  // after share_, so the pool is destroyed first; keep that order.
  ~Share() { curl_share_cleanup(handle); }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Share*>(user)->locks[data].unlock(); }
};

HttpClient::HttpClient(HttpClientOptions options, std::shared_ptr<Sleeper> sleeper)
    : options_(std::move(options)),
      sleeper_(sleeper ? std::move(sleeper) : std::make_shared<InterruptibleSleeper>()) {
  global_init();
  share_ = std::make_unique<Share>();
  handles_ = std::make_unique<CurlHandlePool>(kIdleHandles);
}

HttpClient::~HttpClient() = default;

HttpResponse HttpClient::attempt(const HttpRequest& request) {
  HttpResponse response;
  const auto started = SteadyClock::now();
  Exchange x;
  x.request = &request;
  x.response = &response;
  x.deadline = started + std::chrono::milliseconds(static_cast<long long>(std::max(0.001, request.timeout_s) * 1000));

  CurlHandleLease lease(*handles_);
  CURL* curl = lease.easy;
  if (curl == nullptr) {
    response.failure = HttpFailure::Other;
    response.error = "curl_easy_init failed";
    return response;
  }
  x.curl = curl;
  // A reference into the lease, so each append updates the lease's own pointer. libcurl doesn't
  // copy the list, which therefore has to outlive curl_easy_perform.
  curl_slist*& headers = lease.headers;
  bool has_expect = false;
  for (const auto& [k, v] : request.headers) {
    headers = curl_slist_append(headers, (clean_header_text(k) + ": " + clean_header_text(v)).c_str());
    has_expect = has_expect || same_name(k, "Expect");
  }
  // No 100-continue round trip before larger bodies.
  if (!has_expect) headers = curl_slist_append(headers, "Expect:");

  // Zero would mean no limit to libcurl, hence the floor of 1 ms; ceil rounds up, so 2.0005 s
  // gives 2001 ms.
  const long timeout_ms = static_cast<long>(std::ceil(std::max(0.001, request.timeout_s) * 1000));
  const double connect_s = request.connect_timeout_s > 0 ? request.connect_timeout_s : std::min(request.timeout_s, 10.0);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_SHARE, share_->handle);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, static_cast<long>(options_.max_hosts * options_.max_per_host));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::ceil(std::max(0.001, connect_s) * 1000)));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  if (!options_.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, options_.user_agent.c_str());
  if (!options_.ca_bundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_bundle.c_str());
  // Less than 1 byte per second over the whole span counts as a stall. libcurl takes whole
  // seconds, so 0.2 is rounded up to 1; cut down to 0 it would turn the check off.
  if (request.stall_timeout_s > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::ceil(request.stall_timeout_s)));
  }
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    // CUSTOMREQUEST changes only the method word. A body still goes through the POST options
    // below, so a PUT with a body sets both and a DELETE without one sets just the word.
    if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST" || !request.body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      // libcurl keeps only the pointer, so request.body must live until the exchange ends. The
      // explicit size lets the body hold NUL bytes.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }

  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  long connected = 0;
  curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected);
  response.elapsed_s = std::chrono::duration<double>(SteadyClock::now() - started).count();

  if (code == CURLE_OK) {
    response.status = static_cast<int>(status);
    return response;
  }
  if (x.sink_stopped) {
    // The reader ended it on purpose; it needs the status to know what it was reading.
    response.status = static_cast<int>(status);
    response.failure = HttpFailure::Stopped;
    response.error = "stopped by the body reader";
    return response;
  }
  response.status = 0;
  response.headers.clear();
  response.body.clear();
  const std::string detail = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
  // The flags are tested before the curl code, since a callback that stops the transfer yields a
  // general write or abort error that would otherwise end up as Other.
  if (x.too_large) {
    response.failure = HttpFailure::TooLarge;
    response.error = "answer larger than " + std::to_string(request.max_response_bytes) + " bytes";
  } else if (x.aborted) {
    response.failure = HttpFailure::Aborted;
    response.error = "request aborted";
  } else if (x.deadline_hit || code == CURLE_OPERATION_TIMEDOUT) {
    // The choice decides which budget send() draws on: Connect uses the connect retries, Timeout
    // the read retries.
    response.failure = connected == 0 && code == CURLE_OPERATION_TIMEDOUT ? HttpFailure::Connect : HttpFailure::Timeout;
    response.error = "timed out after " + std::to_string(request.timeout_s) + " s: " + detail;
  } else if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
             code == CURLE_COULDNT_RESOLVE_PROXY) {
    response.failure = HttpFailure::Connect;
    response.error = "connect failed: " + detail;
  } else if (code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || code == CURLE_GOT_NOTHING ||
             code == CURLE_PARTIAL_FILE) {
    response.failure = HttpFailure::Read;
    response.error = "connection broken: " + detail;
  } else {
    response.failure = HttpFailure::Other;
    response.error = detail;
  }
  return response;
}

// Seconds to pause before a retry, with retry_number counted from 1. A factor of 0.5 gives waits
// of 0.5, 1, 2 and 4 s, up to backoff_max_s. A readable Retry-After on an answered response takes
// precedence and has its own cap; an unreadable one falls through to the back-off.
double HttpClient::retry_wait(const HttpResponse& last, int retry_number) const {
  const RetryPolicy& p = options_.retry;
  if (p.respect_retry_after && last.answered()) {
    if (auto value = last.header("Retry-After")) {
      if (auto seconds = retry_after_seconds(*value)) return std::min(*seconds, p.retry_after_max_s);
    }
  }
  if (p.backoff_factor <= 0) return 0;
  return std::min(p.backoff_max_s, p.backoff_factor * std::pow(2.0, retry_number - 1));
}

// send() relies on this list to recognise a credential, so a new credential header has to be added
// here, or its requests must set carries_credential.
bool is_credential_header(std::string_view name) {
  static constexpr std::string_view kCredentialHeaders[] = {
      "Authorization",       "Proxy-Authorization", "Cookie",        "X-HALVORINE-TOKEN", "X-Wexel-Agent-Token",
      "X-Firm-Token",        "X-Signature",         "X-Ostrell-Signature"};
  return std::any_of(std::begin(kCredentialHeaders), std::end(kCredentialHeaders),
                     [name](std::string_view credential) { return same_name(name, credential); });
}

bool carries_credential(const HttpRequest& request) {
  return request.carries_credential ||
         std::any_of(request.headers.begin(), request.headers.end(),
                     [](const auto& header) { return is_credential_header(header.first); });
}

HttpResponse HttpClient::send(const HttpRequest& request) {
  if (carries_credential(request) && !secure_or_loopback_url(request.url)) {
    // Scheme, host and port only: the rest of the URL may hold a token.
    const auto parts = split_url(request.url);
    const std::string where = parts ? parts->scheme + "://" + parts->host + (parts->port.empty() ? "" : ":" + parts->port)
                                    : std::string("an address that does not parse");
    // exchange() returns the previous value, so of several threads refused at once just one logs
    // the warning. The refusal itself is returned each time, with attempts left at 0.
    if (!insecure_url_told_.exchange(true)) {
      log::get_logger("VedivUvaveviza")
          .warning("CLOUD_URL_INSECURE | credentials are never sent over plain http to %s - set %s to an https:// "
                   "address",
                   where, options_.url_setting.empty() ? std::string(DEFAULT_URL_SETTING) : options_.url_setting);
    }
    HttpResponse refused;
    refused.failure = HttpFailure::Other;
    refused.error = "refused: credentials are never sent over plain http to " + where;
    return refused;
  }
  const RetryPolicy& p = options_.retry;
  // A sink has already taken the first attempt's bytes; it is never fed a second answer.
  const bool method_retried = p.methods.count(request.method) > 0 && !request.body_sink;
  // Budgets are per call. total_left bounds all retries, connect_left and read_left their own
  // kinds: with total 3 and connect 1, a second connect failure in a row is returned although
  // total_left is still 2. TooLarge, Aborted, Stopped and Other are not retried at all.
  int total_left = p.total, connect_left = p.connect, read_left = p.read;
  int attempts = 0;
  for (;;) {
    HttpResponse response = attempt(request);
    response.attempts = ++attempts;
    bool retry = false;
    if (method_retried && total_left > 0 && !(request.abort && request.abort->load())) {
      if (response.answered()) {
        retry = p.statuses.count(response.status) > 0;
      } else if (response.failure == HttpFailure::Connect) {
        retry = connect_left-- > 0;
      } else if (response.failure == HttpFailure::Read || response.failure == HttpFailure::Timeout) {
        retry = read_left-- > 0;
      }
    }
    if (!retry) return response;
    --total_left;
    const double wait = retry_wait(response, attempts);
    if (wait > 0 && sleeper_->sleep_for(wait)) return response;  // woken for stop
  }
}

}  // namespace tally_agent
