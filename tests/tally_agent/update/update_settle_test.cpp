/*
 * Follows an update from the moment a program starts and finds a journal on disk: the decision
 * taken from the state, the running version and the installer, then the probation, and its end in
 * a commit or in a rollback through the saved installer. The earlier tests call the steps one at a
 * time over journals and counter files written by hand. The later ones run UpdateSettle as a whole
 * and join its work before reading the journal. Time is a manual clock moved by the test or by the
 * sleeper, while the installer is a real process, so the question whether it is alive gets a real
 * answer.
 */
#include "tally_agent/update/update_settle.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/digest.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/foundation/role_health.hpp"
#include "tally_agent/supervisor/evidence/freshness_beacon.hpp"
#include "tally_agent/update/live_connector.hpp"
#include "tally_agent/update/update_paths.hpp"

// POSIX leaves this declaration to the program. The child gets the same environment, so its shell
// finds the tools it calls.
extern char** environ;

namespace tally_agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

// A fixed moment, in seconds since the epoch, from which the others are counted: T0 - 10 is a
// state entered ten seconds ago, T0 - 86400 a machine started the day before.
constexpr double T0 = 1'800'000'000.0;

// A real process standing in for the saved installer: it writes its arguments beside itself
// and waits until the test lets it go.
class FakeInstaller {
 public:
  explicit FakeInstaller(const fs::path& dir) : dir_(dir), script_(dir / "VedivUvavevizaSetup-1.4.56.exe") {
    fs::create_directories(dir);
    // The arguments go to a temporary name and are then moved, so args.txt is complete as soon as
    // it exists. The loop gives up after 600 waits of 0.05 s, about 30 seconds, so a copy nobody
    // releases still ends. The stream is a temporary and closes with this statement, before the
    // script can be run.
    std::ofstream(script_) << "#!/bin/sh\n"
                              "d=$(dirname \"$0\")\n"
                              "printf '%s\\n' \"$@\" > \"$d/args.tmp\" && mv \"$d/args.tmp\" \"$d/args.txt\"\n"
                              "i=0\n"
                              "while [ ! -f \"$d/release\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n";
    // The script is started directly and not through a shell, so it needs the execute permission.
    fs::permissions(script_, fs::perms::owner_all);
  }
  ~FakeInstaller() { finish(); }

