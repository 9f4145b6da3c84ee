#include "tally_agent/foundation/provision.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/role_health.hpp"
#include "tally_agent/foundation/security.hpp"

namespace tally_agent::provision {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class ProvisionTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path data = tmp / "data";
  fs::path beside = tmp / "exe" / "wexel_connector_provision.json";
  fs::path in_data = data / "wexel_connector_provision.json";
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);  // 2027-01-15
  role_health::RoleHealth health{"run", Clocks::manual(clock)};
  log::ScopedCapture capture;

  void SetUp() override { fs::create_directories(data); }
  std::vector<fs::path> load_candidates() const { return {beside, in_data}; }
  std::vector<fs::path> import_candidates() const { return {in_data, beside}; }
  std::unique_ptr<Security> security() {
    SecurityOptions options;
    options.data_dir = data;
    options.home = tmp / "home";
    options.wall = clock;
    options.health = &health;
    return std::make_unique<Security>(options);
  }
  // One service start: settings load (with its provision step), identity, import, clean-up.
  ImportOutcome start(Config* out = nullptr) {
    ConfigLoadOptions options;
    options.data_dir = data;
    options.provision_candidates = load_candidates();
    options.wall = clock;
    Config config = Config::load(options);
    auto sec = security();
    ImportOutcome outcome = import_provision_if_present(config, *sec, *clock, import_candidates());
    sanitize_consumed_provision(data);
    if (out) *out = config;
    return outcome;
  }
  void expect_no_secret(const std::string& secret) {
    for (const std::string& m : capture->messages()) EXPECT_EQ(m.find(secret), std::string::npos) << m;
  }
};

TEST_F(ProvisionTest, LoadStepSkipsEveryUnusableFile) {
  struct Case { const char* file; const char* log; };
  const Case cases[] = {
      {R"({"agent_id": "a", "agent_token": "SECRET-1)", "PROVISION_LOAD_FAILED path="},
      {"SECRET-1 not json", "PROVISION_LOAD_FAILED path="},
      {R"(["SECRET-1"])", nullptr},
      {R"({"agent_id": "a", "agent_token": 12345})", nullptr},
      {R"({"agent_id": "a"})", nullptr},
      {R"({"agent_token": "SECRET-1", "package_expires_at": "2026-01-01T00:00:00Z"})",
       "PROVISION_EXPIRED path="},
      {R"({"agent_token": "SECRET-1", "package_expires_at": "next tuesday"})", "PROVISION_EXPIRY_INVALID path="},
      {R"({"agent_token": "SECRET-1", "package_expires_at": 17})", "PROVISION_EXPIRY_INVALID path="},
  };
  for (const Case& c : cases) {
    capture->clear();
    write(beside, c.file);
    EXPECT_FALSE(load_step(data, load_candidates(), *clock)) << c.file;
    EXPECT_FALSE(fs::exists(in_data)) << c.file;
    EXPECT_FALSE(fs::exists(data / "identity.json")) << c.file;
    if (c.log) {
      EXPECT_TRUE(capture->contains(c.log)) << c.file;
    }
    expect_no_secret("SECRET-1");
  }
}

