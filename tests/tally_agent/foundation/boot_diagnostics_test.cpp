/*
 * Checks the startup markers that show how far a process and its threads got. Trace calls append
 * lines to boot_trace.log in the given folder, and thread_health keeps a map by thread name in
 * thread_health.json. The class takes its folder, clock and off switch from the constructor, so a
 * manual clock makes the times exact. The free functions use the process-wide data folder and an
 * environment variable instead, and are tested in forked children.
 */
#include "tally_agent/foundation/boot_diagnostics.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/thread_name.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/foundation/data_dir.hpp"

namespace tally_agent::diag {
namespace {

namespace fs = std::filesystem;

class BootDiagnosticsTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);
};

TEST_F(BootDiagnosticsTest, TraceLinesCarryTimeThreadStageAndExtra) {
  BootDiagnostics diag(tmp.path(), clock, false);
  std::thread worker([&] {
    set_thread_name("master-sync");
    diag.boot_trace("ENTERED_WORKER");
  });
  // Joining before the clock moves fixes both the order of the two lines and the time on the first
  // one.
  worker.join();
  clock->advance(0.25);
  diag.boot_trace("SECOND", "company=A");
  const auto text = read_file_text(tmp / "boot_trace.log");
  ASSERT_TRUE(text);
  const std::string first_time = marker_time(1'800'000'000.0);
  // A whole second is written without a fraction, while the second line, a quarter second later,
  // carries microseconds. The value .25 is exact in binary, so no rounding can disturb the
  // comparison.
  EXPECT_EQ(first_time.find('.'), std::string::npos);
  EXPECT_EQ(*text, first_time + " | master-sync | ENTERED_WORKER | \n" +
                       time_format::local_iso_micros(1'800'000'000.25) + " | " +
                       current_thread_name() + " | SECOND | company=A\n");
}

TEST_F(BootDiagnosticsTest, ConnectorLinesHaveNoThreadColumnAndShareTheFile) {
  BootDiagnostics diag(tmp.path(), clock, false);
  diag.connector_trace("BOOT_START", "v1.2.3 tally=localhost:9000");
  diag.boot_trace("ENTERED_WORKER");
  diag.connector_trace("REGISTERED");
  const auto text = read_file_text(tmp / "boot_trace.log");
  ASSERT_TRUE(text);
  const std::string at = marker_time(1'800'000'000.0);
  EXPECT_EQ(*text, at + " | BOOT_START | v1.2.3 tally=localhost:9000\n" + at + " | " + current_thread_name() +
                       " | ENTERED_WORKER | \n" + at + " | REGISTERED | \n");
  // The last constructor argument turns the markers off. The check below shows that nothing is
  // written then.
  BootDiagnostics off(tmp.path() / "off", clock, true);
  off.connector_trace("BOOT_START");
  EXPECT_FALSE(fs::exists(tmp.path() / "off" / "boot_trace.log"));
}

TEST_F(BootDiagnosticsTest, ThreadHealthKeepsOneEntryPerThreadWithTheLatestState) {
  BootDiagnostics diag(tmp.path(), clock, false);
  diag.thread_health("master-sync", "ENTERED_WORKER");
  clock->advance(3);
  diag.thread_health("master-sync", "FIRST_TALLY_CALL");
  diag.thread_health("VoucherSyncThread", "ENTERED_WORKER");
  const auto map = read_json_file(tmp / "thread_health.json");
  ASSERT_TRUE(map);
  // Three calls leave two entries, because the second call for master-sync replaces the state and
  // time of the first.
  EXPECT_EQ(map->size(), 2u);
  EXPECT_EQ((*map)["master-sync"]["state"], "FIRST_TALLY_CALL");
  EXPECT_EQ((*map)["master-sync"]["last_seen"], marker_time(1'800'000'003.0));
}

TEST_F(BootDiagnosticsTest, DisabledOrUnwritableMarkersAreSilentNoOps) {
  BootDiagnostics off(tmp.path(), clock, true);
  off.boot_trace("X");
  off.thread_health("t", "s");
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  // A regular file stands where a parent folder would be needed, so creating the folder fails even
  // for a privileged user, which permission bits would not ensure.
  std::ofstream(tmp / "afile") << "x";
  BootDiagnostics broken(tmp / "afile" / "sub", clock, false);
  broken.boot_trace("X");
  broken.thread_health("t", "s");
  // Only afile may be there: the failed markers leave no partial or temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

// The process markers read WEXEL_DIAG_DISABLED once, so each value runs in a child of its own.
TEST_F(BootDiagnosticsTest, ProcessMarkersAreOffOnlyForTheExactValueOne) {
  struct Case { const char* value; bool written; };
  const Case cases[] = {{"1", false}, {"true", true}, {" 1", true}, {nullptr, true}};
  for (const Case& c : cases) {
    testing::TempDir dir;
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (c.value) ::setenv("WEXEL_DIAG_DISABLED", c.value, 1);
      else ::unsetenv("WEXEL_DIAG_DISABLED");
      // The environment and the data folder are set in the child before the first marker, because
      // the switch is read just once and the parent must keep its own state.
      set_app_data_dir(dir.path());
      boot_trace("STAGE");
      thread_health("master-sync", "ENTERED_WORKER");
      // Leaves without running destructors or exit handlers, so the child neither continues the
      // test loop nor tears down the folders that the parent still has to look at.
      std::_Exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that crashed could also leave no files, which would look like a pass for the value
    // 1, so a clean exit is required first.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const char* shown = c.value ? c.value : "(unset)";
    EXPECT_EQ(fs::exists(dir / "boot_trace.log"), c.written) << shown;
    EXPECT_EQ(fs::exists(dir / "thread_health.json"), c.written) << shown;
  }
}

}  // namespace
}  // namespace tally_agent::diag