  // Starts the first argument as the program, without a search of PATH, and keeps the pid so that
  // finish() can reap it. A refused spawn becomes SPAWN_FAILED and adds no pid.
  UpdateResult<int> start(const std::vector<std::string>& argv) {
    std::vector<char*> raw;
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    // posix_spawn finds the end of the arguments by this null pointer. The pointers before it
    // borrow from argv, which outlives the call.
    raw.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0) {
      return update_refusal("SPAWN_FAILED");
    }
    pids_.push_back(pid);
    return static_cast<int>(pid);
  }
  // The arguments it was started with (waits for the file, bounded).
  std::vector<std::string> args() const {
    // At most 1000 waits of 5 ms, about five seconds. After that the list comes back empty, so the
    // comparison in the test fails instead of hanging.
    for (int i = 0; i < 1000 && !fs::exists(dir_ / "args.txt"); ++i) ::usleep(5000);
    std::vector<std::string> out;
    std::ifstream in(dir_ / "args.txt");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Lets every started copy end and reaps it, so that its pid no longer counts as alive.
  void finish() {
    // The file stays in place, so a copy started after finish() ends at its first look.
    std::ofstream(dir_ / "release") << "go";
    for (const pid_t pid : pids_) {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    // Emptying the list makes a second call harmless, such as the destructor's after a test has
    // already called finish(). It also takes started() back to zero.
    pids_.clear();
  }
  const fs::path& path() const { return script_; }
  std::size_t started() const { return pids_.size(); }

 private:
  fs::path dir_;
  fs::path script_;
  std::vector<pid_t> pids_;
};

// The order counts, because the tests compare whole lists. With pid 4242 the last switch is
// "/WEXELWAITPID=4242", the process the installer has to wait for.
std::vector<std::string> rollback_switches(int wait_pid) {
  return {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/WEXELAUTOUPDATE", "/WEXELWAITPID=" + std::to_string(wait_pid)};
}

// Shared ground for the single-step tests: a data directory, a clock at T0, and installer tools
// that start the fake installer but only count exits and note prunings.
class SettleTest : public ::testing::Test {
 protected:
  TempDir data;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(T0);
  // Declared after `data`, so it is destroyed first: the children are released and reaped while
  // their folder still exists.
  FakeInstaller installer{data.path() / "installers"};
  int exits = 0;
  std::vector<std::vector<std::string>> pruned;

  fs::path journal_path() const { return update_journal_path(data.path()); }
  // Writes the journal to disk and also returns it, replacing the one before. The state was
  // entered ten seconds before T0 unless told otherwise, which is later than the fixed boot times
  // used here, so it reads as belonging to the current run of the machine.
  UpdateJournal journal(const std::string& state, std::optional<std::string> code = std::nullopt,
                        double entered = T0 - 10) {
    UpdateJournal j;
    j.release_id = "rel-150";
    j.state = state;
    j.from_version = "1.4.56";
    j.to_version = "1.5.0";
    j.expected_build_id = "b-150";
    j.attempt = 1;
    j.entered_at = time_format::utc_micros(entered);
    j.last_error_code = std::move(code);
    EXPECT_TRUE(persist_update_journal(journal_path(), j));
    return j;
  }
  UpdateJournal on_disk() const { return load_update_journal(journal_path()).value(); }
  fs::path release_file(std::string_view name) const { return data.path() / "updates" / "rel-150" / name; }

  // With `saved` false the lookup finds nothing, as if the previous version's installer had been
  // lost.
  InstallerTools tools(bool saved = true) {
    InstallerTools t;
    t.saved_installer = [this, saved](const fs::path&, const std::string& version) -> std::optional<fs::path> {
      // Only the version the update came from has a saved installer; a lookup for another one,
      // such as 1.5.0, finds nothing.
      if (!saved || version != "1.4.56") return std::nullopt;
      return installer.path();
    };
    t.installer_args = [](int wait_pid, const std::optional<std::string>& rollback_version)
        -> UpdateResult<std::vector<std::string>> {
      // The rollbacks in these tests name no rollback version, and a step that began to pass one
      // would be caught here.
      EXPECT_FALSE(rollback_version.has_value());
      return rollback_switches(wait_pid);
    };
    t.start_installer = [this](const std::vector<std::string>& argv) { return installer.start(argv); };
    // Ending the process here would end the test run, so the exit is counted and the caller
    // carries on.
    t.exit_for_installer = [this] { ++exits; };
    t.prune_saved_installers = [this](const fs::path&, const std::vector<std::string>& keep) { pruned.push_back(keep); };
    // The test's own pid, so the switch received by the fake installer can be compared with
    // getpid().
    t.own_pid = getpid();
    t.wall = clock;
    return t;
  }
};

// One start: the journal's state and code, the running version, whether an installer is alive and
// how many rollbacks were tried; then the expected outcome and what the journal must hold
// afterwards.
struct AfterStartRow {
  std::string state;
  std::optional<std::string> code;
  std::string running;
  bool installer_running;
  long long rollback_attempts;
  std::string outcome;
  std::string final_state;
  std::optional<std::string> final_code;
};

TEST_F(SettleTest, TheDecisionFollowsTheStateTheVersionAndTheInstaller) {
  // The journal always tells of 1.4.56 going to 1.5.0. So with INSTALLING, running 1.5.0 means the
  // install worked; running 1.4.56 means wait while the installer lives, and ROLLED_BACK once it
  // is gone. For a rollback the limit is three attempts: at 2 another one is allowed, at 3 the
  // update ends FAILED_SAFE.
  const AfterStartRow rows[] = {
      {"INSTALLING", {}, "1.5.0", false, 0, "PROBATION", "PROBATION", {}},
      {"INSTALLED", {}, "1.5.0", true, 0, "PROBATION", "PROBATION", {}},
      {"INSTALLING", {}, "1.4.56", true, 0, "WAIT_FOR_INSTALLER", "INSTALLING", {}},
      {"INSTALLING", {}, "1.4.56", false, 0, "ROLLED_BACK", "ROLLED_BACK", "INSTALL_DID_NOT_COMPLETE"},
      {"INSTALLED", {}, "1.3.0", false, 0, "ROLLBACK", "ROLLBACK_STARTED", "VERSION_MISMATCH"},
      {"PROBATION", {}, "1.4.56", false, 0, "ROLLED_BACK", "ROLLED_BACK", "REPLACED_DURING_PROBATION"},
      {"PROBATION", {}, "1.6.0", false, 0, "FAILED_SAFE", "FAILED_SAFE", "VERSION_CHANGED_DURING_PROBATION"},
      {"PROBATION", {}, "1.5.0", false, 0, "ROLLBACK", "ROLLBACK_STARTED", "RESTART_DURING_PROBATION"},
      {"ROLLBACK_STARTED", "HEALTH_NOT_ADVANCING", "1.4.56", true, 0, "ROLLED_BACK", "ROLLED_BACK",
       "HEALTH_NOT_ADVANCING"},
      {"ROLLBACK_STARTED", "HEALTH_NOT_ADVANCING", "1.5.0", true, 0, "WAIT_FOR_INSTALLER", "ROLLBACK_STARTED",
       "HEALTH_NOT_ADVANCING"},
      {"ROLLBACK_STARTED", "HEALTH_NOT_ADVANCING", "1.5.0", false, 2, "ROLLBACK", "ROLLBACK_STARTED",
       "HEALTH_NOT_ADVANCING"},
      {"ROLLBACK_STARTED", "HEALTH_NOT_ADVANCING", "1.5.0", false, 3, "FAILED_SAFE", "FAILED_SAFE", "ROLLBACK_FAILED"},
      {"COMMITTED", {}, "1.5.0", true, 0, "NONE", "COMMITTED", {}},
      {"VERIFIED", {}, "1.4.56", true, 0, "NONE", "VERIFIED", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.state + " running " + row.running);
    // Clears the counter files of the row before; a leftover attempt count would change the
    // decision of the next rollback row.
    fs::remove_all(data.path() / "updates");
    journal(row.state, row.code);
    if (row.rollback_attempts > 0) {
      ASSERT_TRUE(atomic_write_text(release_file("rollback-attempts.txt"), std::to_string(row.rollback_attempts)));
    }
    // A restart count left from an earlier probation. It must go exactly when a new probation
    // begins and stay in the other cases.
    ASSERT_TRUE(atomic_write_text(release_file("probation-reboots.txt"), "1"));
    // The machine started an hour before T0 and the state was entered ten seconds before T0, so
    // the machine has not restarted since. That is why the row with PROBATION and 1.5.0 counts as
    // a restart of the program alone and rolls back.
    const auto outcome = after_start(
        data.path(), row.running, [&](const UpdateJournal&) { return row.installer_running; },
        [] { return T0 - 3600; }, *clock);
    ASSERT_TRUE(outcome.ok()) << outcome.error().text();
    EXPECT_EQ(*outcome, row.outcome);
    EXPECT_EQ(on_disk().state, row.final_state);
    EXPECT_EQ(on_disk().last_error_code, row.final_code);
    // A fresh probation forgets the restarts of an earlier one.
    EXPECT_EQ(fs::exists(release_file("probation-reboots.txt")), row.outcome != "PROBATION");
  }
  ASSERT_TRUE(atomic_write_text(journal_path(), "{broken"));
  // A journal that cannot be read gives no state to decide from, so the answer is NONE, even
  // without the two probes.
  EXPECT_EQ(*after_start(data.path(), "1.5.0", nullptr, nullptr, *clock), "NONE");
}

// First start: the clock is at T0+100 and the boot at T0+50, after the entry at T0-10, so the
// probation is renewed and entered again at T0+100. Second: boot T0+150 is after that, renewed
// once more. Third: the count already stands at 2, so it rolls back.
TEST_F(SettleTest, AMachineRestartRenewsTheProbationTwiceAtMost) {
  journal("PROBATION");
  std::vector<std::string> outcomes;
  for (int start = 0; start < 3; ++start) {
    clock->advance(100);
    const double boot = clock->now() - 50;  // the machine started after the state was entered
    outcomes.push_back(*after_start(data.path(), "1.5.0", nullptr, [boot] { return boot; }, *clock));
    if (outcomes.back() == "PROBATION") {
      EXPECT_EQ(on_disk().state, "PROBATION");
      // The renewal has to move the entry time, or the full probation would not start over and the
      // same boot would count again at a later start.
      EXPECT_EQ(on_disk().entered_at, time_format::utc_micros(clock->now()));
    }
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"PROBATION", "PROBATION", "ROLLBACK"}));
  EXPECT_EQ(read_file_text(release_file("probation-reboots.txt")), "2");
  EXPECT_EQ(on_disk().last_error_code, "RESTART_DURING_PROBATION");
}

