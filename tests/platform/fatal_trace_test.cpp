// The crash trace runs in a dying process, where a thread may have died inside malloc: this
// executable replaces the allocator with one that, once armed, ends the process with a marker
// on any allocation, so a handler that allocates fails these tests instead of hanging a user's
// connector on its way down.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fatal_trace.hpp"
#include "support/temp_dir.hpp"

// A sanitizer brings its own allocator; the trap is only built without one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FATAL_TRACE_TEST_TRAPS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define FATAL_TRACE_TEST_TRAPS_ALLOCATIONS 0
#endif
#endif
#ifndef FATAL_TRACE_TEST_TRAPS_ALLOCATIONS
#define FATAL_TRACE_TEST_TRAPS_ALLOCATIONS 1
#endif

// ThreadSanitizer's runtime keeps threads of its own that block every signal, so a dying
// process's trace cannot be compared thread by thread there; the plain and ASan builds check it.
#if defined(__SANITIZE_THREAD__)
#define SKIP_THREAD_BY_THREAD_UNDER_TSAN() GTEST_SKIP() << "ThreadSanitizer's own threads never answer"
#else
#define SKIP_THREAD_BY_THREAD_UNDER_TSAN() static_cast<void>(0)
#endif

#if !FATAL_TRACE_TEST_TRAPS_ALLOCATIONS
// A sanitizer would take the deliberate faults with its own handler; these tests are about the
// connector's handler, so the sanitizer leaves the fatal signals to it.
#define FATAL_TRACE_TEST_SANITIZER_OPTIONS \
  "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0:allow_user_segv_handler=1"
extern "C" const char* __asan_default_options() { return FATAL_TRACE_TEST_SANITIZER_OPTIONS; }
extern "C" const char* __tsan_default_options() { return FATAL_TRACE_TEST_SANITIZER_OPTIONS; }
#endif

#if FATAL_TRACE_TEST_TRAPS_ALLOCATIONS
extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* ptr);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {
std::atomic<bool> g_trap_allocations{false};
int g_marker_fd = -1;

void allocation_seen() {
  if (!g_trap_allocations.load(std::memory_order_relaxed)) return;
  static const char kMarker[] = "ALLOCATION_IN_FATAL_HANDLER\n";
  if (g_marker_fd >= 0) {
    const ssize_t written = ::write(g_marker_fd, kMarker, sizeof kMarker - 1);
    (void)written;
  }
  ::_exit(42);
}
}  // namespace

