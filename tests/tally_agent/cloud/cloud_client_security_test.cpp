/*
 * Checks what the cloud client sends when it registers and uploads vouchers, and that the secrets
 * it holds become known for redaction. The fixture joins a fake cloud, a temporary data directory
 * and a manual clock; tests call the client and then inspect the requests the fake recorded.
 * Several tests edit the configuration after the client was built, and the next call has to follow
 * the new values. Upload tests register first, so that an agent id exists.
 */
#include "tally_agent/cloud/cloud_client_security.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/foundation/event_log.hpp"
#include "tally_agent/foundation/security.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;
using testing::FakeCloud;
using testing::TempDir;
namespace routes = testing::cloud_routes;

class ConnectorCloudClientTest : public ::testing::Test {
 protected:
  // Security has to be built before the client, which is handed a reference to it. The cloud
  // address ends in a slash, and requests must still arrive at the expected routes.
  ConnectorCloudClientTest() {
    config.cloud_url = cloud.url() + "/";
    config.tenant_id = "Acme-Firm";
    config.workspace_id = "ws-1";
    SecurityOptions options;
    options.data_dir = dir.path();
    options.home = dir.path() / "home";
    options.wall = clock;
    options.version = "9.9.9";
    security = std::make_unique<Security>(options);
    CloudClientOptions client_options;
    client_options.connector_version = "9.9.9";
    client = std::make_unique<ConnectorCloudClient>(config, *security, &db, dir.path(), Clocks::manual(clock),
                                                    client_options);
  }
  // The legacy signatures are checked against the text of this file. If it is missing, the key is
  // an empty string and no error is raised.
  std::string master_key() const { return read_file_text(dir.path() / "master.key").value_or(""); }

  FakeCloud cloud;
  TempDir dir;
  // Security and the client share this clock, so both see the same time.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);
  Config config;
  // The database file lies in dir, so dir must be declared earlier. The client comes last and is
  // therefore destroyed before the security object and database it was given.
  Database db{dir.path() / "sync.db"};
  std::unique_ptr<Security> security;
  std::unique_ptr<ConnectorCloudClient> client;
};

TEST_F(ConnectorCloudClientTest, RegistersWithTheDeviceIdentityAndStoresTheAgent) {
  ASSERT_TRUE(client->register_agent());
  auto sent = cloud.requests_to(routes::kRegister);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(FakeCloud::verify_legacy_signature(sent[0], master_key()));
  EXPECT_EQ(sent[0].header("X-Device-Id"), security->device_id());
  EXPECT_EQ((*FakeCloud::json_body(sent[0]))["device_fingerprint"], security->get_fingerprint());
  EXPECT_EQ(security->credentials().agent_id, "agent-fake-0001");

  // The record is read as it stands: a tenant changed to an unpaired one stops registration.
  config.tenant_id.set("Default ");
  // "Default " counts as unpaired despite its capital letter and trailing space. The refusal comes
  // before anything is sent, so the count stays at one.
  EXPECT_FALSE(client->register_agent(true));
  EXPECT_EQ(cloud.count(routes::kRegister), 1u);
}

TEST_F(ConnectorCloudClientTest, UploadsAreSignedInTheModeTheRecordAsks) {
  ASSERT_TRUE(client->register_agent());
  // The narration starts with a rupee sign written as UTF-8 bytes; the last check of this test
  // requires those bytes in the body unchanged, not as an escape.
  const ordered_json vouchers = ordered_json::array({{{"guid", "g1"}, {"narration", "\xE2\x82\xB9 paid"}}});
  EXPECT_EQ(client->sync_vouchers_batch("Acme", vouchers, "c-1").status, 200);
  auto legacy = cloud.requests_to(routes::kSync).back();
  EXPECT_TRUE(FakeCloud::verify_legacy_signature(legacy, master_key()));
  EXPECT_EQ(legacy.header("X-Idempotency-Key"), "v-sync-c-1");
  EXPECT_EQ(legacy.header("X-Agent-Id"), "agent-fake-0001");

  // Setting the key id and the key moves the same client to key signatures from its next call on,
  // without a restart or a new registration.
  config.api_key_id = "kid";
  config.api_key = "signing-secret";
  EXPECT_EQ(client->sync_vouchers_batch("Acme", vouchers, "c-2").status, 200);
  auto keyed = cloud.requests_to(routes::kSync).back();
  EXPECT_TRUE(FakeCloud::verify_key_signature(keyed, "signing-secret"));
  // The idempotency key is the chunk id behind "v-sync-" only in the legacy mode; the keyed mode
  // must use another value.
  EXPECT_NE(keyed.header("X-Idempotency-Key"), "v-sync-c-2");
  EXPECT_NE(keyed.body.find("\xE2\x82\xB9"), std::string::npos);
}

