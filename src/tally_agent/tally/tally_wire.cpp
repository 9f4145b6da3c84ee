#include "tally_agent/tally/tally_wire.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "tally_agent/common/curl_handle_pool.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/tally/governance/tally_port_manager.hpp"

namespace tally_agent {
namespace {

constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::uint64_t kDefaultMaxResponseMb = 256;
// Calls are serialised by the Tally lease; a second idle handle serves the rare exchange
// outside it (the proxy's readiness probe).
constexpr std::size_t kIdleHandles = 2;

// Texts of the Windows socket errors the crash breaker recognises.
constexpr const char* kRefusedText =
    "[WinError 10061] No connection could be made because the target machine actively refused it";
constexpr const char* kResetText =
    "[WinError 10054] An existing connection was forcibly closed by the remote host";

log::Logger& logger() { return log::get_logger("TallyClient"); }

void ensure_curl_global_init() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

enum class FailureKind { Timeout, Connection };

struct OwnFailure {
  FailureKind kind;
  std::string message;
};

// State shared by libcurl's callbacks during one call; only the calling thread touches it,
// except the abort flag.
struct Transfer {
  MonotonicClock* clock = nullptr;
  double timeout_s = 0;
  double deadline = 0;
  double wall_budget_s = 0;
  std::uint64_t cap = 0;
  double last_activity = 0;
  // The socket time-out of the read under way: the request's time-out while headers come,
  // then re-armed after every piece of the body to min(time-out, max(1 s, wall remaining)).
  double read_limit = 0;
  curl_off_t last_dl = 0;
  curl_off_t last_ul = 0;
  bool in_body = false;
  std::uint64_t total = 0;
  std::string body;
  std::string content_type;
  std::optional<OwnFailure> failure;
  std::shared_ptr<std::atomic<bool>> abort;

  // The body starts: from here the wall deadline is tested before every further read.
  bool start_body(double now) {
    in_body = true;
    return piece_done(now);
  }
  // After a piece (or the end of the headers): fail past the wall deadline, else re-arm.
  bool piece_done(double now) {
    last_activity = now;
    if (!check_wall(now)) return false;
    read_limit = std::min(timeout_s, std::max(1.0, deadline - now));
    return true;
  }

  bool check_wall(double now) {
    if (deadline - now > 0) return true;
    failure = OwnFailure{FailureKind::Timeout,
                         "TALLY_WIRE_WALL_TIMEOUT: response still streaming after " +
                             std::to_string(static_cast<long long>(wall_budget_s)) +
                             "s wall clock (read " + std::to_string(total) +
                             " bytes) — treating as hung/choking Tally"};
    return false;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const double now = t->clock->now();
  t->last_activity = now;
  std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") return t->start_body(now) ? n : 0;
  constexpr std::string_view kContentType = "content-type:";
  if (line.size() > kContentType.size()) {
    std::string head = std::string(line.substr(0, kContentType.size()));
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head == kContentType) t->content_type = std::string(line.substr(kContentType.size()));
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const double now = t->clock->now();
  if (!t->in_body && !t->start_body(now)) return 0;
  t->total += n;
  if (t->total > t->cap) {
    t->failure = OwnFailure{FailureKind::Timeout,
                            "TALLY_RESPONSE_OVERSIZE: response exceeded " + std::to_string(t->cap / kMiB) +
                                "MB (read " + std::to_string(t->total) +
                                " bytes) — refusing to buffer a runaway export"};
    return 0;
  }
  t->body.append(data, n);
  return t->piece_done(now) ? n : 0;
}

// Called by libcurl at least about once a second: enforces the time-out of the read under
// way (the wall deadline itself is tested between reads of the body) and aborts asked for by
// another thread.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->failure) return 1;  // a callback already ended the call; keep its reason
  if (t->abort->load()) {
    t->failure = OwnFailure{FailureKind::Connection, "TALLY_WIRE_ABORTED: the call was ended by abort_inflight_requests"};
    return 1;
  }
  const double now = t->clock->now();
  if (!t->in_body && (dlnow != t->last_dl || ulnow != t->last_ul)) {
    t->last_dl = dlnow;
    t->last_ul = ulnow;
    t->last_activity = now;
  }
  const double idle_limit = t->in_body ? t->read_limit : t->timeout_s;
  if (now - t->last_activity > idle_limit) {
    t->failure = OwnFailure{FailureKind::Timeout, "timed out"};
    return 1;
  }
  return 0;
}

std::string os_error_text(long os_errno, const std::string& fallback) {
  switch (os_errno) {
    case ECONNREFUSED: return kRefusedText;
    case ECONNRESET:
    case EPIPE: return kResetText;
    default: return fallback;
  }
}

[[noreturn]] void throw_mapped(CURLcode code, long os_errno, const std::string& curl_text) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      throw TallyWireTimeout("timed out");
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ETIMEDOUT) throw TallyWireTimeout("timed out");
      throw TallyWireConnectionError(os_error_text(os_errno, curl_text.empty() ? "connection aborted" : curl_text));
    case CURLE_GOT_NOTHING:
      throw TallyWireConnectionError("Remote end closed connection without response");
    case CURLE_COULDNT_RESOLVE_HOST:
      throw TallyWireConnectionError("[Errno 11001] getaddrinfo failed: " + curl_text);
    default:
      throw TallyWireConnectionError(os_error_text(os_errno, curl_text.empty() ? "connection aborted" : curl_text));
  }
}

}  // namespace

