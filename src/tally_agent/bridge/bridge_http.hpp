// The command bridge's requests to the cloud: identity headers of the body with the bearer
// agent token, the ids the bodies carry, and one send through the cloud client's pool that
// makes a single attempt (the bridge's own parts decide every retry). Owned by the bridge,
// sharing the run's cloud client, identity and settings; every call is thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tally_agent/cloud/http_client.hpp"

namespace tally_agent {

class CloudClient;
class Security;
struct Config;

class BridgeHttp {
 public:
  BridgeHttp(std::shared_ptr<CloudClient> cloud, std::shared_ptr<Security> security, std::shared_ptr<Config> config);

  // The agent id, else the device id.
  std::string agent_id() const;
  std::string device_id() const;
  std::optional<std::string> agent_id_if_any() const;
  std::optional<std::string> agent_token() const;
  // The settings' tenant id (else "default"), trimmed; "default" when empty.
  std::string firm_id() const;
  // The settings' workspace id, trimmed; "default" when empty.
  std::string workspace_id() const;

  std::string url(std::string_view path) const;
  // A cloud-given id as one path segment: every byte but letters, digits and "-._~"
  // percent-encoded, so an id can never reach another route ("/", "..", "?", "#").
  static std::string path_segment(std::string_view id);
  // The identity headers computed for `body`, plus "Authorization: Bearer <token>" when a
  // token is stored. Throws when the identity cannot be used.
  HttpHeaderList headers_for(const nlohmann::ordered_json& body) const;
  // The body as sent: JSON with ", " and ": " and non-ASCII escaped.
  static std::string body_text(const nlohmann::ordered_json& body);

  // One POST of `bytes` with `headers`; never throws.
  HttpResponse post(std::string_view path, std::string bytes, HttpHeaderList headers, double connect_timeout_s,
                    double timeout_s) const;

 private:
  std::shared_ptr<CloudClient> cloud_;
  std::shared_ptr<Security> security_;
  std::shared_ptr<Config> config_;
};

}  // namespace tally_agent
