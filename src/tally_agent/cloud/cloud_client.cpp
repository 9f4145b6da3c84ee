/*
 * Sends the connector's JSON to the cloud, registers the agent, probes the server's readiness and
 * keeps a block marker file in the data directory. A POST is dressed with key-signed or legacy
 * headers according to the settings of that moment, then sent through the retrying pool; a 428
 * that names an unregistered agent leads to a forced registration and one resend with new
 * dressing. Settings and credentials are read through two accessors that register the secrets for
 * redaction before anything can log them. The block methods share no memory, only the JSON marker
 * on disk, whose expiry is judged by the wall clock.
 */
#include "tally_agent/cloud/cloud_client.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "platform/host.hpp"
#include "tally_agent/foundation/build_metadata.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_read.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/cloud/cloud_client_internal.hpp"
#include "tally_agent/foundation/event_log.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;
using cloud_detail::lower_trim;

log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

constexpr std::string_view kFallbackVersion = "1.1.4";

// POST is among the retried methods, so the same bytes and headers may reach the server more than
// once for a single call.
HttpClientOptions retrying_pool(const std::string& version) {
  HttpClientOptions o;
  o.retry.total = 3;
  o.retry.connect = 3;
  o.retry.read = 3;
  o.retry.backoff_factor = 0.5;
  o.retry.statuses = {429, 500, 502, 503, 504};
  o.retry.methods = {"GET", "POST"};
  o.retry.respect_retry_after = true;
  o.user_agent = "VedivUvaveviza/" + version;
  o.max_hosts = 10;
  o.max_per_host = 10;
  return o;
}

// Sets no retry options, so the defaults of HttpClientOptions apply here, unlike in the retrying
// pool.
HttpClientOptions heartbeat_pool(const std::string& version) {
  HttpClientOptions o;
  o.user_agent = "VedivUvaveviza/" + version;
  o.max_hosts = 2;
  o.max_per_host = 2;
  return o;
}

// The trailing Z is replaced, not followed, by the offset: a time ending in 10:00:00Z ends in
// 10:00:00+00:00.
std::string iso_offset(double epoch) {
  // "+00:00" form, to the second.
  std::string z = time_format::utc_seconds_z(epoch);
  if (!z.empty() && z.back() == 'Z') z.pop_back();
  return z + "+00:00";
}

