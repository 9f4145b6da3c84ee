// The installer hand-over: the saved installers that can undo an update, the installer's
// switches, the start of a checked installer and the exit that leaves the program to it, and
// begin_install, which proves the connector idle with the command claim paused, records that
// it is installing and hands over. The connector starts nothing but an installer whose bytes
// it has just checked against the signed digest, through the same open file. Functions are
// thread-safe; begin_install runs inside the update single-flight lock.
#pragma once

#include <array>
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
#include "tally_agent/update/update_rollback.hpp"
#include "tally_agent/update/update_staged.hpp"

namespace tally_agent {

// A release that ended with one of these may be offered again (RUNNING_VERSION_CHANGED: staged
// by another version than the one that runs, which may take it afresh).
inline constexpr std::array<std::string_view, 6> RETRYABLE_FAILURE_CODES = {
    "NO_ROLLBACK_INSTALLER",      "INSTALLER_LAUNCH_FAILED",    "ARTIFACT_CHANGED_ON_DISK",
    "RELEASE_NO_LONGER_OFFERED", "INTERRUPTED_BEFORE_INSTALL", "RUNNING_VERSION_CHANGED"};
bool is_retryable_failure(const std::optional<std::string>& code);

inline constexpr std::string_view SAVED_INSTALLER_PREFIX = "VedivUvavevizaSetup-";

// Two to four dot-separated numbers, as saved installers and rollback versions are named.
bool is_installer_version(std::string_view version);

// The saved installer of `version` (installers/VedivUvavevizaSetup-<version>.exe) when its
// .sha256 file (a byte-order mark and blanks allowed, any letter case) names exactly its
// digest; nothing otherwise.
std::optional<std::filesystem::path> saved_installer(const std::filesystem::path& data_dir, std::string_view version);
// The lower-case digest its .sha256 file names, read as saved_installer reads it.
std::optional<std::string> saved_installer_digest(const std::filesystem::path& data_dir, std::string_view version);
// Deletes every saved installer (.exe and .sha256) whose version is not kept; failures ignored.
void prune_saved_installers(const std::filesystem::path& data_dir, const std::vector<std::string>& keep_versions);
// Deletes every folder under `updates` but the kept release's (links are removed, never
// followed); failures ignored.
void prune_release_dirs(const std::filesystem::path& data_dir, std::string_view keep_release);

// "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/WEXELAUTOUPDATE", "/WEXELWAITPID=<pid>"
// and, for an update, "/WEXELROLLBACKVERSION=<version>"; ROLLBACK_VERSION_INVALID for a
// version that is not an installer version.
UpdateResult<std::vector<std::string>> installer_args(int wait_pid, const std::optional<std::string>& rollback_version);

// Starts `argv[0]` with `argv`, detached, in the installer's own folder, but only when the
// bytes of the file it opens are exactly `expected_sha256`: the check and the start use the
// same open file, so no other file can be started in its place. INSTALLER_MISSING,
// ARTIFACT_CHANGED_ON_DISK or INSTALLER_LAUNCH_FAILED; otherwise the installer's process id.
UpdateResult<int> start_installer(const std::vector<std::string>& argv, std::string_view expected_sha256);

// Starts a saved installer (installers/VedivUvavevizaSetup-<version>.exe, argv[0]) checked
// against the digest its own .sha256 file names, as start_installer does; INSTALLER_MISSING
// for any other file.
UpdateResult<int> start_saved_installer(const std::vector<std::string>& argv);

// The rollback's installer tools on this platform: the saved installers above, the switches,
// start_saved_installer, exit_for_installer and the pruning.
InstallerTools installer_tools_of_this_platform();

// The action run just before the process ends for the installer (the tray stops its icon).
void register_exit_hook(std::function<void()> hook);
// Logs the warning, runs the exit hook (failures ignored) and ends the process with code 0.
[[noreturn]] void exit_for_installer();

using InstallerLauncher = std::function<UpdateResult<int>(const std::vector<std::string>& argv,
                                                          std::string_view expected_sha256)>;

struct HandOver {
  // What the staged release is checked against once more before anything else (the check
  // fills it from its client's settings).
  ReleaseTrust trust;
  // The idle admission (local_idle_refusal over the data directory by default).
  std::function<std::optional<std::string>()> idle_refusal;
  // True once the command loop shows that its next claim sees the drain request made at the
  // given time (await_claim_pause by default).
  std::function<bool(double since)> claim_paused;
  InstallerLauncher launch = start_installer;
  std::function<void()> exit = [] { exit_for_installer(); };
  std::optional<UpdateReportAction> report;
  // A person's confirmation before the hand-over, given the new version; empty: none asked.
  std::function<bool(const std::string& to_version)> confirm;
  bool person = false;
  int own_pid = 0;  // 0: this process
  ProcessProbes probes = ProcessProbes::of_this_platform();
  std::shared_ptr<WallClock> wall = system_wall_clock();
};

// First the staged release is checked again (staged_release_refusal): a refusal ends it
// FAILED_SAFE with its code and is answered as that refusal. Outcomes: UPDATE_IN_PROGRESS,
// NO_ROLLBACK_INSTALLER, ARTIFACT_CHANGED_ON_DISK, UPDATE_POSTPONED, DEFERRED_BUSY,
// INSTALLER_LAUNCH_FAILED, INSTALLER_STARTED (after the exit action came back). The drain request stays from the admission to the exit, so no command is
// claimed between the proof of idleness and the installer; it is withdrawn when the hand-over
// stops short (unless a drain episode made it).
UpdateResult<std::string> begin_install(const std::filesystem::path& data_dir, const UpdateJournal& journal,
                                        const HandOver& hand_over);

}  // namespace tally_agent
