/*
 * Exercises the hand-over of a staged release to its installer: the argument list, the saved
 * installer that serves as the way back, the checks and the drain around begin_install, and the
 * exit that follows. The fixtures share one harness: staged() leaves a journal in VERIFIED,
 * save_installer() fills the installers folder, and hand_over() supplies callbacks that a test may
 * replace. begin_install is judged by its returned code together with what is left on disk, namely
 * the journal, the drain file and the launch record. A missing record_dir proves that no installer
 * ran, so it is checked before a test's first real launch.
 */
#include "tally_agent/update/update_install.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/update/update_drain.hpp"
#include "tally_agent/update/update_install_harness.hpp"
#include "tally_agent/update/update_paths.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(InstallerArgs, TheSwitchesInTheirOrder) {
  const auto update = installer_args(4242, std::string("1.4.56"));
  ASSERT_TRUE(update);
  EXPECT_EQ(*update, (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/WEXELAUTOUPDATE",
                                               "/WEXELWAITPID=4242", "/WEXELROLLBACKVERSION=1.4.56"}));
  const auto rollback = installer_args(7, std::nullopt);
  ASSERT_TRUE(rollback);
  // Four fixed switches and the pid make five. Without a rollback version its switch is left out,
  // not passed empty, so the pid switch comes last.
  EXPECT_EQ(rollback->size(), 5u);
  EXPECT_EQ(rollback->back(), "/WEXELWAITPID=7");
  // A version has two to four numeric parts joined by single dots: "1" has one part, "1.2.3.4.5"
  // has five, ".1.2" and "1..2" have an empty one. The text with /DIR= shows that nothing may
  // follow the digits, so a version cannot carry a further switch to the installer.
  for (const char* bad : {"1", "1.2.3.4.5", "1.4.56 /DIR=C:\\", "1.4.x", "", ".1.2", "1..2"}) {
    EXPECT_EQ(installer_args(1, std::string(bad)).code(), "ROLLBACK_VERSION_INVALID") << bad;
  }
  for (const char* good : {"1.4", "1.4.56", "10.0.0.1"}) EXPECT_TRUE(installer_args(1, std::string(good))) << good;
}

class SavedInstallerTest : public testing::UpdateInstallHarness {};

TEST_F(SavedInstallerTest, TrustedOnlyWhenItsDigestFileNamesItsBytes) {
  EXPECT_FALSE(saved_installer(data.path(), "1.4.9")) << "none saved";
  // The third argument is the text of the digest file; left out, the helper writes one that
  // matches. Saving the same version again replaces both files, so each case below starts from its
  // own pair.
  save_installer("1.4.9", "bytes-a", "\xEF\xBB\xBF " + ascii_upper(sha256_hex("bytes-a")) + "\r\n");
  const auto found = saved_installer(data.path(), "1.4.9");
  ASSERT_TRUE(found) << "a byte-order mark, blanks and upper-case digits are accepted";
  EXPECT_EQ(*found, data.path() / "installers" / "VedivUvavevizaSetup-1.4.9.exe");
  // Both files are well formed here and just do not belong together, so the lookup has to hash the
  // .exe and not merely read the digest.
  save_installer("1.4.9", "bytes-a", sha256_hex("bytes-b"));
  EXPECT_FALSE(saved_installer(data.path(), "1.4.9")) << "another file's digest";
  save_installer("1.4.9", "bytes-a", sha256_hex("bytes-a").substr(1));
  EXPECT_FALSE(saved_installer(data.path(), "1.4.9")) << "63 digits";
  // A matching pair is put back first, which leaves the removed .exe as the one reason for the
  // refusal.
  save_installer("1.4.9", "bytes-a");
  fs::remove(data.path() / "installers" / "VedivUvavevizaSetup-1.4.9.exe");
  EXPECT_FALSE(saved_installer(data.path(), "1.4.9")) << "the .exe is gone";
  // The version becomes part of a file name, hence text with a path step in it gives no installer.
  EXPECT_FALSE(saved_installer(data.path(), "../1.4.9")) << "not a version";
}

