#include "tally_agent/tally/governance/tally_markers.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
  // Records are rewritten in place, so a reader of this process takes them through the writers'
  // lock (a plain read racing a write could see parts of two records).
  std::thread reader([&] {
    while (!stop) {
      if (std::filesystem::exists(m.last_op_file()) && !read_marker_object(m.last_op_file())) ++bad_reads;
      if (std::filesystem::exists(m.current_op_file()) && !read_marker_object(m.current_op_file())) ++bad_reads;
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

// Each step's record goes over the last one in the same file: no rename (the inode stays), no
// truncation (the file never gets shorter), and blanks cover what a longer record left.
TEST_F(MarkerFixture, RecordsAreRewrittenInPlaceWithoutRenameOrTruncation) {
  TallyMarkers m(dir.path(), clock, false);
  const auto inode_and_size = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return std::make_pair(st.st_ino, st.st_size);
  };
  TallyRequestInfo long_request = request;
  long_request.op = std::string(3000, 'L');
  m.write_marker(long_request, "PENDING", {{"attempt", 1}});
  m.write_phase(long_request, "STARTED", {{"attempt", 1}});
  const auto last_before = inode_and_size(m.last_op_file());
  const auto current_before = inode_and_size(m.current_op_file());

  m.write_marker(request, "OK", {{"ms", 3}});
  m.write_phase(request, "OK", {{"ms", 3}});
  EXPECT_EQ(inode_and_size(m.last_op_file()), last_before);
  EXPECT_EQ(inode_and_size(m.current_op_file()), current_before);
  auto doc = read_json_object_file(m.last_op_file());
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["op"], "CompanyList");
  EXPECT_EQ((*doc)["status"], "OK");
  EXPECT_FALSE(doc->contains("attempt"));
  auto phase = read_json_object_file(m.current_op_file());
  ASSERT_TRUE(phase);
  EXPECT_EQ((*phase)["phase"], "OK");

  // A record larger than the file grows it; the next short one still reads alone.
  TallyRequestInfo huge = request;
  huge.op = std::string(9000, 'H');
  m.write_marker(huge, "PENDING", {{"attempt", 2}});
  EXPECT_EQ(read_json_object_file(m.last_op_file()).value()["op"], huge.op);
  const auto grown = inode_and_size(m.last_op_file());
  EXPECT_EQ(grown.first, last_before.first);
  EXPECT_GT(grown.second, 9000);
  m.write_marker(request, "FAIL", {{"status", 503}, {"ms", 7}});
  EXPECT_EQ(inode_and_size(m.last_op_file()), grown);
  doc = read_json_object_file(m.last_op_file());
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["status"], 503);
  EXPECT_EQ((*doc)["op"], "CompanyList");

  // A second writer of the same folder (another client of the process) shares the file.
  TallyMarkers other(dir.path(), clock, false);
  other.write_marker(request, "PENDING", {{"attempt", 9}});
  EXPECT_EQ(inode_and_size(m.last_op_file()), grown);
  EXPECT_EQ(read_json_object_file(m.last_op_file()).value()["attempt"], 9);

  // A marker file someone removed is made again at the next step.
  std::filesystem::remove(m.current_op_file());
  m.write_phase(request, "STARTED", {{"attempt", 3}});
  phase = read_json_object_file(m.current_op_file());
  ASSERT_TRUE(phase);
  EXPECT_EQ((*phase)["attempt"], 3);

  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2);
}

// What a reader takes from a marker file: the record, or nothing for a missing, broken or
// non-object file (a file no writer of this process holds is read as it is).
TEST_F(MarkerFixture, AMarkerReaderAnswersTheRecordOrNothing) {
  TallyMarkers m(dir.path(), clock, false);
  EXPECT_FALSE(read_marker_object(m.current_op_file()));
  m.write_phase(request, "STARTED", {{"attempt", 1}});
  const auto phase = read_marker_object(m.current_op_file());
  ASSERT_TRUE(phase);
  EXPECT_EQ((*phase)["phase"], "STARTED");
  for (const char* text : {"[1, 2]", "{\"op\": ", "", "   \n"}) {
    std::ofstream(dir / "other.json") << text;
    EXPECT_FALSE(read_marker_object(dir / "other.json")) << text;
  }
  std::ofstream(dir / "other.json") << "{\"op\": \"X\"}" << std::string(5000, ' ') << "\n";
  EXPECT_EQ(read_marker_object(dir / "other.json").value()["op"], "X");
}

// A link planted where a marker belongs is replaced by a plain file, never written through.
TEST_F(MarkerFixture, AMarkerNeverWritesThroughALink) {
  const auto target = dir / "elsewhere.txt";
  std::ofstream(target) << "keep me";
  std::filesystem::create_symlink(target, dir / "last_op.json");
  TallyMarkers m(dir.path(), clock, false);
  m.write_marker(request, "OK", {{"ms", 1}});
  EXPECT_EQ(slurp(target), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(m.last_op_file()));
  EXPECT_EQ(read_json_object_file(m.last_op_file()).value()["status"], "OK");
}

// A connector killed at any moment of a request leaves both files readable, holding one of its
// last steps: the child writes long and short records in turn until the test kills it.
TEST_F(MarkerFixture, AProcessKilledWhileWritingLeavesBothMarkersReadable) {
  for (int round = 0; round < 6; ++round) {
    TempDir data;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      TallyMarkers m(data.path(), clock, false);
      TallyRequestInfo r = request;
      for (int i = 0; i < 50'000'000; ++i) {
        r.op = i % 2 == 0 ? std::string(1500, 'x') : std::string("CompanyList");
        m.write_marker(r, "PENDING", {{"attempt", i}});
        m.write_phase(r, "STARTED", {{"attempt", i}});
      }
      ::_exit(0);
    }
    const auto last_file = data / "last_op.json";
    const auto current_file = data / "current_op.json";
    const int wanted = 200 + round * 300;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const auto doc = read_json_object_file(last_file);
      if (doc && doc->value("attempt", -1) >= wanted) break;  // a read across a write may fail: ask again
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the child never reached attempt " << wanted;
      std::this_thread::yield();
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto last = read_json_object_file(last_file);
    const auto current = read_json_object_file(current_file);
    ASSERT_TRUE(last) << round << ": " << slurp(last_file).substr(0, 200);
    ASSERT_TRUE(current) << round << ": " << slurp(current_file).substr(0, 200);
    const int attempt = (*last)["attempt"].get<int>();
    EXPECT_GE(attempt, wanted);
    EXPECT_EQ((*last)["status"], "PENDING");
    EXPECT_EQ((*last)["op"].get<std::string>(), attempt % 2 == 0 ? std::string(1500, 'x') : "CompanyList");
    // The phase of a step follows its marker, so it is of the same step or the one before.
    const int phase_attempt = (*current)["attempt"].get<int>();
    EXPECT_TRUE(phase_attempt == attempt || phase_attempt == attempt - 1) << attempt << " " << phase_attempt;
    EXPECT_EQ((*current)["phase"], "STARTED");
  }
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
