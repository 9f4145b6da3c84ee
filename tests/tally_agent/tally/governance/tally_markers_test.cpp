#include "tally_agent/tally/governance/tally_markers.hpp"

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/thread_name.hpp"

namespace tally_agent {
namespace {

using testing::TempDir;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct MarkerFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);
  TallyRequestInfo request{"CompanyList", "REQ-7-1800000000", utf8_char_count("<ENVELOPE>\xc3\xa9</ENVELOPE>"), "", 20};
};

TEST_F(MarkerFixture, MarkerAndPhaseFilesHoldTheirKeysInOrder) {
  TallyMarkers m(dir.path(), clock, false);
  m.write_marker(request, "GLOBAL_BREAKER_OPEN");
  EXPECT_FALSE(std::filesystem::exists(m.current_op_file()));
  auto doc = read_ordered_json_file(m.last_op_file());
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"op", "id", "time", "status", "xml_len"}));
  EXPECT_EQ((*doc)["status"], "GLOBAL_BREAKER_OPEN");
  EXPECT_EQ((*doc)["xml_len"], 22);
  EXPECT_FALSE(doc->contains("ms"));
  EXPECT_EQ((*doc)["time"].get<std::string>().find('+'), std::string::npos);
  EXPECT_EQ((*doc)["time"].get<std::string>().find('Z'), std::string::npos);

  // A non-200 answer: the number replaces the marker's word, the phase keeps FAIL.
  m.write_marker(request, "FAIL", {{"status", 503}, {"ms", 120}});
  m.write_phase(request, "FAIL", {{"status", 503}, {"ms", 120}});
  doc = read_ordered_json_file(m.last_op_file());
  EXPECT_EQ((*doc)["status"], 503);
  keys.clear();
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"op", "id", "time", "status", "xml_len", "ms"}));
  auto phase = read_ordered_json_file(m.current_op_file());
  ASSERT_TRUE(phase);
  EXPECT_EQ((*phase)["phase"], "FAIL");
  EXPECT_EQ((*phase)["status"], 503);
  EXPECT_EQ((*phase)["timeout_seconds"], 20);
  EXPECT_EQ((*phase)["thread"], current_thread_name());
  // Indented by two spaces.
  EXPECT_NE(slurp(m.current_op_file()).find("\n  \"op\": "), std::string::npos);
}

TEST_F(MarkerFixture, ConcurrentWritersAlwaysLeaveAParsableFile) {
  TallyMarkers m(dir.path(), clock, false);
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!stop) {
      if (std::filesystem::exists(m.last_op_file()) && !read_json_object_file(m.last_op_file())) ++bad_reads;
      if (std::filesystem::exists(m.current_op_file()) && !read_json_object_file(m.current_op_file())) ++bad_reads;
    }
  });
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      set_thread_name("worker-" + std::to_string(t));
      TallyRequestInfo r = request;
      r.id = "REQ-" + std::to_string(t);
      r.op = std::string(static_cast<std::size_t>(50 + t * 40), 'x');
      for (int i = 0; i < 40; ++i) {
        m.write_marker(r, "PENDING", {{"attempt", i}});
        m.write_phase(r, "STARTED", {{"attempt", i}});
      }
    });
  }
  for (auto& th : threads) th.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad_reads.load(), 0);
  auto doc = read_json_object_file(m.last_op_file());
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["attempt"], 39);
  auto phase = read_json_object_file(m.current_op_file());
  ASSERT_TRUE(phase);
  EXPECT_EQ((*phase)["thread"].get<std::string>().rfind("worker-", 0), 0u);
  // No temporary file is left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2);
}

// A file stands where the data folder should be, so no folder can be made and no marker
// written: every call still returns, and nothing appears anywhere.
TEST_F(MarkerFixture, UnwritableFolderIsIgnored) {
  std::ofstream(dir / "blocker") << "x";
  TallyMarkers m(dir / "blocker" / "data", clock, true);
  EXPECT_NO_THROW(m.write_marker(request, "OK"));
  EXPECT_NO_THROW(m.write_phase(request, "OK"));
  EXPECT_NO_THROW(m.dump_answer("REQ-1", "X", "<a/>"));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"blocker"});
  EXPECT_EQ(slurp(dir / "blocker"), "x");
  EXPECT_FALSE(std::filesystem::exists(m.last_op_file()));
}

TEST_F(MarkerFixture, AnswerDumps) {
  TallyMarkers off(dir.path(), clock, false);
  off.dump_answer("REQ-7", "CompanyList", "<ENVELOPE/>");
  EXPECT_FALSE(std::filesystem::exists(off.dump_dir()));

  TallyMarkers on(dir.path(), clock, true);
  on.dump_answer("REQ-7", "CompanyList", "<ENVELOPE>caf\xc3\xa9\xff</ENVELOPE>");
  EXPECT_EQ(slurp(dir / "debug_xml" / "REQ-7_CompanyList_resp.xml"), "<ENVELOPE>caf\xc3\xa9</ENVELOPE>");
  // A name taken from someone else's envelope cannot leave the folder.
  on.dump_answer("REQ-8", "../../escape", "<x/>");
  EXPECT_TRUE(std::filesystem::exists(dir / "debug_xml" / "REQ-8_.._.._escape_resp.xml"));
  EXPECT_FALSE(std::filesystem::exists(dir / "escape_resp.xml"));
}

TEST(CrashContextTest, ImportContextKeepsOnlyItsOwnError) {
  CrashContext c;
  EXPECT_FALSE(c.get());
  c.set_import("REQ-1-5", "<ENVELOPE>import</ENVELOPE>", 5.0);
  c.set_error("REQ-0-1", "other request");
  ASSERT_TRUE(c.get());
  EXPECT_FALSE(c.get()->error);
  c.set_error("REQ-1-5", "[10054] connection reset");
  EXPECT_EQ(c.get()->req_id, "REQ-1-5");
  EXPECT_EQ(c.get()->op, "IMPORT");
  EXPECT_EQ(c.get()->xml, "<ENVELOPE>import</ENVELOPE>");
  EXPECT_EQ(c.get()->error, "[10054] connection reset");
  c.set_import("REQ-2-6", "<E/>", 6.0);
  EXPECT_FALSE(c.get()->error);
}

TEST(Utf8Text, CountAndPrefix) {
  EXPECT_EQ(utf8_char_count(""), 0u);
  EXPECT_EQ(utf8_char_count("ab\xc3\xa9\xe2\x82\xac"), 4u);
  EXPECT_EQ(utf8_prefix("ab\xc3\xa9\xe2\x82\xac", 3), "ab\xc3\xa9");
  EXPECT_EQ(utf8_prefix("abc", 10), "abc");
  EXPECT_EQ(utf8_prefix("abc", 0), "");
}

}  // namespace
}  // namespace tally_agent