TEST_F(SavedInstallerTest, PruningKeepsWhatIsNamedAndNothingElse) {
  save_installer("1.4.8");
  save_installer("1.4.9");
  save_installer("1.5.0");
  std::ofstream(data.path() / "installers" / "notes.txt") << "kept";
  // The list names the versions to keep. 1.4.8 is not on it and loses its .exe and its .sha256
  // together, while notes.txt, which is not named like a saved installer, is passed over.
  prune_saved_installers(data.path(), {"1.4.9", "1.5.0"});
  EXPECT_FALSE(fs::exists(data.path() / "installers" / "VedivUvavevizaSetup-1.4.8.exe"));
  EXPECT_FALSE(fs::exists(data.path() / "installers" / "VedivUvavevizaSetup-1.4.8.sha256"));
  EXPECT_TRUE(saved_installer(data.path(), "1.4.9"));
  EXPECT_TRUE(saved_installer(data.path(), "1.5.0"));
  EXPECT_TRUE(fs::exists(data.path() / "installers" / "notes.txt"));

  // Release folders: all but the kept one go; a link goes as a link.
  TempDir outside("wexel-outside");
  // The witness for the link: if pruning followed rel-link into this outside folder, the file
  // would be deleted with it.
  std::ofstream(outside / "precious") << "x";
  // The inner folder makes each release folder non-empty, so a plain remove would fail and pruning
  // has to delete recursively.
  for (const char* id : {"rel-1", "rel-2", "rel-keep"}) fs::create_directories(data.path() / "updates" / id / "sub");
  fs::create_directory_symlink(outside.path(), data.path() / "updates" / "rel-link");
  // The journal lies beside the release folders and must outlive them, or the state of the update
  // would be lost with the pruning.
  std::ofstream(data.path() / "updates" / "update-journal.json") << "{}";
  prune_release_dirs(data.path(), "rel-keep");
  EXPECT_TRUE(fs::exists(data.path() / "updates" / "rel-keep" / "sub"));
  EXPECT_FALSE(fs::exists(data.path() / "updates" / "rel-1"));
  EXPECT_FALSE(fs::exists(data.path() / "updates" / "rel-2"));
  // symlink_status looks at the link itself. A plain fs::exists follows the link and would answer
  // for its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data.path() / "updates" / "rel-link")));
  EXPECT_TRUE(fs::exists(outside / "precious"));
  EXPECT_TRUE(fs::exists(data.path() / "updates" / "update-journal.json"));
}

class BeginInstallTest : public testing::UpdateInstallHarness {};

// Follows one hand-over from VERIFIED to INSTALLING and looks at the drain file at two moments:
// when idleness is asked about and when the exit runs.
TEST_F(BeginInstallTest, HandsOverToTheCheckedInstallerWithTheClaimPausedUntilTheExit) {
  // 1.4.9 is the running version, so this is the installer a rollback would need. Without it
  // begin_install stops at NO_ROLLBACK_INSTALLER.
  save_installer("1.4.9");
  const UpdateJournal verified = staged();
  ASSERT_EQ(verified.state, "VERIFIED");
  auto h = hand_over();
  // A list instead of a flag, so that the comparison with one "drain" also proves the question was
  // put exactly once.
  std::vector<std::string> idle_asked_with_drain;
  h.idle_refusal = [&]() -> std::optional<std::string> {
    idle_asked_with_drain.push_back(fs::exists(data.path() / "update_drain.json") ? "drain" : "none");
    // No value means no objection. A code returned here would defer the update and end up in the
    // journal's last_error_code.
    return std::nullopt;
  };
  // Marks the update as asked for by a person, which is what makes begin_install write
  // person-requested.json, checked at the end.
  h.person = true;
  const auto outcome = begin_install(data.path(), verified, h);
  ASSERT_TRUE(outcome) << outcome.code();
  EXPECT_EQ(*outcome, "INSTALLER_STARTED");
  EXPECT_TRUE(exited);
  EXPECT_EQ(idle_asked_with_drain, std::vector<std::string>{"drain"}) << "the claim was paused before the proof";
  EXPECT_TRUE(drain_at_exit) << "and stayed paused until the exit";

  // The installer is a process of its own, so its record may appear some time after begin_install
  // has returned and has to be waited for.
  const auto record = testing::wait_for_fake_installer(record_dir);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->args, expected_args(connector_pid));
  // The temporary folder may be reached through a link, while a process reports its working folder
  // resolved; canonical brings both to the same form.
  EXPECT_EQ(fs::path(record->working_dir), fs::canonical(release_folder()));
  EXPECT_TRUE(testing::wait_for_fake_installer_finished(record_dir)) << "it waited for the stand-in to end";

  const UpdateJournal j = journal();
  EXPECT_EQ(j.state, "INSTALLING");
  // The journal carries the path of the old version's installer from here on, so the way back is
  // on record while the new one runs.
  EXPECT_EQ(j.backup_path, (data.path() / "installers" / "VedivUvavevizaSetup-1.4.9.exe").string());
  const auto launch = read_installer_launch(data.path(), j);
  ASSERT_TRUE(launch);
  // The pid in the launch record is compared with the one the process wrote about itself, so it
  // names the installer and no process in between.
  EXPECT_EQ(launch->pid, record->pid);
  EXPECT_EQ(launch->purpose, "install");
  const auto marker = read_json_object_file(data.path() / "updates" / "person-requested.json");
  ASSERT_TRUE(marker);
  // The marker holds the release and both versions, which ties the request to this one update.
  EXPECT_EQ(*marker, (nlohmann::json{{"from_version", "1.4.9"}, {"release_id", "rel-150"}, {"to_version", "1.5.0"}}));
}

