#include "tally_agent/foundation/data_dir.hpp"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/time_format.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;

class DataDirTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  ManualClock clock{1'800'000'000.0};
  fs::path blocked() {  // a path no one can create: its parent is a regular file
    std::ofstream(tmp / "afile") << "x";
    return tmp / "afile" / "sub";
  }
  DataDirInputs inputs() const {
    DataDirInputs in;
    in.home = tmp / "home";
    return in;
  }
};

TEST_F(DataDirTest, OverrideIsStrictAndCreatedWithItsParents) {
  DataDirInputs in = inputs();
  in.override_dir = (tmp / "a" / "b" / "data").string();
  DataDirResolution r = resolve_data_dir(in, clock);
  ASSERT_TRUE(r.ok) << r.critical;
  EXPECT_EQ(r.dir, fs::canonical(tmp / "a" / "b" / "data"));
  EXPECT_EQ(*read_file_text(r.dir / ".boot_marker"),
            "BOOT_OK: " + time_format::local_iso_micros(1'800'000'000.0));

  in.override_dir = blocked().string();
  r = resolve_data_dir(in, clock);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.critical.rfind("CRITICAL: WEXEL_APP_DATA_DIR override '" + *in.override_dir +
                                 "' is not writable: ", 0), 0u) << r.critical;
  EXPECT_FALSE(fs::exists(tmp / "home")) << "no other candidate may be tried";
}

TEST_F(DataDirTest, RelativeOverrideResolvesAgainstTheWorkingFolder) {
  const fs::path before = fs::current_path();
  fs::create_directories(tmp / "cwd");
  fs::create_directory_symlink(tmp / "cwd", tmp / "link");
  fs::current_path(tmp / "link");
  DataDirInputs in = inputs();
  in.override_dir = "rel/data";
  const DataDirResolution r = resolve_data_dir(in, clock);
  fs::current_path(before);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.dir, fs::canonical(tmp / "cwd" / "rel" / "data"));
}

TEST_F(DataDirTest, CandidatesInOrderWithSilentSkipsAndALastResort) {
  struct Case {
    bool xdg_set, xdg_blocked, local_blocked, last_blocked;
    const char* expected;  // relative to tmp, or "" for failure
  };
  const Case cases[] = {
      {true, false, false, false, "xdg/wexel-connector"},
      {false, false, false, false, "home/.local/share/wexel-connector"},
      {true, true, false, false, "home/.local/share/wexel-connector"},
      {true, true, true, false, "home/.wexel-tally-connector"},
      {true, true, true, true, ""},
  };
  for (const Case& c : cases) {
    testing::TempDir t;
    std::ofstream(t / "afile") << "x";
    DataDirInputs in;
    in.home = t / "home";
    fs::create_directories(in.home);
    if (c.xdg_set) in.xdg_data_home = (c.xdg_blocked ? t / "afile" : t / "xdg").string();
    if (c.local_blocked) std::ofstream(in.home / ".local") << "x";
    if (c.last_blocked) std::ofstream(in.home / ".wexel-tally-connector") << "x";
    const DataDirResolution r = resolve_data_dir(in, clock);
    if (*c.expected == '\0') {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.critical.rfind("CRITICAL: No persistent application data directory is writable! ", 0), 0u)
          << r.critical;
    } else {
      ASSERT_TRUE(r.ok) << c.expected;
      EXPECT_EQ(r.dir, fs::canonical(t / c.expected));
    }
  }
}

TEST_F(DataDirTest, ProbeRefusesAMarkerThatReadsBackWithoutTheText) {
  fs::create_directories(tmp / "d");
  // Writes to /dev/null succeed and read back as nothing.
  fs::create_symlink("/dev/null", tmp / "d" / ".boot_marker");
  EXPECT_EQ(probe_data_dir(tmp / "d", clock), "Writability check failed (read-back mismatch)");

  DataDirInputs in = inputs();
  in.xdg_data_home = (tmp / "xdg").string();
  fs::create_directories(tmp / "xdg" / "wexel-connector");
  fs::create_symlink("/dev/null", tmp / "xdg" / "wexel-connector" / ".boot_marker");
  const DataDirResolution r = resolve_data_dir(in, clock);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.dir, fs::canonical(tmp / "home" / ".local" / "share" / "wexel-connector"));
}

TEST_F(DataDirTest, SecondStartLeavesOneMarkerWithTheLaterTime) {
  ASSERT_FALSE(probe_data_dir(tmp.path(), clock));
  clock.advance(90);
  ASSERT_FALSE(probe_data_dir(tmp.path(), clock));
  EXPECT_EQ(*read_file_text(tmp / ".boot_marker"),
            "BOOT_OK: " + time_format::local_iso_micros(1'800'000'090.0));
}

}  // namespace
}  // namespace tally_agent
