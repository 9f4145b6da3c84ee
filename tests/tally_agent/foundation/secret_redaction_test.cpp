// The credentials the process holds never reach its log file, whichever module logs them and
// whatever form they have: Security, Config and the log set-up register and apply them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/event_log.hpp"
#include "tally_agent/foundation/secret_redaction.hpp"
#include "tally_agent/foundation/security.hpp"
#include "tally_agent/foundation/utils.hpp"

namespace tally_agent {
namespace {

TEST(SecretRedaction, CredentialsLoadedAtStartNeverReachTheLogFile) {
  testing::TempDir dir;
  ASSERT_TRUE(atomic_write_text(dir / "identity.json",
                                R"({"device_id": "d-1", "agent_id": "a-1", "agent_token": "plainTOKEN-4711-abcdef"})"));
  ASSERT_TRUE(atomic_write_text(dir / "config.json", R"({"firm_token": "firmSECRET99", "api_key": "keyVALUE42"})"));

  SecurityOptions options;
  options.data_dir = dir.path();
  Security security(options);
  ConfigLoadOptions load;
  load.data_dir = dir.path();
  Config config = Config::load(load);
  ASSERT_EQ(config.firm_token, "firmSECRET99");

  ASSERT_NE(utils::setup_logging(dir.path(), "run"), nullptr);
  log::get_logger("TallyClient")
      .warning("LEAK_CHECK token=%s firm=%s key=%s", *security.credentials().agent_token, config.firm_token,
               config.api_key);
  log::clear_handlers();

  const auto text = read_file_text(dir / "connector-run.log");
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("LEAK_CHECK"), std::string::npos);
  for (const char* secret : {"plainTOKEN-4711-abcdef", "firmSECRET99", "keyVALUE42"}) {
    EXPECT_EQ(text->find(secret), std::string::npos) << secret;
  }
}

TEST(SecretRedaction, ValuesCarriedBesideTheLineAreRedactedToo) {
  event_log::register_secret("fieldSECRET-5150");
  auto capture = std::make_shared<log::CaptureHandler>();
  auto redacting = event_log::redacting_handler(capture);
  log::Record record{"VedivUvaveviza", log::Level::Error, "upload failed for fieldSECRET-5150",
                     std::chrono::system_clock::now(), "main",
                     log::LogValue::Json{{"body", "denied: fieldSECRET-5150"}, {"status", 403}}};
  redacting->emit(record);
  const auto got = capture->records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "upload failed for <redacted>");
  EXPECT_EQ(got[0].fields["body"], "denied: <redacted>");
  EXPECT_EQ(got[0].fields["status"], 403);
}

// Lines that reach logs in the field, each with what must be left of it and the kind of
// finding the scan makes of it before redaction (none when its secret is too short to count).
struct RedactionCase {
  std::string in;
  std::string out;
  std::string finding;
};