// These refusals come back as a successful result that holds the refusal code. The journal moves
// to FAILED_SAFE with the same code.
TEST_F(BeginInstallTest, RefusalsBeforeAnythingRuns) {
  struct Case {
    const char* name;
    // Runs after staged(), so it spoils a release that was in order when it was verified.
    std::function<void()> arrange;
    std::string outcome;
    std::string state;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {"no saved installer", [] {}, "NO_ROLLBACK_INSTALLER", "FAILED_SAFE", "NO_ROLLBACK_INSTALLER"},
      {"saved installer's digest differs",
       [this] { save_installer("1.4.9", "bytes", sha256_hex("other")); },
       "NO_ROLLBACK_INSTALLER", "FAILED_SAFE", "NO_ROLLBACK_INSTALLER"},
      {"staged installer changed",
       [this] {
         // The way back is in place in this case, so the refusal comes from the staged file alone.
         save_installer("1.4.9");
         // Appending leaves the file present and readable but changes its hash from the one taken
         // at staging.
         std::ofstream(release_folder() / "VedivUvavevizaSetup.exe", std::ios::app) << "\n# one more line";
       },
       "ARTIFACT_CHANGED_ON_DISK", "FAILED_SAFE", "ARTIFACT_CHANGED_ON_DISK"},
      {"staged installer gone",
       [this] {
         save_installer("1.4.9");
         fs::remove(release_folder() / "VedivUvavevizaSetup.exe");
       },
       "ARTIFACT_CHANGED_ON_DISK", "FAILED_SAFE", "ARTIFACT_CHANGED_ON_DISK"},
  };
  for (const auto& c : cases) {
    // The cases share one data folder. The previous one left a journal in FAILED_SAFE, which no
    // move leaves, and perhaps a damaged release, so both folders go before the next staging.
    fs::remove_all(data.path() / "updates");
    fs::remove_all(data.path() / "installers");
    const UpdateJournal verified = staged();
    c.arrange();
    const auto outcome = begin_install(data.path(), verified, hand_over());
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.code();
    EXPECT_EQ(*outcome, c.outcome) << c.name;
    EXPECT_EQ(journal().state, c.state) << c.name;
    EXPECT_EQ(journal().last_error_code, c.code) << c.name;
    EXPECT_FALSE(exited) << c.name;
    EXPECT_FALSE(fs::exists(record_dir)) << c.name << ": nothing ran";
    // A refusal must not leave the claim paused, or no work would be taken up although no update
    // is coming.
    EXPECT_FALSE(fs::exists(data.path() / "update_drain.json")) << c.name;
  }
}

