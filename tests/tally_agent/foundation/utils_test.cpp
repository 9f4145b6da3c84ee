/*
 * Checks the helpers that choose a role's log file, mask an identifier, signal shutdown and set up
 * logging. The role and mask tests compare plain tables of input and output, and the flag test
 * uses a second thread. The logging test changes handlers and signal behaviour for the whole
 * process, so it runs in a forked child whose exit code carries the result.
 */
#include "tally_agent/foundation/utils.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tally_agent::utils {
namespace {

// A file that cannot be opened gives an empty string, so a missing log shows up as failed text
// checks.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The search moves on by one character after each hit, so overlapping matches count: "aa" occurs
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

TEST(RoleLogFile, RoleFromFirstArgument) {
  const std::filesystem::path dir = "/data";
  // Case is folded but spaces are not trimmed, so "RUN" is the run role while " run" falls back to
  // tray. The tray file has no role suffix.
  const struct { std::optional<std::string_view> arg; const char* role; const char* file; } cases[] = {
      {std::nullopt, "tray", "connector.log"},
      {"--self-test", "tray", "connector.log"},
      {"", "tray", "connector.log"},
      {"run", "run", "connector-run.log"},
      {"RUN", "run", "connector-run.log"},
      {"Supervisor", "supervisor", "connector-supervisor.log"},
      {" run", "tray", "connector.log"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(process_role(c.arg), c.role);
    EXPECT_EQ(role_log_file(dir, c.arg), dir / c.file);
  }
}

TEST(MaskGstin, KeepsStateCodeOnly) {
  // Of 15 characters the first two stay and the other 13 become stars.
  EXPECT_EQ(mask_gstin("27AAPFU0939F1ZV"), "27*************");
  EXPECT_EQ(mask_gstin("  27AB  "), "27**");
  EXPECT_EQ(mask_gstin(""), "");
  EXPECT_EQ(mask_gstin("2"), "2");
  EXPECT_EQ(mask_gstin("27"), "27");
  EXPECT_EQ(mask_gstin("   "), "");
  // The bytes C3 A9 are the single character é, so é and X give two stars. Counting bytes would
  // give three.
  EXPECT_EQ(mask_gstin(std::string("29\xC3\xA9X")), "29**");
  EXPECT_EQ(mask_gstin(std::optional<std::string>()), std::nullopt);
  EXPECT_EQ(mask_gstin(std::optional<std::string>("07ABCDE")), "07*****");
}

TEST(ShutdownFlagTest, OneWayAndWakesWaiters) {
  ShutdownFlag flag;
  EXPECT_FALSE(flag.is_set());
  EXPECT_FALSE(flag.wait_for(0.01));
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    flag.set();
  });
  const auto start = std::chrono::steady_clock::now();
  // The limit is 30 seconds but the wait must end within 5, so a waiter that merely sat out its
  // timeout would fail.
  EXPECT_TRUE(flag.wait_for(30));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  setter.join();
  EXPECT_TRUE(flag.is_set());
  // A timeout of zero still reports true once the flag is set.
  EXPECT_TRUE(flag.wait_for(0));
}

// Runs `body` in a forked child and answers whether all its checks held. The shutdown flag is
// one-way and the signal handler process-wide, so a child keeps every run of the test (and
// --gtest_repeat) starting from a fresh process state. Failures print from the child.
template <typename Body>
bool passes_in_child(Body body) {
  // Output still buffered at the fork would be copied into the child and printed twice.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    body();
    // _exit does not flush stdio, so without this the child's failure messages could be lost.
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child killed by a signal counts as failed, not just one with a nonzero exit code.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One test owns the process-wide state: the root handlers, the signal handler and the flag.
TEST(SetupLogging, OwnsRoleFileOnceAndHandlesSignals) {
  // A failed ASSERT leaves the lambda only; the child then still reports it through HasFailure.
  EXPECT_TRUE(passes_in_child([] {
    testing::TempDir dir;
    const auto logs = dir / "logs";
    // Another role's file handler and a capture are on the root before set-up.
    auto foreign = log::make_rotating_file_handler(logs / "connector.log", 0, 0, "%(message)s");
    log::add_handler(foreign);
    auto capture = std::make_shared<log::CaptureHandler>();
    log::add_handler(capture);

    log::Logger* main = setup_logging(logs, "run");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->name(), "VedivUvaveviza");
    EXPECT_EQ(log::root_level(), log::Level::Info);
    const auto hs = log::handlers();
    // Both handlers added above are gone: one handler with the role's file and one without a path
    // remain. That is why the capture is added again before the signals are raised.
    ASSERT_EQ(hs.size(), 2u);
    EXPECT_EQ(hs[0]->file_path(), logs / "connector-run.log");
    EXPECT_EQ(hs[0]->level, log::Level::Info);
    EXPECT_TRUE(hs[1]->file_path().empty());
    EXPECT_EQ(hs[1]->level, log::Level::Info);

    // The role is the same apart from case. A repeated set-up returns null and leaves the handlers
    // alone, so nothing is logged twice.
    EXPECT_EQ(setup_logging(logs, "RUN"), nullptr);
    EXPECT_EQ(log::handlers().size(), 2u);

    const std::string text = slurp(logs / "connector-run.log");
    EXPECT_EQ(count_of(text, "LOG_INIT ok"), 1u);
    // Every role's line form: "YYYY-MM-DD HH:MM:SS,mmm LEVEL message".
    const std::string line = text.substr(0, text.find('\n'));
    ASSERT_GT(line.size(), 24u) << text;
    // These are the digit positions in the 23-character timestamp. The gaps at 4, 7, 10, 13, 16
    // and 19 hold the separators checked next.
    for (const std::size_t digit : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22}) {
      EXPECT_TRUE(line[digit] >= '0' && line[digit] <= '9') << line;
    }
    EXPECT_EQ(line.substr(4, 1) + line.substr(7, 1) + line.substr(10, 1) + line.substr(13, 1) + line.substr(16, 1) +
                  line.substr(19, 1),
              "-- ::,")
        << line;
    EXPECT_EQ(line.substr(23), " INFO LOG_INIT ok role=connector-run.log path=" + (logs / "connector-run.log").string())
        << text;
    EXPECT_FALSE(capture->contains("LOG_INIT"));

    // The signal raises the flag; the watcher logs the line.
    log::add_handler(capture);
    EXPECT_FALSE(is_shutting_down());
    // raise returns after the handler has run, so the flag can be tested at once.
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(is_shutting_down());
    EXPECT_TRUE(wait_for_shutdown(5));
    // The line is logged separately from the handler, so it may come a little later. The loop
    // allows about one second, 500 rounds of 2 ms.
    for (int i = 0; i < 500 && !capture->contains("Shutdown signal received"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(capture->messages().empty());
    EXPECT_EQ(capture->messages().back(), "Shutdown signal received (signal 15)");
    ASSERT_EQ(::raise(SIGINT), 0);  // handled too, not the default end of the process
    // The flag is already up by now, yet a second signal must still get a log line of its own.
    for (int i = 0; i < 500 && !capture->contains("(signal 2)"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(capture->records().empty());
    EXPECT_EQ(capture->messages().back(), "Shutdown signal received (signal 2)");
    EXPECT_EQ(capture->records().back().logger, "VedivUvaveviza");
    EXPECT_EQ(capture->records().back().level, log::Level::Info);
    request_shutdown();
    EXPECT_TRUE(is_shutting_down());
    // The handlers come off while the temporary folder still exists, since one of them writes to a
    // file inside it.
    log::clear_handlers();
  }));
}

}  // namespace
}  // namespace tally_agent::utils