// A missing key and a value that is not a string both give an empty text, so callers need a single
// emptiness test; a numeric agent_id counts as missing.
std::string non_empty_text(const ordered_json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

namespace cloud_detail {

std::string lower_trim(std::string_view text) { return ascii_lower(trim_view(text)); }

std::optional<ordered_json> parse_json(const std::string& body) { return parse_ordered_json(body); }

// Redaction runs before the cut. Cutting first could leave part of a secret at the end, which the
// scrubber might no longer recognise. A body that is not JSON is scrubbed as plain text instead.
std::string loggable(const std::string& body, std::size_t n) {
  // A cloud answer may echo a credential or a GSTIN; neither reaches the log.
  if (auto doc = parse_json(body)) return utf8_prefix(json_text::compact(event_log::scrub(*doc)), n);
  return utf8_prefix(event_log::scrub_text(body), n);
}

}  // namespace cloud_detail

CloudClient::CloudClient(CloudSettingsSource source, CloudIdentity& identity, Database* db,
                         std::filesystem::path data_dir, Clocks clocks, CloudClientOptions options)
    : settings_source_(std::move(source)),
      identity_(identity),
      db_(db),
      data_dir_(std::move(data_dir)),
      clocks_(std::move(clocks)),
      platform_tag_(options.platform_tag.empty() ? "unknown" : options.platform_tag) {
  // The version comes from the options, else from the build, else from the constant. An exception
  // from build_version leaves the text empty, so the constant still applies.
  version_ = options.connector_version;
  if (version_.empty()) {
    try {
      version_ = build_version();
    } catch (...) {
    }
  }
  if (version_.empty()) version_ = std::string(kFallbackVersion);
  const CloudSettings at_start = settings();
  // Trailing slashes are stripped because the paths bring their own: base "h//" becomes "h", and
  // joined with "/a" gives "h/a".
  base_url_ = at_start.cloud_url;
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  heartbeat_endpoint_ = at_start.api_heartbeat_path;
  sync_endpoint_ = at_start.api_sync_path;
  // The version must be settled by now, since the default pools copy it into their user agent.
  session_ = std::make_unique<HttpClient>(options.session.value_or(retrying_pool(version_)), clocks_.sleeper);
  hb_session_ = std::make_unique<HttpClient>(options.hb_session.value_or(heartbeat_pool(version_)), clocks_.sleeper);
  // The stored token is a live secret from the first request on.
  credentials();
}

// Asks the source again at each call, so a changed key or firm counts from the next request on.
// Callers hold the copy in a local, which keeps the values they take from it consistent with each
// other.
CloudSettings CloudClient::settings() const {
  CloudSettings now = settings_source_();
  event_log::register_secret(now.firm_token);
  event_log::register_secret(now.api_key);
  return now;
}

std::pair<std::optional<std::string>, std::optional<std::string>> CloudClient::credentials() const {
  auto pair = identity_.agent_credentials();
  if (pair.second) event_log::register_secret(*pair.second);
  return pair;
}

// Puts one slash between base and path: with base "h", both "a/b" and "/a/b" give "h/a/b".
std::string CloudClient::build_url(std::string_view path) const {
  if (!path.empty() && path.front() == '/') return base_url_ + std::string(path);
  return base_url_ + "/" + std::string(path);
}

std::string CloudClient::now_z() const { return time_format::utc_seconds_z(clocks_.wall->now()); }

ordered_json CloudClient::agent_id_json() const {
  auto [agent_id, token] = credentials();
  (void)token;
  return agent_id ? ordered_json(*agent_id) : ordered_json(nullptr);
}

HttpResponse CloudClient::post_raw(HttpClient& pool, const std::string& url, std::string body, HttpHeaderList headers,
                                   double timeout_s) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.body = std::move(body);
  request.headers = std::move(headers);
  request.timeout_s = timeout_s;
  return pool.send(request);
}

// Returns true only when an agent id and token are in place. Exceptions raised while building,
// sending or saving the registration are logged and become false, so the recovery in post_dressed
// can simply test the result.
bool CloudClient::register_agent(bool force) {
  auto [agent_id, agent_token] = credentials();
  // Without force, a stored id and token are enough and nothing is sent. The 428 recovery passes
  // force because there the server has rejected a pair that may well be stored.
  if (!force && agent_id && !agent_id->empty() && agent_token && !agent_token->empty()) return true;
  const CloudSettings now = settings();
  const std::string tenant = now.tenant_id;
  if (is_unpaired_firm(tenant)) {
    logger().info("REGISTER_WAIT: not paired to a firm yet (tenant_id=%r) — waiting for pairing", tenant);
    return false;
  }
  try {
    const std::string host = platform::host_name().empty() ? "unknown" : platform::host_name();
    ordered_json body = ordered_json::object();
    body["firm_id"] = tenant.empty() ? "default" : tenant;
    body["workspace_id"] = now.workspace_id.empty() ? "default" : now.workspace_id;
    body["device_id"] = identity_.device_id();
    body["device_fingerprint"] = identity_.fingerprint();
    body["agent"] = {{"agent_name", host}, {"agent_version", version_}, {"mode", now.server_mode ? "Server" : "PC"}};
    body["host"] = {{"hostname", host}, {"os", platform_tag_}};
    // Registration always uses the legacy dressing, whatever keys the settings hold.
    const HttpResponse answer = post_raw(*session_, base_url_ + "/api/agent/register", json_text::compact(body),
                                         identity_.legacy_headers(body, std::nullopt), 15);
    if (!answer.answered()) {
      logger().error("Registration error: %s", answer.error);
      return false;
    }
    // A 200 is a success only when both id and token are non-empty strings. Otherwise control
    // falls through to the failure log below, which then reports HTTP 200 with the redacted body.
    if (answer.status == 200) {
      auto doc = cloud_detail::parse_json(answer.body);
      if (!doc) {
        logger().error("Registration error: %s", "answer is not JSON");
        return false;
      }
      const std::string new_id = doc->is_object() ? non_empty_text(*doc, "agent_id") : "";
      const std::string new_token = doc->is_object() ? non_empty_text(*doc, "agent_token") : "";
      if (!new_id.empty() && !new_token.empty()) {
        // Registered before it is saved, so a log line written during the save already has the new
        // token covered.
        event_log::register_secret(new_token);
        identity_.save_server_identity(new_id, new_token);
        return true;
      }
    }
    logger().error("Registration failed: HTTP %d - %s", answer.status, cloud_detail::loggable(answer.body, 2000));
    return false;
  } catch (const std::exception& e) {
    logger().error("Registration error: %s", e.what());
    return false;
  }
}

