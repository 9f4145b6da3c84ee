/*
 * Checks how a program learns its version, build id, commit and build time from small files beside
 * it. The reader takes a list of folders, passes over unusable files in the earlier ones and ends
 * with fixed fallbacks, so it gives a full record even when nothing is found. Other tests look at
 * what the real build wrote, run the CMake step that writes BUILD_INFO.json, and compare the
 * values the process reports about itself.
 */
#include "tally_agent/foundation/build_metadata.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/time_format.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;

// Makes the parent folders as needed and writes in binary mode, so the line endings under test
// reach the disk unchanged.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class BuildMetadataTest : public ::testing::Test {
 protected:
  // Must stay declared before the two paths below, which are built from it in declaration order.
  // Neither of those folders exists until a test writes into it.
  testing::TempDir tmp;
  fs::path first = tmp / "first";
  fs::path second = tmp / "second";
  std::vector<fs::path> dirs() const { return {first, second}; }
};

TEST_F(BuildMetadataTest, NothingAnywhereGivesTheFallbacks) {
  const BuildMetadata meta = read_build_metadata(dirs());
  EXPECT_EQ(meta.version, "0.0.0");
  EXPECT_EQ(meta.build_id, "dev");
  EXPECT_EQ(meta.build_commit, "unknown");
  EXPECT_EQ(meta.built_at, "");
  EXPECT_EQ(meta.terms_revision, "");
  // The exact text fixes the order of the keys and shows that the terms revision is not part of
  // this JSON.
  EXPECT_EQ(meta.to_json().dump(),
            R"({"agent_version":"0.0.0","build_id":"dev","build_commit":"unknown","built_at":""})");
}

TEST_F(BuildMetadataTest, VersionIsTrimmedAndAnEmptyFirstCandidateIsPassedOver) {
  // A file of white space alone counts as empty, so the search goes on to the second folder and
  // finds 2.4.1 there, without its line ending.
  write(first / "VERSION", "  \n");
  write(second / "VERSION", "2.4.1\r\n");
  write(second / "TERMS_REVISION", " 2026-03 \n");
  const BuildMetadata meta = read_build_metadata(dirs());
  EXPECT_EQ(meta.version, "2.4.1");
  EXPECT_EQ(meta.terms_revision, "2026-03");
}

TEST_F(BuildMetadataTest, BuildInfoThatIsNotAnObjectIsSkippedAndKeysFallBackOneByOne) {
  struct Case {
    const char* first_file;
    const char* second_file;  // nullptr: absent
    const char* id;
    const char* commit;
    const char* built_at;
  };
  // An empty or wrongly typed value loses only its own key: in the third row the id and commit
  // fall back while built_at is kept. A file that is cut off or empty is dropped whole, so the
  // readable "b1" is not used and the second folder supplies "b2".
  const Case cases[] = {
      {R"(["a", "b"])", nullptr, "dev", "unknown", ""},
      {R"({"build_id": "b77"})", nullptr, "b77", "unknown", ""},
      {R"({"build_id": "", "build_commit": 12, "built_at": "2026-12-01T00:00:00Z"})", nullptr,
       "dev", "unknown", "2026-12-01T00:00:00Z"},
      {R"({"build_id": "b1", "build_)", R"({"build_id": "b2", "build_commit": "c2"})", "b2", "c2", ""},
      {"", R"({"build_id": "b3"})", "b3", "unknown", ""},
  };
  for (const Case& c : cases) {
    // Both folders are cleared so that a second file from an earlier row cannot answer for a row
    // that has none.
    fs::remove_all(first);
    fs::remove_all(second);
    write(first / "BUILD_INFO.json", c.first_file);
    if (c.second_file != nullptr) write(second / "BUILD_INFO.json", c.second_file);
    const BuildMetadata meta = read_build_metadata(dirs());
    EXPECT_EQ(meta.build_id, c.id) << c.first_file;
    EXPECT_EQ(meta.build_commit, c.commit) << c.first_file;
    EXPECT_EQ(meta.built_at, c.built_at) << c.first_file;
  }
}