TEST_F(ProvisionTest, LoadStepPersistsACopyAndRewritesTheIdentity) {
  write(data / "identity.json",
        R"({"device_id": "dev-keep", "agent_instance_id": "old", "user_email": "x@y", "created_at": "c"})");
  write(beside, R"({"agent_token": " tok-9 ", "user_email": "Owner@Example.COM",
                    "issued_at": "2027-01-01T00:00:00Z", "package_expires_at": "2027-02-01T00:00:00"})");
  const auto accepted = load_step(data, load_candidates(), *clock);
  ASSERT_TRUE(accepted);
  struct stat st{};
  ASSERT_EQ(::stat(in_data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const auto identity = read_json_object_file(data / "identity.json");
  ASSERT_TRUE(identity);
  EXPECT_EQ((*identity)["device_id"], "dev-keep");
  EXPECT_EQ((*identity)["agent_id"], nullptr);
  EXPECT_EQ((*identity)["agent_token"], "tok-9");
  EXPECT_EQ((*identity)["registered_email"], "owner@example.com");
  EXPECT_EQ((*identity)["provisioned_at"], "2027-01-01T00:00:00Z");
  EXPECT_EQ((*identity)["created_at"], "c");
  EXPECT_FALSE(identity->contains("agent_instance_id"));
  EXPECT_FALSE(identity->contains("user_email"));
  expect_no_secret("tok-9");
}

TEST_F(ProvisionTest, LoadStepKeepsAnUnreadableIdentityBesideInsteadOfOverwritingIt) {
  write(data / "identity.json", R"({"device_id": "d", "agent_token": "only-cop)");
  write(beside, R"({"agent_id": "a", "agent_token": "t"})");
  ASSERT_TRUE(load_step(data, load_candidates(), *clock));
  int aside = 0;
  for (const auto& e : fs::directory_iterator(data)) {
    aside += e.path().filename().string().rfind("identity.json.unreadable-", 0) == 0;
  }
  EXPECT_EQ(aside, 1);
  EXPECT_EQ((*read_json_object_file(data / "identity.json"))["agent_id"], "a");
}

TEST_F(ProvisionTest, AProvisionIsAppliedOnceAndANewOneAgain) {
  write(beside, R"({"agent_id": "agent-1", "agent_token": "tok-1", "cloud_url": "https://c.example/",
                    "company_policy": "workspace_expected", "registered_email": "A@B.in",
                    "issued_at": "2027-01-01T00:00:00Z", "tenant_id": "firm-1"})");
  Config config;
  const ImportOutcome first = start(&config);
  ASSERT_TRUE(first.imported);
  EXPECT_FALSE(first.settings_save_error);
  EXPECT_EQ(config.cloud_url.get(), "https://c.example");
  EXPECT_EQ(config.company_policy.get(), "workspace_expected");
  EXPECT_EQ(config.tenant_id.get(), "firm-1");
  EXPECT_FALSE(fs::exists(in_data));
  EXPECT_TRUE(fs::exists(beside)) << "a file outside the data directory stays";
  EXPECT_EQ(*read_file_text(data / "registered_email.txt"), "a@b.in");
  const auto archive = read_json_object_file(data / "wexel_connector_provision.consumed.json");
  ASSERT_TRUE(archive);
  EXPECT_FALSE(archive->contains("agent_token"));
  EXPECT_EQ((*archive)["agent_id"], "agent-1");
  EXPECT_EQ((*archive)["consumed_digest"].get<std::string>().size(), 64u);
  EXPECT_EQ(security()->credentials().agent_token, "tok-1");
  EXPECT_TRUE(capture->contains("PROVISION_IMPORTED agent_id=agent-1 email=a@b.in source="));
  expect_no_secret("tok-1");

  // The same file again at the next start: nothing changes, even after the user re-paired.
  security()->save_server_identity("agent-7", "tok-7");
  capture->clear();
  EXPECT_FALSE(start(&config).imported);
  EXPECT_TRUE(capture->contains("PROVISION_ALREADY_CONSUMED path="));
  EXPECT_EQ(security()->credentials().agent_id, "agent-7");
  EXPECT_FALSE(fs::exists(in_data));

  // A new provision (new token) is applied.
  write(beside, R"({"agent_id": "agent-2", "agent_token": "tok-2", "issued_at": "2027-01-10T00:00:00Z"})");
  EXPECT_TRUE(start().imported);
  EXPECT_EQ(security()->credentials().agent_id, "agent-2");
}

// One start looks at a consumed file twice (settings load, then import) but says so once,
// wherever the file lies.
TEST_F(ProvisionTest, AConsumedFileIsReportedOncePerStart) {
  const std::string file = R"({"agent_id": "agent-1", "agent_token": "tok-1", "issued_at": "2027-01-01T00:00:00Z"})";
  write(beside, file);
  ASSERT_TRUE(start().imported);
  const auto count = [&] {
    int n = 0;
    for (const std::string& m : capture->messages()) n += m.rfind("PROVISION_ALREADY_CONSUMED path=", 0) == 0;
    return n;
  };
  for (const fs::path& where : {beside, in_data}) {
    std::error_code ec;
    fs::remove(beside, ec);
    write(where, file);
    capture->clear();
    EXPECT_FALSE(start().imported) << where;
    EXPECT_EQ(count(), 1) << where;
    EXPECT_TRUE(capture->contains("PROVISION_ALREADY_CONSUMED path=" + where.string())) << where;
    fs::remove(where, ec);
  }
}

TEST_F(ProvisionTest, ADeeplyNestedFileIsUnreadableAndTouchesNothing) {
  std::string deep = R"({"agent_id": "a", "agent_token": "SECRET-1", "x": )";
  deep += std::string(30000, '[') + std::string(30000, ']') + "}";
  write(beside, deep);
  capture->clear();
  EXPECT_FALSE(load_step(data, load_candidates(), *clock));
  EXPECT_TRUE(capture->contains("PROVISION_LOAD_FAILED path=" + beside.string() +
                                " error=nested deeper than 64 levels"));
  EXPECT_FALSE(fs::exists(in_data));
  EXPECT_FALSE(fs::exists(data / "identity.json"));
  write(in_data, deep);
  Config config;
  config.data_dir = data;
  auto sec = security();
  EXPECT_FALSE(import_provision_if_present(config, *sec, *clock, import_candidates()).imported);
  EXPECT_TRUE(capture->contains("PROVISION_FILE_INVALID path=" + in_data.string() +
                                " error=nested deeper than 64 levels"));
  EXPECT_TRUE(fs::exists(in_data));
  expect_no_secret("SECRET-1");
}

