// A certificate authority made at test time (OpenSSL's C API): a fresh P-256 key and
// self-signed CA certificate, which issues server certificates for loopback names. Clients
// trust it through their CA bundle setting, so https is tested with verification on. Owned
// by a test; const calls are thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tally_agent::testing {

struct TlsServerIdentity {
  std::string cert_pem;  // the server certificate
  std::string key_pem;   // its private key (PKCS#8)
};

class TestCertificateAuthority {
 public:
  // Throws std::runtime_error when OpenSSL cannot make the key or certificate.
  explicit TestCertificateAuthority(std::string common_name = "Wexel Test CA");

  const std::string& cert_pem() const { return cert_pem_; }

  // A certificate for these names (subjectAltName DNS and IP entries), valid from an hour ago
  // for a day, signed by this authority.
  TlsServerIdentity issue_server(const std::vector<std::string>& dns_names = {"localhost"},
                                 const std::vector<std::string>& ip_addresses = {"127.0.0.1"}) const;

  // Writes the CA certificate as a PEM bundle and answers its path.
  std::filesystem::path write_bundle(const std::filesystem::path& path) const;

 private:
  std::string cert_pem_;
  std::string key_pem_;
};

}  // namespace tally_agent::testing
