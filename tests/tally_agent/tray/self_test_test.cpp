// The self-test: PASS on this build, FAIL with exit 1 when the embedded database is broken,
// the report file written (or skipped without harm), and nothing left behind or touched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Runs the self-test inside the test process against temporary folders and reads its JSON verdict,
// which holds an overall status and one entry per check. run_self_test prints that verdict, writes
// the report and gives the exit code, while self_test_verdict just returns it. Faults are brought
// in from outside: a probe that throws, a damaged settings file, or a child process that may not
// write. The sorted path listing made here is taken before and after a run to show that the data
// directory kept the same files.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Case is ignored and the leading dashes may be left out, but the bare word needs its hyphen:
// SELF-TEST is accepted, selftest is not.
TEST(SelfTest, ArgumentSpellings) {
  for (const char* a : {"--self-test", "SELF-TEST", "--SelfTest"}) EXPECT_TRUE(is_self_test_argument(a)) << a;
  for (const char* a : {"selftest", "--self_test", ""}) EXPECT_FALSE(is_self_test_argument(a)) << a;
  EXPECT_TRUE(offline_requested({"--self-test", "--OFFLINE"}));
  EXPECT_FALSE(offline_requested({"--self-test"}));
}

TEST(SelfTest, PassesOnThisBuildWritesTheReportAndTouchesNoDataDirectory) {
  testing::TempDir data, scratch, out;
  std::ofstream(data / "config.json") << R"({"firm_id": "firm-a"})";
  // Points the self-test at a folder with a real settings file, so a check that left something in
  // the installation's directory would show in the second listing.
  env::ScopedEnv data_dir("WEXEL_APP_DATA_DIR", data.path().string());
  const auto before = listing(data.path());

  std::ostringstream printed;
  SelfTestOptions options;
  options.temp_root = scratch.path();
  options.report_path = out / "report.json";
  options.out = &printed;
  options.offline = true;
  EXPECT_EQ(run_self_test(options), 0) << printed.str();

  // The printed text is parsed as a whole, so a stray line before or after the JSON would fail
  // here.
  const auto verdict = nlohmann::ordered_json::parse(printed.str());
  EXPECT_EQ(verdict["status"], "PASS");
  EXPECT_EQ(verdict["offline"], true);
  std::vector<std::string> names;
  for (auto it = verdict["checks"].begin(); it != verdict["checks"].end(); ++it) {
    names.push_back(it.key());
    EXPECT_EQ(it.value(), "PASS") << it.key();
  }
  // ordered_json keeps insertion order, so this fixes the order in which the checks are reported
  // as well as their names.
  EXPECT_EQ(names, (std::vector<std::string>{"sqlite", "bundle_import", "config", "journal", "repair_lock",
                                             "freshness_write", "dpapi", "voucher_sync_recovery",
                                             "priority_policy"}));
  EXPECT_EQ(nlohmann::ordered_json::parse(*read_file_text(out / "report.json")), verdict);
  EXPECT_EQ(listing(data.path()), before);
  EXPECT_TRUE(fs::is_empty(scratch.path()));  // the private folder went away with its files
}

TEST(SelfTest, BrokenDatabaseFailsWithExitOneAndAMissingReportFolderChangesNothing) {
  testing::TempDir scratch, out;
  // No report_path is set in the options here, so the report's place comes from this variable, and
  // its folder does not exist.
  env::ScopedEnv report("WEXEL_SELFTEST_OUT", (out / "no-such-folder" / "r.json").string());
  std::ostringstream printed;
  SelfTestOptions options;
  options.temp_root = scratch.path();
  options.out = &printed;
  // Takes the place of opening the database and fails with a message longer than the verdict
  // keeps.
  options.open_database_probe = [](const fs::path&) {
    throw sqlite::Error(sqlite::ErrorKind::Other, std::string(700, 'x'), 1);
  };
  EXPECT_EQ(run_self_test(options), 1);
  const auto verdict = nlohmann::ordered_json::parse(printed.str());
  EXPECT_EQ(verdict["status"], "FAIL");
  EXPECT_EQ(verdict["offline"], false);
  const std::string sqlite = verdict["checks"]["sqlite"];
  EXPECT_TRUE(sqlite.starts_with("FAIL: tally_agent::sqlite::Error: xxx")) << sqlite;
  // What follows "FAIL: " is cut to 500 characters, type name included: the 28 characters of
  // "tally_agent::sqlite::Error: " and 700 x's make 728, of which 472 x's remain.
  EXPECT_EQ(sqlite.size(), std::string("FAIL: ").size() + 500);
  EXPECT_TRUE(verdict["checks"].contains("sqlite_traceback"));
  EXPECT_NE(verdict["checks"]["voucher_sync_recovery"], "PASS");
  // One failed check does not end the run: priority_policy comes last in the list and still
  // passes, while voucher_sync_recovery fails along with the database.
  EXPECT_EQ(verdict["checks"]["priority_policy"], "PASS");
  EXPECT_FALSE(fs::exists(out / "no-such-folder"));
}