// Time, the running version, the trusted keys and the files can all change between staging and
// hand-over, so what was checked then is checked again. Unlike the refusals above, these come back
// as an error and not as an outcome; the journal still ends in FAILED_SAFE with the same code.
TEST_F(BeginInstallTest, TheStagedReleaseIsCheckedAgainBeforeTheHandOver) {
  struct Case {
    const char* name;
    std::function<void(HandOver&)> arrange;
    std::string code;
  };
  // The release is 1.5.0, staged while 1.4.9 ran. With 1.6.0 or 1.5.0 running it is no upgrade.
  // For 1.4.8 it still would be one, but that is not the version that staged it, hence the
  // different code.
  const std::vector<Case> cases = {
      {"a newer version runs now", [](HandOver& h) { h.trust.running_version = "1.6.0"; }, "NON_UPGRADE_REFUSED"},
      {"the same version as the release runs now", [](HandOver& h) { h.trust.running_version = "1.5.0"; },
       "NON_UPGRADE_REFUSED"},
      {"an older version than the one that staged it runs now",
       [](HandOver& h) { h.trust.running_version = "1.4.8"; }, "RUNNING_VERSION_CHANGED"},
      {"the release has expired", [this](HandOver&) { clock->set(*time_format::parse_iso("2099-02-01T00:00:00Z")); },
       "RELEASE_EXPIRED"},
      {"its key is no longer trusted", [](HandOver& h) { h.trust.keys.clear(); }, "SIGNING_KEY_UNKNOWN"},
      {"its signed envelope is gone", [this](HandOver&) { fs::remove(release_folder() / "release-manifest.json"); },
       "ARTIFACT_CHANGED_ON_DISK"},
      {"its envelope was altered",
       [this](HandOver&) {
         auto envelope = read_json_file(release_folder() / "release-manifest.json").value();
         // The later date would pass the expiry check by itself; it is the signature that no
         // longer fits the changed manifest.
         envelope["manifest"]["expires_at"] = "2199-01-01T00:00:00Z";
         ASSERT_TRUE(atomic_write_text(release_folder() / "release-manifest.json", envelope.dump()));
       },
       "SIGNATURE_INVALID"},
      {"its envelope is another release's",
       [this](HandOver&) {
         // This envelope is signed with the same key, so its signature holds. It is refused
         // because it speaks of rel-151 while the journal has rel-150 staged.
         const auto other = signer.sign(manifest(installer, "rel-151", "1.5.1"));
         ASSERT_TRUE(atomic_write_text(release_folder() / "release-manifest.json", other.dump()));
       },
       "ARTIFACT_CHANGED_ON_DISK"},
  };
  for (const auto& c : cases) {
    fs::remove_all(data.path() / "updates");
    // The expiry case moves the clock to 2099, so it is set back before the next release is
    // staged.
    clock->set(*time_format::parse_iso("2026-06-01T00:00:00Z"));
    save_installer("1.4.9");
    // Saved for the case in which 1.6.0 runs, so that a missing way back cannot be what stops it.
    save_installer("1.6.0");
    const UpdateJournal verified = staged();
    // Makes sure that the cases which remove or alter the envelope start from one that was there.
    ASSERT_TRUE(fs::exists(release_folder() / "release-manifest.json")) << c.name;
    auto h = hand_over();
    c.arrange(h);
    const auto outcome = begin_install(data.path(), verified, h);
    EXPECT_EQ(outcome.code(), c.code) << c.name;
    EXPECT_EQ(journal().state, "FAILED_SAFE") << c.name;
    EXPECT_EQ(journal().last_error_code, c.code) << c.name;
    EXPECT_FALSE(exited) << c.name;
    EXPECT_FALSE(fs::exists(record_dir)) << c.name << ": nothing ran";
    EXPECT_FALSE(fs::exists(data.path() / "update_drain.json")) << c.name;
  }
  EXPECT_TRUE(is_retryable_failure(std::string("RUNNING_VERSION_CHANGED")))
      << "the version that runs now may stage the release afresh";
  // Staging again cannot make an expired release valid, so it is not tried again.
  EXPECT_FALSE(is_retryable_failure(std::string("RELEASE_EXPIRED")));
}