TEST_F(SettleTest, ThePersonHearsOnlyWhenTheyAskedAndTheEndMessagesTakeTheMarker) {
  EXPECT_EQ(person_message(data.path(), "PROBATION", "1.5.0"), std::nullopt);
  const fs::path marker = data.path() / "updates" / "person-requested.json";
  // The marker begins with a UTF-8 byte order mark, which must not make it unreadable. It also
  // leaves out from_version, which is why the rollback text below says "v?".
  ASSERT_TRUE(atomic_write_text(marker, "\xEF\xBB\xBF{\"release_id\":\"rel-150\",\"to_version\":\"1.5.0\"}"));
  EXPECT_EQ(person_message(data.path(), "PROBATION", "1.5.0"),
            "Wexel Connector was updated to v1.5.0. For the next five minutes it checks itself; you can keep working.");
  // An outcome with nothing to tell leaves the marker in place, so that the end of the update can
  // still be told.
  EXPECT_EQ(person_message(data.path(), "NONE", "1.5.0"), std::nullopt);
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(person_message(data.path(), "ROLLED_BACK", "1.4.56"),
            "The update to v1.5.0 did not pass its checks, so v? was put back automatically. Nothing else was changed.");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(person_message(data.path(), "COMMITTED", "1.5.0"), std::nullopt);

  // Written anew, because each end message removes the marker; without it the person would be told
  // nothing.
  ASSERT_TRUE(atomic_write_text(marker, R"({"from_version":"1.4.56","to_version":"1.5.0"})"));
  EXPECT_EQ(person_message(data.path(), "FAILED_SAFE", "1.4.56"),
            "The update to v1.5.0 could not be completed or undone automatically. v1.4.56 is running. Please tell "
            "support.");
  ASSERT_TRUE(atomic_write_text(marker, R"({"from_version":"1.4.56","to_version":"1.5.0"})"));
  EXPECT_EQ(person_message(data.path(), "COMMITTED", "1.5.0"), "The update to v1.5.0 is complete and passed every check.");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(SettleTest, TheRollbackStartsTheSavedInstallerThatWaitsForThisProcess) {
  const UpdateJournal j = journal("ROLLBACK_STARTED", "HEALTH_NOT_ADVANCING");
  const InstallerTools t = tools();
  const auto result = launch_rollback(data.path(), t, std::nullopt);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(*result, "ROLLBACK_INSTALLER_STARTED");
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(installer.args(), rollback_switches(getpid()));
  // The attempt is counted on disk, so the next start of the program knows how many have been
  // made.
  EXPECT_EQ(read_file_text(release_file("rollback-attempts.txt")), "1");
  const auto launch = read_installer_launch(data.path(), j);
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->purpose, "rollback");

  // While the installer runs, the next start waits for it; once it is gone, it is tried again.
  const auto running = [&](const UpdateJournal& at) { return installer_alive(data.path(), at, t.probes); };
  // The script is still in its wait loop, so its pid is alive.
  EXPECT_EQ(*after_start(data.path(), "1.5.0", running, nullptr, *clock), "WAIT_FOR_INSTALLER");
  installer.finish();
  // finish() has reaped the process, so its pid is gone. One attempt is on record, below the limit
  // of three, so the rollback is tried again.
  EXPECT_EQ(*after_start(data.path(), "1.5.0", running, nullptr, *clock), "ROLLBACK");
  // The previous version back at the next start settles it with the code it carried.
  EXPECT_EQ(*after_start(data.path(), "1.4.56", running, nullptr, *clock), "ROLLED_BACK");
  EXPECT_EQ(on_disk().state, "ROLLED_BACK");
  EXPECT_EQ(on_disk().last_error_code, "HEALTH_NOT_ADVANCING");
}

