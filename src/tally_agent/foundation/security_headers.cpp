/*
 * Builds the identity headers of a cloud request and signs it in one of two ways: with the local
 * master key over sorted JSON, or with the configured API key over a summary of the request. Both
 * start from the same header set and read X-Timestamp back from it, so the time sent is the time
 * signed. The variants that take JSON only serialise it and hand on to the shared code. The header
 * and signing methods take mu_ inside, and it is not recursive, so none may be called while
 * holding it.
 */
#include "platform/host.hpp"
#include "tally_agent/common/digest.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/random_id.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/security.hpp"

namespace tally_agent {

std::string Security::get_fingerprint() const {
  std::string host = platform::host_name();
  if (host.empty()) host = "unknown-host";
  // The machine id stands in for the Windows machine GUID; a volume serial exists only on
  // Windows, so that part is "unknown" here as everywhere it cannot be read.
  const std::string machine = platform::machine_id().value_or("unknown");
  // Host "PC1" with machine id "abc" hashes "PC1:abc:unknown"; changing a separator or a fallback
  // word changes the fingerprint of an unchanged PC.
  return sha256_hex(host + ":" + machine + ":unknown");
}

std::string Security::sign_request(const nlohmann::ordered_json& payload, std::string_view timestamp) const {
  return sign_sorted_text(json_text::sorted_ascii(payload), timestamp);
}

std::string Security::sign_sorted_text(std::string_view sorted_ascii_text, std::string_view timestamp) const {
  std::string text;
  text.reserve(sorted_ascii_text.size() + 1 + timestamp.size());
  text.append(sorted_ascii_text).append("|").append(timestamp);
  // The text is joined before locking, so mu_ covers only the use of master_key_.
  std::lock_guard<std::mutex> lock(mu_);
  return hmac_sha256_hex(master_key_, text);
}

HttpHeaders Security::identity_headers(const Config* settings) const {
  HttpHeaders headers;
  headers["Content-Type"] = "application/json";
  headers["X-Device-Id"] = device_id();
  headers["X-Timestamp"] = time_format::utc_seconds_z(wall_->now());
  headers["X-Connector-Version"] = version_;
  headers["User-Agent"] = "WexelTallyConnector/" + version_;
  headers["X-Hostname"] = platform::host_name();
  // One copy taken under a single lock keeps id and token from the same identity even if
  // save_server_identity runs meanwhile.
  const AgentCredentials agent = credentials();
  if (agent.agent_id) headers["X-Agent-Id"] = *agent.agent_id;
  if (agent.agent_token) headers["X-Wexel-Agent-Token"] = *agent.agent_token;
  if (settings != nullptr && !settings->api_key_id.empty()) headers["X-Key-Id"] = settings->api_key_id;
  return headers;
}

HttpHeaders Security::get_headers(const nlohmann::ordered_json& payload, const Config* settings,
                                  std::optional<std::string> idempotency_key) const {
  return get_headers_for_text(json_text::sorted_ascii(payload), settings, std::move(idempotency_key));
}

HttpHeaders Security::get_headers_for_text(std::string_view sorted_ascii_text, const Config* settings,
                                           std::optional<std::string> idempotency_key) const {
  HttpHeaders headers = identity_headers(settings);
  if (settings != nullptr) {
    // The firm token wins; api_key stands in only when that is empty.
    const std::string token = trim_text(settings->firm_token.empty() ? settings->api_key : settings->firm_token);
    if (!token.empty()) headers["X-HALVORINE-TOKEN"] = token;
  }
  if (idempotency_key) headers["X-Idempotency-Key"] = *idempotency_key;
  // Must follow identity_headers, which sets the timestamp. The signature covers only the sorted
  // JSON and that time, not the other headers.
  headers["X-Signature"] = sign_sorted_text(sorted_ascii_text, headers["X-Timestamp"]);
  return headers;
}

SignedRequest Security::get_signed_request(const nlohmann::ordered_json& payload, const Config& settings,
                                           std::string_view path, std::string_view method) const {
  // The body goes out in compact form; the sorted form is built only if the callback runs. It runs
  // before this call returns, so holding payload by reference is enough.
  return signed_request_of(
      json_text::compact(payload), [&payload] { return json_text::sorted_ascii(payload); }, settings, path, method);
}

SignedRequest Security::get_signed_request_for_text(std::string body, std::string_view sorted_ascii_text,
                                                    const Config& settings, std::string_view path,
                                                    std::string_view method) const {
  return signed_request_of(
      std::move(body), [sorted_ascii_text] { return std::string(sorted_ascii_text); }, settings, path, method);
}

SignedRequest Security::signed_request_of(std::string body, const std::function<std::string()>& sorted_ascii_text,
                                          const Config& settings, std::string_view path,
                                          std::string_view method) const {
  SignedRequest request;
  // No key, no request: a key another request could repeat would let the cloud drop a write.
  const auto key = random_uuid();
  if (!key) return request;
  request.headers = identity_headers(&settings);
  const std::string ts = request.headers["X-Timestamp"];
  request.idempotency_key = *key;
  request.body = std::move(body);
  if (!settings.api_key.empty()) {
    // Hashes request.body because the body parameter has already been moved from.
    const std::string body_hash = sha256_hex(request.body);
    // Five parts joined by line feeds, with no trailing one: "post" and "/a" begin as
    // "POST\n/a\n", then time, idempotency key and body hash. Changing any of them changes the
    // signature.
    const std::string canonical =
        ascii_upper(method) + "\n" + std::string(path) + "\n" + ts + "\n" + request.idempotency_key + "\n" + body_hash;
    request.headers["X-Idempotency-Key"] = request.idempotency_key;
    request.headers["X-Body-SHA256"] = body_hash;
    request.headers["X-Signature"] = hmac_sha256_hex(settings.api_key, canonical);
  } else {
    // Without an API key the master key signs the sorted JSON instead, not the body bytes.
    request.headers["X-Signature"] = sign_sorted_text(sorted_ascii_text(), ts);
  }
  return request;
}

}  // namespace tally_agent
