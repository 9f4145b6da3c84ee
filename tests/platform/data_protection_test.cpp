/*
 * Writes secrets into a temporary folder, changes the files' modes, owner or type from outside,
 * and checks whether reading them back is still allowed. The writer must leave a 0600 file in a
 * 0700 folder, and the reader must refuse what others could reach, with a failure kind that tells
 * exposed, missing and empty files apart. Each refusal starts from a file that is otherwise
 * acceptable, so that one property decides the outcome.
 */
#include "platform/data_protection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace tally_agent::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Uses lstat, so a symbolic link reports its own mode and not its target's. A failed call gives 0,
// which matches none of the modes expected here.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(DataProtection, WritesOwnerOnlyInAnOwnerOnlyFolderAndReadsBack) {
  TempDir dir;
  const fs::path path = dir.path() / "keys" / "secret.bin";
  // The length is explicit because the first byte is NUL; without it the string would be empty.
  const std::string secret("\x00\x01key\xff", 6);
  std::string error;
  ASSERT_TRUE(write_protected_secret(path, secret, "Test", &error)) << error;
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  const auto read = read_protected_secret(path);
  EXPECT_EQ(read.failure, ProtectedReadFailure::None);
  EXPECT_EQ(read.secret, secret);
  // Replacing keeps the mode and leaves no temporary file behind.
  ASSERT_TRUE(write_protected_secret(path, "second", "Test"));
  EXPECT_EQ(read_protected_secret(path).secret, "second");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(path.parent_path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST(DataProtection, AnExistingOpenFolderIsNarrowed) {
  TempDir dir;
  const fs::path folder = dir.path() / "open";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(write_protected_secret(folder / "s", "x", "Test"));
  EXPECT_EQ(mode_of(folder), 0700u);
}

TEST(DataProtection, RefusesFilesOthersCouldReadOrThatAreNotPlainFiles) {
  TempDir dir;
  const fs::path path = dir.path() / "s";
  ASSERT_TRUE(write_protected_secret(path, "secret", "Test"));
  // Each mode gives group or others a read or write bit. 0620 shows that write access alone is
  // enough for a refusal.
  for (unsigned mode : {0640u, 0604u, 0620u, 0660u, 0644u}) {
    ::chmod(path.c_str(), mode);
    const auto read = read_protected_secret(path);
    EXPECT_EQ(read.failure, ProtectedReadFailure::Exposed) << std::oct << mode;
    EXPECT_FALSE(read.secret);
    EXPECT_EQ(read.reason.find("secret"), std::string::npos);
  }
  ::chmod(path.c_str(), 0400);
  EXPECT_EQ(read_protected_secret(path).secret, "secret");
  const fs::path link = dir.path() / "link";
  // The target itself was just read successfully, so the refusal can only be due to the link.
  fs::create_symlink(path, link);
  EXPECT_EQ(read_protected_secret(link).failure, ProtectedReadFailure::Exposed);
  EXPECT_EQ(read_protected_secret(dir.path() / "missing").failure, ProtectedReadFailure::Missing);
  fs::create_directory(dir.path() / "folder");
  ::chmod((dir.path() / "folder").c_str(), 0700);
  EXPECT_NE(read_protected_secret(dir.path() / "folder").failure, ProtectedReadFailure::None);
  // The temporary stream creates the file and closes it at once. Mode 0600 then keeps the
  // permission check from answering before the emptiness is seen.
  std::ofstream(dir.path() / "empty");
  ::chmod((dir.path() / "empty").c_str(), 0600);
  EXPECT_EQ(read_protected_secret(dir.path() / "empty").failure, ProtectedReadFailure::Empty);
}

TEST(DataProtection, AFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  TempDir dir;
  const fs::path path = dir.path() / "s";
  ASSERT_TRUE(write_protected_secret(path, "secret", "Test"));
  // The mode stays 0600 and root could read the bytes anyway, so the refusal has to come from
  // comparing the owner.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  const auto read = read_protected_secret(path);
  EXPECT_EQ(read.failure, ProtectedReadFailure::Exposed);
  EXPECT_EQ(read.reason, "owned by another user");
}

TEST(DataProtection, AWriteThatCannotLandLeavesTheOldSecret) {
  TempDir dir;
  const fs::path path = dir.path() / "s";
  ASSERT_TRUE(write_protected_secret(path, "old", "Test"));
  std::string error;
  // "s" is a regular file, so nothing can be created beneath it.
  EXPECT_FALSE(write_protected_secret(dir.path() / "s" / "child", "new", "Test", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(read_protected_secret(path).secret, "old");
}

}  // namespace
}  // namespace tally_agent::platform
