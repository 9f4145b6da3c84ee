// The volume figures from statvfs: a real folder's free space never exceeds its total, and a
// path that does not exist answers nothing with the system's reason.
#include "platform/disk_space.hpp"

#include <gtest/gtest.h>

namespace tally_agent::platform {
namespace {

TEST(DiskSpace, RealVolumeAndMissingPath) {
  std::string error;
  const auto space = disk_space(std::filesystem::temp_directory_path(), &error);
  ASSERT_TRUE(space) << error;
  EXPECT_GT(space->total_bytes, 0u);
  EXPECT_LE(space->free_bytes, space->total_bytes);

  EXPECT_FALSE(disk_space("/no/such/folder/anywhere", &error));
  EXPECT_EQ(error, "No such file or directory");
}

}  // namespace
}  // namespace tally_agent::platform