// Takes one release through a chain of attempts: postponed, deferred three times, then installed.
// The order matters, since the later calls go on from the journal that the first deferral left.
TEST_F(BeginInstallTest, PostponedAndDeferredLeaveTheReleaseStaged) {
  save_installer("1.4.9");
  UpdateJournal j = staged();
  auto h = hand_over("UPDATE_DEFERRED_COMMAND_LOOP_BUSY");
  std::string asked;
  h.confirm = [&](const std::string& v) {
    asked = v;
    return false;
  };
  // The hand-over also carries a busy code, yet the outcome is UPDATE_POSTPONED: a person's no is
  // settled before idleness counts.
  EXPECT_EQ(begin_install(data.path(), j, h).value(), "UPDATE_POSTPONED");
  EXPECT_EQ(asked, "1.5.0");
  EXPECT_EQ(journal(), j) << "a postponed update stays as it was";

  // Without this callback nobody is asked, and the same hand-over gets as far as the idle check.
  h.confirm = nullptr;
  EXPECT_EQ(begin_install(data.path(), j, h).value(), "DEFERRED_BUSY");
  const UpdateJournal deferred = journal();
  EXPECT_EQ(deferred.state, "DEFERRED_BUSY");
  EXPECT_EQ(deferred.last_error_code, "UPDATE_DEFERRED_COMMAND_LOOP_BUSY");
  EXPECT_FALSE(fs::exists(data.path() / "update_drain.json")) << "a hand-over that stops short withdraws its drain";

  // Deferred again: the journal stays as it is; a drain that an episode made stays too.
  clock->advance(60);
  // What differs from the step before is who made the drain: there begin_install did and took it
  // back, here it finds one already in place and has to leave it.
  ASSERT_TRUE(update_drain::request_drain(data.path(), clock->now()));
  EXPECT_EQ(begin_install(data.path(), deferred, hand_over("UPDATE_DEFERRED_WRITE_RUNNING")).value(), "DEFERRED_BUSY");
  // The clock is 60 seconds further and the busy code is a different one, so equality shows that
  // neither entered_at nor last_error_code was written anew.
  EXPECT_EQ(journal(), deferred);
  EXPECT_TRUE(fs::exists(data.path() / "update_drain.json"));

  // A command loop that never shows the pause is busy, whatever the rest of the evidence says.
  auto unpaused = hand_over();
  // hand_over() without an argument raises no objection to being idle, so this callback alone
  // causes the deferral.
  unpaused.claim_paused = [](double) { return false; };
  EXPECT_EQ(begin_install(data.path(), deferred, unpaused).value(), "DEFERRED_BUSY");
  EXPECT_FALSE(exited);

  // Idle at last: from DEFERRED_BUSY through VERIFIED to INSTALLING.
  EXPECT_EQ(begin_install(data.path(), deferred, hand_over()).value(), "INSTALLER_STARTED");
  EXPECT_EQ(journal().state, "INSTALLING");
  // These hand-overs did not set person, hence no marker.
  EXPECT_FALSE(fs::exists(data.path() / "updates" / "person-requested.json"));
}

// A start that fails ends in ROLLED_BACK and not in FAILED_SAFE like the earlier refusals; the
// table of moves has no step from INSTALLING to FAILED_SAFE.
TEST_F(BeginInstallTest, AnInstallerThatCannotStartIsRolledBack) {
  save_installer("1.4.9");
  const UpdateJournal j = staged();
  auto h = hand_over();
  // Replaces the real start, so the failure is certain and no process comes into being.
  h.launch = [](const std::vector<std::string>&, std::string_view) -> UpdateResult<int> {
    return update_refusal("INSTALLER_LAUNCH_FAILED");
  };
  EXPECT_EQ(begin_install(data.path(), j, h).value(), "INSTALLER_LAUNCH_FAILED");
  EXPECT_EQ(journal().state, "ROLLED_BACK");
  EXPECT_EQ(journal().last_error_code, "INSTALLER_LAUNCH_FAILED");
  EXPECT_FALSE(exited);
  EXPECT_FALSE(fs::exists(data.path() / "update_drain.json"));
  // A journal in flight is not handed over again.
  EXPECT_EQ(begin_install(data.path(), journal(), hand_over()).value(), "UPDATE_IN_PROGRESS");
}