TEST_F(SettleTest, WithoutATrustworthySavedInstallerTheRollbackGivesUpAtOnce) {
  journal("ROLLBACK_STARTED", "TREE_MISMATCH");
  EXPECT_EQ(*launch_rollback(data.path(), tools(false), std::nullopt), "FAILED_SAFE");
  EXPECT_EQ(on_disk().state, "FAILED_SAFE");
  // The new code replaces TREE_MISMATCH: the journal now says why the rollback could not be done
  // and no longer why it was wanted.
  EXPECT_EQ(on_disk().last_error_code, "ROLLBACK_INSTALLER_MISSING");
  EXPECT_EQ(installer.started(), 0u);
  EXPECT_EQ(exits, 0);
  // The journal is FAILED_SAFE by now, so even a usable installer is not started. A rollback runs
  // only from ROLLBACK_STARTED.
  EXPECT_EQ(*launch_rollback(data.path(), tools(), std::nullopt), "NOT_ROLLING_BACK");
}

TEST_F(SettleTest, AnInstallerThatWillNotStartIsTriedThreeTimesThenGivenUp) {
  journal("ROLLBACK_STARTED", "CRASH_DURING_PROBATION");
  InstallerTools t = tools();
  // Fails as an installer the system refuses to run would, before there is a process to wait for.
  t.start_installer = [](const std::vector<std::string>&) -> UpdateResult<int> { return update_refusal("ENOEXEC"); };
  std::vector<std::string> results;
  for (int start = 0; start < 3; ++start) {
    // Each start of the program decides again from the journal and the attempt counter.
    ASSERT_EQ(*after_start(data.path(), "1.5.0", nullptr, nullptr, *clock), "ROLLBACK");
    results.push_back(*launch_rollback(data.path(), t, std::nullopt));
  }
  // The counter goes 1, 2, 3. The first two failures leave ROLLBACK_STARTED in the journal, so the
  // next start tries again; the third uses up the attempts and ends the update.
  EXPECT_EQ(results, (std::vector<std::string>{"ROLLBACK_LAUNCH_FAILED", "ROLLBACK_LAUNCH_FAILED", "FAILED_SAFE"}));
  EXPECT_EQ(on_disk().state, "FAILED_SAFE");
  EXPECT_EQ(on_disk().last_error_code, "ROLLBACK_LAUNCH_FAILED");
  // The running program may leave only for an installer that has started. Otherwise nothing would
  // be left running.
  EXPECT_EQ(exits, 0);
}