const std::vector<RedactionCase>& shapes() {
  static const std::vector<RedactionCase> cases = {
      {"POST /x Authorization: Basic dXNlcjpTRUNSRVQ=", "POST /x Authorization: Basic <redacted>", "auth_credentials"},
      {R"(body {"password": "s3cret"})", R"(body {"password": "<redacted>"})", ""},
      {"agent_token=Zr8Qm2Lp5Vx9 next", "agent_token=<redacted> next", "secret_value"},
      {"client_secret: 7fGh2Kq9ZpLm", "client_secret: <redacted>", "secret_value"},
      {"db_password=Tr0ub4dor3x", "db_password=<redacted>", "secret_value"},
      {R"(password="correct horse battery" user=ravi)", R"(password="<redacted>" user=ravi)", "secret_value"},
      {"GET /cb access_token=ya29.a0AfH6SMBx", "GET /cb access_token=<redacted>", "secret_value"},
      {"token: 'quoted'", "token: '<redacted>'", ""},
      {"token: 'quoted-and-long'", "token: '<redacted>'", "secret_value"},
      {R"({"agent_token":"wxa_live_9Kd2Lp"})", R"({"agent_token":"<redacted>"})", "secret_value"},
      {"Cookie: session=9f8e7d6c5b4a; theme=dark", "Cookie: <redacted>", "cookie"},
      {"Set-Cookie: sid=31d4d96e407aad42; Path=/; HttpOnly", "Set-Cookie: <redacted>", "cookie"},
      {"form client_secret%3Dq8Zr2Lm5Vx%26scope%3Dall", "form client_secret%3D<redacted>%26scope%3Dall", "secret_value"},
      {"secret%3Dq8Zr2Lm5Vx", "secret%3D<redacted>", "secret_value"},
      {R"(body={\"password\": \"s3cret value\"})", R"(body={\"password\": \"<redacted>\"})", "secret_value"},
      {R"({"token": 123456789})", R"({"token": "<redacted>"})", "secret_value"},
      {"X-Api-Key: k-1234567", "X-Api-Key: <redacted>", "secret_value"},
      {"X-Agent-Token: Qm7zR2pLx9KdWq", "X-Agent-Token: <redacted>", "secret_value"},
      {"GET /x?token=s3cr3tvalue&page=2", "GET /x?token=<redacted>&page=2", "secret_value"},
      {"GET /x?key=s3cr3tvalue&page=2", "GET /x?key=<redacted>&page=2", "secret_value"},
      {"Authorization: Bearer eyJhbGciOi.J9-x_y", "Authorization: Bearer <redacted>", "bearer_token"},
      {"proxy-authorization: Digest 0a4f113b9c2e", "proxy-authorization: Digest <redacted>", "auth_credentials"},
      {"fetch https://ravi:pa55w0rd@files.example/x", "fetch https://<redacted>@files.example/x", "conn_creds"},
      {"sent wxa_AbCdEf123456 ok", "sent <redacted> ok", "agent_token"},
      {"key -----BEGIN PRIVATE KEY-----\\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\\n-----END PRIVATE KEY----- done",
       "key -----BEGIN PRIVATE KEY-----<redacted>-----END PRIVATE KEY----- done", "private_key"},
  };
  return cases;
}

TEST(SecretRedaction, EveryShapeLosesItsValueAndKeepsWhatTellsWhatItWas) {
  for (const auto& c : shapes()) {
    EXPECT_EQ(secret_redaction::redact(c.in), c.out) << c.in;
    std::string with_stars = c.out;
    with_stars.replace(with_stars.find("<redacted>"), 10, "***REDACTED***");
    EXPECT_EQ(secret_redaction::redact(c.in, "***REDACTED***"), with_stars) << c.in;
    // Redacting twice changes nothing more, and nothing is left for the scan.
    EXPECT_EQ(secret_redaction::redact(c.out), c.out) << c.in;
    EXPECT_TRUE(secret_redaction::scan(c.out).empty()) << c.out;
    EXPECT_TRUE(secret_redaction::scan(secret_redaction::redact(c.in, "***REDACTED***")).empty()) << c.in;
    const auto found = secret_redaction::scan(c.in);
    if (c.finding.empty()) {
      EXPECT_TRUE(found.empty()) << c.in;
    } else {
      ASSERT_FALSE(found.empty()) << c.in;
      EXPECT_EQ(found[0].type, c.finding) << c.in;
      EXPECT_LE(found[0].sample.size(), 24u);
    }
  }
}

