/*
 * Takes stack snapshots while worker threads sit in functions with known names, then searches the
 * result for those names. A worker publishes its OS thread id in g_parked_ids, wait_for_ids holds
 * the test until the ids are there, and find picks the stack with that id. The snapshot must come
 * before the gate opens or the stop flag is set, as the workers leave their functions after that.
 * The id slots are shared by the tests, so each test that uses them clears them before it starts
 * its threads. The heap test runs itself again in a child process, and other tests look at the
 * calling thread's own stack.
 */
#include <malloc.h>
#include <pthread.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/thread_stacks.hpp"

namespace tally_agent::platform {
namespace {

// Holds threads until release. The flag changes under the mutex, so a waiter cannot miss the
// wake-up between testing it and going to sleep. The gate stays open: a thread that arrives late
// passes straight through.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// One slot per worker, chosen by its index; 0 means that the worker has not arrived yet.
std::atomic<long> g_parked_ids[4];

// The id is stored before the lock is taken, so a non-zero slot proves only that the thread has
// entered this function, not that it is already waiting.
[[gnu::noinline]] void parked_in_alpha(Gate& gate, int index) {
  g_parked_ids[index] = current_os_thread_id();
  std::unique_lock<std::mutex> lock(gate.mu);
  gate.cv.wait(lock, [&] { return gate.open; });
  asm volatile("");  // keeps this frame from being folded into its caller
}

// Stays busy in user code instead of blocking in a system call, so the snapshot also has to
// interrupt a running thread.
[[gnu::noinline]] void spinning_in_beta(std::atomic<bool>& stop, std::atomic<long long>& counter, int index) {
  g_parked_ids[index] = current_os_thread_id();
  while (!stop.load(std::memory_order_relaxed)) counter.fetch_add(1, std::memory_order_relaxed);
  asm volatile("");
}

// Matches part of the name, so a namespace or parameter list around it does not matter.
bool has_function(const ThreadStack& stack, const std::string& name) {
  return std::any_of(stack.frames.begin(), stack.frames.end(),
                     [&](const StackFrame& f) { return f.function.find(name) != std::string::npos; });
}

// The result points into the given vector and is valid only as long as that vector is; null means
// the thread was not listed.
const ThreadStack* find(const std::vector<ThreadStack>& stacks, long id) {
  for (const auto& s : stacks) {
    if (s.os_id == id) return &s;
  }
  return nullptr;
}

// The five seconds are one deadline for all n slots together. Running out of time is not reported
// here; the caller finds out when it looks up the thread.
void wait_for_ids(int n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int i = 0; i < n; ++i) {
    while (g_parked_ids[i].load() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // into the wait itself
}

TEST(ThreadStacks, EveryThreadIsTakenWithFileLineAndFunction) {
  for (auto& id : g_parked_ids) id = 0;
  Gate gate;
  std::atomic<bool> stop{false};
  std::atomic<long long> counter{0};
  std::thread a([&] { parked_in_alpha(gate, 0); });
  std::thread b([&] { parked_in_alpha(gate, 1); });
  std::thread c([&] { spinning_in_beta(stop, counter, 2); });
  wait_for_ids(3);

  const auto stacks = capture_all_thread_stacks(2.0);
  // The workers are released and joined before the checks: a failing ASSERT returns from the test,
  // and destroying a thread that is still joinable would end the process.
  gate.release();
  stop = true;
  a.join();
  b.join();
  c.join();

  for (int i = 0; i < 2; ++i) {
    const ThreadStack* s = find(stacks, g_parked_ids[i]);
    ASSERT_NE(s, nullptr) << i;
    EXPECT_TRUE(s->captured);
    EXPECT_TRUE(has_function(*s, "parked_in_alpha")) << i;
    // The snapshot's own handler frames are not part of the thread's stack.
    EXPECT_FALSE(has_function(*s, "on_snapshot_signal"));
  }
  const ThreadStack* spinner = find(stacks, g_parked_ids[2]);
  ASSERT_NE(spinner, nullptr);
  EXPECT_TRUE(has_function(*spinner, "spinning_in_beta"));

  const ThreadStack* self = find(stacks, current_os_thread_id());
  ASSERT_NE(self, nullptr);
  EXPECT_TRUE(has_function(*self, "EveryThreadIsTakenWithFileLineAndFunction"));
  // Outermost call first: the test body comes after the frames that called it.
  const auto& frames = self->frames;
  ASSERT_FALSE(frames.empty());
  // The last frame is the test body itself, so the functions that take the snapshot must not show
  // up behind it.
  EXPECT_NE(frames.back().function.find("EveryThreadIsTaken"), std::string::npos) << frames.back().function;
  const auto test_frame = std::find_if(frames.begin(), frames.end(), [](const StackFrame& f) {
    return f.function.find("EveryThreadIsTaken") != std::string::npos;
  });
  ASSERT_NE(test_frame, frames.end());
  EXPECT_NE(test_frame->file.find("thread_stacks_test.cpp"), std::string::npos) << test_frame->file;
  EXPECT_GT(test_frame->line, 0);
}

TEST(ThreadStacks, AThreadThatNeverAnswersIsListedWithoutAStackWithinTheTimeOut) {
  for (auto& id : g_parked_ids) id = 0;
  Gate gate;
  // Signals are blocked before the id is published, so once wait_for_ids sees the id this thread
  // can no longer answer the snapshot.
  std::thread deaf([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    parked_in_alpha(gate, 0);
  });
  wait_for_ids(1);
  const auto started = std::chrono::steady_clock::now();
  const auto stacks = capture_all_thread_stacks(0.3);
  const auto took = std::chrono::steady_clock::now() - started;
  gate.release();
  deaf.join();
  const ThreadStack* s = find(stacks, g_parked_ids[0]);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->captured);
  EXPECT_TRUE(s->frames.empty());
  // The gate opens only after the capture, so waiting for this thread would never end; three
  // seconds leave a slow machine ample room over the 0.3 asked for.
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(ThreadStacks, SnapshotsFollowOneAnotherWithoutMixingUp) {
  for (auto& id : g_parked_ids) id = 0;
  Gate gate;
  std::thread a([&] { parked_in_alpha(gate, 0); });
  wait_for_ids(1);
  // The same parked thread is asked five times, so an answer lost or left over from one round
  // would spoil a later one.
  for (int round = 0; round < 5; ++round) {
    const auto stacks = capture_all_thread_stacks(2.0);
    const ThreadStack* s = find(stacks, g_parked_ids[0]);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->captured) << round;
    EXPECT_TRUE(has_function(*s, "parked_in_alpha")) << round;
  }
  gate.release();
  a.join();
}

// Keeping the result in a local and returning after the asm stops the capture from becoming a tail
// call, which would drop this frame from the stack.
[[gnu::noinline]] std::vector<StackFrame> own_stack_here() {
  auto frames = capture_current_stack();
  asm volatile("");
  return frames;
}

TEST(ThreadStacks, CurrentStackStartsOutermostAndEndsInTheCaller) {
  const auto frames = own_stack_here();
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames.back().function.find("own_stack_here"), std::string::npos) << frames.back().function;
}

[[gnu::noinline]] std::vector<StackFrame> stack_with_known_line(int* line) {
  *line = __LINE__ + 1;
  auto frames = capture_current_stack();
  asm volatile("");
  return frames;
}

TEST(ThreadStacks, AFrameNamesTheFileAndLineOfItsCall) {
  int line = 0;
  const auto frames = stack_with_known_line(&line);
  ASSERT_FALSE(frames.empty());
  const StackFrame& own = frames.back();
  EXPECT_NE(own.function.find("stack_with_known_line"), std::string::npos) << own.function;
  EXPECT_NE(own.file.find("tests/platform/thread_stacks_test.cpp"), std::string::npos) << own.file;
  EXPECT_EQ(own.line, line);
  EXPECT_NE(own.object.find("thread_stacks_test"), std::string::npos) << own.object;
  // A frame of the C library names its object even without debug information.
  EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const StackFrame& f) {
    // The C library's startup code calls main, so it is among the outer frames of this thread.
    return f.object.find("libc.so") != std::string::npos;
  }));
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
[[gnu::noinline]] void parked_in_gamma(Gate& gate) {
  g_parked_ids[0] = current_os_thread_id();
  std::unique_lock<std::mutex> lock(gate.mu);
  gate.cv.wait(lock, [&] { return gate.open; });
  asm volatile("");
}

