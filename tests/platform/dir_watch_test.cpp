// The directory watch, the interrupt and the combined wait on real files in a temporary
// folder: the watched name's arrival by creation and by rename wakes the wait, other names'
// arrivals are told apart, files rewritten in place do not wake it, a folder that cannot be
// watched is refused, a watch whose folder goes away closes, and an interrupt stays raised
// until cleared.
#include "platform/dir_watch.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tally_agent::platform {
namespace {

namespace fs = std::filesystem;

TEST(DirWatch, WakesOnTheNamesArrivalOnly) {
  testing::TempDir dir;
  DirWatch watch;
  ASSERT_TRUE(watch.open(dir.path(), "shutdown.request"));
  EXPECT_FALSE(wait_readable({watch.fd()}, 0)[0]) << "nothing happened yet";

  std::ofstream(dir / "other.json") << "{}";
  ASSERT_TRUE(wait_readable({watch.fd()}, 2000)[0]);
  EXPECT_FALSE(watch.take_events()) << "another file's events do not concern the name";
  EXPECT_FALSE(wait_readable({watch.fd()}, 0)[0]) << "taking the events empties the queue";
  std::ofstream(dir / "other.json") << "{\"rewritten\": true}";
  EXPECT_FALSE(wait_readable({watch.fd()}, 50)[0]) << "a file rewritten in place does not wake the wait";

  struct Arrival {
    const char* how;
    bool by_rename;
  };
  for (const Arrival arrival : {Arrival{"created", false}, Arrival{"renamed in", true}}) {
    SCOPED_TRACE(arrival.how);
    fs::remove(dir / "shutdown.request");
    watch.take_events();
    if (arrival.by_rename) {
      std::ofstream(dir / ".shutdown.request.tmp") << "2027-01-15T08:00:00+00:00";
      ASSERT_TRUE(wait_readable({watch.fd()}, 2000)[0]);
      EXPECT_FALSE(watch.take_events()) << "the temporary file is not the request";
      fs::rename(dir / ".shutdown.request.tmp", dir / "shutdown.request");
    } else {
      std::ofstream(dir / "shutdown.request") << "2027-01-15T08:00:00+00:00";
    }
    ASSERT_TRUE(wait_readable({watch.fd()}, 2000)[0]);
    EXPECT_TRUE(watch.take_events());
  }
}

TEST(DirWatch, AFolderThatCannotBeWatchedIsRefused) {
  testing::TempDir dir;
  std::ofstream(dir / "plain-file") << "x";
  for (const fs::path& target : {dir / "missing", dir / "plain-file"}) {
    SCOPED_TRACE(target.string());
    DirWatch watch;
    int error = 0;
    EXPECT_FALSE(watch.open(target, "shutdown.request", &error));
    EXPECT_NE(error, 0);
    EXPECT_FALSE(watch.held());
    EXPECT_FALSE(watch.take_events());
  }
}

TEST(DirWatch, AWatchWhoseDirectoryIsRemovedCloses) {
  testing::TempDir dir;
  fs::create_directories(dir / "data");
  DirWatch watch;
  ASSERT_TRUE(watch.open(dir / "data", "shutdown.request"));
  fs::remove(dir / "data");
  ASSERT_TRUE(wait_readable({watch.fd()}, 2000)[0]);
  EXPECT_TRUE(watch.take_events()) << "the caller looks again";
  EXPECT_FALSE(watch.held()) << "and no longer relies on the watch";
}

TEST(WaitInterrupt, StaysRaisedUntilClearedAndNegativeEntriesAreSkipped) {
  WaitInterrupt interrupt;
  ASSERT_TRUE(interrupt.held());
  EXPECT_EQ(wait_readable({-1, interrupt.fd()}, 0), (std::vector<bool>{false, false}));
  interrupt.raise();
  interrupt.raise();
  EXPECT_EQ(wait_readable({-1, interrupt.fd()}, 0), (std::vector<bool>{false, true}));
  EXPECT_TRUE(wait_readable({interrupt.fd()}, 0)[0]) << "a wait does not consume it";
  interrupt.clear();
  EXPECT_FALSE(wait_readable({interrupt.fd()}, 0)[0]);
}

}  // namespace
}  // namespace tally_agent::platform