// Gives a command's standard output without its trailing line breaks. The exit status is not
// reported, so callers have to read success from the text, and an empty result means nothing was
// printed or the command could not start.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// What the build wrote beside the connector tells this build from every other one.
TEST_F(BuildMetadataTest, TheBuildWritesItsOwnIdCommitAndTime) {
  const BuildMetadata meta = read_build_metadata({fs::path(TEST_BINARY_DIR) / "tally_agent"});
  EXPECT_NE(meta.build_id, "dev");
  EXPECT_TRUE(time_format::parse_iso(meta.built_at)) << meta.built_at;
  const std::string git = "git -C '" + std::string(TEST_SOURCE_DIR) + "' ";
  // Git prints no commit for a source tree that is not a checkout, and the commit checks are then
  // skipped. The id and time checks above hold in both cases.
  if (!run(git + "rev-parse HEAD 2>/dev/null").empty()) {
    // Built from this checkout: a commit of its history (later commits may have followed).
    ASSERT_EQ(meta.build_commit.size(), 40u) << meta.build_commit;
    // The commit is placed in a shell command next, so it must be plain hexadecimal before the
    // test goes on.
    ASSERT_EQ(meta.build_commit.find_first_not_of("0123456789abcdef"), std::string::npos) << meta.build_commit;
    // This git command answers by exit status alone, so the echo turns a yes into text that run
    // can return. A commit counts as its own ancestor, so a build of the current HEAD passes.
    EXPECT_EQ(run(git + "merge-base --is-ancestor " + meta.build_commit + " HEAD 2>/dev/null && echo yes"), "yes")
        << meta.build_commit;
    EXPECT_NE(meta.build_id.find(meta.build_commit.substr(0, 12)), std::string::npos) << meta.build_id;
  }
}

TEST_F(BuildMetadataTest, TheBuildStepGivesEachBuildANewIdAndTheFallbackCommitOutsideACheckout) {
  const fs::path out = tmp / "out" / "BUILD_INFO.json";
  const fs::path not_a_checkout = tmp / "src";
  fs::create_directories(not_a_checkout);
  const std::string step = std::string(TEST_CMAKE_COMMAND) + " -DOUT='" + out.string() + "' -DSOURCE_DIR='" +
                           not_a_checkout.string() + "' -P '" + TEST_SOURCE_DIR + "/cmake/write_build_info.cmake'";
  ASSERT_EQ(std::system(step.c_str()), 0);
  // This local hides the fixture's folder of the same name for the rest of the test.
  const auto first = read_json_object_file(out);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["build_commit"], "unknown");
  EXPECT_TRUE(time_format::parse_iso((*first)["built_at"].get<std::string>()));
  const std::string first_id = (*first)["build_id"];
  EXPECT_NE(first_id, "dev");

  // Nothing changed: the file stays. A program linked after it: a new build id.
  ASSERT_EQ(std::system(step.c_str()), 0);
  // The step ran again with the same arguments, so an unchanged id shows that it left the earlier
  // result in place.
  EXPECT_EQ((*read_json_object_file(out))["build_id"], first_id);
  const fs::path program = tmp / "program";
  write(program, "x");
  // Five seconds are added to the result file's own time, so the program is clearly newer even
  // where the file system stores coarse times.
  fs::last_write_time(program, fs::last_write_time(out) + std::chrono::seconds(5));
  const std::string relinked = std::string(TEST_CMAKE_COMMAND) + " -DOUT='" + out.string() + "' -DSOURCE_DIR='" +
                               not_a_checkout.string() + "' -DPROGRAM='" + program.string() + "' -P '" +
                               TEST_SOURCE_DIR + "/cmake/write_build_info.cmake'";
  ASSERT_EQ(std::system(relinked.c_str()), 0);
  EXPECT_NE((*read_json_object_file(out))["build_id"], first_id);
}

TEST_F(BuildMetadataTest, ProcessValuesComeFromTheFilesShippedBesideTheExecutable) {
  const auto dirs = default_build_data_dirs();
  ASSERT_FALSE(dirs.empty());
  // The folder shipped with the program must come first, because earlier folders win the search.
  EXPECT_EQ(dirs.front().filename(), "tally_agent");
  EXPECT_NE(build_version(), "");
  EXPECT_EQ(build_metadata()["agent_version"], build_version());
}

}  // namespace
}  // namespace tally_agent
