// The self-update from one installed version to the next with real processes: the program
// (the update runner in update_program_child, started through its folder's launcher) checks
// the fake cloud over https, stages the signed release, hands over to the fake installer and
// ends; the installer replaces the program folder and starts the new version, which settles
// into probation and commits or rolls back through the saved installer of the old version.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <sstream>

#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/fake_installer.hpp"
#include "tally_agent/common/digest.hpp"
#include "tally_agent/update/update_client_harness.hpp"
#include "tally_agent/update/update_journal.hpp"
#include "tally_agent/update/update_paths.hpp"
#include "tally_agent/update/update_probation.hpp"
#include "tally_agent/update/update_runner.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::FakeProgramInstall;
using testing::TempDir;

constexpr auto kProcessWait = std::chrono::seconds(120);  // sanitizer builds start slowly

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class UpdateEndToEnd : public testing::UpdateClientHarness {
 protected:
  TempDir program{"wexel-program"};
  TempDir payloads{"wexel-payloads"};
  TempDir xdg{"wexel-xdg"};
  fs::path old_tree = payloads / "1.4.9";
  fs::path new_tree = payloads / "1.5.0";
  fs::path records = install / "installer-records";
  double T0 = clock->now();

  void SetUp() override {
    make_tree(old_tree, "1.4.9", "build-149");
    make_tree(new_tree, "1.5.0", "build-1.5.0");
    fs::copy(old_tree, program.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    write_text(data / "identity.json", R"({"agent_id":"agent-1","device_id":"device-1"})");
    // The logon entry the tray registers, which probation finds enabled.
    write_text(xdg / "autostart" / "WexelTallyConnector.desktop",
               "[Desktop Entry]\nType=Application\nName=Wexel Connector\nExec=wexel_connector_tray\n");
    control("healthy", T0);
  }
  void TearDown() override {
    // Every program start has ended before the folders go away.
    for (const int pid : started_by_others()) {
      EXPECT_TRUE(eventually([&] { return !platform::process_exists(pid); }, kProcessWait)) << pid;
    }
  }

  void make_tree(const fs::path& dir, const std::string& version, const std::string& build_id) const {
    const fs::path launcher = dir / "wexel_connector_tray";
    write_text(launcher, "#!/bin/sh\nexec '" UPDATE_PROGRAM_CHILD "' \"$(cd \"$(dirname \"$0\")\" && pwd)\" '" +
                             data.path().string() + "'\n");
    fs::permissions(launcher, fs::perms::owner_all);
    write_text(dir / "_internal" / "tally_agent" / "VERSION", version + "\n");
    write_text(dir / "_internal" / "tally_agent" / "BUILD_INFO.json", R"({"build_id":")" + build_id + R"("})");
    fs::copy_file(keys_path, dir / "_internal" / "tally_agent" / "release_keys.json");
  }

  void control(const std::string& behaviour, double now, double boot_epoch = 0) const {
    nlohmann::json c{{"behaviour", behaviour}, {"now", now},     {"boot_epoch", boot_epoch},
                     {"cloud", cloud.url()},   {"ca", bundle}};
    write_text(data / "child-control.json", c.dump());
  }

  // The cloud offers 1.5.0, whose installer puts the new tree in place.
  void offer_new_version() {
    const std::string installer = testing::fake_program_installer_script(
        FakeProgramInstall{records / "install", new_tree, program.path(), data.path(), "1.5.0", true});
    nlohmann::json m = manifest(installer);
    m["program_tree_sha256"] = program_tree_sha256(new_tree).value();
    cloud.offer_release(signer.sign(m), installer);
  }
  // What the installer of 1.4.9 left when it installed it: a copy of itself and its digest.
  void save_old_installer(bool replace = true) const {
    const std::string script = testing::fake_program_installer_script(
        FakeProgramInstall{records / "rollback", old_tree, program.path(), data.path(), "1.4.9", replace});
    const fs::path exe = data / "installers" / "VedivUvavevizaSetup-1.4.9.exe";
    write_text(exe, script);
    fs::permissions(exe, fs::perms::owner_all);
    write_text(data / "installers" / "VedivUvavevizaSetup-1.4.9.sha256", sha256_hex(script) + "\n");
  }

  // Starts the installed program as the person's logon would; its pid.
  int start_program() const {
    const std::string launcher = (program.path() / "wexel_connector_tray").string();
    const std::string config = xdg.path().string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
      ::execl(launcher.c_str(), launcher.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }
  static int exit_code(int pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::vector<std::string> runs() const { return lines_of(data / "child-runs.log"); }
  bool ran(const std::string& line) const {
    const auto all = runs();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  // The pid of the n-th program start (0-based), once it started.
  int start_pid(std::size_t n) const {
    std::size_t seen = 0;
    for (const auto& line : runs()) {
      if (line.rfind("start ", 0) == 0 && seen++ == n) return std::stoi(line.substr(6));
    }
    return 0;
  }
  std::vector<int> started_by_others() const {
    std::vector<int> pids;
    for (const auto& line : runs()) {
      if (line.rfind("start ", 0) == 0) pids.push_back(std::stoi(line.substr(6)));
    }
    return pids;
  }
  bool journal_is(const std::string& state) const {
    const auto j = load_update_journal(update_journal_path(data.path()));
    return j && j->state == state;
  }
  UpdateJournal journal() const { return load_update_journal(update_journal_path(data.path())).value(); }
  std::vector<std::string> installer_runs(const std::string& which) const { return lines_of(records / which / "runs.txt"); }
  static std::string switches(int pid, const std::string& rollback = "") {
    std::string s = "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /WEXELAUTOUPDATE /WEXELWAITPID=" + std::to_string(pid);
    if (!rollback.empty()) s += " /WEXELROLLBACKVERSION=" + rollback;
    return s;
  }
  // The old version hands over: it stages 1.5.0, starts its installer and ends with code 0.
  int hand_over_from_old_version() {
    const int old_pid = start_program();
    EXPECT_EQ(exit_code(old_pid), 0) << "the old version ends for the installer";
    EXPECT_TRUE(ran("stop " + std::to_string(old_pid) + " UPDATE"));
    return old_pid;
  }
};

TEST_F(UpdateEndToEnd, ASignedReleaseIsInstalledStartsAndCommitsAfterItsProbation) {
  save_old_installer();
  offer_new_version();
  const int old_pid = hand_over_from_old_version();

  ASSERT_TRUE(eventually([&] { return journal_is("COMMITTED"); }, kProcessWait)) << read_text(data / "child-runs.log");
  const int new_pid = start_pid(1);
  ASSERT_TRUE(eventually([&] { return ran("end " + std::to_string(new_pid)); }, kProcessWait));
  EXPECT_EQ(installer_runs("install"), std::vector<std::string>{switches(old_pid, "1.4.9")});
  EXPECT_TRUE(ran("settle " + std::to_string(new_pid) + " PROBATION"));
  EXPECT_EQ(program_tree_sha256(program.path()), program_tree_sha256(new_tree)) << "the new tree is in place";
  EXPECT_EQ(journal().to_version, "1.5.0");
  EXPECT_EQ(journal().last_error_code, std::nullopt);
  // The installer saved itself; both saved installers stay, nothing else was started.
  EXPECT_TRUE(fs::exists(data / "installers" / "VedivUvavevizaSetup-1.5.0.sha256"));
  EXPECT_TRUE(fs::exists(data / "installers" / "VedivUvavevizaSetup-1.4.9.exe"));
  EXPECT_FALSE(fs::exists(records / "rollback"));
  EXPECT_FALSE(fs::exists(data / "child-told.log")) << "nobody asked for this update";
  EXPECT_EQ(cloud.count("/api/connector/releases/rel-150/installer"), 1u);
}

TEST_F(UpdateEndToEnd, ANewVersionWhoseBeaconNeverAdvancesRollsBackToTheSavedInstaller) {
  save_old_installer();
  offer_new_version();
  control("stuck", T0);
  hand_over_from_old_version();

  ASSERT_TRUE(eventually([&] { return journal_is("ROLLED_BACK"); }, kProcessWait)) << read_text(data / "child-runs.log");
  const int new_pid = start_pid(1);
  const int back_pid = start_pid(2);
  ASSERT_TRUE(eventually([&] { return ran("end " + std::to_string(back_pid)); }, kProcessWait));
  EXPECT_EQ(journal().last_error_code, "HEALTH_NOT_ADVANCING");
  EXPECT_EQ(installer_runs("rollback"), std::vector<std::string>{switches(new_pid)});
  EXPECT_TRUE(ran("stop " + std::to_string(new_pid) + " UPDATE"));
  EXPECT_TRUE(ran("settle " + std::to_string(back_pid) + " ROLLED_BACK"));
  EXPECT_EQ(program_tree_sha256(program.path()), program_tree_sha256(old_tree)) << "the old tree is back";
  // The old version's own check finds the same release offered and leaves it alone.
  EXPECT_EQ(cloud.count("/api/connector/releases/rel-150/installer"), 1u);
  EXPECT_EQ(start_pid(3), 0) << "no further start";
}

TEST_F(UpdateEndToEnd, ARollbackThatNeverInstallsIsGivenUpAfterThreeAttempts) {
  save_old_installer(/*replace=*/false);
  offer_new_version();
  control("stuck", T0);
  hand_over_from_old_version();

  ASSERT_TRUE(eventually([&] { return journal_is("FAILED_SAFE"); }, kProcessWait)) << read_text(data / "child-runs.log");
  EXPECT_EQ(journal().last_error_code, "ROLLBACK_FAILED");
  EXPECT_EQ(installer_runs("rollback").size(), 3u);
  EXPECT_EQ(read_text(data / "updates" / "rel-150" / "rollback-attempts.txt"), "3");
  EXPECT_EQ(program_tree_sha256(program.path()), program_tree_sha256(new_tree)) << "the version that runs stays";
  const auto all = started_by_others();
  ASSERT_EQ(all.size(), 5u) << "old, new, and one start after each of the three rollback installers";
  ASSERT_TRUE(eventually([&] { return ran("end " + std::to_string(all.back())); }, kProcessWait));
  EXPECT_TRUE(ran("settle " + std::to_string(all.back()) + " FAILED_SAFE"));
}

TEST_F(UpdateEndToEnd, AMachineRestartDuringProbationRenewsItTwiceThenTheRestartRollsBack) {
  save_old_installer();
  offer_new_version();
  control("hang", T0);  // the new version's probation waits in real time: it is cut off
  hand_over_from_old_version();
  ASSERT_TRUE(eventually([&] { return journal_is("PROBATION") && start_pid(1) != 0; }, kProcessWait));

  int running = start_pid(1);  // the new version, started by its installer
  ASSERT_TRUE(eventually([&] { return ran("settle " + std::to_string(running) + " PROBATION"); }, kProcessWait));
  ::kill(running, SIGKILL);  // the machine goes down under the probation
  ASSERT_TRUE(eventually([&] { return !platform::process_exists(running); }, kProcessWait));
  for (int restart = 1; restart <= 2; ++restart) {
    // It comes back after a restart of the machine, with the same version: probation anew.
    const double now = T0 + 600.0 * restart;
    control("hang", now, now - 100);
    running = start_program();
    ASSERT_TRUE(eventually([&] { return ran("settle " + std::to_string(running) + " PROBATION"); }, kProcessWait));
    EXPECT_EQ(read_text(data / "updates" / "rel-150" / "probation-reboots.txt"), std::to_string(restart));
    ::kill(running, SIGKILL);
    EXPECT_EQ(exit_code(running), 128 + SIGKILL);
  }
  // A third start after a restart of the machine: the renewals are used up, it rolls back.
  control("hang", T0 + 1800, T0 + 1700);
  const int third = start_program();
  EXPECT_EQ(exit_code(third), 0) << "it ends for the rollback installer";
  ASSERT_TRUE(eventually([&] { return journal_is("ROLLED_BACK"); }, kProcessWait));
  EXPECT_EQ(journal().last_error_code, "RESTART_DURING_PROBATION");
  EXPECT_EQ(installer_runs("rollback"), std::vector<std::string>{switches(third)});
  EXPECT_EQ(program_tree_sha256(program.path()), program_tree_sha256(old_tree));
  EXPECT_FALSE(ran("settle " + std::to_string(third) + " ROLLBACK")) << "it ended inside the settle";
  // The old version, started by the rollback installer, records the update as undone.
  ASSERT_TRUE(eventually([&] { return start_pid(5) != 0; }, kProcessWait));
  const int back = start_pid(5);
  ASSERT_TRUE(eventually([&] { return ran("end " + std::to_string(back)); }, kProcessWait));
  EXPECT_TRUE(ran("settle " + std::to_string(back) + " ROLLED_BACK"));
}

// The start-up check and a person's check of one process at once: one of them stages and
// hands over, the other answers UPDATE_IN_PROGRESS without asking the cloud.
TEST_F(UpdateEndToEnd, TwoChecksOfTheRunnerAtOnceStageOnce) {
  save_old_installer();
  offer_new_version();
  UpdateRunnerSettings s;
  s.data_dir = data.path();
  s.program_dir = program.path();
  s.terms_revision = "2026-01";
  s.running_version = "1.4.9";
  s.logon_entry = "WexelTallyConnector";
  s.identity = [this] { return UpdateIdentity{cloud.url(), "agent-1", "wxa_secret_token", "device-1"}; };
  UpdateRunnerHooks h;
  h.register_exit_hook = false;
  h.runtime.packaged = [] { return true; };
  h.runtime.trusted_keys_path = keys_path;
  h.runtime.ca_bundle = bundle;
  h.runtime.build_id = "build-149";
  h.runtime.client_timeout_s = 5;
  h.runtime.wall = clock;
  h.runtime.hand_over.idle_refusal = [] { return std::optional<std::string>(); };
  h.runtime.hand_over.claim_paused = [](double) { return true; };
  h.runtime.hand_over.wall = clock;
  UpdateRunner runner(s, h);

  std::mutex mu;
  std::condition_variable cv;
  bool asked = false;
  bool background_done = false;
  std::string person;
  std::thread t([&] {
    person = runner.check(true, [&](const std::string&) {
      std::unique_lock lock(mu);
      asked = true;
      cv.notify_all();
      cv.wait(lock, [&] { return background_done; });
      return false;  // the person says not now
    });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return asked; });
  }
  const std::size_t checks_before = cloud.count(testing::cloud_routes::kReleasesCheck);
  runner.start_background_check();
  runner.join();
  {
    std::lock_guard lock(mu);
    background_done = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_EQ(person, "UPDATE_POSTPONED");
  EXPECT_EQ(cloud.count(testing::cloud_routes::kReleasesCheck), checks_before) << "the busy check did not ask";
  EXPECT_EQ(cloud.count("/api/connector/releases/rel-150/installer"), 1u);
  EXPECT_TRUE(journal_is("VERIFIED"));
}

}  // namespace
}  // namespace tally_agent
