// The packaged program's certificate of itself (`--self-test`): nine offline checks of what
// the connector needs (the embedded SQL database first), a JSON verdict on standard output and
// in a report file, and exit code 0 only when every check passed. Every check that writes does
// so in a private folder made for this run (mode 0700, a fresh random name), so a running
// connector's data directory and other users' files are never touched. Not thread-safe: one
// run per process.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tally_agent::tray {

// True for "--self-test", "self-test" and "--selftest" in any case.
bool is_self_test_argument(std::string_view argument);
// True when "--offline" (any case) is among the arguments.
bool offline_requested(const std::vector<std::string>& arguments);

struct SelfTestOptions {
  bool offline = false;
  // Where the private folder is made (default: the system's temporary folder).
  std::filesystem::path temp_root;
  // The report file (default: WEXEL_SELFTEST_OUT, else wexel_selftest_result.json in the
  // system's temporary folder).
  std::filesystem::path report_path;
  std::ostream* out = nullptr;  // default: standard output
  // Opens the probe database; tests hand in one that fails like a build whose SQLite is broken.
  std::function<void(const std::filesystem::path& db_file)> open_database_probe;
};

// The verdict object as printed.
nlohmann::ordered_json self_test_verdict(const SelfTestOptions& options);
// Runs the checks, prints the verdict, writes the report file (best-effort) and answers the
// exit code: 0 for PASS, 1 for FAIL.
int run_self_test(const SelfTestOptions& options = {});

}  // namespace tally_agent::tray