// Adds the bytes in use inside malloc's arenas to those in separately mapped blocks, since large
// allocations go to the latter. The figures describe glibc's own malloc, not a sanitizer's.
std::size_t heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Symbolising reads the program's debug information (many times the connector's own working
// memory once inflated) and must let it all go: in a fresh process (this executable started
// again for this test alone), the first snapshot leaves the heap about where it was. The child
// reports through its exit status.
TEST(ThreadStacks, ASnapshotKeepsNothingOfTheDebugInformationLoaded) {
  // The variable picks the role: the child takes this branch and leaves through _exit, so it never
  // reaches the spawn below and cannot start children in turn.
  if (std::getenv("THREAD_STACKS_HEAP_CHILD") != nullptr) {
    Gate gate;
    g_parked_ids[0] = 0;
    std::thread parked([&] { parked_in_gamma(gate); });
    while (g_parked_ids[0].load() == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Measured once the thread is parked, so its creation is not counted. The snapshot's result is
    // still alive at the second reading and has to fit into the allowance.
    const std::size_t before = heap_in_use();
    const auto stacks = capture_all_thread_stacks(2.0);
    const std::size_t after = heap_in_use();
    const ThreadStack* s = find(stacks, g_parked_ids[0]);
    const bool resolved = s != nullptr && has_function(*s, "parked_in_gamma");
    gate.release();
    parked.join();
    // Status 2 goes before 3, as a heap figure means little if no symbols were read. Growth of up
    // to 1048576 bytes passes: from 5000000, 6048576 still gives 0.
    std::fprintf(stderr, "heap before %zu after %zu\n", before, after);
    ::_exit(!resolved ? 2 : after > before + (1u << 20) ? 3 : 0);
  }
  // Must match this test's name exactly, or the child would not run the branch above.
  std::string filter = "--gtest_filter=ThreadStacks.ASnapshotKeepsNothingOfTheDebugInformationLoaded";
  char* argv[] = {const_cast<char*>("thread_stacks_test"), filter.data(), nullptr};
  std::vector<std::string> env_text = {"THREAD_STACKS_HEAP_CHILD=1"};
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  // Pointers are collected only when env_text is complete, because growing the vector moves its
  // strings.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status to read, so the test stops here in that case.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 2) << "the parked thread's function was not resolved";
  EXPECT_NE(WEXITSTATUS(status), 3) << "the snapshot kept more than 1 MiB of heap";
  // Catches every other status too, such as a child that failed before it could measure.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace tally_agent::platform