// Key signing needs both the key id and the key; with only one of them set the legacy dressing is
// used. The caller's idempotency key goes into the legacy headers alone.
CloudClient::Dressed CloudClient::dress(const ordered_json& payload, const std::string& endpoint,
                                        const std::optional<std::string>& idempotency_key) const {
  const CloudSettings now = settings();
  if (!now.api_key_id.empty() && !now.api_key.empty()) {
    // Key-signed: the signed bytes go out exactly; the request carries its own new key.
    SignedBody signed_body = identity_.signed_request(payload, endpoint, "POST");
    // An empty key marks the result as refused, and post_dressed then sends nothing.
    if (signed_body.idempotency_key.empty()) return {{}, {}, true};
    return {std::move(signed_body.body), std::move(signed_body.headers)};
  }
  return {json_text::compact(payload), identity_.legacy_headers(payload, idempotency_key)};
}

// Shapes the refusal like a transport failure, with `failure` and `error` set, so callers need no
// separate path for it.
HttpResponse CloudClient::refused_unsigned(const std::string& url) {
  logger().error("CLOUD_REQUEST_REFUSED url=%s — no idempotency key could be made; nothing was sent", url);
  HttpResponse refused;
  refused.failure = HttpFailure::Other;
  refused.error = "no idempotency key could be made; nothing was sent";
  return refused;
}

CloudClient::Dressed CloudClient::dress(const JsonBody& body, const std::string& endpoint,
                                        const std::optional<std::string>& idempotency_key) const {
  const CloudSettings now = settings();
  if (!now.api_key_id.empty() && !now.api_key.empty()) {
    SignedBody signed_body = identity_.signed_request_for(body, endpoint, "POST");
    if (signed_body.idempotency_key.empty()) return {{}, {}, true};
    return {std::move(signed_body.body), std::move(signed_body.headers)};
  }
  return {body.text, identity_.legacy_headers_for(body, idempotency_key)};
}

// Parsing throws when the text is not valid JSON, so a JsonBody must hold a complete document. The
// signing text is not used by this default.
HttpHeaderList CloudIdentity::legacy_headers_for(const JsonBody& body,
                                                 const std::optional<std::string>& idempotency_key) const {
  return legacy_headers(ordered_json::parse(body.text), idempotency_key);
}

// signed_request writes the body again from the parsed value, so the bytes to send are those it
// returns, not the text passed in; dress sends the returned ones.
SignedBody CloudIdentity::signed_request_for(const JsonBody& body, const std::string& path,
                                             const std::string& method) const {
  return signed_request(ordered_json::parse(body.text), path, method);
}

// The dressing is handed over as a function, not a finished request, so that it can be made again
// once a re-registration has changed the credentials.
HttpResponse CloudClient::post(const ordered_json& payload, const std::string& endpoint, double timeout_s,
                                const std::optional<std::string>& idempotency_key) {
  return post_dressed([&] { return dress(payload, endpoint, idempotency_key); }, endpoint, timeout_s);
}

HttpResponse CloudClient::post(const JsonBody& body, const std::string& endpoint, double timeout_s,
                                const std::optional<std::string>& idempotency_key) {
  return post_dressed([&] { return dress(body, endpoint, idempotency_key); }, endpoint, timeout_s);
}

