/*
 * Checks how the updater records the installer it started and later tells whether that very
 * process still runs. record_installer_launch stores the pid, the start time and the path in the
 * release's folder; installer_alive reads them back and compares them with what ProcessProbes
 * reports. A pid alone proves nothing, since the system hands pids out again, so the start time
 * has to match or, where there is none, the image path. Most tests run against a real child
 * process, so the probes have something true to report.
 */
#include "tally_agent/update/update_launch.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/update/update_paths.hpp"

// posix_spawn wants the environment passed to it, and POSIX leaves the declaration of this
// variable to the program.
extern char** environ;

namespace tally_agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

// A real process standing in for the installer: a copy of sleep under the installer's name.
class RunningInstaller {
 public:
  explicit RunningInstaller(const fs::path& dir) : path_(dir / "VedivUvavevizaSetup.exe") {
    fs::create_directories(dir);
    // A copy is started and not /bin/sleep itself, because the image path reported for the process
    // has to be the file in dir.
    fs::copy_file("/bin/sleep", path_, fs::copy_options::overwrite_existing);
    fs::permissions(path_, fs::perms::owner_all);
    const std::string program = path_.string();
    // The casts are needed because posix_spawn takes pointers to non-const char. The sleep of 30
    // seconds is meant to outlast a test; end() stops it sooner.
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
    // A pid of -1 stands for no process, which both the loop below and end() check.
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    // The image path is the copy only once the exec is done.
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      // Asked up to 500 times with 2 ms between, so about a second at most before it goes on
      // regardless.
      const auto image = ProcessProbes::of_this_platform().image_path(pid_);
      if (image && *image == path_) break;
      ::usleep(2000);
    }
  }
  // Also covers a test that a failed ASSERT leaves early, so no process stays behind.
  ~RunningInstaller() { end(); }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // The killed child stays in the process table until it is waited for. Reaping it here means
    // that a check right after end() finds no such process.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Makes a second call harmless, as happens when a test calls end() and the destructor follows.
    pid_ = -1;
  }
  int pid() const { return pid_; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  pid_t pid_ = -1;
};

UpdateJournal journal_of(const std::string& release_id) {
  UpdateJournal j;
  j.release_id = release_id;
  j.state = "INSTALLING";
  return j;
}

class LaunchTest : public ::testing::Test {
 protected:
  TempDir data;
  ProcessProbes probes = ProcessProbes::of_this_platform();
  fs::path record_path(const std::string& release) const {
    return data.path() / "updates" / release / "installer-launch.json";
  }
};

TEST_F(LaunchTest, TheRecordNamesThePidItsStartAndTheFileStarted) {
  RunningInstaller installer(data.path() / "updates" / "rel-150");
  ASSERT_GT(installer.pid(), 0);
  const UpdateJournal j = journal_of("rel-150");
  ASSERT_TRUE(record_installer_launch(data.path(), j, installer.pid(), "install", installer.path(), probes, 1.8e9));
  const json record = json::parse(read_file_text(record_path("rel-150")).value());
  EXPECT_EQ(record["pid"], installer.pid());
  EXPECT_EQ(record["purpose"], "install");
  EXPECT_EQ(record["launched_at"], 1.8e9);
  EXPECT_EQ(record["installer_path"], installer.path().string());
  // The start time does not change while a process lives, so asking the probe again has to give
  // the recorded number.
  EXPECT_EQ(record["process_start"], *probes.start_time(installer.pid()));
  // Sorted keys, as every small file of the updater.
  const std::string text = read_file_text(record_path("rel-150")).value();
  // Searched for in the text, because a parsed object sorts its keys itself and would hide the
  // order in the file.
  EXPECT_LT(text.find("\"installer_path\""), text.find("\"launched_at\""));
  EXPECT_LT(text.find("\"pid\""), text.find("\"process_start\""));

  EXPECT_TRUE(installer_alive(data.path(), j, probes));
  // The record stays on disk unchanged; it is the process that is gone, and that alone turns the
  // answer to false.
  installer.end();
  EXPECT_FALSE(installer_alive(data.path(), j, probes));
}

