#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>

#include "platform/host.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/security.hpp"

namespace tally_agent {

namespace {

std::string hex(const unsigned char* bytes, unsigned int length) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

std::string trim(std::string text) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && blank(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  return hex(digest, length);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length) == nullptr) {
    return {};
  }
  return hex(digest, length);
}

std::string Security::get_fingerprint() const {
  std::string host = platform::host_name();
  if (host.empty()) host = "unknown-host";
  // The machine id stands in for the Windows machine GUID; a volume serial exists only on
  // Windows, so that part is "unknown" here as everywhere it cannot be read.
  const std::string machine = platform::machine_id().value_or("unknown");
  return sha256_hex(host + ":" + machine + ":unknown");
}

std::string Security::sign_request(const nlohmann::ordered_json& payload, std::string_view timestamp) const {
  const std::string text = json_text::sorted_ascii(payload) + "|" + std::string(timestamp);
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
  const AgentCredentials agent = credentials();
  if (agent.agent_id) headers["X-Agent-Id"] = *agent.agent_id;
  if (agent.agent_token) headers["X-Wexel-Agent-Token"] = *agent.agent_token;
  if (settings != nullptr && !settings->api_key_id.empty()) headers["X-Key-Id"] = settings->api_key_id;
  return headers;
}

HttpHeaders Security::get_headers(const nlohmann::ordered_json& payload, const Config* settings,
                                  std::optional<std::string> idempotency_key) const {
  HttpHeaders headers = identity_headers(settings);
  if (settings != nullptr) {
    const std::string token = trim(settings->firm_token.empty() ? settings->api_key : settings->firm_token);
    if (!token.empty()) headers["X-HALVORINE-TOKEN"] = token;
  }
  if (idempotency_key) headers["X-Idempotency-Key"] = *idempotency_key;
  headers["X-Signature"] = sign_request(payload, headers["X-Timestamp"]);
  return headers;
}

SignedRequest Security::get_signed_request(const nlohmann::ordered_json& payload, const Config& settings,
                                           std::string_view path, std::string_view method) const {
  SignedRequest request;
  request.headers = identity_headers(&settings);
  const std::string ts = request.headers["X-Timestamp"];
  request.idempotency_key = random_uuid();
  request.body = json_text::compact(payload);
  if (!settings.api_key.empty()) {
    const std::string body_hash = sha256_hex(request.body);
    std::string upper(method);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const std::string canonical =
        upper + "\n" + std::string(path) + "\n" + ts + "\n" + request.idempotency_key + "\n" + body_hash;
    request.headers["X-Idempotency-Key"] = request.idempotency_key;
    request.headers["X-Body-SHA256"] = body_hash;
    request.headers["X-Signature"] = hmac_sha256_hex(settings.api_key, canonical);
  } else {
    request.headers["X-Signature"] = sign_request(payload, ts);
  }
  return request;
}

}  // namespace tally_agent