TEST_F(ProvisionTest, ImportRefusesIncompleteOrExpiredFilesAndKeepsThem) {
  write(in_data, R"({"agent_token": "tok"})");
  Config config;
  config.data_dir = data;
  auto sec = security();
  EXPECT_FALSE(import_provision_if_present(config, *sec, *clock, import_candidates()).imported);
  EXPECT_TRUE(capture->contains("PROVISION_FILE_MISSING_AGENT_FIELDS path=" + in_data.string()));
  EXPECT_TRUE(fs::exists(in_data));

  write(in_data, R"({"agent_id": "a", "agent_token": "tok", "package_expires_at": "2020-01-01T00:00:00Z"})");
  EXPECT_FALSE(import_provision_if_present(config, *sec, *clock, import_candidates()).imported);
  EXPECT_FALSE(sec->agent_id());

  write(in_data, "{broken");
  write(beside, R"({"agent_id": "b", "agent_token": "tok-b"})");
  EXPECT_TRUE(import_provision_if_present(config, *sec, *clock, import_candidates()).imported);
  EXPECT_TRUE(capture->contains("PROVISION_FILE_INVALID path=" + in_data.string()));
  EXPECT_EQ(sec->agent_id(), "b");
}

TEST_F(ProvisionTest, SettingsThatCannotBeSavedKeepTheFileForTheNextStart) {
  write(in_data, R"({"agent_id": "a-1", "agent_token": "tok-1", "cloud_url": "https://c.example"})");
  Config unsaved;  // no data directory of its own, none for the process: its save fails
  auto sec = security();
  const ImportOutcome outcome = import_provision_if_present(unsaved, *sec, *clock, import_candidates());
  ASSERT_TRUE(outcome.settings_save_error);
  EXPECT_EQ(unsaved.cloud_url.get(), "https://c.example");
  EXPECT_TRUE(fs::exists(in_data));
  EXPECT_FALSE(fs::exists(data / "wexel_connector_provision.consumed.json"));
  EXPECT_TRUE(capture->contains("PROVISION_FILE_KEPT path=" + in_data.string()));

  Config config;
  const ImportOutcome next = start(&config);
  EXPECT_TRUE(next.imported);
  EXPECT_FALSE(next.settings_save_error);
  EXPECT_EQ(config.cloud_url.get(), "https://c.example");
  EXPECT_FALSE(fs::exists(in_data));
  EXPECT_EQ((*read_json_object_file(data / "config.json"))["cloud_url"], "https://c.example");
  expect_no_secret("tok-1");
}

TEST_F(ProvisionTest, AnIdentityThatCannotBeStoredKeepsTheFileWithItsToken) {
  write(in_data, R"({"agent_id": "a-1", "agent_token": "tok-1"})");
  Config config;
  config.data_dir = data;
  auto sec = security();
  // A directory in the identity file's place makes every identity write fail.
  fs::remove(data / "identity.json");
  fs::create_directories(data / "identity.json" / "block");
  const ImportOutcome outcome = import_provision_if_present(config, *sec, *clock, import_candidates());
  EXPECT_TRUE(capture->contains("IDENTITY_SAVE_CRITICAL"));
  EXPECT_FALSE(outcome.settings_save_error);
  EXPECT_TRUE(fs::exists(in_data));
  EXPECT_EQ((*read_json_object_file(in_data))["agent_token"], "tok-1");
  EXPECT_FALSE(fs::exists(data / "wexel_connector_provision.consumed.json"));
  EXPECT_TRUE(capture->contains("PROVISION_FILE_KEPT path=" + in_data.string()));

  fs::remove_all(data / "identity.json");
  auto next = security();
  EXPECT_TRUE(import_provision_if_present(config, *next, *clock, import_candidates()).imported);
  EXPECT_FALSE(fs::exists(in_data));
  EXPECT_EQ(security()->credentials().agent_token, "tok-1");
  expect_no_secret("tok-1");
}

TEST_F(ProvisionTest, ArchiveCleanUpRemovesAStaleToken) {
  write(data / "wexel_connector_provision.consumed.json", R"({"agent_id": "a", "agent_token": "old-tok"})");
  EXPECT_TRUE(sanitize_consumed_provision(data));
  const auto archive = read_json_object_file(data / "wexel_connector_provision.consumed.json");
  EXPECT_FALSE(archive->contains("agent_token"));
  EXPECT_EQ((*archive)["agent_id"], "a");
  EXPECT_FALSE(sanitize_consumed_provision(data));
  write(data / "wexel_connector_provision.consumed.json", "[1]");
  EXPECT_FALSE(sanitize_consumed_provision(data));
}

}  // namespace
}  // namespace tally_agent::provision