TEST_F(LaunchTest, AReleaseWithoutIdUsesTheUnknownFolderAndUnsafeIdsNone) {
  RunningInstaller installer(data.path() / "bin");
  EXPECT_TRUE(record_installer_launch(data.path(), journal_of(""), installer.pid(), "rollback", installer.path(),
                                      probes, 1.0));
  EXPECT_TRUE(fs::exists(record_path("unknown-release")));
  EXPECT_TRUE(installer_alive(data.path(), journal_of(""), probes));
  EXPECT_EQ(record_installer_launch(data.path(), journal_of(".."), installer.pid(), "install", installer.path(), probes,
                                    1.0)
                .code(),
            "RELEASE_ID_INVALID");
  // updates/.. is the data folder itself, so this is where a record for the release id ".." would
  // have landed.
  EXPECT_FALSE(fs::exists(data.path() / "installer-launch.json"));
  // "install" and "rollback" are accepted as a purpose; another word is refused although the
  // release and the process are fine.
  EXPECT_EQ(record_installer_launch(data.path(), journal_of("r"), installer.pid(), "upgrade", installer.path(), probes,
                                    1.0)
                .code(),
            "LAUNCH_PURPOSE_INVALID");
}

TEST_F(LaunchTest, AReusedPidIsNotTheInstaller) {
  RunningInstaller installer(data.path() / "bin");
  const UpdateJournal j = journal_of("rel-150");
  ASSERT_TRUE(record_installer_launch(data.path(), j, installer.pid(), "install", installer.path(), probes, 1.0));
  json record = json::parse(read_file_text(record_path("rel-150")).value());
  // Pid and path still match and the start time is off by one, as if a later process had been
  // given the same pid. That is enough to make it another process.
  record["process_start"] = record["process_start"].get<unsigned long long>() + 1;
  ASSERT_TRUE(atomic_write_text(record_path("rel-150"), record.dump()));
  EXPECT_FALSE(installer_alive(data.path(), j, probes));
}

TEST_F(LaunchTest, WithoutAStartTimeOnlyTheExactFileCounts) {
  RunningInstaller installer(data.path() / "bin");
  ProcessProbes no_start = probes;
  // Plays a platform that cannot tell when a process started. The record then holds null, and the
  // image path has to settle the matter.
  no_start.start_time = [](int) { return std::optional<unsigned long long>(); };
  const UpdateJournal j = journal_of("rel-150");
  ASSERT_TRUE(record_installer_launch(data.path(), j, installer.pid(), "install", installer.path(), no_start, 1.0));
  EXPECT_TRUE(json::parse(read_file_text(record_path("rel-150")).value())["process_start"].is_null());
  EXPECT_TRUE(installer_alive(data.path(), j, no_start));

  // The pid is alive, but the recorded path is not the file it runs, and without a start time
  // nothing else speaks for it.
  ASSERT_TRUE(record_installer_launch(data.path(), j, installer.pid(), "install", data.path() / "other.exe", no_start,
                                      1.0));
  EXPECT_FALSE(installer_alive(data.path(), j, no_start));
}

TEST_F(LaunchTest, AMissingOrBrokenRecordMeansNoInstaller) {
  const UpdateJournal j = journal_of("rel-150");
  EXPECT_FALSE(installer_alive(data.path(), j, probes));
  // Broken JSON, a pid given as text, a pid that is zero or negative and so names no single
  // process, and an array where an object belongs.
  for (const std::string text : {"{broken", R"({"pid":"123"})", R"({"pid":-4})", R"({"pid":0})", "[]"}) {
    fs::create_directories(record_path("rel-150").parent_path());
    ASSERT_TRUE(atomic_write_text(record_path("rel-150"), text));
    EXPECT_FALSE(installer_alive(data.path(), j, probes)) << text;
  }
  // A live process of another program under a recorded pid, without start or path: not ours.
  ASSERT_TRUE(atomic_write_text(record_path("rel-150"), json{{"pid", ::getpid()}}.dump()));
  // The test's own pid is certainly alive, which shows that being alive is not enough without a
  // start time or path to compare.
  EXPECT_FALSE(installer_alive(data.path(), j, probes));
}

}  // namespace
}  // namespace tally_agent
