// The self-test: PASS on this build, FAIL with exit 1 when the embedded database is broken,
// the report file written (or skipped without harm), and nothing left behind or touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/store/sqlite_wrapper.hpp"
#include "tally_agent/tray/self_test.hpp"

namespace tally_agent::tray {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SelfTest, ArgumentSpellings) {
  for (const char* a : {"--self-test", "SELF-TEST", "--SelfTest"}) EXPECT_TRUE(is_self_test_argument(a)) << a;
  for (const char* a : {"selftest", "--self_test", ""}) EXPECT_FALSE(is_self_test_argument(a)) << a;
  EXPECT_TRUE(offline_requested({"--self-test", "--OFFLINE"}));
  EXPECT_FALSE(offline_requested({"--self-test"}));
}

TEST(SelfTest, PassesOnThisBuildWritesTheReportAndTouchesNoDataDirectory) {
  testing::TempDir data, scratch, out;
  std::ofstream(data / "config.json") << R"({"firm_id": "firm-a"})";
  env::ScopedEnv data_dir("WEXEL_APP_DATA_DIR", data.path().string());
  const auto before = listing(data.path());

  std::ostringstream printed;
  SelfTestOptions options;
  options.temp_root = scratch.path();
  options.report_path = out / "report.json";
  options.out = &printed;
  options.offline = true;
  EXPECT_EQ(run_self_test(options), 0) << printed.str();

  const auto verdict = nlohmann::ordered_json::parse(printed.str());
  EXPECT_EQ(verdict["status"], "PASS");
  EXPECT_EQ(verdict["offline"], true);
  std::vector<std::string> names;
  for (auto it = verdict["checks"].begin(); it != verdict["checks"].end(); ++it) {
    names.push_back(it.key());
    EXPECT_EQ(it.value(), "PASS") << it.key();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"sqlite", "bundle_import", "config", "journal", "repair_lock",
                                             "freshness_write", "dpapi", "voucher_sync_recovery",
                                             "priority_policy"}));
  EXPECT_EQ(nlohmann::ordered_json::parse(*read_file_text(out / "report.json")), verdict);
  EXPECT_EQ(listing(data.path()), before);
  EXPECT_TRUE(fs::is_empty(scratch.path()));  // the private folder went away with its files
}

TEST(SelfTest, BrokenDatabaseFailsWithExitOneAndAMissingReportFolderChangesNothing) {
  testing::TempDir scratch, out;
  env::ScopedEnv report("WEXEL_SELFTEST_OUT", (out / "no-such-folder" / "r.json").string());
  std::ostringstream printed;
  SelfTestOptions options;
  options.temp_root = scratch.path();
  options.out = &printed;
  options.open_database_probe = [](const fs::path&) {
    throw sqlite::Error(sqlite::ErrorKind::Other, std::string(700, 'x'), 1);
  };
  EXPECT_EQ(run_self_test(options), 1);
  const auto verdict = nlohmann::ordered_json::parse(printed.str());
  EXPECT_EQ(verdict["status"], "FAIL");
  EXPECT_EQ(verdict["offline"], false);
  const std::string sqlite = verdict["checks"]["sqlite"];
  EXPECT_TRUE(sqlite.starts_with("FAIL: tally_agent::sqlite::Error: xxx")) << sqlite;
  EXPECT_EQ(sqlite.size(), std::string("FAIL: ").size() + 500);
  EXPECT_TRUE(verdict["checks"].contains("sqlite_traceback"));
  EXPECT_NE(verdict["checks"]["voucher_sync_recovery"], "PASS");
  EXPECT_EQ(verdict["checks"]["priority_policy"], "PASS");
  EXPECT_FALSE(fs::exists(out / "no-such-folder"));
}

}  // namespace
}  // namespace tally_agent::tray