TEST_F(BeginInstallTest, StartInstallerRunsOnlyTheBytesItChecked) {
  const fs::path file = install.path() / "setup";
  std::ofstream(file, std::ios::binary) << installer;
  const std::vector<std::string> argv = {file.string(), "/VERYSILENT"};
  EXPECT_EQ(start_installer(argv, sha256_hex(installer + "x")).code(), "ARTIFACT_CHANGED_ON_DISK");
  // An empty digest does not mean that no check is wanted; it matches no file.
  EXPECT_EQ(start_installer(argv, "").code(), "ARTIFACT_CHANGED_ON_DISK");
  // A file that is not there has a code of its own, even though the digest given is the right one
  // for the content.
  EXPECT_EQ(start_installer({(install.path() / "missing").string()}, sha256_hex(installer)).code(), "INSTALLER_MISSING");
  EXPECT_FALSE(fs::exists(record_dir)) << "nothing ran";
  // The digest is compared without regard to the case of its hex digits.
  const auto pid = start_installer(argv, ascii_upper(sha256_hex(installer)));
  ASSERT_TRUE(pid) << pid.code();
  const auto record = testing::wait_for_fake_installer(record_dir);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pid, *pid);
  // The first element of argv is the program itself and does not count among the recorded
  // arguments.
  EXPECT_EQ(record->args, std::vector<std::string>{"/VERYSILENT"});
  // Waiting for the end keeps the process from outliving the folders it writes to.
  EXPECT_TRUE(testing::wait_for_fake_installer_finished(record_dir));
}

TEST(ExitForInstaller, RunsTheHookAndEndsWithCodeZero) {
  TempDir dir("wexel-exit");
  // EXPECT_EXIT runs its block in a child process, so a variable set by the hook would be lost
  // with it. A file is still there for the parent to see.
  const fs::path flag = dir / "hook-ran";
  EXPECT_EXIT(
      {
        register_exit_hook([flag] { std::ofstream(flag) << "icon stopped"; });
        exit_for_installer();
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(fs::exists(flag));
  // Registered in the parent this time and inherited by the child. A hook that throws must not
  // keep the process from ending, nor change its exit code.
  register_exit_hook([] { throw std::runtime_error("the icon is already gone"); });
  EXPECT_EXIT(exit_for_installer(), ::testing::ExitedWithCode(0), "");
  // The hook is held for the whole process; clearing it keeps the throwing one away from later
  // tests.
  register_exit_hook(nullptr);
}

}  // namespace
}  // namespace tally_agent

namespace tally_agent {
namespace {

class SavedInstallerStartTest : public testing::UpdateInstallHarness {};

TEST_F(SavedInstallerStartTest, TheRollbackToolsStartOnlyASavedInstallerThatMatchesItsDigestFile) {
  const InstallerTools tools = installer_tools_of_this_platform();
  const fs::path saved = data.path() / "installers" / "VedivUvavevizaSetup-1.4.9.exe";
  save_installer("1.4.9", installer, sha256_hex("something else"));
  EXPECT_FALSE(tools.saved_installer(data.path(), "1.4.9"));
  // This start_installer is given no digest, so it takes the expected one from the digest file
  // beside the .exe, which names other bytes here.
  EXPECT_EQ(tools.start_installer({saved.string(), "/VERYSILENT"}).code(), "ARTIFACT_CHANGED_ON_DISK");
  EXPECT_EQ(tools.start_installer({(install.path() / "setup").string()}).code(), "INSTALLER_MISSING");
  EXPECT_FALSE(fs::exists(record_dir)) << "nothing ran";

  save_installer("1.4.9", installer);
  ASSERT_EQ(tools.saved_installer(data.path(), "1.4.9"), saved);
  // A rollback passes no version to roll back to, so the installer gets the four fixed switches
  // and the pid.
  const auto args = tools.installer_args(connector_pid, std::nullopt);
  ASSERT_TRUE(args);
  std::vector<std::string> argv = {saved.string()};
  argv.insert(argv.end(), args->begin(), args->end());
  const auto pid = tools.start_installer(argv);
  ASSERT_TRUE(pid) << pid.code();
  const auto record = testing::wait_for_fake_installer(record_dir);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->args, *args);
  // The fake installer waits for the process named in its pid switch. Ending that process has to
  // come before the wait below, which would otherwise run out.
  connector.end();
  EXPECT_TRUE(testing::wait_for_fake_installer_finished(record_dir));
}

}  // namespace
}  // namespace tally_agent