std::uint64_t tally_max_response_bytes_from_env() {
  const env::WholeNumber setting = env::whole_number("WEXEL_TALLY_MAX_RESPONSE_MB");
  if (setting.blank()) return kDefaultMaxResponseMb * kMiB;
  // A cap beyond what 64 bits of bytes can hold is no cap a person meant.
  constexpr long long kMaxMb = static_cast<long long>(std::numeric_limits<std::uint64_t>::max() / kMiB);
  if (!setting.value || *setting.value <= 0 || *setting.value > kMaxMb) {
    logger().warning("WEXEL_TALLY_MAX_RESPONSE_MB is not a positive whole number: %r; using %s",
                     trim_text(*setting.raw), static_cast<long long>(kDefaultMaxResponseMb));
    return kDefaultMaxResponseMb * kMiB;
  }
  return static_cast<std::uint64_t>(*setting.value) * kMiB;
}

std::uint64_t tally_max_response_bytes() {
  static const std::uint64_t bytes = tally_max_response_bytes_from_env();
  return bytes;
}

std::string tally_wire_url(std::string_view url) {
  std::string scheme = "http";
  if (const auto sep = url.find("://"); sep != std::string_view::npos) {
    if (sep > 0) scheme = std::string(url.substr(0, sep));
    url.remove_prefix(sep + 3);
  }
  const auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  const std::string path = slash == std::string_view::npos ? std::string("/") : std::string(url.substr(slash));
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 literal keeps its colons; otherwise the last colon starts the port.
  const auto close = authority.rfind(']');
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  return scheme + "://" + (host.empty() ? std::string("localhost") : std::string(host)) + ":" +
         (port.empty() ? std::to_string(DEFAULT_TALLY_PORT) : std::string(port)) + path;
}

TallyWire::TallyWire(UrlProvider url, CheckedWriteToken checked_write_token, TallyWireOptions options,
                     std::shared_ptr<MonotonicClock> clock)
    : url_(std::move(url)),
      checked_write_token_(std::move(checked_write_token)),
      options_(options),
      clock_(std::move(clock)),
      handles_(std::make_unique<CurlHandlePool>(kIdleHandles)) {
  ensure_curl_global_init();
}

TallyWire::~TallyWire() = default;

WireResponse TallyWire::abortable_post(std::string_view body, int timeout_s, const std::string& req_id,
                                         const std::string& op_name) {
  RawWireResponse raw = exchange_raw(body, timeout_s, req_id, op_name);
  return WireResponse{raw.status_code, decode_tally_response(raw.body, raw.content_type)};
}

RawWireResponse TallyWire::exchange_raw(std::string_view body, int timeout_s, const std::string& req_id,
                                        const std::string& op_name, const RawExchange& how) {
  const std::string url = tally_wire_url(how.url ? *how.url : url_ ? url_() : std::string());

  Transfer transfer;
  transfer.clock = clock_.get();
  transfer.timeout_s = std::max(1, timeout_s);
  transfer.wall_budget_s = transfer.timeout_s + options_.wall_margin_s;
  transfer.deadline = clock_->now() + transfer.wall_budget_s;
  transfer.last_activity = clock_->now();
  transfer.cap = options_.max_response_bytes;
  transfer.abort = std::make_shared<std::atomic<bool>>(false);

  CurlHandleLease handle(*handles_);
  if (!handle.easy) throw TallyWireConnectionError("connection aborted");
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* easy = handle.easy;
  if (!how.get) handle.headers = curl_slist_append(handle.headers, "Content-Type: text/xml; charset=utf-8");
  handle.headers = curl_slist_append(handle.headers, "Accept:");
  handle.headers = curl_slist_append(handle.headers, "Expect:");
  if (checked_write_token_) {
    if (auto token = checked_write_token_()) {
      handle.headers = curl_slist_append(handle.headers, ("X-Wexel-Checked-Write: " + *token).c_str());
    }
  }
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  if (how.get) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handle.headers);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transfer.timeout_s * 1000));
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(options_.read_chunk_bytes));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);

  {
    std::lock_guard lock(inflight_mu_);
    inflight_conns[req_id] = Inflight{ascii_upper(op_name), transfer.abort};
  }
  const CURLcode code = curl_easy_perform(easy);
  long status = 0;
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  {
    std::lock_guard lock(inflight_mu_);
    inflight_conns.erase(req_id);
  }

  if (transfer.failure) {
    if (transfer.failure->kind == FailureKind::Timeout) throw TallyWireTimeout(transfer.failure->message);
    throw TallyWireConnectionError(transfer.failure->message);
  }
  if (code != CURLE_OK) throw_mapped(code, os_errno, errbuf[0] ? errbuf : curl_easy_strerror(code));

  return RawWireResponse{static_cast<int>(status), std::move(transfer.body), std::move(transfer.content_type)};
}

int TallyWire::abort_inflight_requests(const std::string& reason) {
  std::vector<std::pair<std::string, Inflight>> snapshot;
  {
    std::lock_guard lock(inflight_mu_);
    snapshot.assign(inflight_conns.begin(), inflight_conns.end());
  }
  const std::string shown_reason = reason.empty() ? "watchdog" : reason;
  int closed = 0;
  for (const auto& [req_id, entry] : snapshot) {
    if (entry.op_upper == "IMPORT") {
      logger().info("TALLY_WIRE_ABORT_SKIPPED_IMPORT req_id=%s reason=%s", req_id, shown_reason);
      continue;
    }
    entry.abort->store(true);
    ++closed;
    logger().warning("TALLY_WIRE_ABORTED req_id=%s reason=%s", req_id, shown_reason);
  }
  return closed;
}

std::size_t TallyWire::handles_made() const { return handles_->made(); }

std::size_t TallyWire::inflight_count() const {
  std::lock_guard lock(inflight_mu_);
  return inflight_conns.size();
}

}  // namespace tally_agent
