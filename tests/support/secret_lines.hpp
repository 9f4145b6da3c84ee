// Log lines in every shape a secret has been seen to take in the field, each with the secret
// it carries. Tests of every text that leaves the PC (the diagnostic bundle, the log windows,
// the heartbeat's tail) plant them and look for the secrets afterwards.
#pragma once

#include <string>
#include <vector>

namespace tally_agent::testing {

struct SecretLine {
  std::string line;
  std::string secret;
};

inline const std::vector<SecretLine>& secret_lines() {
  static const std::vector<SecretLine> lines = {
      {"POST /x Authorization: Basic dXNlcjpTRUNSRVQ=", "dXNlcjpTRUNSRVQ="},
      {R"(body {"password": "s3cret"})", "s3cret"},
      {"agent_token=Zr8Qm2Lp5Vx9", "Zr8Qm2Lp5Vx9"},
      {"client_secret: 7fGh2Kq9ZpLm", "7fGh2Kq9ZpLm"},
      {"db_password=Tr0ub4dor3x", "Tr0ub4dor3x"},
      {R"(password="correct horse battery")", "horse battery"},
      {"access_token=ya29.a0AfH6SMBx", "ya29.a0AfH6SMBx"},
      {"token: 'quoted'", "quoted"},
      {R"({"agent_token":"wxaLive9Kd2Lp"})", "wxaLive9Kd2Lp"},
      {"Cookie: session=9f8e7d6c5b4a", "9f8e7d6c5b4a"},
      {"Set-Cookie: sid=31d4d96e407aad42; Path=/", "31d4d96e407aad42"},
      {"secret%3Dq8Zr2Lm5Vx", "q8Zr2Lm5Vx"},
  };
  return lines;
}

// A line of a private key block as a log shows it.
inline const std::string KEY_BLOCK_LINE = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj";

}  // namespace tally_agent::testing
