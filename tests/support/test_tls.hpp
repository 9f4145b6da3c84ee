// Certificates made at test time for TLS tests: a throw-away certificate authority and a
// server certificate it signs for 127.0.0.1 and localhost (or for another name, to show a
// name mismatch), as PEM texts and files in the caller's folder. A client trusts the test CA
// through its CA setting; verification is never switched off. Pure OpenSSL; thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace tally_agent::testing {

struct TestPki {
  std::string ca_pem;           // the authority's certificate
  std::string server_cert_pem;  // the server's certificate, signed by the authority
  std::string server_key_pem;   // the server's private key
  std::filesystem::path ca_file;

  // `server_name` goes into the server certificate's DNS name; 127.0.0.1 is always its IP.
  static TestPki make(const std::filesystem::path& folder, const std::string& server_name = "localhost",
                      bool include_loopback_ip = true);
  // A server-side TLS context holding the server certificate and key.
  std::shared_ptr<boost::asio::ssl::context> server_context() const;
};

}  // namespace tally_agent::testing
