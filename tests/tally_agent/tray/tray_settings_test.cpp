// The tray's settings in config.json beside the connector's record, the provision search, the
// effective cloud URL, the health snapshot's age rule, the identity reads, device-id
// reconciliation and the logon entry. Real files in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <fstream>
#include <thread>

#include "platform/autostart.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/clock.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/tray/first_time_setup.hpp"
#include "tally_agent/tray/tray_autostart.hpp"
#include "tally_agent/tray/tray_identity.hpp"
#include "tally_agent/tray/tray_settings.hpp"

namespace tally_agent::tray {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Each test builds a TrayPlace on its own TempDir, puts files there by hand with this helper or
// through save_config, runs one of the tray's functions and then looks at the files, the
// environment or the captured log. The helper creates the parent folders first, so a test can name
// a folder that does not exist yet, and it replaces a file that is already there. Variables that
// the code reads or exports are held by ScopedEnv, since the environment is shared by the whole
// process.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Reads the file without load_config, so a test sees what is really on disk. The result is
// dereferenced unchecked: the file must exist and parse.
ordered_json file_json(const fs::path& path) { return *read_ordered_json_file(path); }

TEST(TraySettings, ConfigRecordAndTrayKeysSurviveEachOthersWrites) {
  TempDir dir;
  const TrayPlace place = TrayPlace::in(dir.path());
  SettingsChange tray_keys;
  tray_keys.set = {{"wexel_url", "https://api.example.test"}, {"node_label", "Caf\u00e9"}, {"firm_id", "firm-a"}};
  ASSERT_TRUE(save_config(place, tray_keys));

  // This record was never loaded from the file and knows nothing of the tray's keys, so its save
  // has to merge into what is on disk instead of replacing it.
  Config config;
  config.data_dir = dir.path();
  config.firm_token = "secret-firm-token";
  ASSERT_TRUE(config.save());
  ordered_json after = file_json(place.config_path());
  EXPECT_EQ(after["firm_id"], "firm-a");  // the record's save keeps the tray's keys
  EXPECT_EQ(after["node_label"], "Caf\u00e9");

  // One change can both remove and set keys. Keys it does not name, such as the record's
  // firm_token, must come through untouched.
  SettingsChange unlink;
  unlink.remove = {"firm_id"};
  unlink.set = {{"device_id", "dev-0123456789ab"}};
  ASSERT_TRUE(save_config(place, unlink));
  after = file_json(place.config_path());
  EXPECT_FALSE(after.contains("firm_id"));
  EXPECT_EQ(after["firm_token"], "secret-firm-token");
  EXPECT_EQ(after["device_id"], "dev-0123456789ab");
  // Indented by 2, non-ASCII escaped, and only the owner may read the firm token.
  const std::string text = *read_file_text(place.config_path());
  EXPECT_NE(text.find("\n  \"wexel_url\""), std::string::npos);
  EXPECT_NE(text.find("Caf\\u00e9"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(place.config_path().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Four threads save tray keys while a fifth saves the connector's record, all to one config.json.
// A save keeps the keys it does not name, so two saves that overlapped between reading and writing
// would put back an old value of someone else's key.
TEST(TraySettings, ConcurrentWritersLoseNothing) {
  TempDir dir;
  const TrayPlace place = TrayPlace::in(dir.path());
  constexpr int kRounds = 40;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        SettingsChange change;
        // Each thread has a key of its own that counts from 0 to 39. A final value below 39 would
        // mean that another writer put an older copy back.
        change.set["writer_" + std::to_string(w)] = i;
        if (w == 0) change.set["firm_id"] = "firm-paired";  // the pairing's write
        if (w == 1) change.set["device_id"] = "dev-00000000000" + std::to_string(i % 10);  // reconciliation
        ASSERT_TRUE(save_config(place, change));
      }
    });
  }
  writers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      Config config;
      config.data_dir = dir.path();
      ASSERT_TRUE(config.save());
    }
  });
  for (auto& t : writers) t.join();
  const ordered_json after = file_json(place.config_path());
  EXPECT_EQ(after["firm_id"], "firm-paired");
  for (int w = 0; w < 4; ++w) EXPECT_EQ(after["writer_" + std::to_string(w)], kRounds - 1) << w;
  // Only the record's save brings this key, so its presence shows that the fifth thread's writes
  // survived as well.
  EXPECT_TRUE(after.contains("tally_port"));
}