extern "C" {
void* malloc(size_t size) {
  allocation_seen();
  return __libc_malloc(size);
}
void free(void* ptr) {
  if (ptr != nullptr) allocation_seen();
  __libc_free(ptr);
}
void* calloc(size_t n, size_t size) {
  allocation_seen();
  return __libc_calloc(n, size);
}
void* realloc(void* ptr, size_t size) {
  allocation_seen();
  return __libc_realloc(ptr, size);
}
void* memalign(size_t alignment, size_t size) {
  allocation_seen();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  allocation_seen();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  allocation_seen();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}
#else
namespace {
std::atomic<bool> g_trap_allocations{false};
int g_marker_fd = -1;
}  // namespace
#endif

namespace tally_agent::platform {
namespace {

volatile std::uintptr_t g_bad_address = 8;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

struct Parked {
  std::mutex mu;
  std::condition_variable cv;
  int ready = 0;
};

// Arms the trace, parks two named threads, then dies: the statement of each death test.
[[noreturn]] void die_with_parked_threads(const std::filesystem::path& trace, int how) {
  if (!arm_fatal_trace(trace).armed_now) ::_exit(3);
  g_marker_fd = ::open(trace.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  static Parked parked;
  for (const char* name : {"crash-witness-1", "crash-witness-2"}) {
    std::thread([name] {
      pthread_setname_np(pthread_self(), name);
      std::unique_lock<std::mutex> lock(parked.mu);
      ++parked.ready;
      parked.cv.notify_all();
      parked.cv.wait(lock, [] { return false; });
    }).detach();
  }
  {
    std::unique_lock<std::mutex> lock(parked.mu);
    parked.cv.wait(lock, [] { return parked.ready == 2; });
  }
  g_trap_allocations = true;
  if (how == SIGABRT) std::abort();
  *reinterpret_cast<volatile int*>(g_bad_address) = 1;
  ::_exit(4);
}

TEST(FatalTrace, AnAccessViolationWritesEveryThreadsStackWithoutAllocatingAndDiesOfItsSignal) {
  SKIP_THREAD_BY_THREAD_UNDER_TSAN();
  GTEST_FLAG_SET(death_test_style, "fast");
  testing::TempDir dir("fatal-trace");
  const auto trace = dir / "crash_trace.txt";
  EXPECT_EXIT(die_with_parked_threads(trace, SIGSEGV), ::testing::KilledBySignal(SIGSEGV), "");

  const std::string text = read_text(trace);
  EXPECT_EQ(text.find("ALLOCATION_IN_FATAL_HANDLER"), std::string::npos) << text;
  EXPECT_EQ(count_of(text, "=== fatal SIGSEGV (11) in thread "), 1) << text;
  EXPECT_EQ(count_of(text, "--- thread "), 3) << text;
  EXPECT_EQ(count_of(text, "--- thread crash-witness-1 ("), 1) << text;
  EXPECT_EQ(count_of(text, "--- thread crash-witness-2 ("), 1) << text;
  EXPECT_EQ(text.find("did not answer"), std::string::npos) << text;
  EXPECT_NE(text.find("=== end of fatal trace ==="), std::string::npos) << text;
  // Frames name the object and the offset that addr2line resolves.
  EXPECT_NE(text.find("platform_fatal_trace_test+0x"), std::string::npos) << text;
}

TEST(FatalTrace, AnAbortIsTracedAndStillEndsAsAnAbort) {
  SKIP_THREAD_BY_THREAD_UNDER_TSAN();
  GTEST_FLAG_SET(death_test_style, "fast");
  testing::TempDir dir("fatal-trace");
  const auto trace = dir / "crash_trace.txt";
  EXPECT_EXIT(die_with_parked_threads(trace, SIGABRT), ::testing::KilledBySignal(SIGABRT), "");
  const std::string text = read_text(trace);
  EXPECT_EQ(text.find("ALLOCATION_IN_FATAL_HANDLER"), std::string::npos) << text;
  EXPECT_EQ(count_of(text, "=== fatal SIGABRT (6)"), 1) << text;
  EXPECT_EQ(count_of(text, "--- thread "), 3) << text;
}

[[noreturn]] void arm_twice_then_die(const std::filesystem::path& first, const std::filesystem::path& second) {
  const FatalTraceArming a = arm_fatal_trace(first);
  const FatalTraceArming b = arm_fatal_trace(second);
  if (!a.armed_now || a.error || b.armed_now || b.error || !fatal_trace_armed()) ::_exit(5);
  *reinterpret_cast<volatile int*>(g_bad_address) = 1;
  ::_exit(4);
}

TEST(FatalTrace, ArmingAgainKeepsTheFirstFile) {
  GTEST_FLAG_SET(death_test_style, "fast");
  testing::TempDir dir("fatal-trace");
  EXPECT_EXIT(arm_twice_then_die(dir / "first.txt", dir / "second.txt"), ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_NE(read_text(dir / "first.txt").find("=== fatal SIGSEGV"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "second.txt"));
}

TEST(FatalTrace, AFolderThatCannotBeWrittenIsReportedAndNothingIsArmed) {
  const FatalTraceArming outcome = arm_fatal_trace("/proc/no-such-folder/crash_trace.txt");
  EXPECT_FALSE(outcome.armed_now);
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_NE(outcome.error->find("cannot open"), std::string::npos);
  EXPECT_FALSE(fatal_trace_armed());
}

}  // namespace
}  // namespace tally_agent::platform
