/*
 * Exercises logging from the logger call down to the written line: level filtering, the records
 * handlers receive, line layout, file rotation and output to stdout. Loggers pass records to a
 * handler list and a root level that the whole process shares, so a test that adds a handler must
 * remove it before it ends. A scoped capture attaches its own handler, opens the root level to
 * Debug and undoes both when it goes out of scope. Some tests skip the loggers and hand records
 * straight to a handler, which gives them control of time, text and size.
 */
#include "tally_agent/common/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/thread_name.hpp"

namespace tally_agent::log {
namespace {

// Reads the raw bytes, so line ends are compared exactly. A file that cannot be opened gives an
// empty string, not an error.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A newline at the end of the text does not produce an extra empty line, so the size equals the
// number of lines written.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Logger and thread names are fixed, and the time is whole seconds plus the given milliseconds, so
// a formatted line can be predicted in full.
Record record_at(std::time_t t, int millis, Level level, std::string message) {
  return Record{"TallyClient", level, std::move(message),
                std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(millis),
                "VoucherSyncThread"};
}

// Uses the machine's own time zone, as the log lines do, so expected times hold wherever the tests
// run. The result must fit in 64 bytes with its terminator; the date and time format used here
// needs 19 characters.
std::string local_text(std::time_t t, const char* fmt) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

TEST(LogLine, FormsWithAndWithoutMilliseconds) {
  const std::time_t t = 1'800'000'000;
  const Record r = record_at(t, 7, Level::Warning, "hello %s");
  const std::string when = local_text(t, "%Y-%m-%d %H:%M:%S");
  // Milliseconds are padded to three digits, so 7 becomes ",007". The "%s" in the message survives
  // because line formatting does not expand the message again.
  EXPECT_EQ(format_line(kConnectorLineFormat, r), when + ",007 WARNING hello %s");
  EXPECT_EQ(format_line(kConsoleLineFormat, r, false), when + " [WARNING] TallyClient: hello %s");
  // Unknown field names and an unfinished "%(" are copied as they stand.
  EXPECT_EQ(format_line("%(threadName)s|%(levelname)s|%(unknown)s|%(", r), "VoucherSyncThread|WARNING|%(unknown)s|%(");
}

TEST(LogLevels, RootAndHandlerLevelsFilter) {
  ScopedCapture all;
  auto errors_only = std::make_shared<CaptureHandler>();
  errors_only->level = Level::Error;
  add_handler(errors_only);
  add_handler(errors_only);  // added once only
  // The two are the capture's handler and errors_only, whose second registration had no effect.
  EXPECT_EQ(handlers().size(), 2u);
  Logger& lg = get_logger("LevelTest");
  // Comparing addresses shows that one name leads to one shared logger object.
  EXPECT_EQ(&lg, &get_logger("LevelTest"));

  lg.debug("d %d", 1);
  lg.info("i %s", true);
  lg.error("e %r", "x");
  EXPECT_EQ(all->messages(), (std::vector<std::string>{"d 1", "i True", "e 'x'"}));
  EXPECT_EQ(errors_only->messages(), (std::vector<std::string>{"e 'x'"}));

  // The root level is checked ahead of the handlers, so Info is now dropped even for the capture,
  // which accepted it above. The capture puts the old level back when it ends.
  set_root_level(Level::Warning);
  EXPECT_FALSE(lg.enabled_for(Level::Info));
  lg.info("dropped");
  lg.critical("kept");
  EXPECT_FALSE(all->contains("dropped"));
  EXPECT_TRUE(all->contains("kept"));
  const auto recs = all->records();
  EXPECT_EQ(recs.back().logger, "LevelTest");
  EXPECT_EQ(recs.back().level, Level::Critical);
  EXPECT_EQ(recs.back().thread, "MainThread");
  remove_handler(errors_only);
  EXPECT_EQ(handlers().size(), 1u);
}

TEST(LogRecords, FieldsTravelWithTheRecordButNotInTheLine) {
  ScopedCapture capture;
  const Logger& logger = get_logger("VedivUvaveviza");
  // The JSON object is attached to the record as structured data, not as a format argument.
  logger.log(Level::Error, "upload failed", LogValue::Json{{"company", "Shree"}, {"status", 500}});
  logger.error("plain %s", "line");
  const auto records = capture->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "upload failed");
  EXPECT_EQ(records[0].level, Level::Error);
  EXPECT_EQ(records[0].fields, (LogValue::Json{{"company", "Shree"}, {"status", 500}}));
  EXPECT_TRUE(records[1].fields.is_null());
  const std::string line = format_line(kConnectorLineFormat, records[0]);
  EXPECT_NE(line.find("ERROR upload failed"), std::string::npos);
  // The company name is present in the fields, so finding it in the line would mean that fields
  // leak into the text.
  EXPECT_EQ(line.find("Shree"), std::string::npos);
}

TEST(LogLevels, NamesAndParsing) {
  EXPECT_EQ(level_name(Level::Warning), "WARNING");
  EXPECT_EQ(level_name(Level::Critical), "CRITICAL");
  // Blanks around the name and its letter case are ignored.
  EXPECT_EQ(parse_level(" info "), Level::Info);
  EXPECT_EQ(parse_level("WARN"), Level::Warning);
  EXPECT_EQ(parse_level("verbose"), std::nullopt);
}

TEST(LogCapture, RestoresRootLevelAndDetaches) {
  // A level other than the capture's Debug is needed here, or the restore could not be told from
  // no change.
  set_root_level(Level::Error);
  {
    ScopedCapture cap;
    EXPECT_EQ(root_level(), Level::Debug);
    get_logger("x").debug("seen");
    EXPECT_TRUE(cap->contains("seen"));
  }
  EXPECT_EQ(root_level(), Level::Error);
  EXPECT_TRUE(handlers().empty());
}

TEST(LogThreads, ManyThreadsEmitWholeLinesWithTheirNames) {
  testing::TempDir dir;
  const auto path = dir / "many.log";
  ScopedCapture cap;
  // The two zeros are the size limit and the backup count. With them the file must not rotate,
  // since the test expects to find 8 x 200 = 1600 lines in one file.
  auto file = make_rotating_file_handler(path, 0, 0, "%(threadName)s %(message)s");
  add_handler(file);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The lambda copies t because the loop changes it while earlier threads are still running.
    threads.push_back(start_named_thread("worker-" + std::to_string(t), [t] {
      for (int i = 0; i < 200; ++i) get_logger("mt").info("t=%d i=%d", t, i);
    }));
  }
  // Join before the handler is removed, or late lines would miss the file.
  for (auto& th : threads) th.join();
  remove_handler(file);
  EXPECT_EQ(cap->records().size(), 1600u);
  const auto lines = lines_of(slurp(path));
  ASSERT_EQ(lines.size(), 1600u);
  // Each pair of t and i occurs once, so a set smaller than 1600 would reveal repeated lines, and
  // mixed ones are likely to show as well.
  std::set<std::string> seen(lines.begin(), lines.end());
  EXPECT_EQ(seen.size(), 1600u);
  EXPECT_TRUE(seen.count("worker-3 t=3 i=199"));
  // rfind with position 0 can match just at the start, which makes it a prefix test.
  for (const auto& r : cap->records()) EXPECT_EQ(r.thread.rfind("worker-", 0), 0u);
}

