#include "tally_agent/foundation/build_metadata.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class BuildMetadataTest : public ::testing::Test {
 protected:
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
  EXPECT_EQ(meta.to_json().dump(),
            R"({"agent_version":"0.0.0","build_id":"dev","build_commit":"unknown","built_at":""})");
}

TEST_F(BuildMetadataTest, VersionIsTrimmedAndAnEmptyFirstCandidateIsPassedOver) {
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
  const Case cases[] = {
      {R"(["a", "b"])", nullptr, "dev", "unknown", ""},
      {R"({"build_id": "b77"})", nullptr, "b77", "unknown", ""},
      {R"({"build_id": "", "build_commit": 12, "built_at": "2026-12-01T00:00:00Z"})", nullptr,
       "dev", "unknown", "2026-12-01T00:00:00Z"},
      {R"({"build_id": "b1", "build_)", R"({"build_id": "b2", "build_commit": "c2"})", "b2", "c2", ""},
      {"", R"({"build_id": "b3"})", "b3", "unknown", ""},
  };
  for (const Case& c : cases) {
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

TEST_F(BuildMetadataTest, ProcessValuesComeFromTheFilesShippedBesideTheExecutable) {
  const auto dirs = default_build_data_dirs();
  ASSERT_FALSE(dirs.empty());
  EXPECT_EQ(dirs.front().filename(), "tally_agent");
  EXPECT_NE(build_version(), "");
  EXPECT_EQ(build_metadata()["agent_version"], build_version());
}

}  // namespace
}  // namespace tally_agent
