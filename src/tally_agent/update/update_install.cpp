/*
 * Takes a staged release through its last checks to a running installer, and supplies the
 * saved-installer tools a rollback needs. begin_install checks the release again, finds the
 * installer that could undo it, compares the staged file's digest, pauses the command claim,
 * proves idleness, moves the journal to INSTALLING, starts the installer and calls the exit
 * action. That order matters: the journal names the backup and says INSTALLING before a process
 * starts, and the drain request outlives a successful hand-over. Both start functions end in
 * start_installer. The exit hook is state shared by the whole process, under its own mutex.
 */
#include "tally_agent/update/update_install.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <re2/re2.h>

#include "platform/detached_start.hpp"
#include "platform/process.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/digest.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/update/update_drain.hpp"
#include "tally_agent/update/update_idle.hpp"
#include "tally_agent/update/update_paths.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;

log::Logger& logger() { return log::get_logger("VedivUvaveviza.SecureUpdate"); }

fs::path installers_dir(const fs::path& data_dir) { return data_dir / SAVED_INSTALLERS_DIR; }

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The version a saved installer's file name carries, for .exe and .sha256 names.
std::optional<std::string> saved_installer_version(const std::string& name) {
  // The name must be longer than prefix and suffix together, so the version is never empty.
  // "VedivUvavevizaSetup-1.4.2.exe" gives "1.4.2"; "VedivUvavevizaSetup-old.exe" gives nothing,
  // and pruning therefore leaves it alone.
  for (const std::string_view suffix : {std::string_view(".exe"), std::string_view(".sha256")}) {
    if (name.size() > SAVED_INSTALLER_PREFIX.size() + suffix.size() && name.starts_with(SAVED_INSTALLER_PREFIX) &&
        name.ends_with(suffix)) {
      std::string version =
          name.substr(SAVED_INSTALLER_PREFIX.size(), name.size() - SAVED_INSTALLER_PREFIX.size() - suffix.size());
      if (is_installer_version(version)) return version;
    }
  }
  return std::nullopt;
}

struct ExitHook {
  std::mutex mu;
  std::function<void()> hook;
};
ExitHook& exit_hook() {
  static ExitHook hook;
  return hook;
}

}  // namespace

bool is_retryable_failure(const std::optional<std::string>& code) {
  if (!code) return false;
  for (const auto c : RETRYABLE_FAILURE_CODES) {
    if (c == *code) return true;
  }
  return false;
}

bool is_installer_version(std::string_view version) {
  static const re2::RE2 pattern("[0-9]+(\\.[0-9]+){1,3}");
  return re2::RE2::FullMatch(version, pattern);
}

std::optional<std::string> saved_installer_digest(const fs::path& data_dir, std::string_view version) {
  if (!is_installer_version(version)) return std::nullopt;
  const auto text = read_file_text(installers_dir(data_dir) / (std::string(SAVED_INSTALLER_PREFIX) + std::string(version) + ".sha256"));
  if (!text) return std::nullopt;
  std::string digest = ascii_lower(trim_view(without_utf8_bom(*text)));
  if (!is_hex64(digest)) return std::nullopt;
  return digest;
}

std::optional<fs::path> saved_installer(const fs::path& data_dir, std::string_view version) {
  const auto digest = saved_installer_digest(data_dir, version);
  if (!digest) return std::nullopt;
  const fs::path exe = installers_dir(data_dir) / (std::string(SAVED_INSTALLER_PREFIX) + std::string(version) + ".exe");
  std::error_code ec;
  // symlink_status does not follow links, so a link standing in for the installer is refused even
  // when its target has the right digest.
  if (!fs::is_regular_file(fs::symlink_status(exe, ec))) return std::nullopt;
  const auto actual = sha256_file(exe);
  if (!actual || actual->sha256 != *digest) return std::nullopt;
  return exe;
}

void prune_saved_installers(const fs::path& data_dir, const std::vector<std::string>& keep_versions) {
  std::error_code ec;
  for (fs::directory_iterator it(installers_dir(data_dir), ec), end; !ec && it != end; it.increment(ec)) {
    const auto version = saved_installer_version(it->path().filename().string());
    if (!version) continue;
    // Versions are compared as text, so keeping "1.2" does not keep "1.2.0"; callers must pass the
    // spelling used in the file name.
    if (std::find(keep_versions.begin(), keep_versions.end(), *version) != keep_versions.end()) continue;
    std::error_code remove_ec;
    fs::remove(it->path(), remove_ec);
  }
}