TEST_F(ConnectorCloudClientTest, AChunkGivenAsCanonicalTextsGoesAsItIsAndIsSignedInBothModes) {
  ASSERT_TRUE(client->register_agent());
  // These values are easily changed by a second round of serialising: a four-byte character, a
  // tab, the byte 7F and the number 100.0.
  const ordered_json first = {{"guid", "g1"}, {"narration", "\xE2\x82\xB9 paid \xF0\x9F\x98\x80"}, {"amount", 100.0}};
  const ordered_json second = {{"guid", "g2"}, {"narration", "tab\there \x7f"}};
  const std::string a = json_text::canonical(first);
  const std::string b = json_text::canonical(second);
  const std::string list = "[" + a + "," + b + "]";

  EXPECT_TRUE(client->sync_voucher_chunk("Acme", {a, b}, "c-1").delivered());
  const auto legacy = cloud.requests_to(routes::kSync).back();
  // Finding the joined list byte for byte proves the texts were not written anew, and the fields
  // around it pin their order in the body.
  EXPECT_NE(legacy.body.find(R"("sync_type":"vouchers_batch","vouchers":)" + list + R"(,"action":"upsert")"),
            std::string::npos);
  EXPECT_TRUE(FakeCloud::verify_legacy_signature(legacy, master_key()));
  EXPECT_EQ(legacy.header("X-Idempotency-Key"), "v-sync-c-1");
  EXPECT_EQ((*FakeCloud::json_body(legacy))["chunk_id"], "c-1");

  config.api_key_id = "kid";
  config.api_key = "signing-secret";
  EXPECT_TRUE(client->sync_voucher_chunk("Acme", {a, b}, "c-2").delivered());
  const auto keyed = cloud.requests_to(routes::kSync).back();
  EXPECT_TRUE(FakeCloud::verify_key_signature(keyed, "signing-secret"));
  EXPECT_NE(keyed.body.find(list), std::string::npos);

  // An empty chunk sends nothing and holds nothing back.
  EXPECT_TRUE(client->sync_voucher_chunk("Acme", {}, "c-3").delivered());
  EXPECT_EQ(cloud.count(routes::kSync), 2u);
}

// The run's live secrets are known for redaction as soon as the client holds them: the token
// stored on disk from construction on, a token the cloud assigns, and the record's keys.
TEST_F(ConnectorCloudClientTest, HeldSecretsAreRegisteredForRedaction) {
  TempDir other;
  const std::string stored_token = "Stored.Tok3n.On.Disk";
  // The identity has to be on disk before Security is constructed, as the stored token is expected
  // to be known without any registration call.
  ASSERT_TRUE(atomic_write_text(other.path() / "identity.json",
                                ordered_json{{"device_id", "dev-stored-1"},
                                             {"agent_id", "agent-stored"},
                                             {"agent_token", stored_token}}
                                    .dump(2)));
  SecurityOptions options;
  options.data_dir = other.path();
  options.home = other.path() / "home";
  options.wall = clock;
  Security stored(options);
  // No database is given and no request is made; constructing the client must be enough to
  // register the token.
  ConnectorCloudClient holder(config, stored, nullptr, other.path(), Clocks::manual(clock));
  EXPECT_EQ(event_log::redact_registered("t=" + stored_token), "t=<redacted>");

  ASSERT_TRUE(client->register_agent());
  const std::string assigned = *security->credentials().agent_token;
  EXPECT_EQ(event_log::redact_registered(assigned), "<redacted>");

  // The spaces around the token are not part of the secret: the trimmed text must be redacted
  // below. Both values enter the record after the client was built, so the upload that follows has
  // to pick them up.
  config.firm_token = " Firm-Plain-8812 ";
  config.api_key = "Key.Plain.5523";
  EXPECT_EQ(client->sync_vouchers_batch("Acme", ordered_json::array({{{"guid", "g1"}}}), "c-9").status, 200);
  EXPECT_EQ(event_log::redact_registered("Firm-Plain-8812 / Key.Plain.5523"), "<redacted> / <redacted>");
}

}  // namespace
}  // namespace tally_agent