TEST(TraySettings, UnreadableFileReadsEmptyAndIsMovedAsideBeforeAWrite) {
  TempDir dir;
  const TrayPlace place = TrayPlace::in(dir.path());
  // The closing brace is left out, so the text does not parse, yet it holds a token that a plain
  // overwrite would destroy.
  write(place.config_path(), "{\"firm_token\": \"only-copy\"");
  EXPECT_TRUE(load_config(place).empty());
  SettingsChange change;
  change.set["node_label"] = "PC";
  ASSERT_TRUE(save_config(place, change));
  bool kept = false;
  // The end of the moved file's name is not fixed, so the folder is searched by prefix and the
  // content is checked for the token.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path().filename().string().starts_with("config.json.unreadable-")) {
      kept = read_file_text(entry.path())->find("only-copy") != std::string::npos;
    }
  }
  EXPECT_TRUE(kept);
  EXPECT_EQ(load_config(place)["node_label"], "PC");
}

TEST(TraySettings, ProvisionSearchOrderAndCaseDuplicates) {
  TempDir dir;
  TrayPlace place = TrayPlace::in(dir / "data");
  place.working_dir = dir / "cwd";
  place.program_dir = dir / "bin";
  EXPECT_TRUE(load_provision(place).empty());
  // The program folder's file wins over the data folder's, and the slash at the end of its URL is
  // dropped.
  write(place.program_dir / std::string(PROVISION_FILE), R"({"cloud_url": "https://bin.test/"})");
  write(place.data_dir / std::string(PROVISION_FILE), R"({"cloud_url": "https://data.test"})");
  EXPECT_EQ(provisioned_wexel_url(place), "https://bin.test");
  write(place.working_dir / std::string(PROVISION_FILE), R"(["not", "an", "object"])");
  EXPECT_EQ(provisioned_wexel_url(place), "https://bin.test");  // skipped silently
  // The working folder comes first of the three, so a usable file there now hides the other two.
  write(place.working_dir / std::string(PROVISION_FILE), R"({"cloud_url": "https://cwd.test"})");
  EXPECT_EQ(provisioned_wexel_url(place), "https://cwd.test");

  log::ScopedCapture capture;
  // Text that does not parse is passed over like the array above, but this time a log line names
  // the file.
  write(place.working_dir / std::string(PROVISION_FILE), "{broken");
  EXPECT_EQ(provisioned_wexel_url(place), "https://bin.test");
  EXPECT_TRUE(capture->contains("TRAY: Could not read provision file " +
                                (place.working_dir / std::string(PROVISION_FILE)).string()));

  // The three folders differ only in letter case, so they count as one place and give one
  // candidate.
  TrayPlace same = TrayPlace::in(dir / "data");
  same.working_dir = dir / "DATA";
  same.program_dir = dir / "Data";
  EXPECT_EQ(candidate_provision_files(same).size(), 1u);
}

TEST(TraySettings, EffectiveUrlReplacesOnlyLocalStubs) {
  TempDir dir;
  const TrayPlace place = TrayPlace::in(dir.path());
  const auto with = [](const char* url) { return ordered_json{{"wexel_url", url}}; };
  // With no provision file there is nothing to replace the stub, so it is returned as it is, less
  // its last slash.
  EXPECT_EQ(get_wexel_url(place, with("http://localhost:8000/")), "http://localhost:8000");
  write(dir / std::string(PROVISION_FILE), R"({"cloud_url": "https://prov.test/"})");
  EXPECT_EQ(get_wexel_url(place, with("http://localhost:8000/")), "https://prov.test");
  EXPECT_EQ(get_wexel_url(place, with(" http://127.0.0.1:8000 ")), "https://prov.test");
  // Port 8001 makes it a local server chosen on purpose, which a provisioned URL must not replace.
  EXPECT_EQ(get_wexel_url(place, with("http://127.0.0.1:8001")), "http://127.0.0.1:8001");
  EXPECT_EQ(get_wexel_url(place, ordered_json::object()), "https://prov.test");
}

// A config.json written by hand names the cloud as the connector's `cloud_url`: without a
// `wexel_url` it is the saved URL, for the effective URL and for the setup, which keeps it.
TEST(FirstTimeSetup, AHandWrittenCloudUrlIsTheSavedUrlWhenNoWexelUrlIsSet) {
  TempDir dir;
  const TrayPlace place = TrayPlace::in(dir.path());
  env::ScopedEnv api("WEXEL_API_URL", std::nullopt), cloud("WEXEL_CLOUD_URL", std::nullopt),
      label("NODE_LABEL", std::nullopt);
  write(dir / "config.json", R"({"cloud_url": "http://127.0.0.1:18080/", "tenant_id": "My-Firm"})");
  EXPECT_EQ(saved_wexel_url(load_config(place)), "http://127.0.0.1:18080");
  EXPECT_EQ(get_wexel_url(place), "http://127.0.0.1:18080");
  // With both keys present, wexel_url wins.
  EXPECT_EQ(saved_wexel_url(ordered_json{{"wexel_url", "https://tray.test/"}, {"cloud_url", "https://other.test"}}),
            "https://tray.test");

  log::ScopedCapture capture;
  first_time_setup(place, "FRONTDESK");
  EXPECT_EQ(env::get("WEXEL_CLOUD_URL"), "http://127.0.0.1:18080");
  EXPECT_EQ(env::get("WEXEL_API_URL"), "http://127.0.0.1:18080");
  EXPECT_TRUE(capture->contains("SETUP: auto-configured \u2192 http://127.0.0.1:18080  node=FRONTDESK"));
  // The setup adds wexel_url in its trimmed form and leaves the hand-written keys alone: cloud_url
  // still ends in its slash.
  const ordered_json after = load_config(place);
  EXPECT_EQ(after["wexel_url"], "http://127.0.0.1:18080");
  EXPECT_EQ(after["cloud_url"], "http://127.0.0.1:18080/");
  EXPECT_EQ(after["tenant_id"], "My-Firm");

  // A local stub in cloud_url gives way to a provisioned URL, as a stub in wexel_url does.
  write(dir / "config.json", R"({"cloud_url": "http://localhost:8000"})");
  write(dir / std::string(PROVISION_FILE), R"({"cloud_url": "https://prov.test"})");
  first_time_setup(place, "FRONTDESK");
  EXPECT_EQ(load_config(place)["wexel_url"], "https://prov.test");
  // The first setup had already exported the 18080 address, so a later run has to overwrite the
  // variable, not just fill it when unset.
  EXPECT_EQ(env::get("WEXEL_CLOUD_URL"), "https://prov.test");
}

TEST(TraySettings, HealthSnapshotOfNinetySecondsIsUsedOfNinetyOneIsNot) {
  TempDir dir;
  const TrayPlace place = TrayPlace::in(dir.path());
  const fs::path snapshot = dir / std::string(HEALTH_SNAPSHOT_FILE);
  write(snapshot, R"({"backend_status": "OK"})");
  // The file time and the manual clock both start from this fixed value, which makes the age
  // exact: 90 seconds is still accepted, and one more gives 91, which is not. The file time is set
  // after the write, since writing would change it.
  const std::time_t written = 1'800'000'000;
  struct utimbuf times {written, written};
  ASSERT_EQ(::utime(snapshot.c_str(), &times), 0);
  ManualClock clock(static_cast<double>(written) + 90);
  EXPECT_EQ(read_health_snapshot(place, clock)["backend_status"], "OK");
  clock.advance(1);
  EXPECT_TRUE(read_health_snapshot(place, clock).empty());
  // Writing again gives the file the present time, so the clock must be the real one here. The
  // snapshot is then fresh, and it reads empty because it is an array, not an object.
  write(snapshot, "[1]");
  EXPECT_TRUE(read_health_snapshot(place, ManualClock(static_cast<double>(std::time(nullptr)))).empty());
}

TEST(TrayIdentity, TokenFallbackTaskNameAndIdentityOrder) {
  TempDir dir;
  // Keeps anything looked up under the home folder inside the temporary one, away from the real
  // user's files.
  env::ScopedEnv home("HOME", dir.path().string());
  const TrayPlace place = TrayPlace::in(dir.path());
  write(dir / std::string(IDENTITY_FILE),
        R"({"device_id": " dev-identity ", "agent_id": "agent-1", "agent_token": "None"})");
  // The text "None" in the identity file counts as no token, so the one from the settings passed
  // in is used, with its blanks trimmed.
  EXPECT_EQ(read_connector_token(place, ordered_json{{"agent_token", " prov-token "}}), "prov-token");
  // Both sources name a device here; the identity file's wins over the settings' dev-settings, and
  // its blanks are trimmed too.
  const auto [device, agent] = read_connector_identity(place, ordered_json{{"device_id", "dev-settings"}});
  EXPECT_EQ(device, "dev-identity");
  EXPECT_EQ(agent, "agent-1");
  {
    env::ScopedEnv user("USERNAME", std::string("DOMAIN\\Ravi Kumar"));
    // The backslash and the space each become an underscore. The inner block ends this override
    // before the next one begins.
    EXPECT_EQ(update_task_name(), "VedivUvaveviza-DOMAIN_Ravi_Kumar");
  }
  env::ScopedEnv user("USERNAME", std::nullopt);
  EXPECT_EQ(update_task_name(), "VedivUvaveviza-CurrentUser");
}

TEST(TrayIdentity, ReconcileMakesTheSettingsDeviceIdTheCanonicalOne) {
  TempDir dir;
  env::ScopedEnv home("HOME", dir.path().string());
  const TrayPlace place = TrayPlace::in(dir.path());
  SettingsChange change;
  change.set = {{"device_id", "dev-stale"}, {"firm_id", "firm-a"}};
  ASSERT_TRUE(save_config(place, change));
  log::ScopedCapture capture;
  reconcile_device_id(place, load_config(place));
  const ordered_json after = load_config(place);
  // The test writes no identity file, so the canonical id is not known beforehand. It is read back
  // from the saved settings and then looked for in the log line.
  const std::string canonical = after["device_id"];
  EXPECT_NE(canonical, "dev-stale");
  EXPECT_FALSE(canonical.empty());
  EXPECT_EQ(after["firm_id"], "firm-a");
  EXPECT_TRUE(capture->contains("DEVICE_ID_RECONCILED | config.json dev-stale -> canonical " + canonical +
                                " (identity.json)"));
  // Cleared so that the line from the first run cannot be taken for one from the second.
  capture->clear();
  reconcile_device_id(place, load_config(place));  // already the same: nothing written, no line
  EXPECT_FALSE(capture->contains("DEVICE_ID_RECONCILED"));
}

TEST(TrayAutostart, WantedByRoleAndWrittenAsAnXdgEntry) {
  struct Case {
    ordered_json settings;
    bool tray;
    bool run;
  };
  // A missing key leaves the choice to the role: off for tray, on for run. A key that is present
  // decides for both by its truth value, so 0, an empty string, null and an empty array turn it
  // off, and "yes" turns it on.
  const Case cases[] = {
      {ordered_json::object(), false, true},      {{{"autostart", true}}, true, true},
      {{{"autostart", false}}, false, false},     {{{"autostart", 0}}, false, false},
      {{{"autostart", ""}}, false, false},        {{{"autostart", nullptr}}, false, false},
      {{{"autostart", ordered_json::array()}}, false, false}, {{{"autostart", "yes"}}, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(autostart_wanted(c.settings, "tray"), c.tray) << c.settings.dump();
    EXPECT_EQ(autostart_wanted(c.settings, "run"), c.run) << c.settings.dump();
  }

  TempDir dir;
  // Sends the entry into the temporary folder instead of the user's own autostart folder.
  env::ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().string());
  // The path holds a space on purpose: without the quotes checked below, Exec would be split into
  // a program and an argument.
  register_autostart("/opt/wexel/wexel connector");
  const fs::path entry = dir / "autostart" / "WexelTallyConnector.desktop";
  const auto text = read_file_text(entry);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("[Desktop Entry]"), std::string::npos);
  EXPECT_NE(text->find("Exec=\"/opt/wexel/wexel connector\""), std::string::npos);
  EXPECT_TRUE(platform::autostart_enabled("WexelTallyConnector"));
}

TEST(FirstTimeSetup, FillsStubUrlExportsAValidFirmOnlyAndAsksForPairing) {
  TempDir dir;
  const TrayPlace place = TrayPlace::in(dir.path());
  // Cleared first, so that a value found later, or the missing WEXEL_FIRM_ID after the first run,
  // can only come from the setup.
  env::ScopedEnv api("WEXEL_API_URL", std::nullopt), cloud("WEXEL_CLOUD_URL", std::nullopt),
      label("NODE_LABEL", std::nullopt), firm("WEXEL_FIRM_ID", std::nullopt), tenant("WEXEL_TENANT_ID", std::nullopt);
  SettingsChange change;
  // Three values to be judged: a stub URL, a label that differs from the name given to the setup,
  // and a firm id made only of digits, which is refused.
  change.set = {{"wexel_url", "http://localhost:8000/"}, {"node_label", "old"}, {"firm_id", "12345"}};
  ASSERT_TRUE(save_config(place, change));

  log::ScopedCapture capture;
  SetupOutcome out = first_time_setup(place, "FRONTDESK");
  EXPECT_TRUE(out.start_pairing);  // no provision file
  EXPECT_EQ(load_config(place)["wexel_url"], "http://localhost:8000/");  // no provision: the stub stays
  EXPECT_FALSE(env::get("WEXEL_FIRM_ID"));
  EXPECT_TRUE(capture->contains("TRAY: NOT exporting invalid firm_id '12345'"));

  // The second run has a provisioned URL and a valid firm, so it replaces the stub, exports the
  // firm and no longer asks for pairing.
  write(dir / std::string(PROVISION_FILE), R"({"cloud_url": "https://prov.test"})");
  SettingsChange valid;
  valid.set["firm_id"] = "firm-acme";
  ASSERT_TRUE(save_config(place, valid));
  out = first_time_setup(place, "FRONTDESK");
  EXPECT_FALSE(out.start_pairing);
  const ordered_json after = load_config(place);
  EXPECT_EQ(after["wexel_url"], "https://prov.test");
  // The saved label "old" gives way to the name passed to the setup.
  EXPECT_EQ(after["node_label"], "FRONTDESK");
  EXPECT_EQ(env::get("WEXEL_API_URL"), "https://prov.test");
  EXPECT_EQ(env::get("WEXEL_CLOUD_URL"), "https://prov.test");
  EXPECT_EQ(env::get("NODE_LABEL"), "FRONTDESK");
  EXPECT_EQ(env::get("WEXEL_FIRM_ID"), "firm-acme");
  // The one saved firm_id fills both the firm and the tenant variable.
  EXPECT_EQ(env::get("WEXEL_TENANT_ID"), "firm-acme");
  EXPECT_TRUE(capture->contains("SETUP: auto-configured \u2192 https://prov.test  node=FRONTDESK"));
  EXPECT_TRUE(capture->contains("TRAY: Exported WEXEL_FIRM_ID=firm-acme from tray config"));
}

}  // namespace
}  // namespace tally_agent::tray
