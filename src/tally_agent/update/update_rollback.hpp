// Putting the previous version back and ending a probation: the rollback launch starts the
// saved installer of the version that ran before the update (which waits for this process to
// end) and closes the program; the end of probation commits the update or hands it to the
// rollback. The installer tools are injected, so the same steps run with the platform's real
// installer start and with a test's fake installer. Plain functions over the journal on disk;
// callers serialise them with the updater's single-flight lock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/update/update_events.hpp"
#include "tally_agent/update/update_journal.hpp"
#include "tally_agent/update/update_launch.hpp"
#include "tally_agent/update/update_result.hpp"

namespace tally_agent {

inline constexpr long long MAX_PROBATION_REBOOTS = 2;
inline constexpr long long MAX_ROLLBACK_ATTEMPTS = 3;
inline constexpr std::string_view PROBATION_REBOOTS_FILE = "probation-reboots.txt";
inline constexpr std::string_view ROLLBACK_ATTEMPTS_FILE = "rollback-attempts.txt";
// Longest problem code that a rollback carries into the journal.
inline constexpr std::size_t ROLLBACK_CODE_MAX_CHARS = 60;

// What starting an installer takes on this platform (the hand-over's own tools).
struct InstallerTools {
  // The trustworthy saved installer of a version, or nothing.
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& data_dir, const std::string& version)>
      saved_installer;
  // The installer's switches: wait for `wait_pid`, and on an update the version that undoes it.
  std::function<UpdateResult<std::vector<std::string>>(int wait_pid, const std::optional<std::string>& rollback_version)>
      installer_args;
  // Starts argv[0] with the rest as its arguments; the installer's pid.
  std::function<UpdateResult<int>(const std::vector<std::string>& argv)> start_installer;
  // Ends the process for the installer; returns only in tests.
  std::function<void()> exit_for_installer;
  // Deletes the saved installers of every version but those given.
  std::function<void(const std::filesystem::path& data_dir, const std::vector<std::string>& keep)> prune_saved_installers;
  // Deletes every release folder under `updates` but the one given.
  std::function<void(const std::filesystem::path& data_dir, const std::string& keep)> prune_release_dirs;
  ProcessProbes probes = ProcessProbes::of_this_platform();
  int own_pid = 0;  // 0: this process
  std::shared_ptr<WallClock> wall = system_wall_clock();
};

// Moves the journal under `data_dir` from `journal` to `target` at `now_epoch` (see
// transition_update_journal).
UpdateResult<UpdateJournal> move_update_journal(const std::filesystem::path& data_dir, const UpdateJournal& journal,
                                                std::string_view target, std::optional<std::string> code,
                                                double now_epoch);

// A release folder's counter file: its whole number, 0 when missing or unreadable.
long long read_release_counter(const std::filesystem::path& data_dir, const UpdateJournal& journal,
                               std::string_view file);
// Counts the file up and answers the new number.
UpdateResult<long long> count_up_release_counter(const std::filesystem::path& data_dir, const UpdateJournal& journal,
                                                 std::string_view file);

// A journal not yet in ROLLBACK_STARTED moves there with `cause`; then to ROLLED_BACK with the
// code it carries, else `cause`.
UpdateResult<UpdateJournal> settle_as_rolled_back(const std::filesystem::path& data_dir, const UpdateJournal& journal,
                                                  const std::string& cause, double now_epoch);

// NOT_ROLLING_BACK, FAILED_SAFE (no trustworthy saved installer, or the third start failed),
// ROLLBACK_LAUNCH_FAILED (tried again at the next start) or ROLLBACK_INSTALLER_STARTED once the
// exit action came back. A journal that cannot be read or moved is an error.
UpdateResult<std::string> launch_rollback(const std::filesystem::path& data_dir, const InstallerTools& tools,
                                          const std::optional<UpdateReportAction>& report);

// NOT_IN_PROBATION, COMMITTED (no problems: the saved installers of other versions pruned), or
// the rollback launch's result after moving to ROLLBACK_STARTED with the first problem.
UpdateResult<std::string> finish_probation(const std::filesystem::path& data_dir,
                                           const std::vector<std::string>& problems, const InstallerTools& tools,
                                           const std::optional<UpdateReportAction>& report);

}  // namespace tally_agent
