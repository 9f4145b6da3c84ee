#include "tally_agent/common/file_times.hpp"

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tally_agent {
namespace {

TEST(FileTimes, ModificationTimeInEpochSeconds) {
  testing::TempDir dir;
  const auto path = dir / "f";
  std::ofstream(path) << "x";
  const auto written = file_mtime_epoch(path);
  ASSERT_TRUE(written);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(*written, now, 5.0);
  const auto set = std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  std::filesystem::last_write_time(path, set);
  EXPECT_DOUBLE_EQ(file_mtime_epoch(path).value(), 1'700'000'000.0);
  EXPECT_FALSE(file_mtime_epoch(dir / "missing"));
}

}  // namespace
}  // namespace tally_agent