TEST_F(SettleTest, ProbationEndsCommittedOrRolledBackWithTheFirstProblem) {
  journal("PROBATION");
  // An empty list of problems means the probation was passed.
  EXPECT_EQ(*finish_probation(data.path(), {}, tools(), std::nullopt), "COMMITTED");
  EXPECT_EQ(on_disk().state, "COMMITTED");
  // Both versions keep their installers: the one just committed and the one before it.
  EXPECT_EQ(pruned, (std::vector<std::vector<std::string>>{{"1.4.56", "1.5.0"}}));
  EXPECT_EQ(*finish_probation(data.path(), {}, tools(), std::nullopt), "NOT_IN_PROBATION");

  journal("PROBATION");
  // Eighty characters go in and sixty come out, so an overlong code is cut and not refused. Only
  // the first problem is recorded; TREE_MISMATCH does not appear in the journal.
  const std::string long_code(80, 'X');
  EXPECT_EQ(*finish_probation(data.path(), {long_code, "TREE_MISMATCH"}, tools(), std::nullopt),
            "ROLLBACK_INSTALLER_STARTED");
  EXPECT_EQ(on_disk().state, "ROLLBACK_STARTED");
  EXPECT_EQ(on_disk().last_error_code, std::string(60, 'X'));
  EXPECT_EQ(installer.args(), rollback_switches(getpid()));
}

using testing::LiveConnector;

// Adds what a whole UpdateSettle looks at: a program folder with its version and build files, and
// an identity file in the data directory.
class SettleRunTest : public SettleTest {
 protected:
  TempDir program;
  std::vector<std::string> told;

