// A fake installer for the update tests: a real executable (a POSIX shell script) that, as the
// real installer does, waits for the process named by its wait switch to end. It records its
// arguments (one a line), its own pid and its working folder in `record_dir`, and writes
// `finished` when the waited-for process is gone. Its bytes are what a test release serves.
// Plain functions; thread-safe.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tally_agent::testing {

// The script's bytes for a record folder (an absolute path without a single quote).
std::string fake_installer_script(const std::filesystem::path& record_dir);

struct FakeInstallerRecord {
  std::vector<std::string> args;  // $1, $2, ... as received
  int pid = 0;
  std::string working_dir;
};
// The record once the installer wrote it, waiting up to `timeout` (real time).
std::optional<FakeInstallerRecord> wait_for_fake_installer(const std::filesystem::path& record_dir,
                                                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Whether it wrote `finished` within `timeout`.
bool wait_for_fake_installer_finished(const std::filesystem::path& record_dir,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

// An installer that does what the real one does to the PC: it records its switches (one run a
// line in `runs.txt`), waits for the process of its wait switch, replaces the program folder
// with `payload_dir` (unless `replace` is false: an installer that fails without a word),
// saves a copy of itself with its `.sha256` in the data directory's `installers` as the
// installer of `version`, and starts the program folder's `wexel_connector_tray` detached.
struct FakeProgramInstall {
  std::filesystem::path record_dir;
  std::filesystem::path payload_dir;
  std::filesystem::path program_dir;
  std::filesystem::path data_dir;
  std::string version;
  bool replace = true;
};
std::string fake_program_installer_script(const FakeProgramInstall& install);

}  // namespace tally_agent::testing