// The settings check reads this installation's config.json: a file that is not one JSON
// object fails it (without quoting the file), a missing one is a first start.
TEST(SelfTest, TheConfigCheckFailsOnSettingsThatDoNotReadAsAnObject) {
  testing::TempDir data, scratch;
  env::ScopedEnv data_dir("WEXEL_APP_DATA_DIR", data.path().string());
  const std::string file = (data / "config.json").string();
  struct Case {
    std::optional<std::string> content;
    std::string check;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "PASS"},
      {R"({"firm_token": "s3cret-token", "tenant_id": "firm-a"})", "PASS"},
      {R"({"firm_token": "s3cret-token", )", "FAIL: std::runtime_error: the settings file " + file + " is not JSON"},
      {R"(["s3cret-token"])", "FAIL: std::runtime_error: the settings file " + file + " is not a JSON object"},
  };
  for (const Case& c : cases) {
    // The rows share one data directory, so the previous row's file has to go first. fs::remove
    // just returns false when there is none, as in the first row.
    fs::remove(data / "config.json");
    if (c.content) std::ofstream(data / "config.json") << *c.content;
    SelfTestOptions options;
    options.temp_root = scratch.path();
    const auto verdict = self_test_verdict(options);
    SCOPED_TRACE(c.content.value_or("(no file)"));
    EXPECT_EQ(verdict["checks"]["config"], c.check);
    EXPECT_EQ(verdict["status"], c.check == "PASS" ? "PASS" : "FAIL");
    // Searches the whole verdict, not just the config entry, so the token may not turn up under
    // another key either.
    EXPECT_EQ(verdict.dump().find("s3cret"), std::string::npos);
  }
}

// On a disk that takes no more bytes the checks that write say why they failed.
TEST(SelfTest, WriteFailuresKeepTheirReason) {
  testing::TempDir scratch;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The file size limit holds for a whole process and, once the hard limit is lowered, an ordinary
  // process cannot raise it again. A child takes it on, so the test runner can go on writing.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    // With both limits at 0 a regular file cannot grow by a single byte. Pipes are not bound by
    // this limit, so the verdict can still reach the parent.
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);
    ::signal(SIGXFSZ, SIG_IGN);  // a refused write fails instead of ending the process
    SelfTestOptions options;
    options.temp_root = scratch.path();
    const std::string text = self_test_verdict(options).dump();
    // A short write counts as failure. The child then leaves through _exit, which runs no
    // destructors, so its copy of scratch does not delete the folder the parent still owns.
    const bool sent = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  // Reads to the end of the pipe before waiting for the child: a verdict larger than the pipe's
  // buffer would otherwise block the child in write and the parent in waitpid. The end is seen
  // only because the parent closed its own write end above.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto verdict = nlohmann::ordered_json::parse(text);
  for (const auto& [check, lead] : {std::pair<std::string, std::string>{"freshness_write", "write failed: "},
                                    {"dpapi", "protect failed: "}}) {
    const std::string result = verdict["checks"][check];
    const auto at = result.find(lead);
    ASSERT_NE(at, std::string::npos) << check << ": " << result;
    // Something must follow the lead text; "write failed: " with nothing behind it would tell
    // support nothing.
    EXPECT_GT(result.size(), at + lead.size()) << check << " lost its reason: " << result;
  }
}

}  // namespace
}  // namespace tally_agent::tray