  // The values agree with the journal that installing() writes: version 1.5.0, build b-150,
  // agent-1 and dev-1. A probation in these tests therefore fails only for what the test itself
  // changes.
  void SetUp() override {
    fs::create_directories(program.path() / "tally_agent");
    std::ofstream(program.path() / "tally_agent" / "VERSION") << "1.5.0\n";
    std::ofstream(program.path() / "tally_agent" / "BUILD_INFO.json") << R"({"build_id":"b-150"})";
    std::ofstream(program.path() / "wexel_connector_tray") << "new program";
    ASSERT_TRUE(atomic_write_text(data.path() / "identity.json", R"({"agent_id":"agent-1","device_id":"dev-1"})"));
  }
  // An INSTALLING journal that carries the expected tree digest and identity hashes. The digest is
  // taken from the folder as it is now, so a program file changed after this call would no longer
  // match.
  UpdateJournal installing() {
    UpdateJournal j = journal("INSTALLING");
    j.expected_program_tree_sha256 = program_tree_sha256(program.path()).value();
    j.expected_agent_id_hash = sha256_hex("agent-1");
    j.expected_device_id_hash = sha256_hex("dev-1");
    EXPECT_TRUE(persist_update_journal(journal_path(), j));
    return j;
  }
  // Builds the settle with healthy surroundings: online, logon entry enabled, machine started the
  // day before. The sleeper decides how the connector behaves during the waits, and with it how
  // the probation ends.
  std::unique_ptr<UpdateSettle> settle(const std::string& running, std::shared_ptr<Sleeper> sleeper,
                                       InstallerTools t) {
    UpdateSettleSettings s;
    s.data_dir = data.path();
    s.program_dir = program.path();
    s.task_name = "Wexel Connector";
    s.running_version = running;
    UpdateSettleHooks h;
    h.tools = std::move(t);
    h.clocks = Clocks::manual(clock);
    h.clocks.sleeper = std::move(sleeper);
    h.boot_epoch = [] { return T0 - 86400; };
    h.notify = [this](const std::string& text) { told.push_back(text); };
    h.online_probe = [] { return true; };
    // Answers yes only to the name set in task_name above, so a question about another entry
    // counts as disabled.
    h.task_enabled = [](const std::string& name) { return name == "Wexel Connector"; };
    // Only a pointer is handed over. The mutex belongs to the fixture and must outlive the
    // UpdateSettle, which each test holds in a local variable.
    h.single_flight = &flight;
    return std::make_unique<UpdateSettle>(std::move(s), std::move(h));
  }
  std::mutex flight;
};

TEST_F(SettleRunTest, ANewVersionThatWorksCommitsAfterItsProbation) {
  installing();
  // The marker says that a person asked for this update. Without it `told` would stay empty, as in
  // the rollback test below.
  ASSERT_TRUE(atomic_write_text(data.path() / "updates" / "person-requested.json",
                                R"({"from_version":"1.4.56","release_id":"rel-150","to_version":"1.5.0"})"));
  std::string kept;
  InstallerTools t = tools();
  t.prune_release_dirs = [&](const fs::path&, const std::string& keep) { kept = keep; };
  auto runner = settle("1.5.0", std::make_shared<LiveConnector>(clock, data.path(), true), t);
  EXPECT_EQ(runner->settle_at_start(), "PROBATION");
  // The probation goes on after settle_at_start() has returned, so the journal and `told` may be
  // read only after the join.
  runner->join();
  EXPECT_EQ(on_disk().state, "COMMITTED");
  EXPECT_EQ(on_disk().last_error_code, std::nullopt);
  EXPECT_EQ(kept, "rel-150");
  // Two texts: one when the probation begins and one when it is passed.
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1], "The update to v1.5.0 is complete and passed every check.");
  EXPECT_EQ(installer.started(), 0u);
}

TEST_F(SettleRunTest, ANewVersionWhoseBeaconNeverAdvancesRollsBackToTheSavedInstaller) {
  installing();
  // The `false` keeps the beacon and the health file still while the manual clock moves on, so the
  // probation runs to its end without real waiting and finds no progress.
  auto runner = settle("1.5.0", std::make_shared<LiveConnector>(clock, data.path(), false), tools());
  EXPECT_EQ(runner->settle_at_start(), "PROBATION");
  runner->join();
  EXPECT_EQ(on_disk().state, "ROLLBACK_STARTED");
  EXPECT_EQ(on_disk().last_error_code, "HEALTH_NOT_ADVANCING");
  EXPECT_EQ(installer.args(), rollback_switches(getpid()));
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(told.empty());  // nobody asked for this update
}