void prune_release_dirs(const fs::path& data_dir, std::string_view keep_release) {
  std::error_code ec;
  // Paths are collected first and deleted afterwards, so the removals cannot disturb the running
  // directory iteration.
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(updates_dir(data_dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code status_ec;
    const auto status = it->symlink_status(status_ec);
    // An empty keep_release equals no entry's name, so every release folder then goes. Plain files
    // directly under the updates folder, such as the person marker, stay in either case.
    if (status_ec || it->path().filename() == keep_release) continue;
    // A link is removed as a link: nothing it points at is touched.
    if (fs::is_directory(status) || fs::is_symlink(status)) doomed.push_back(it->path());
  }
  for (const auto& path : doomed) {
    std::error_code remove_ec;
    if (fs::is_symlink(fs::symlink_status(path, remove_ec))) {
      fs::remove(path, remove_ec);
    } else {
      fs::remove_all(path, remove_ec);
    }
  }
}

UpdateResult<std::vector<std::string>> installer_args(int wait_pid, const std::optional<std::string>& rollback_version) {
  std::vector<std::string> args = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/WEXELAUTOUPDATE",
                                   "/WEXELWAITPID=" + std::to_string(wait_pid)};
  if (rollback_version) {
    if (!is_installer_version(*rollback_version)) return update_refusal("ROLLBACK_VERSION_INVALID");
    args.push_back("/WEXELROLLBACKVERSION=" + *rollback_version);
  }
  return args;
}

UpdateResult<int> start_installer(const std::vector<std::string>& argv, std::string_view expected_sha256) {
  if (argv.empty()) return update_refusal("INSTALLER_MISSING");
  const fs::path path = argv.front();
  auto file = platform::ExecutableFile::open(path);
  if (!file) return update_refusal("INSTALLER_MISSING");
  Sha256Stream digest;
  if (!file->read_all([&digest](std::string_view block) { digest.update(block); }, FILE_DIGEST_BLOCK_BYTES)) {
    return update_refusal("INSTALLER_MISSING");
  }
  // Exactly these bytes are what runs: the start below executes this open file.
  if (digest.hex_digest() != ascii_lower(expected_sha256) || expected_sha256.size() != 64) {
    return update_refusal("ARTIFACT_CHANGED_ON_DISK");
  }
  // Permission is given only after the digest matched, so a file with other bytes is not made
  // executable here.
  if (!file->make_owner_executable()) return update_refusal("INSTALLER_LAUNCH_FAILED", "INSTALLER_LAUNCH_FAILED: chmod");
  // The path is made absolute first because a bare file name has an empty parent, which would name
  // no working folder.
  const auto started = platform::start_detached(*file, argv, fs::absolute(path).parent_path());
  if (!started.pid) return update_refusal("INSTALLER_LAUNCH_FAILED", "INSTALLER_LAUNCH_FAILED: " + started.error);
  return *started.pid;
}

UpdateResult<int> start_saved_installer(const std::vector<std::string>& argv) {
  if (argv.empty()) return update_refusal("INSTALLER_MISSING");
  const fs::path path = argv.front();
  const auto version = saved_installer_version(path.filename().string());
  // saved_installer_version also accepts .sha256 names, so the .exe ending needs its own test.
  if (!version || !path.filename().string().ends_with(".exe") || path.parent_path().filename() != SAVED_INSTALLERS_DIR) {
    return update_refusal("INSTALLER_MISSING");
  }
  // Two steps up undo the fixed layout: from data/installers/VedivUvavevizaSetup-1.4.2.exe the
  // first gives data/installers and the second data, where the digest lookup starts.
  const auto digest = saved_installer_digest(path.parent_path().parent_path(), *version);
  if (!digest) return update_refusal("INSTALLER_MISSING");
  return start_installer(argv, *digest);
}

InstallerTools installer_tools_of_this_platform() {
  InstallerTools tools;
  tools.saved_installer = [](const fs::path& data_dir, const std::string& version) {
    return saved_installer(data_dir, version);
  };
  tools.installer_args = installer_args;
  tools.start_installer = start_saved_installer;
  tools.exit_for_installer = [] { exit_for_installer(); };
  tools.prune_saved_installers = prune_saved_installers;
  tools.prune_release_dirs = [](const fs::path& data_dir, const std::string& keep) { prune_release_dirs(data_dir, keep); };
  return tools;
}

