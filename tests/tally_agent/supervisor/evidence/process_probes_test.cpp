/*
 * Runs the process evidence helpers against real files, this test's own process and forked
 * children instead of fakes. Pid files are written to a temporary directory and read back, while
 * liveness, image path and creation time are asked of live, dead and impossible pids. The check
 * for another supervisor builds on all of this: a lock file counts only if its pid is alive, is
 * not the caller's own and runs a matching image. Forked children sleep in pause() until SIGKILL,
 * and each is reaped before the test expects it to be gone.
 */
#include "tally_agent/supervisor/evidence/process_probes.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/log.hpp"

namespace tally_agent::supervisor {
namespace {

void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(ProcessProbes, PidFilesHoldDigitsOrAJsonPid) {
  testing::TempDir dir;
  const auto file = dir / "supervisor.lock";
  struct Case {
    std::string text;
    std::optional<int> pid;
  };
  // A pid of 0 counts as no pid. The last row puts bytes that are not valid UTF-8 around the
  // digits and still yields 42; its literal is split because a hex escape swallows every hex digit
  // after it, so "\xff42" would be one oversized escape.
  const Case cases[] = {{"4242\n", 4242},          {"{\"pid\": 4242}", 4242}, {"{\"pid\": \"4242\"}", 4242},
                        {"{\"pid\": 0}", std::nullopt}, {"{\"other\": 1}", std::nullopt}, {"", std::nullopt},
                        {"letters", std::nullopt},  {"{\"pid\": null}", std::nullopt}, {"\xff" "42\xfe", 42}};
  for (const auto& c : cases) {
    write(file, c.text);
    EXPECT_EQ(read_pid_file(file), c.pid) << c.text;
  }
  EXPECT_EQ(read_pid_file(dir / "missing.lock"), std::nullopt);
}

TEST(ProcessProbes, LivenessImageAndStartTimeOfRealProcesses) {
  const int own = platform::current_pid();
  EXPECT_TRUE(pid_running(own));
  EXPECT_FALSE(pid_running(std::nullopt));
  EXPECT_FALSE(pid_running(0));
  EXPECT_FALSE(pid_running(-5));
  EXPECT_EQ(process_image_path(own), platform::executable_path().string());
  EXPECT_EQ(process_image_path(0), std::nullopt);

  const auto created = process_create_time(own);
  ASSERT_TRUE(created);
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(*created, now + 1);
  EXPECT_GT(*created, now - 3600) << "this test process started recently";

  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(pid_running(child));
  const auto child_created = process_create_time(child);
  ASSERT_TRUE(child_created);
  // The child was forked after this process started, so it cannot be older; the 0.01 s leaves room
  // for small differences between the two readings.
  EXPECT_GE(*child_created, *created - 0.01);
  ::kill(child, SIGKILL);
  // A killed child keeps its pid as a zombie until its parent collects it. The blocking waitpid
  // therefore has to come before the two checks that the process is gone.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(pid_running(child));
  EXPECT_EQ(process_create_time(child), std::nullopt);
}

TEST(ProcessProbes, IdentityByImageMarker) {
  const int own = platform::current_pid();
  const std::string image = platform::executable_path().filename().string();
  EXPECT_EQ(check_pid_identity(own, {"PROCESS_PROBES"}), Identity::kTrue) << "any letter case: " << image;
  EXPECT_EQ(check_pid_identity(own, {"vedivuvaveviza"}), Identity::kFalse);
  EXPECT_EQ(check_pid_identity(0), Identity::kUnknown);
  EXPECT_EQ(check_pid_identity(std::nullopt), Identity::kUnknown);
  // The connector's own markers name the Windows program and this build's executable.
  EXPECT_EQ(CONNECTOR_IMAGE_MARKERS.front(), "vedivuvaveviza");
}

TEST(ProcessProbes, CreationTimesMatchWithinTheTolerance) {
  // With the default tolerance a difference of 1.9 s matches and 2.1 s does not. A missing time on
  // either side is no match, and a difference equal to the given tolerance (1.0 against 1.0) still
  // is.
  EXPECT_TRUE(create_time_matches(100.0, 101.9));
  EXPECT_FALSE(create_time_matches(100.0, 102.1));
  EXPECT_FALSE(create_time_matches(std::nullopt, 100.0));
  EXPECT_FALSE(create_time_matches(100.0, std::nullopt));
  EXPECT_TRUE(create_time_matches(100.0, 101.0, 1.0));
}

TEST(ProcessProbes, AnotherSupervisorOnlyForALiveIdentifiedOtherProcess) {
  testing::TempDir dir;
  const auto lock = dir / "supervisor.lock";
  const int own = platform::current_pid();
  write(lock, std::to_string(own));
  EXPECT_FALSE(another_supervisor_running(lock, own, {"process_probes"})) << "our own pid";

  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  write(lock, std::to_string(child));
  EXPECT_TRUE(another_supervisor_running(lock, own, {"process_probes"})) << "a forked copy of this image";
  log::ScopedCapture capture;
  EXPECT_FALSE(another_supervisor_running(lock, own, {"vedivuvaveviza"}));
  EXPECT_TRUE(capture->contains("SUPERVISOR: supervisor.lock names pid=" + std::to_string(child) +
                                ", which is alive but is not a connector image (identity=False)"));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(another_supervisor_running(lock, own, {"process_probes"})) << "a dead pid";
  EXPECT_FALSE(another_supervisor_running(dir / "none.lock", own));
}

TEST(ProcessProbes, FreeDiskSpace) {
  testing::TempDir dir;
  // Only the folder exists, not sync.db itself, and the probe still answers.
  const auto free_mb = disk_free_mb(dir / "sync.db");
  ASSERT_TRUE(free_mb);
  EXPECT_GE(*free_mb, 0);
  EXPECT_EQ(disk_free_mb("/no/such/folder/at/all/x"), std::nullopt);
}

}  // namespace
}  // namespace tally_agent::supervisor
