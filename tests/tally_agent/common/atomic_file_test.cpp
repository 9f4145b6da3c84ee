/*
 * Checks writing a file as a whole, reading JSON that may be missing or damaged, and moving a file
 * aside without losing earlier copies. Each test works in a temporary folder of its own. After a
 * write the folder is often listed as well, since a leftover temporary file is a failure even when
 * the content is right. Read errors are compared as exact text, which also keeps file content out
 * of them.
 */
#include "tally_agent/common/atomic_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;

// Sets up starting bytes without the writer under test. The stream closes when it goes out of
// scope, so the bytes can be read as soon as this returns.
void put(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, and the tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

mode_t mode_of(const fs::path& p) {
  // Zeroed first, so a failed stat gives mode 0, which does not match the 0600 a test expects.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(AtomicWrite, ReplacesContentAndLeavesNoTemporaryFiles) {
  testing::TempDir dir;
  // The "state" folder does not exist yet, so the first write has to create it.
  const auto target = dir / "state" / "health.json";
  std::string err;
  ASSERT_TRUE(atomic_write_text(target, "{\"a\": 1}", {}, &err)) << err;
  ASSERT_TRUE(atomic_write_text(target, "second", {.fsync = true}));
  EXPECT_EQ(read_file_text(target), "second");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"health.json"});
  ASSERT_TRUE(atomic_write_text(target, ""));
  EXPECT_EQ(read_file_text(target), "");  // empty is not absent
}

TEST(AtomicWrite, OwnerOnlyFromCreation) {
  testing::TempDir dir;
  const auto target = dir / "identity.json";
  // With a umask of 0 the process filters no permission bits, so 0600 can come only from the
  // writer. The umask belongs to the whole process and is put back before the first assertion can
  // leave the test.
  const mode_t old = ::umask(0);
  const bool ok = atomic_write_text(target, "secret", {.fsync = true, .owner_only = true});
  ::umask(old);
  ASSERT_TRUE(ok);
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST(AtomicWrite, FailureLeavesTargetAndCleansUp) {
  testing::TempDir dir;
  const auto target = dir / "a.json";
  put(target, "keep");
  // The target is a folder now: rename fails, the temporary file must not stay behind.
  const auto folder_target = dir / "folder";
  fs::create_directories(folder_target / "inside");
  std::string err;
  EXPECT_FALSE(atomic_write_text(folder_target, "x", {}, &err));
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.json", "folder"}));
  EXPECT_EQ(read_file_text(target), "keep");
}

// Each of six threads writes 4096 copies of its own letter, a to f, 40 times over. A file mixed
// from two writers would hold two letters, or have another length.
TEST(AtomicWrite, ConcurrentWritersNeverLeaveAMixedFile) {
  testing::TempDir dir;
  const auto target = dir / "beacon.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      const std::string body(4096, static_cast<char>('a' + t));
      for (int i = 0; i < 40; ++i) EXPECT_TRUE(atomic_write_text(target, body));
    });
  }
  for (auto& th : threads) th.join();
  const auto text = read_file_text(target);
  ASSERT_TRUE(text);
  ASSERT_EQ(text->size(), 4096u);
  // npos means that no byte differs from the first, so the file belongs wholly to one writer,
  // whichever came last.
  EXPECT_EQ(text->find_first_not_of(text->front()), std::string::npos);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"beacon.json"});
}

// Three readers get the same bytes: two accept any JSON value, the third only an object. So "42"
// and "[1, 2]" pass the first two and fail the third with "not an object".
TEST(ReadJson, TolerantReadsNeverQuoteFileBytes) {
  testing::TempDir dir;
  const struct { const char* name; std::optional<std::string> bytes; bool any; bool object; std::string error; } cases[] = {
      {"missing.json", std::nullopt, false, false, "unreadable"},
      {"empty.json", std::string(""), false, false, "line 1 column 1"},
      {"blank.json", std::string(" \n "), false, false, "line 1 column 1"},
      {"half.json", std::string("{\"agent_token\": \"sec"), false, false, "line 1 column 21"},
      {"garbage.json", std::string("{\n  \"k\": 1,\n  oops-secret\n}"), false, false, "line 3 column 3"},
      {"binary.json", std::string("\x00\xff\x01", 3), false, false, "line 1 column 1"},
      {"array.json", std::string("[1, 2]"), true, false, "not an object"},
      {"number.json", std::string("42"), true, false, "not an object"},
      {"ok.json", std::string("{\"b\": 1, \"a\": [true]}"), true, true, ""},
  };
  for (const auto& c : cases) {
    const auto p = dir / c.name;
    if (c.bytes) put(p, *c.bytes);
    std::string err;
    EXPECT_EQ(read_json_file(p, &err).has_value(), c.any) << c.name;
    EXPECT_EQ(read_ordered_json_file(p).has_value(), c.any) << c.name;
    std::string obj_err;
    EXPECT_EQ(read_json_object_file(p, &obj_err).has_value(), c.object) << c.name;
    if (!c.object) {
      EXPECT_EQ(obj_err, c.error) << c.name;
    }
    // Both half.json and garbage.json contain "sec", so an error that quoted the text near the
    // fault would be caught here.
    EXPECT_EQ(obj_err.find("sec"), std::string::npos) << c.name;
  }
  EXPECT_EQ(read_file_text(dir.path()), std::nullopt);  // a folder is not a file
  const auto ordered = read_ordered_json_file(dir / "ok.json");
  ASSERT_TRUE(ordered);
  // The file has "b" before "a"; an object that sorts its keys would begin with "a".
  EXPECT_EQ(ordered->begin().key(), "b");
}

// The suffix is the same both times, so the second move has to find another name. Using the same
// one would overwrite the first copy, and with it the text "first".
TEST(MoveAside, KeepsEveryEarlierCopy) {
  testing::TempDir dir;
  const auto p = dir / "identity.json";
  put(p, "first");
  const auto a = move_aside(p, "unreadable-20261221T181101Z");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->filename(), "identity.json.unreadable-20261221T181101Z");
  EXPECT_FALSE(fs::exists(p));
  put(p, "second");
  const auto b = move_aside(p, "unreadable-20261221T181101Z");
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(read_file_text(*a), "first");
  EXPECT_EQ(read_file_text(*b), "second");
  // With no file to move there is no new path to return.
  EXPECT_EQ(move_aside(dir / "none.json", "x"), std::nullopt);
}

}  // namespace
}  // namespace tally_agent
