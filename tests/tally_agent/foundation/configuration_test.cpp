/*
 * Checks how the configuration record is built, saved and changed while the service runs. Loading
 * starts from defaults and lays config.json, then the environment, then an accepted provision file
 * over them, and source_path tells where the result came from. Values that do not fit are skipped
 * with a warning, and a file that cannot be read as an object counts as absent but is kept aside
 * on the next save. Saving merges into the file, which the tray also writes. The firm, held in
 * tenant_id, has its own rules for being adopted or forgotten, and shared fields must bear reads
 * and writes from several threads.
 */
#include "tally_agent/foundation/configuration.hpp"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/log.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;
using env::ScopedEnv;

// Gives a test its own data folder, an environment without the settings under test, and a capture
// of the log, where most refusals become visible.
class ConfigurationTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  // Holds the overrides for the whole test, since load() may run several times and must see them
  // each time.
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  log::ScopedCapture capture;

  void SetUp() override {
    // Unsets these variables first, as a value from the developer's own shell would otherwise win
    // over the files that the tests write.
    for (const char* name : {"WEXEL_CLOUD_URL", "WEXEL_TENANT_ID", "WEXEL_FIRM_ID", "WEXEL_WORKSPACE_ID",
                             "WEXEL_SELECTED_COMPANY", "WEXEL_FIRM_TOKEN", "DURABLE_POST_JOURNAL_ENABLED"}) {
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }
  // A later call for the same name replaces the value, so a test can change a variable between two
  // loads.
  void set_env(const char* name, const char* value) { env_.push_back(std::make_unique<ScopedEnv>(name, value)); }
  void write_config(const std::string& text) { std::ofstream(tmp / "config.json", std::ios::binary) << text; }
  Config load() {
    // Both the data folder and the provision candidates point into the temporary folder, so a real
    // provision file on the machine cannot be picked up.
    ConfigLoadOptions options;
    options.data_dir = tmp.path();
    options.provision_candidates = {tmp / "wexel_connector_provision.json"};
    return Config::load(options);
  }
};

TEST_F(ConfigurationTest, NoFileNoEnvironmentGivesEveryDefault) {
  const Config c = load();
  EXPECT_EQ(c.to_json(), Config{}.to_json());
  EXPECT_EQ(c.source_path, "DEFAULT");
  EXPECT_EQ(c.cloud_url.get(), DEFAULT_CLOUD_URL);
  EXPECT_EQ(c.tenant_id.get(), "default");
  EXPECT_EQ(c.api_endpoint(), "/api/agent/heartbeat");
  const auto fields = c.to_json();
  // Fixes the number of saved fields, with the first and last key checked below. Adding a field
  // means changing this number.
  EXPECT_EQ(fields.size(), 46u);
  EXPECT_EQ(fields.begin().key(), "cloud_url");
  EXPECT_EQ(std::prev(fields.end()).key(), "durable_master_reconciliation_enabled");
  EXPECT_TRUE(capture->contains("CONFIG_LOADED | source=DEFAULT cloud_url=" + std::string(DEFAULT_CLOUD_URL) +
                                " workspace_id= tenant_id=default policy=connector_decides selected_company=''"));
}