// Makes at most one recovery: a second 428, after the resend, goes back to the caller as it is.
HttpResponse CloudClient::post_dressed(const std::function<Dressed()>& dress, const std::string& endpoint,
                                       double timeout_s) {
  const std::string url = build_url(endpoint);
  Dressed first = dress();
  if (first.refused) return refused_unsigned(url);
  HttpResponse answer = post_raw(*session_, url, std::move(first.body), std::move(first.headers), timeout_s);
  if (answer.answered() && answer.status == 428) {
    try {
      auto doc = cloud_detail::parse_json(answer.body);
      // Matches a body such as {"detail": {"error": "AGENT_NOT_REGISTERED"}}. The type checks come
      // first so that another shape yields false; any other 428 is returned without registering.
      const bool not_registered = doc && doc->is_object() && doc->contains("detail") &&
                                  (*doc)["detail"].is_object() && (*doc)["detail"].contains("error") &&
                                  (*doc)["detail"]["error"] == "AGENT_NOT_REGISTERED";
      if (not_registered) {
        logger().warning("AGENT_NOT_REGISTERED (428) - Attempting recovery registration");
        if (register_agent(true)) {
          // The first dressing carries the old agent id and token, so it cannot be reused. In
          // legacy mode the caller's idempotency key is the same in both sends.
          Dressed again = dress();
          if (again.refused) return refused_unsigned(url);
          HttpResponse resent = post_raw(*session_, url, std::move(again.body), std::move(again.headers), timeout_s);
          // When the resend gets no answer, the 428 is kept, so the caller still sees an HTTP
          // status and not a transport failure.
          if (resent.answered()) answer = std::move(resent);
        }
      }
    } catch (...) {
      // The answer in hand is returned.
    }
  }
  // Covers the resend's answer as well. The 404 is only logged; the caller still receives it.
  if (answer.answered() && answer.status == 404) {
    logger().warning(
        "CloudClient POST 404 url=%s — route not on this server (wrong process/port/deploy, or tally sync router "
        "not mounted)",
        url);
  }
  return answer;
}

