/*
 * Checks the start-up trace, the thread dumps and the log tail against real files in temporary
 * directories. Tests drive the service code, then read the resulting file back as text and compare
 * lines or count markers. Where exact times matter they come from a fixed clock value, and tests
 * on the system clock check only names and counts. Thread dumper arming is state of the whole
 * process, so its test depends on nothing in that process having armed it earlier.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/thread_name.hpp"
#include "tally_agent/service/boot_trace.hpp"
#include "tally_agent/service/log_tail.hpp"
#include "tally_agent/service/thread_diagnostics.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) { return read_file_text(path).value_or(""); }

// A final newline adds no empty line and empty text gives no lines, so "a\nb\n" gives two. A
// carriage return stays in its line, which lets the log tail test notice one that was not removed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The search moves on by one character after each hit, so overlapping matches count too: "aa"
// occurs twice in "aaa".
int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// Members are initialised in declaration order, and the trace is built from the directory and the
// clock, so it has to stay below both. No test moves this clock, so each line of a trace carries
// the same time.
struct TraceHarness {
  testing::TempDir dir{"service-diag"};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.0);
  BootTrace trace{dir.path(), clock, false};
  std::vector<std::string> trace_lines() const { return lines_of(read_text(dir / "boot_trace.log")); }
};

TEST(BootTrace, StagesAreTimeStageAndExtra) {
  TraceHarness h;
  h.trace.stage("BOOT_START", "v1.0.0 tally=localhost:9000");
  h.trace.stage("REGISTERED");
  const auto lines = h.trace_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], diag::marker_time(1'800'000'000.0) + " | BOOT_START | v1.0.0 tally=localhost:9000");
  // A stage without extra text still gets its second separator, so a line can be split into three
  // fields either way.
  EXPECT_EQ(lines[1], diag::marker_time(1'800'000'000.0) + " | REGISTERED | ");
}

TEST(BootTrace, ASupervisedBodyThatReturnsLeavesEnterAndExited) {
  TraceHarness h;
  bool ran = false;
  // The body runs inside the call and no thread is started here, so a plain bool can be read as
  // soon as it returns.
  h.trace.supervised("heartbeat_pulse", [&] { ran = true; });
  EXPECT_TRUE(ran);
  const auto lines = h.trace_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" | heartbeat_pulse_THREAD_ENTER | "), std::string::npos);
  EXPECT_NE(lines[1].find(" | heartbeat_pulse_THREAD_EXITED | target returned (thread ended)"), std::string::npos);
  EXPECT_FALSE(fs::exists(h.dir / "thread_failures.log"));
}

TEST(BootTrace, ASupervisedBodyThatFailsIsRecordedAndDoesNotLeaveTheThread) {
  TraceHarness h;
  // Longer than the 200 characters the trace keeps of a message, so the cut shows there while
  // thread_failures.log holds all 500.
  const std::string long_text(500, 'x');
  log::ScopedCapture capture;
  EXPECT_NO_THROW(h.trace.supervised("status_collector", [&] { throw std::runtime_error(long_text); }));
  const auto lines = h.trace_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" | status_collector_THREAD_ENTER | "), std::string::npos);
  EXPECT_EQ(lines[1], diag::marker_time(1'800'000'000.0) + " | status_collector_THREAD_DIED | " + std::string(200, 'x'));

  const std::string failures = read_text(h.dir / "thread_failures.log");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: the
  // record opens the file.
  EXPECT_EQ(failures.rfind(diag::marker_time(1'800'000'000.0) + " | status_collector DIED: " + long_text + "\n", 0), 0u);
  EXPECT_NE(failures.find("Traceback"), std::string::npos);
  EXPECT_NE(failures.find("std::runtime_error: " + long_text), std::string::npos);
  EXPECT_NE(failures.find("ASupervisedBodyThatFails"), std::string::npos);  // where it was caught
  // A blank line closes the record and separates it from the next one.
  EXPECT_EQ(failures.substr(failures.size() - 2), "\n\n");
  EXPECT_TRUE(capture->contains("SUBSYSTEM_THREAD_DIED name=status_collector\n"));

  // An int has no what(), so this reaches the handling for values outside std::exception. The
  // count of two also shows that records are appended, since the first death is still in the file.
  h.trace.supervised("period_guard", [] { throw 42; });  // not an exception class at all
  EXPECT_EQ(count_of(read_text(h.dir / "thread_failures.log"), " DIED: "), 2);
}

TEST(BootTrace, AnUnusableDataDirectoryChangesNothingAndRaisesNothing) {
  testing::TempDir dir{"service-diag"};
  ASSERT_TRUE(atomic_write_text(dir / "not-a-folder", "x"));
  const fs::path data_dir = dir / "not-a-folder";  // a file: nothing can be created below it
  BootTrace trace(data_dir / "sub", system_wall_clock(), false);
  EXPECT_NO_THROW(trace.stage("BOOT_START"));
  EXPECT_NO_THROW(trace.supervised("watchdog", [] { throw std::runtime_error("boom"); }));
  // The dump reports the failure through its return value, while the two trace calls above swallow
  // it.
  EXPECT_FALSE(write_thread_dump(data_dir / "sub" / "thread_dump.txt", *system_wall_clock()));
  EXPECT_EQ(read_text(data_dir), "x");
}

TEST(BootTrace, DisabledDiagnosticsWriteNoTraceButStillRecordDeaths) {
  testing::TempDir dir{"service-diag"};
  // The last argument switches the trace off. The record of a dead thread does not depend on it.
  BootTrace trace(dir.path(), system_wall_clock(), true);
  trace.supervised("job_consumer", [] { throw std::runtime_error("boom"); });
  EXPECT_FALSE(fs::exists(dir / "boot_trace.log"));
  EXPECT_TRUE(fs::exists(dir / "thread_failures.log"));
}

TEST(ThreadDump, FormatNamesEveryThreadAndItsFramesOutermostFirst) {
  std::vector<platform::ThreadStack> stacks(3);
  // On Linux the main thread's id equals the process id, which is how this stack gets the name
  // MainThread without an entry in the name map.
  stacks[0].os_id = ::getpid();
  stacks[0].captured = true;
  stacks[0].frames = {{0x1, "main", "/src/main.cpp", 12, "/bin/x"}, {0x2, "run", "", 0, "/bin/x"}};
  stacks[1].os_id = 4242;
  stacks[1].captured = true;
  stacks[2].os_id = 4343;
  // An unanswered capture differs from an empty one: 4242 was captured without frames and prints
  // only its heading, while 4343 prints a note. Having no entry in the name map, 4343 is shown as
  // "?".
  stacks[2].captured = false;
  const std::string text = format_thread_dump(stacks, {{4242, "heartbeat_pulse"}}, 1'800'000'000.0);
  EXPECT_EQ(text, "thread dump 2027-01-15T08:00:00.000000+00:00\n"
                  "\n--- thread MainThread (" + std::to_string(::getpid()) + ") ---\n"
                  "  File \"/src/main.cpp\", line 12, in main\n"
                  "  File \"/bin/x\", line 0, in run\n"
                  "\n--- thread heartbeat_pulse (4242) ---\n"
                  "\n--- thread ? (4343) ---\n"
                  "  (no stack: the thread did not answer)\n");
}

TEST(ThreadDump, TheDumperReplacesTheFileWithOneDumpOfEveryNamedThread) {
  testing::TempDir dir{"service-diag"};
  const fs::path target = dir / "thread_dump.txt";
  std::atomic<bool> stop{false};
  std::thread witness = start_named_thread("dump-witness", [&] {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  ThreadDumper dumper(target, 0.02);
  ASSERT_TRUE(dumper.start());
  // A second start while the dumper runs is refused, and so is the one after stop further down, so
  // a dumper object serves for one run.
  EXPECT_FALSE(dumper.start());
  // Wait for a few dumps, each replacing the last.
  std::string first;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int changes = 0;
  std::string last;
  // Each new text counts as one change. The dump's heading carries the time in microseconds, so
  // two dumps differ even if the stacks are the same. The deadline keeps a stalled dumper from
  // hanging the test.
  while (changes < 3 && std::chrono::steady_clock::now() < until) {
    const std::string now = read_text(target);
    if (!now.empty() && now != last) {
      ++changes;
      last = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Stopped before the witness ends, so the last dump still shows the witness and the file stays
  // unchanged while it is checked.
  dumper.stop();
  EXPECT_FALSE(dumper.start());
  stop = true;
  // Joined ahead of the fatal assertion below, which returns from the test on failure; destroying
  // a joinable std::thread would terminate the process.
  witness.join();
  ASSERT_GE(changes, 3);
  const std::string text = read_text(target);
  // One heading in the whole file means that each dump replaced the previous one instead of being
  // appended.
  EXPECT_EQ(count_of(text, "thread dump "), 1);
  EXPECT_EQ(text.rfind("thread dump ", 0), 0u);
  EXPECT_EQ(count_of(text, "--- thread dump-witness ("), 1);
  EXPECT_EQ(count_of(text, "--- thread ThreadDumper ("), 1);
  EXPECT_NE(text.find("nanosleep"), std::string::npos);  // the witness sleeps
}

TEST(ThreadDump, ArmedOncePerProcessHoweverManyRunsStart) {
  testing::TempDir dir{"service-diag"};
  BootTrace trace(dir.path(), system_wall_clock(), false);
  start_thread_dumper(trace);
  start_thread_dumper(trace);  // a second run of the service loop
  // A separate trace object on the same directory shows that the guard belongs to the process and
  // not to the object.
  BootTrace other_run(dir.path(), system_wall_clock(), false);
  start_thread_dumper(other_run);
  const std::string text = read_text(dir / "boot_trace.log");
  EXPECT_EQ(count_of(text, " | CRASH_TRACE_ARMED | fatal errors -> crash_trace.txt"), 1) << text;
  EXPECT_EQ(count_of(text, " | THREAD_DUMPER_ARMED | "), 1) << text;
  EXPECT_EQ(count_of(text, "FAILED"), 0) << text;
  EXPECT_TRUE(fs::exists(dir / "crash_trace.txt"));  // open from arming on
  // The dumper names itself once it runs, which may be a moment after start returns.
  const auto count_dumpers = [] {
    int dumpers = 0;
    for (const auto& [id, name] : thread_names_by_os_id()) dumpers += name == "ThreadDumper";
    return dumpers;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count_dumpers() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(count_dumpers(), 1);
}

TEST(LogTail, TheLastLinesOfTheNewestLog) {
  testing::TempDir dir{"service-log"};
  EXPECT_EQ(recent_log_tail(connector_log_candidates(dir.path())), "");
  std::string older;
  for (int i = 0; i < 50; ++i) older += "old " + std::to_string(i) + "\n";
  ASSERT_TRUE(atomic_write_text(dir / "connector.log", older));
  std::string newer;
  for (int i = 0; i < 40; ++i) newer += "run line " + std::to_string(i) + "\r\n";
  ASSERT_TRUE(atomic_write_text(dir / "connector-run.log", newer));
  // Sets the older file an hour back, so the choice rests on the modification time and not on how
  // finely the file system records it.
  fs::last_write_time(dir / "connector.log", fs::file_time_type::clock::now() - std::chrono::hours(1));
  const std::string tail = recent_log_tail(connector_log_candidates(dir.path()));
  const auto lines = lines_of(tail);
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_EQ(lines.front(), "run line 10");
  EXPECT_EQ(lines.back(), "run line 39");
}

TEST(LogTail, ALongLogIsReadFromItsLastBytesWithoutThePartialLine) {
  testing::TempDir dir{"service-log"};
  std::string text;
  for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + " " + std::string(40, 'a') + "\n";
  text += "last without newline";
  ASSERT_TRUE(atomic_write_text(dir / "connector.log", text));
  const std::string tail = recent_log_tail({dir / "connector.log"}, 200, 30);
  const auto lines = lines_of(tail);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "last without newline");
  EXPECT_EQ(lines.front().rfind("line ", 0), 0u);  // whole lines only
  EXPECT_LE(tail.size(), 200u);
}

TEST(LogTail, BytesThatAreNotUtf8AreDropped) {
  testing::TempDir dir{"service-log"};
  // FF and FE cannot occur in UTF-8 and vanish without a substitute, leaving two spaces. The
  // replacement character EF BF BD is valid text that was in the file, so it must stay.
  ASSERT_TRUE(atomic_write_text(dir / "connector.log", "caf\xC3\xA9 \xFF\xFE ok \xEF\xBF\xBD end\n"));
  EXPECT_EQ(recent_log_tail({dir / "connector.log"}), "caf\xC3\xA9  ok \xEF\xBF\xBD end");
}

}  // namespace
}  // namespace tally_agent