TEST_F(ConfigurationTest, FileContentsTable) {
  struct Case {
    const char* file;
    const char* sync_path;
    const char* cloud_url;
    int tally_port;
    // True once the file parses as a JSON object, even if all its values were ignored. A file cut
    // off in the middle gives false, and the cloud_url readable at its start is not used.
    bool from_file;
  };
  // Three outcomes are mixed here. Some values are replaced on load, such as the local cloud
  // address, whose host and port both change. Values of the wrong type or too large for the field
  // leave the default, so "9000x" and 99999999999 both give 9000. A number written as 9001.0 is
  // whole and is accepted.
  const Case cases[] = {
      {R"({"api_sync_path": "/api/agent/sync"})", "/api/tally/sync", DEFAULT_CLOUD_URL.data(), 9000, true},
      {R"({"api_sync_path": "  "})", "/api/tally/sync", DEFAULT_CLOUD_URL.data(), 9000, true},
      {R"({"cloud_url": "http://localhost:8001/", "tally_port": 9050})", "/api/tally/sync", "http://127.0.0.1:8000", 9050, true},
      {R"({"tally_port": "9000x", "cloud_url": 12, "unknown_key": 1})", "/api/tally/sync", DEFAULT_CLOUD_URL.data(), 9000, true},
      {R"({"tally_port": 9001.0})", "/api/tally/sync", DEFAULT_CLOUD_URL.data(), 9001, true},
      {R"({"tally_port": 99999999999})", "/api/tally/sync", DEFAULT_CLOUD_URL.data(), 9000, true},
      {R"({"cloud_url": "https://x", "tally_p)", "/api/tally/sync", DEFAULT_CLOUD_URL.data(), 9000, false},
      {"[1, 2, 3]", "/api/tally/sync", DEFAULT_CLOUD_URL.data(), 9000, false},
      {"", "/api/tally/sync", DEFAULT_CLOUD_URL.data(), 9000, false},
      {"\xff\xfe{garbage", "/api/tally/sync", DEFAULT_CLOUD_URL.data(), 9000, false},
  };
  for (const Case& c : cases) {
    write_config(c.file);
    const Config config = load();
    EXPECT_EQ(config.api_sync_path, c.sync_path) << c.file;
    EXPECT_EQ(config.cloud_url.get(), c.cloud_url) << c.file;
    EXPECT_EQ(config.tally_port, c.tally_port) << c.file;
    EXPECT_EQ(config.source_path, c.from_file ? (tmp / "config.json").string() : "DEFAULT") << c.file;
  }
  // Loading never rewrites the file, even when it fixes a value in memory.
  write_config(R"({"cloud_url": "http://localhost:8001/"})");
  (void)load();
  EXPECT_EQ(*read_file_text(tmp / "config.json"), R"({"cloud_url": "http://localhost:8001/"})");
  // The capture has not been cleared since the test began, so this finds the warning from the rows
  // in the table.
  EXPECT_TRUE(capture->contains("CONFIG_VALUE_IGNORED | key=tally_port reason=wrong type"));
}

// Range first, conversion after: a value no field can hold is ignored with the warning, never
// converted (1e300 is undefined behaviour in a cast; 2^64-1 read as signed would be -1).
TEST_F(ConfigurationTest, NumbersOutOfRangeAreIgnoredBeforeAnyConversion) {
  // The values sit around the limits of the types involved: 2147483648 is one more than an int
  // holds, 9223372036854775808 one more than a signed 64-bit number, and 18446744073709551616 one
  // more than an unsigned one, which the JSON library therefore reads as floating point. The last
  // row fits the range but is not whole.
  const char* cases[] = {
      R"({"tally_port": 1e300})",
      R"({"tally_port": -1e300})",
      R"({"tally_port": 9.3e18})",
      R"({"tally_port": 18446744073709551615})",
      R"({"tally_port": 18446744073709551616})",
      R"({"tally_port": 9223372036854775808})",
      R"({"tally_port": -9223372036854775808})",
      R"({"tally_port": 2147483648})",
      R"({"tally_port": 9000.5})",
  };
  for (const char* file : cases) {
    // Cleared for each row, so that a warning left by the row before cannot satisfy the check.
    capture->clear();
    write_config(file);
    const Config config = load();
    EXPECT_EQ(config.tally_port, 9000) << file;
    EXPECT_TRUE(capture->contains("CONFIG_VALUE_IGNORED | key=tally_port reason=wrong type")) << file;
  }
  // The ends of the int range are accepted for these fields, even a negative interval: loading
  // checks here that the number fits, not that it makes sense.
  write_config(R"({"master_sync_minutes": 2147483647, "sync_interval": -2147483648, "batch_size": 7.0})");
  const Config edge = load();
  EXPECT_EQ(edge.master_sync_minutes, 2147483647);
  EXPECT_EQ(edge.sync_interval, -2147483648);
  EXPECT_EQ(edge.batch_size, 7);
}

// A whole number that no TCP port has is ignored with a warning and the default port stays;
// the ends of the port range are taken as they are.
TEST_F(ConfigurationTest, ATallyPortOutsideThePortRangeKeepsTheDefault) {
  struct Case {
    const char* file;
    int port;
    // Tells a port that was refused from one that merely equals the default, since both end as
    // 9000.
    bool warned;
  };
  const Case cases[] = {
      {R"({"tally_port": 0})", 9000, true},         {R"({"tally_port": -1})", 9000, true},
      {R"({"tally_port": 65536})", 9000, true},     {R"({"tally_port": 2147483647})", 9000, true},
      {R"({"tally_port": 1})", 1, false},           {R"({"tally_port": 65535})", 65535, false},
      {R"({"tally_port": 9009, "sync_interval": 0})", 9009, false},
  };
  for (const Case& c : cases) {
    capture->clear();
    write_config(c.file);
    const Config config = load();
    EXPECT_EQ(config.tally_port, c.port) << c.file;
    EXPECT_EQ(capture->contains("CONFIG_VALUE_IGNORED | key=tally_port reason=not a port (1-65535) value="), c.warned)
        << c.file;
  }
}

// A file nested deeper than the JSON reader takes is unreadable: defaults, the warning, and
// a save that keeps the file aside instead of writing its depth back.
TEST_F(ConfigurationTest, DeeplyNestedFileIsUnreadable) {
  // The token comes before the deep part, yet it is not taken over: one nesting error makes the
  // whole file unreadable. The 20000 levels are far beyond the 64 that the reader allows.
  std::string deep = R"({"firm_token": "keep-me", "tray_key": )";
  for (int i = 0; i < 20000; ++i) deep += "[";
  for (int i = 0; i < 20000; ++i) deep += "]";
  deep += "}";
  write_config(deep);
  Config c = load();
  EXPECT_EQ(c.firm_token, "");
  EXPECT_EQ(c.source_path, "DEFAULT");
  EXPECT_TRUE(capture->contains("CONFIG_UNREADABLE | path=" + (tmp / "config.json").string() +
                                " error=nested deeper than 64 levels"));
  // Saving has to succeed although the old file could not be read, or a damaged file would block
  // all later changes.
  ASSERT_TRUE(c.save());
  const auto saved = read_file_text(tmp / "config.json");
  ASSERT_TRUE(saved);
  // The old file has more than 40000 brackets, so a size under 4096 proves that its content was
  // not carried into the new one.
  EXPECT_LT(saved->size(), 4096u);
  int aside = 0;
  for (const auto& e : fs::directory_iterator(tmp.path()))
    if (e.path().filename().string().rfind("config.json.unreadable-", 0) == 0) ++aside;
  EXPECT_EQ(aside, 1);
}

TEST_F(ConfigurationTest, UnparseableFileWarnsWithPositionOnly) {
  // The break comes after the token, so an error message that quoted the text around it would put
  // the token in the log. The loop below looks through all the messages, not just the warning.
  write_config("{\"firm_token\": \"SECRET-TOKEN-123\", broken");
  (void)load();
  bool warned = false;
  for (const std::string& m : capture->messages()) {
    EXPECT_EQ(m.find("SECRET-TOKEN"), std::string::npos) << m;
    if (m.rfind("CONFIG_UNREADABLE | path=", 0) == 0) warned = true;
  }
  EXPECT_TRUE(warned);
}

TEST_F(ConfigurationTest, MissingFileIsAFirstStartNotAFault) {
  (void)load();
  // Defaults are normal on a first start, and a warning there would send an operator looking for
  // damage that does not exist.
  EXPECT_FALSE(capture->contains("CONFIG_UNREADABLE"));
}

TEST_F(ConfigurationTest, EnvironmentOverridesAndTheFirmIdFallback) {
  write_config(R"({"tenant_id": "from-file", "workspace_id": "ws-file"})");
  // With no WEXEL_TENANT_ID set, this variable supplies the tenant and wins over the file. The
  // source is still reported as the file.
  set_env("WEXEL_FIRM_ID", "firm-env");
  Config c = load();
  EXPECT_EQ(c.tenant_id.get(), "firm-env");
  EXPECT_EQ(c.source_path, (tmp / "config.json").string());
  set_env("WEXEL_TENANT_ID", "tenant-env");
  set_env("WEXEL_WORKSPACE_ID", "ws-env");
  // An empty variable counts as unset, so the cloud address keeps its default instead of becoming
  // blank.
  set_env("WEXEL_CLOUD_URL", "");
  c = load();
  EXPECT_EQ(c.tenant_id.get(), "tenant-env");
  EXPECT_EQ(c.workspace_id, "ws-env");
  EXPECT_EQ(c.source_path, "ENV");
  EXPECT_EQ(c.cloud_url.get(), DEFAULT_CLOUD_URL);
}

TEST_F(ConfigurationTest, SaveKeepsOtherWritersKeysOwnerOnlyAndTheFirmRuleDropsTheTrayFirm) {
  // Mixes keys of the record, such as tenant_id and sync_interval, with keys that only the tray
  // knows. A save must update the first kind and carry the second through unchanged.
  write_config(R"({"wexel_url": "https://tray", "node_label": "Front desk", "firm_id": "F1",
                   "device_id": "d-1", "autostart": true, "tenant_id": "F1", "sync_interval": 60})");
  Config c = load();
  c.batch_size = 50;
  ASSERT_TRUE(c.save());
  auto saved = read_ordered_json_file(tmp / "config.json");
  ASSERT_TRUE(saved);
  // The file began with wexel_url, so this shows that the record's own fields are written first
  // and the foreign keys come after them.
  EXPECT_EQ(saved->begin().key(), "cloud_url");
  EXPECT_EQ((*saved)["batch_size"], 50);
  EXPECT_EQ((*saved)["sync_interval"], 60);
  EXPECT_EQ((*saved)["node_label"], "Front desk");
  EXPECT_EQ((*saved)["autostart"], true);
  EXPECT_EQ((*saved)["firm_id"], "F1");
  struct stat st{};
  ASSERT_EQ(::stat((tmp / "config.json").c_str(), &st), 0);
  // The file can hold the firm token, so no other user of the machine may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // Both the status 409 and this code inside a detail object are needed. The call then resets the
  // tenant, saves the record and reports true.
  EXPECT_TRUE(forget_firm_if_unknown(c, 409, R"({"detail": {"code": "AGENT_FIRM_UNKNOWN"}})"));
  EXPECT_EQ(c.tenant_id.get(), "default");
  saved = read_ordered_json_file(tmp / "config.json");
  EXPECT_EQ((*saved)["tenant_id"], "default");
  // The tray's own firm key goes as well, although other foreign keys are kept, since it names the
  // same rejected firm.
  EXPECT_FALSE(saved->contains("firm_id"));
  EXPECT_EQ((*saved)["wexel_url"], "https://tray");
  EXPECT_TRUE(capture->contains("FIRM_UNKNOWN_CLEARED | 'F1' is not a registered firm - cleared."));
}

TEST_F(ConfigurationTest, FirmRuleLeavesEverythingElseAlone) {
  struct Case { std::optional<int> status; const char* body; };
  // Each row misses one part of the condition: another code, another status, no answer at all, a
  // detail that is plain text, or a body that is not a JSON object.
  const Case cases[] = {
      {409, R"({"detail": {"code": "OTHER"}})"},
      {404, R"({"detail": {"code": "AGENT_FIRM_UNKNOWN"}})"},
      {std::nullopt, ""},
      {409, R"({"detail": "AGENT_FIRM_UNKNOWN"})"},
      {409, "<html>conflict</html>"},
      {409, "[]"},
  };
  Config c;
  // Set by hand because the record was not loaded. A wrong save would then create config.json
  // here, which the check after the loop would find.
  c.data_dir = tmp.path();
  c.tenant_id = "F9";
  for (const Case& k : cases) {
    EXPECT_FALSE(forget_firm_if_unknown(c, k.status, k.body)) << k.body;
    EXPECT_EQ(c.tenant_id.get(), "F9");
  }
  EXPECT_FALSE(fs::exists(tmp / "config.json"));
  // A body that cannot be handled leaves a log entry instead of an exception, and the firm stays
  // as it was.
  EXPECT_TRUE(capture->contains("FIRM_UNKNOWN_CLEAR_FAILED: "));
}

TEST_F(ConfigurationTest, SaveOverAnUnreadableFileMovesItAsideFirst) {
  write_config("{\"firm_token\": \"only-copy\"");
  Config c = load();
  ASSERT_TRUE(c.save());
  int aside = 0;
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    if (e.path().filename().string().rfind("config.json.unreadable-", 0) == 0) {
      ++aside;
      // The moved file keeps its bytes exactly, because it may hold the only copy of the token.
      EXPECT_EQ(*read_file_text(e.path()), "{\"firm_token\": \"only-copy\"");
    }
  }
  EXPECT_EQ(aside, 1);
  EXPECT_TRUE(read_json_object_file(tmp / "config.json"));
}

// The tray pairs this PC while the service runs and stores the firm in config.json: a record
// that names no firm takes it; a record with a firm, or a firm set by the environment, keeps
// its own.
TEST_F(ConfigurationTest, ARecordWithoutAFirmAdoptsTheOneStoredSinceItWasLoaded) {
  Config config = load();
  ASSERT_EQ(config.tenant_id.get(), "default");
  EXPECT_FALSE(adopt_stored_firm(config));  // no file yet
  // None of these names a firm: " NONE " is an unpaired word once trimmed and compared without
  // case, 7 is not text, the third is not JSON, and firm_id alone is not enough because the firm
  // is read from tenant_id.
  for (const char* unpaired : {R"({"tenant_id": " NONE "})", R"({"tenant_id": 7})", "not json", R"({"firm_id": "firm-x"})"}) {
    write_config(unpaired);
    EXPECT_FALSE(adopt_stored_firm(config)) << unpaired;
    EXPECT_EQ(config.tenant_id.get(), "default") << unpaired;
  }
  write_config(R"({"firm_id": "firm-acme", "tenant_id": " firm-acme "})");
  EXPECT_TRUE(adopt_stored_firm(config));
  EXPECT_EQ(config.tenant_id.get(), "firm-acme");
  write_config(R"({"tenant_id": "firm-other"})");
  EXPECT_FALSE(adopt_stored_firm(config)) << "a record with a firm keeps it";
  EXPECT_EQ(config.tenant_id.get(), "firm-acme");

  config.tenant_id.set("default");
  // The variable has the same value as the record, yet it still blocks the firm in the file. Being
  // set is what counts, not what it says.
  set_env("WEXEL_TENANT_ID", "default");
  EXPECT_FALSE(adopt_stored_firm(config)) << "the environment decides the firm";
  EXPECT_EQ(config.tenant_id.get(), "default");
  for (const char* tenant : {"", "Default", " null ", "LOCAL", "unknown", "undefined", "none"}) {
    EXPECT_TRUE(is_unpaired_firm(tenant)) << tenant;
  }
  EXPECT_FALSE(is_unpaired_firm("firm-acme"));
  EXPECT_FALSE(is_unpaired_firm("Acme-Firm"));
}

TEST_F(ConfigurationTest, SwitchesReadTheirVariableFirst) {
  Config c;
  // The fixture has unset the variable, so the answer comes from the field, which is on by
  // default.
  EXPECT_TRUE(c.switch_enabled("durable_post_journal_enabled"));
  // Without a record the answer is off, even for a switch whose default is on.
  EXPECT_FALSE(feature_enabled(nullptr, "durable_post_journal_enabled"));
  struct Case { const char* value; bool on; };
  // A variable that is set decides alone: empty or "2" turns the switch off instead of falling
  // back to the field, which is on. Accepted words are trimmed and compared without case.
  for (const Case& k : {Case{"0", false}, Case{"", false}, Case{"Yes", true}, Case{" on ", true}, Case{"2", false}}) {
    ScopedEnv e("DURABLE_POST_JOURNAL_ENABLED", k.value);
    EXPECT_EQ(c.switch_enabled("durable_post_journal_enabled"), k.on) << k.value;
    EXPECT_EQ(feature_enabled(&c, "durable_post_journal_enabled"), k.on) << k.value;
  }
  c.stale_detection_enabled = false;
  EXPECT_FALSE(c.switch_enabled("stale_detection_enabled"));
  // An unknown name reads as off, so a misspelt switch cannot turn anything on.
  EXPECT_FALSE(c.switch_enabled("not_a_field"));
}

TEST_F(ConfigurationTest, AcceptedProvisionOverridesTheEnvironmentAndSaves) {
  set_env("WEXEL_TENANT_ID", "tenant-env");
  // The workspace and the policy belong to the earlier setup. The provision names neither, so both
  // must return to their defaults, while the tray's node_label has to survive.
  write_config(R"({"workspace_id": "ws-1", "company_policy": "workspace_expected", "node_label": "PC-7"})");
  std::ofstream(tmp / "wexel_connector_provision.json")
      << R"({"agent_id": "agent-1", "agent_token": "tok-1", "cloud_url": "https://cloud.example//",
             "tenant_id": " firm-42 "})";
  const Config c = load();
  EXPECT_EQ(c.tenant_id.get(), "firm-42");
  // All the slashes at the end are removed, not just one.
  EXPECT_EQ(c.cloud_url.get(), "https://cloud.example");
  EXPECT_EQ(c.workspace_id, "");
  EXPECT_EQ(c.company_policy.get(), "connector_decides");
  EXPECT_EQ(c.source_path, "PROVISIONED");
  // No save is called here: accepting a provision writes the file during the load, unlike a plain
  // load, which leaves it alone.
  const auto saved = read_json_object_file(tmp / "config.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["tenant_id"], "firm-42");
  EXPECT_EQ((*saved)["node_label"], "PC-7");
}

// Readers and a writer of one shared field at once: the thread sanitizer run reports any
// unguarded access; here the field must end as the writer left it, and a copy of the record
// made meanwhile must hold one of the values whole.
TEST_F(ConfigurationTest, ASharedFieldReplacedWhileOthersReadItEndsWithTheLastWrite) {
  Config c;
  // The two values differ in both length and letter, so a copy mixed from them would match
  // neither.
  const std::string a(200, 'a');
  const std::string b(300, 'b');
  c.tenant_id = a;
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) c.tenant_id = (i % 2 == 0) ? b : a;
    c.tenant_id = "firm-final";
  });
  std::vector<std::thread> readers;
  std::atomic<int> whole{0};
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // The copy is taken while the writer may be replacing the field, so copying the record has
        // to guard the field as much as reading it does.
        const Config copy = c;
        const std::string seen = copy.tenant_id;
        if (seen == a || seen == b || seen == "firm-final") whole.fetch_add(1);
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  // Two readers with 2000 rounds each make 4000, so a single torn value would lower the count.
  EXPECT_EQ(whole.load(), 4000);
  EXPECT_EQ(c.tenant_id.get(), "firm-final");
  EXPECT_EQ(Config(c).tenant_id.get(), "firm-final");
}

}  // namespace
}  // namespace tally_agent
