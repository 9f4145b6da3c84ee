// The cloud client on the run's own settings record and identity: the settings view of a
// Config and the identity adapter over Security. The orchestrator owns one
// ConnectorCloudClient per run; it is thread-safe as CloudClient is.
#pragma once

#include <filesystem>

#include "tally_agent/cloud/cloud_client.hpp"

namespace tally_agent {

struct Config;
class Security;

// The client's settings as the record holds them now.
CloudSettings cloud_settings_from(const Config& config);

// Dresses cloud requests with the device identity and the record's keys.
class SecurityCloudIdentity : public CloudIdentity {
 public:
  SecurityCloudIdentity(Security& security, const Config& config) : security_(security), config_(config) {}

  std::string device_id() const override;
  std::pair<std::optional<std::string>, std::optional<std::string>> agent_credentials() const override;
  void save_server_identity(const std::string& agent_id, const std::string& agent_token) override;
  std::string fingerprint() const override;
  HttpHeaderList legacy_headers(const nlohmann::ordered_json& payload,
                                const std::optional<std::string>& idempotency_key) const override;
  SignedBody signed_request(const nlohmann::ordered_json& payload, const std::string& path,
                            const std::string& method) const override;
  HttpHeaderList legacy_headers_for(const JsonBody& body,
                                    const std::optional<std::string>& idempotency_key) const override;
  SignedBody signed_request_for(const JsonBody& body, const std::string& path,
                                const std::string& method) const override;

 private:
  Security& security_;
  const Config& config_;
};

namespace cloud_detail {
// Holds the identity adapter so that it is built before the client that uses it.
struct IdentityHolder {
  SecurityCloudIdentity identity;
};
}  // namespace cloud_detail

// CloudClient(config, security, database) of the run; `config`, `security` and `db` outlive it.
class ConnectorCloudClient : private cloud_detail::IdentityHolder, public CloudClient {
 public:
  ConnectorCloudClient(const Config& config, Security& security, Database* db, std::filesystem::path data_dir,
                       Clocks clocks = {}, CloudClientOptions options = {});
};

}  // namespace tally_agent