TEST(LogRotation, RotatesBeforeTheLimitAndKeepsBackups) {
  testing::TempDir dir;
  // The "sub" folder does not exist yet, so the handler has to create it.
  const auto path = dir / "sub" / "connector.log";
  auto file = make_rotating_file_handler(path, 100, 3, "%(message)s");
  EXPECT_EQ(file->file_path(), path);
  for (int i = 0; i < 12; ++i) {
    // 40 bytes a line: two lines fit under 100, the third rotates.
    file->emit(Record{"r", Level::Info, std::string(37, 'a' + i) + std::to_string(i % 10) + "x",
                      std::chrono::system_clock::now(), "MainThread"});
  }
  const std::string base = path.string();
  EXPECT_EQ(lines_of(slurp(path)).size(), 2u);
  for (int b = 1; b <= 3; ++b) {
    const auto backup = base + "." + std::to_string(b);
    ASSERT_TRUE(std::filesystem::exists(backup)) << backup;
    EXPECT_EQ(lines_of(slurp(backup)).size(), 2u);
    EXPECT_LE(std::filesystem::file_size(backup), 100u);
  }
  EXPECT_FALSE(std::filesystem::exists(base + ".4"));
  // Newest lines in the live file, the next older in ".1".
  EXPECT_EQ(lines_of(slurp(path)).back(), std::string(37, 'a' + 11) + "1x");
  EXPECT_EQ(lines_of(slurp(base + ".1")).back(), std::string(37, 'a' + 9) + "9x");
}

TEST(LogRotation, AppendsToAnExistingFileAndSurvivesAnOversizedLine) {
  testing::TempDir dir;
  const auto path = dir / "a.log";
  { std::ofstream(path) << "old line\n"; }
  auto file = make_rotating_file_handler(path, 20, 2, "%(message)s");
  // The 9 bytes already in the file count toward the limit of 20, so this line of 51 bytes rotates
  // first. It is then written whole although it exceeds the limit by itself.
  file->emit(Record{"r", Level::Info, std::string(50, 'z'), std::chrono::system_clock::now(), "M"});
  EXPECT_EQ(slurp(dir / "a.log.1"), "old line\n");
  EXPECT_EQ(slurp(path), std::string(50, 'z') + "\n");
  // The file holds 51 bytes, so even a short line rotates, and the first content moves on to ".2".
  file->emit(Record{"r", Level::Info, "next", std::chrono::system_clock::now(), "M"});
  EXPECT_EQ(slurp(path), "next\n");
  EXPECT_EQ(slurp(dir / "a.log.1"), std::string(50, 'z') + "\n");
  EXPECT_EQ(slurp(dir / "a.log.2"), "old line\n");
}

TEST(LogHandlers, StdoutSinkWritesWholeLines) {
  testing::TempDir dir;
  const auto path = dir / "stdout.txt";
  // Flush before descriptor 1 is redirected, or text still in the buffer would end up in the
  // test's file.
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 1);
  auto out = make_stdout_handler(std::string(kConsoleLineFormat), false);
  out->emit(record_at(1'800'000'000, 999, Level::Info, "to console"));
  auto out_ms = make_stdout_handler(std::string(kConnectorLineFormat));
  out_ms->emit(record_at(1'800'000'000, 999, Level::Error, "with millis"));
  // Flush again while descriptor 1 still points to the file, so buffered handler output is not
  // lost to the real stdout.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fd);
  const std::string when = local_text(1'800'000'000, "%Y-%m-%d %H:%M:%S");
  EXPECT_EQ(slurp(path), when + " [INFO] TallyClient: to console\n" + when + ",999 ERROR with millis\n");
}

TEST(LogHandlers, ThrowingHandlerDoesNotStopOthers) {
  struct Thrower : Handler {
    // If this exception left the logging call, the test would fail at the warning itself.
    void emit(const Record&) override { throw std::runtime_error("disk full"); }
  };
  ScopedCapture cap;
  auto bad = std::make_shared<Thrower>();
  add_handler(bad);
  get_logger("t").warning("still logged");
  remove_handler(bad);
  EXPECT_TRUE(cap->contains("still logged"));
}

}  // namespace
}  // namespace tally_agent::log