// Sends the device id but no agent credentials, so it works before registration. The text returned
// with false is the transport error, the HTTP status, the reported status or the exception's
// message.
std::pair<bool, std::string> CloudClient::check_health() {
  try {
    HttpRequest request;
    request.url = base_url_ + "/api/tally/status";
    request.timeout_s = 10;
    request.headers = {{"User-Agent", "WexelTallyConnector-Agent"}, {"X-Device-Id", identity_.device_id()}};
    const HttpResponse answer = session_->send(request);
    if (!answer.answered()) return {false, answer.error};
    if (answer.status != 200) return {false, "HTTP " + std::to_string(answer.status)};
    auto doc = cloud_detail::parse_json(answer.body);
    if (doc && doc->is_object()) {
      // A missing or null status is reported as "status=None", and a value that is not text as its
      // JSON, so a status of 5 gives "status=5".
      const ordered_json status = doc->value("status", ordered_json(nullptr));
      const std::string text = status.is_string() ? status.get<std::string>()
                               : status.is_null() ? std::string("None")
                                                  : json_text::compact(status);
      std::string lowered = text;
      // The unsigned char parameter matters: tolower has undefined behaviour for negative values,
      // which bytes of non-ASCII text can be.
      std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lowered == "ready") return {true, "ready"};
      return {false, "status=" + text};
    }
    // An answer that is not a JSON object is judged by its opening part alone, which is also the
    // text returned.
    const std::string head = utf8_prefix(answer.body, 200);
    const bool ready = head.find("<ENVELOPE") != std::string::npos || lower_trim(head).find("ready") != std::string::npos;
    return {ready, head};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

// Replaces any earlier marker, so the latest reason and expiry count. Set at 10:00:00 with a ttl
// of 600, `until` reads 10:10:00. Expiry is later decided from `until` alone; `ttl_seconds` is not
// read back here. Exceptions are swallowed, so a marker that cannot be written does not fail the
// caller.
void CloudClient::set_block(const std::string& reason, int ttl_seconds) {
  try {
    const double now = clocks_.wall->now();
    ordered_json doc = ordered_json::object();
    doc["reason"] = reason;
    doc["until"] = iso_offset(now + ttl_seconds);
    doc["ttl_seconds"] = ttl_seconds;
    doc["set_at"] = iso_offset(now);
    std::error_code ec;
    std::filesystem::create_directories(data_dir_, ec);
    atomic_write_text(block_file(), json_text::indented(doc));
    logger().warning("CLOUD_BLOCKED reason=%s expires_at=%s ttl=%ds", reason, doc["until"].get<std::string>(),
                     ttl_seconds);
  } catch (...) {
  }
}

// Gives the reason while a block stands. No marker, one that is not a JSON object, an expired one,
// or an exception while reading means not blocked.
std::optional<std::string> CloudClient::get_block() {
  try {
    auto doc = read_ordered_json_file(block_file());
    if (!doc || !doc->is_object()) return std::nullopt;
    const ordered_json until = doc->value("until", ordered_json(nullptr));
    if (until.is_string()) {
      auto when = time_format::parse_iso(until.get<std::string>());
      // The block ends at the very second of `until`, not after it. A marker whose `until` is
      // missing or unreadable does not expire here; clear_stale_block is what removes it.
      if (when && *when <= clocks_.wall->now()) {
        const ordered_json set_at = doc->value("set_at", ordered_json("unknown"));
        logger().info("CLOUD_BLOCK_EXPIRED reason=%s was_set_at=%s", doc->value("reason", ordered_json("")),
                      set_at);
        // The error-code form does not throw on a failed delete. The answer is "not blocked"
        // either way, and the next call finds the marker expired again.
        std::error_code ec;
        std::filesystem::remove(block_file(), ec);
        return std::nullopt;
      }
    }
    const ordered_json reason = doc->value("reason", ordered_json(""));
    const std::string text = reason.is_string() ? reason.get<std::string>() : json_text::compact(reason);
    // An empty reason becomes "blocked", so a standing block always comes with a text to show.
    return text.empty() ? std::string("blocked") : text;
  } catch (...) {
    return std::nullopt;
  }
}

// Not a pure query: through get_block, asking may delete an expired marker.
std::pair<bool, std::string> CloudClient::is_blocked() {
  auto reason = get_block();
  return {reason.has_value(), reason.value_or("")};
}

// Removes a marker that has expired or has no readable expiry and keeps one still running. A file
// that is not a JSON object counts as having no expiry, so it goes too. Without this, a marker
// lacking a usable `until` would block for good, since get_block does not expire it.
void CloudClient::clear_stale_block() {
  try {
    if (!std::filesystem::exists(block_file())) return;
    auto doc = read_ordered_json_file(block_file());
    ordered_json reason = doc && doc->is_object() ? doc->value("reason", ordered_json("unknown")) : ordered_json("unknown");
    if (reason.is_string() && reason.get<std::string>().empty()) reason = "unknown";
    const ordered_json until = doc && doc->is_object() ? doc->value("until", ordered_json(nullptr)) : ordered_json(nullptr);
    const std::optional<double> parsed =
        until.is_string() ? time_format::parse_iso(until.get<std::string>()) : std::nullopt;
    // The -1 is only a filler: the branch for a missing expiry is tested first, so it is never
    // compared with the clock.
    const double when = parsed.value_or(-1);
    const double now = clocks_.wall->now();
    std::error_code ec;
    if (!parsed) {
      logger().info("STARTUP_BLOCK_CLEANUP: Removing block file with no expiry (reason=%s)", reason);
      std::filesystem::remove(block_file(), ec);
    } else if (when <= now) {
      // `doc` can be dereferenced here without a test, because an expiry was parsed only if the
      // document was an object.
      const ordered_json set_at = doc->value("set_at", ordered_json("unknown"));
      logger().info("STARTUP_BLOCK_CLEANUP: Removing expired block file (reason=%s set_at=%s)", reason, set_at);
      std::filesystem::remove(block_file(), ec);
    } else {
      logger().warning("STARTUP_BLOCK_ACTIVE: Block still active (reason=%s expires_in=%ds)", reason,
                       static_cast<long long>(when - now));
    }
  } catch (const std::exception& e) {
    logger().warning("STARTUP_BLOCK_CLEANUP failed: %s", e.what());
  }
}

}  // namespace tally_agent