TEST(SecretRedaction, OrdinaryLogTextStaysAsItWas) {
  const std::string lines[] = {
      "2026-01-05 10:00:00,123 INFO VedivUvaveviza.PlatformBridge: COMMAND_RECEIVED | id=c-17 type=POST_VOUCHER",
      "COMMAND_QUARANTINED | id=c-3 key=POST_VOUCHER:v-9 — skipping during poison cooldown",
      "HB_DEBUG_PRE_POST url=https://wexel.example/api/agent/heartbeat has_token=True",
      "token_count=5 tokens=3 password_reset=requested author=ravi",
      "Authorization header missing; basic checks passed",
      "agent_token=None firm_token=False api_key=",
      R"({"auth": {"mode": "device"}, "tokens": [1, 2]})",
      "FETCH_TALLY_DATA | company=Shree Traders response_len=5120",
      "COMMAND_RESULT_REPORTED | id=c-1 success=True http=200 bytes=812 sent=812 gzip=False ms=41",
      "password: ",
      "GET https://wexel.example/api/tally/agent/commands/next 200",
  };
  for (const auto& line : lines) {
    EXPECT_EQ(secret_redaction::redact(line), line);
    EXPECT_TRUE(secret_redaction::scan(line).empty()) << line;
  }
}

TEST(SecretRedaction, AKeyBlockLoggedOverManyLinesIsHiddenOnEachOfThem) {
  const std::string body1(64, 'A');
  const std::string body2 = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7";
  const std::string text = "2026-01-05 10:00:00,123 INFO loaded key\n-----BEGIN RSA PRIVATE KEY-----\n" + body1 + "\n" +
                           body2 + "\nab==\n-----END RSA PRIVATE KEY-----\nnext line stays";
  EXPECT_EQ(secret_redaction::redact(text),
            "2026-01-05 10:00:00,123 INFO loaded key\n-----BEGIN RSA PRIVATE KEY-----\n<redacted>\n<redacted>\n"
            "<redacted>\n-----END RSA PRIVATE KEY-----\nnext line stays");
  const auto found = secret_redaction::scan(text);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].type, "private_key");
  EXPECT_TRUE(secret_redaction::scan(secret_redaction::redact(text)).empty());

  // Line by line, as a log window is read: the block is carried from line to line, and a
  // window that begins inside a block still hides its long lines.
  secret_redaction::LineRedactor lines;
  EXPECT_EQ(lines.line("-----BEGIN PRIVATE KEY-----"), "-----BEGIN PRIVATE KEY-----");
  EXPECT_EQ(lines.line("ab+/cd=="), "<redacted>");
  EXPECT_EQ(lines.line("-----END PRIVATE KEY-----"), "-----END PRIVATE KEY-----");
  EXPECT_EQ(lines.line("ab+/cd=="), "ab+/cd==");
  secret_redaction::LineRedactor window;
  EXPECT_EQ(window.line(body2), "<redacted>");
  // A block cut off without its end stops at the first line that is no key material.
  secret_redaction::LineRedactor cut;
  EXPECT_EQ(cut.line("-----BEGIN EC PRIVATE KEY-----"), "-----BEGIN EC PRIVATE KEY-----");
  EXPECT_EQ(cut.line("MHcCAQEEIBkg"), "<redacted>");
  EXPECT_EQ(cut.line("2026-01-05 10:00:01,000 INFO next"), "2026-01-05 10:00:01,000 INFO next");
  // A certificate is public and stays.
  EXPECT_EQ(secret_redaction::redact("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"),
            "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----");
}

TEST(SecretRedaction, TheProcesssOwnSecretsGoWhereverTheyStandAndTheScanFindsThem) {
  // Shapes no pattern knows: only the values themselves give them away.
  const std::string identity = "Plain-Identity-7781";
  const std::string firm = "firm.Value/42+x";
  const std::string key = "kv9-api-7713";
  for (const auto& secret : {identity, firm, key}) event_log::register_secret(secret);
  const std::string older = "2025-12-01 09:00:00,000 INFO cloud said " + identity + " / " + firm + " and " + key;
  const std::string clean = secret_redaction::redact(older, "***REDACTED***");
  EXPECT_EQ(clean, "2025-12-01 09:00:00,000 INFO cloud said ***REDACTED*** / ***REDACTED*** and ***REDACTED***");
  const auto found = secret_redaction::scan(older);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].type, "live_secret");
  EXPECT_EQ(found[0].sample.find(identity), std::string::npos);
  EXPECT_TRUE(secret_redaction::scan(clean).empty());
}

}  // namespace
}  // namespace tally_agent