void register_exit_hook(std::function<void()> hook) {
  auto& h = exit_hook();
  std::lock_guard lock(h.mu);
  h.hook = std::move(hook);
}

void exit_for_installer() {
  logger().warning("SECURE_UPDATE: closing so the installer can replace the program");
  std::function<void()> hook;
  {
    // The hook is copied under the lock and run outside it, so a hook that registers another one
    // does not deadlock.
    auto& h = exit_hook();
    std::lock_guard lock(h.mu);
    hook = h.hook;
  }
  try {
    if (hook) hook();
  } catch (...) {
    // The icon's stop is a courtesy; the installer waits for this process whatever happens.
  }
  // _Exit runs no destructors or atexit handlers and need not flush streams, so buffered C output
  // has to be written out before it.
  std::fflush(nullptr);
  std::_Exit(0);
}

// Ordinary outcomes, including most failures, come back as text in the value. An error means that
// a journal move failed or that the staged release was refused, so callers must look at both.
UpdateResult<std::string> begin_install(const fs::path& data_dir, const UpdateJournal& current,
                                        const HandOver& hand_over) {
  const fs::path journal_path = update_journal_path(data_dir);
  WallClock& wall = *hand_over.wall;
  UpdateJournal journal = current;
  if (journal.state != "VERIFIED" && journal.state != "DEFERRED_BUSY") return std::string("UPDATE_IN_PROGRESS");

  // Each move replaces the local journal with the one the transition returned, so the next move
  // starts from the latest record; a failed move leaves the local copy as it was.
  auto move = [&](std::string_view target, std::optional<std::string> code,
                  const std::function<void(UpdateJournal&)>& edit = nullptr) -> UpdateStatus {
    auto moved = transition_update_journal(journal_path, journal, target, std::move(code), edit, wall.now());
    if (!moved) return moved.error();
    journal = std::move(moved).value();
    return update_ok();
  };
  auto fail_safe = [&](const std::string& code) -> UpdateResult<std::string> {
    if (auto moved = move("FAILED_SAFE", code); !moved) return moved.error();
    return code;
  };

  // Checked again here, whatever the cloud said or failed to say: a downgrade, an expired or
  // no longer trusted release, or one staged by another version never reaches its installer.
  if (const auto refusal = staged_release_refusal(data_dir, journal, hand_over.trust, wall.now())) {
    logger().warning("SECURE_UPDATE: the staged release %s is not installed: %s", journal.release_id, *refusal);
    if (auto moved = move("FAILED_SAFE", *refusal); !moved) return moved.error();
    return update_refusal(*refusal);
  }

  const auto backup = saved_installer(data_dir, journal.from_version);
  if (!backup) return fail_safe("NO_ROLLBACK_INSTALLER");

  // The staged installer must be the one staging wrote, in its release folder, unchanged.
  const auto dir = release_dir(data_dir, journal.release_id);
  if (!dir) return fail_safe("ARTIFACT_CHANGED_ON_DISK");
  const fs::path staged = *dir / STAGED_INSTALLER_FILE;
  const auto staged_digest = sha256_file(staged);
  if (fs::path(journal.artifact_path).lexically_normal() != staged.lexically_normal() || !staged_digest ||
      staged_digest->sha256 != ascii_lower(journal.artifact_sha256)) {
    return fail_safe("ARTIFACT_CHANGED_ON_DISK");
  }

  // The question comes before the drain request, so a slow answer does not hold up commands.
  // Declining leaves the journal's state unchanged, and a later call can take up the same release.
  if (hand_over.confirm && !hand_over.confirm(journal.to_version)) return std::string("UPDATE_POSTPONED");

  // The claim is paused before idleness is proved and stays paused until the exit.
  const double since = wall.now();
  // Remembers whether a drain was already requested, so that stopping short withdraws only a
  // request made here and leaves an earlier one standing.
  const bool drain_before = update_drain::drain_is_requested(data_dir, since);
  auto release_drain = [&] {
    if (!drain_before) update_drain::clear_drain(data_dir);
  };
  std::optional<std::string> refusal;
  if (!update_drain::request_drain(data_dir, since)) {
    refusal = "UPDATE_DEFERRED_COMMAND_LOOP_BUSY";
  } else {
    InterruptibleSleeper sleeper;
    const bool paused = hand_over.claim_paused ? hand_over.claim_paused(since)
                                               : update_drain::await_claim_pause(data_dir, since, wall, sleeper);
    if (!paused) {
      refusal = "UPDATE_DEFERRED_COMMAND_LOOP_BUSY";
    } else {
      refusal = hand_over.idle_refusal ? hand_over.idle_refusal() : local_idle_refusal(data_dir, wall.now());
    }
  }
  if (refusal) {
    release_drain();
    logger().info("SECURE_UPDATE: installation deferred: %s", *refusal);
    // A journal already in DEFERRED_BUSY is not moved again and keeps the code of its earlier
    // deferral; the new code is only logged.
    if (journal.state == "VERIFIED") {
      if (auto moved = move("DEFERRED_BUSY", *refusal); !moved) return moved.error();
    }
    return std::string("DEFERRED_BUSY");
  }

  const std::string backup_text = backup->string();
  // From DEFERRED_BUSY the journal passes through all four states; from VERIFIED the first is
  // skipped. No file is copied for the backup: BACKED_UP records the path of the saved installer
  // found above, so the way back is in the journal before INSTALLING is.
  for (const auto& [target, edit] : std::vector<std::pair<std::string_view, std::function<void(UpdateJournal&)>>>{
           {"VERIFIED", nullptr},
           {"BACKING_UP", nullptr},
           {"BACKED_UP", [&](UpdateJournal& j) { j.backup_path = backup_text; }},
           {"INSTALLING", nullptr}}) {
    if (target == "VERIFIED" && journal.state == "VERIFIED") continue;
    if (auto moved = move(target, std::nullopt, edit); !moved) {
      release_drain();
      return moved.error();
    }
  }

  const fs::path person_marker = updates_dir(data_dir) / PERSON_REQUESTED_FILE;
  if (hand_over.person) {
    const nlohmann::json marker = {
        {"from_version", journal.from_version}, {"release_id", journal.release_id}, {"to_version", journal.to_version}};
    if (!atomic_write_text(person_marker, json_text::sorted_ascii(marker))) {
      logger().warning("SECURE_UPDATE: could not note that a person asked for this update");
    }
  } else {
    // A marker left by an earlier update would otherwise make this one look as if a person had
    // asked for it.
    std::error_code ec;
    fs::remove(person_marker, ec);
  }

  // This has to follow the moves, because the report reads the journal from disk.
  report_best_effort(hand_over.report, data_dir, "INSTALLING");

  const int own_pid = hand_over.own_pid > 0 ? hand_over.own_pid : platform::current_pid();
  auto args = installer_args(own_pid, journal.from_version);
  UpdateResult<int> started = update_refusal("INSTALLER_LAUNCH_FAILED");
  if (args) {
    std::vector<std::string> argv = {staged.string()};
    argv.insert(argv.end(), args->begin(), args->end());
    // The digest is passed on although the file was hashed above: the confirmation and the wait
    // for the pause lie in between, and start_installer hashes the file it actually opens.
    started = hand_over.launch ? hand_over.launch(argv, journal.artifact_sha256) : start_installer(argv, journal.artifact_sha256);
  }
  if (!started) {
    release_drain();
    logger().warning("SECURE_UPDATE: the installer could not be started: %s", started.error().text());
    // No installer ran, so there is nothing to undo, and the journal is settled by two moves in a
    // row. The code is one of RETRYABLE_FAILURE_CODES, so the release may be offered again.
    if (auto moved = move("ROLLBACK_STARTED", "INSTALLER_LAUNCH_FAILED"); !moved) return moved.error();
    if (auto moved = move("ROLLED_BACK", "INSTALLER_LAUNCH_FAILED"); !moved) return moved.error();
    return std::string("INSTALLER_LAUNCH_FAILED");
  }
  // A failure here is only logged: the installer is already running and waits for this process to
  // end, so the hand-over must go on.
  if (auto recorded = record_installer_launch(data_dir, journal, *started, "install", staged, hand_over.probes, wall.now());
      !recorded) {
    logger().warning("SECURE_UPDATE: the installer's start could not be recorded: %s", recorded.error().text());
  }
  // The default action ends the process, so the return below is reached only when the exit action
  // comes back or is empty. The drain request is left in place either way.
  if (hand_over.exit) hand_over.exit();
  return std::string("INSTALLER_STARTED");
}

}  // namespace tally_agent