TEST_F(SettleRunTest, ALogonEntryThatIsGoneRollsTheUpdateBack) {
  installing();
  const InstallerTools t = tools();
  // No answer about the logon entry counts as a missing one.
  UpdateSettleSettings s;
  s.data_dir = data.path();
  s.program_dir = program.path();
  s.running_version = "1.5.0";
  UpdateSettleHooks h;
  h.tools = t;
  h.clocks = Clocks::manual(clock);
  h.clocks.sleeper = std::make_shared<LiveConnector>(clock, data.path(), true);
  // Nor is the machine online here, and the code recorded below is still that of the logon entry.
  h.online_probe = [] { return false; };
  UpdateSettle without_task(std::move(s), std::move(h));
  EXPECT_EQ(without_task.settle_at_start(), "PROBATION");
  without_task.join();
  EXPECT_EQ(on_disk().last_error_code, "TASK_MISMATCH");
}

TEST_F(SettleRunTest, AStopBeforeInstallIsRecordedAsInterrupted) {
  journal("BACKED_UP");
  auto runner = settle("1.4.56", std::make_shared<LiveConnector>(clock, data.path(), true), tools());
  // The outcome is NONE because there is nothing to wait for or roll back, but the journal is
  // still closed as FAILED_SAFE, so it does not stay in an unfinished state.
  EXPECT_EQ(runner->settle_at_start(), "NONE");
  EXPECT_EQ(on_disk().state, "FAILED_SAFE");
  EXPECT_EQ(on_disk().last_error_code, "INTERRUPTED_BEFORE_INSTALL");
  ASSERT_TRUE(atomic_write_text(journal_path(), "{broken"));
  // after_start() alone answers NONE to a broken journal, while the whole settle reports ERROR.
  EXPECT_EQ(runner->settle_at_start(), "ERROR");
}

// Ends the running installer at its first wait, as a real installer would end on its own.
class InstallerEnds : public Sleeper {
 public:
  InstallerEnds(std::shared_ptr<ManualClock> clock, FakeInstaller& installer)
      : clock_(std::move(clock)), installer_(installer) {}
  // finish() returns only after the process has been reaped, so the next look at the installer
  // finds its pid gone. The clock moves as if the wait had taken place, and no real time is spent
  // on it.
  bool sleep_for(double seconds) override {
    clock_->advance(seconds);
    installer_.finish();
    return false;
  }
  void wake() override {}

 private:
  std::shared_ptr<ManualClock> clock_;
  // A reference to the fixture's installer, which outlives the settle that holds this sleeper.
  FakeInstaller& installer_;
};

TEST_F(SettleRunTest, AStartWhileTheInstallerWorksWaitsForItThenSettles) {
  const UpdateJournal j = installing();
  const InstallerTools t = tools();
  // The path is the only argument, because this copy is needed only for being alive.
  const auto pid = installer.start({installer.path().string()});
  ASSERT_TRUE(pid.ok());
  // The launch record ties the running pid to this journal; from it the start can tell that the
  // installer is still at work.
  ASSERT_TRUE(record_installer_launch(data.path(), j, *pid, "install", installer.path(), t.probes, T0));
  auto runner = settle("1.4.56", std::make_shared<InstallerEnds>(clock, installer), t);
  EXPECT_EQ(runner->settle_at_start(), "WAIT_FOR_INSTALLER");
  runner->join();
  // The old version still runs once the installer is gone: the install did not complete.
  EXPECT_EQ(on_disk().state, "ROLLED_BACK");
  EXPECT_EQ(on_disk().last_error_code, "INSTALL_DID_NOT_COMPLETE");
}

// The hooks are left empty on purpose: a development run answers before it needs one of them, and
// the INSTALLING journal stays as it was.
TEST_F(SettleRunTest, ADevelopmentRunSettlesNothing) {
  installing();
  UpdateSettleSettings s;
  s.data_dir = data.path();
  s.dev_mode = true;
  UpdateSettle dev(std::move(s), UpdateSettleHooks{});
  EXPECT_EQ(dev.settle_at_start(), "DEV_MODE");
  EXPECT_EQ(on_disk().state, "INSTALLING");
}

}  // namespace
}  // namespace tally_agent
