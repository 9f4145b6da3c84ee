/*
 * Starts small files as detached processes and checks what they were given. A file is opened
 * first, made executable through that open object and then started from it with an argument vector
 * and a working folder. The started process is not a child the tests wait on; its findings come
 * back through files in the temporary folder, which the tests poll for. The last test covers
 * reading the open file in blocks.
 */
#include "platform/detached_start.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/fake_installer.hpp"
#include "support/temp_dir.hpp"

namespace tally_agent::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The stream is a temporary, so the file is complete and closed before the path is returned. Linux
// can refuse to execute a file that is still open for writing.
fs::path write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(DetachedStart, RunsTheOpenFileWithItsArgumentVectorInItsFolder) {
  TempDir dir("wexel-detached");
  fs::create_directories(dir / "bin");
  const fs::path script = write_file(dir / "bin" / "setup", testing::fake_installer_script(dir / "record"));
  auto file = ExecutableFile::open(script);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->make_owner_executable());
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms::owner_all);

  // A blank, a quote and a semicolon arrive as they are: no shell reads the vector.
  const std::vector<std::string> argv = {script.string(), "/A=1", "two words", "it's;$(true)"};
  const auto started = start_detached(*file, argv, script.parent_path());
  ASSERT_TRUE(started.pid) << started.error;
  const auto record = testing::wait_for_fake_installer(dir / "record");
  ASSERT_TRUE(record);
  // The first element of argv is the script's own path, which the record leaves out, so three of
  // the four strings are expected.
  EXPECT_EQ(record->args, (std::vector<std::string>{"/A=1", "two words", "it's;$(true)"}));
  EXPECT_EQ(record->pid, *started.pid);
  // The temporary folder may be reached through a link, while a process reports its resolved
  // working directory.
  EXPECT_EQ(fs::path(record->working_dir), fs::canonical(script.parent_path()));
  EXPECT_TRUE(testing::wait_for_fake_installer_finished(dir / "record"));
}

TEST(DetachedStart, InheritsNoDescriptorOfThisProcess) {
  TempDir dir("wexel-detached");
  // F_DUPFD takes the lowest free number from 77 up, far above those the child's shell and ls open
  // themselves, so a match can only be inherited.
  const int leaked = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 77);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 77);
  const fs::path out = dir / "fds.txt";
  // The list is written under another name and then renamed, so the loop below never sees a
  // half-written file.
  const fs::path script = write_file(dir / "probe", "#!/bin/sh\nls /proc/$$/fd > '" + out.string() + ".tmp'\nmv '" +
                                                        out.string() + ".tmp' '" + out.string() + "'\n");
  auto file = ExecutableFile::open(script);
  ASSERT_TRUE(file && file->make_owner_executable());
  const auto started = start_detached(*file, {script.string()}, dir.path());
  ASSERT_TRUE(started.pid) << started.error;
  for (int i = 0; i < 1000 && !fs::exists(out); ++i) ::usleep(10000);
  std::ifstream in(out);
  ASSERT_TRUE(in);
  for (std::string fd; in >> fd;) EXPECT_NE(fd, std::to_string(leaked));
  ::close(leaked);
}

TEST(DetachedStart, AFileThatCannotRunIsAnErrorAndLinksAreNotOpened) {
  TempDir dir("wexel-detached");
  // The execute bit will be set, so the start fails because of the content and not for lack of
  // permission.
  const fs::path junk = write_file(dir / "junk", std::string("\x01\x02\x03 not a program"));
  auto file = ExecutableFile::open(junk);
  ASSERT_TRUE(file && file->make_owner_executable());
  const auto started = start_detached(*file, {junk.string()}, dir.path());
  EXPECT_FALSE(started.pid);
  EXPECT_FALSE(started.error.empty());

  fs::create_symlink(junk, dir / "link");
  EXPECT_FALSE(ExecutableFile::open(dir / "link"));
  EXPECT_FALSE(ExecutableFile::open(dir / "missing"));
  EXPECT_FALSE(ExecutableFile::open(dir.path()));
}

TEST(DetachedStart, ReadAllHandsOverEveryByteInBlocks) {
  TempDir dir("wexel-detached");
  std::string bytes(10000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  auto file = ExecutableFile::open(write_file(dir / "f", bytes));
  ASSERT_TRUE(file);
  std::string got;
  int blocks = 0;
  // 10000 bytes in blocks of 4096 make 4096 + 4096 + 1808, hence three calls.
  ASSERT_TRUE(file->read_all([&](std::string_view b) { got.append(b); ++blocks; }, 4096));
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(blocks, 3);
}

}  // namespace
}  // namespace tally_agent::platform
