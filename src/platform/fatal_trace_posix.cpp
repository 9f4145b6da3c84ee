#include "platform/fatal_trace.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/signal_safe_posix.hpp"

// Everything reached from the two signal handlers below uses only async-signal-safe calls
// (open, read, write, close, fsync, getdents64, tgkill, clock_gettime, nanosleep, sigaction)
// and static or stack memory. The one library call beyond them, backtrace(), is loaded and run
// once when the trace is armed, so that inside a handler it neither loads code nor allocates.

namespace tally_agent::platform {
namespace {

namespace ss = signal_safe;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxFrames = 64;
constexpr int kMaxThreads = 512;
constexpr int kAnswerWaitMs = 300;
constexpr int kHoldMs = 5000;

int g_fd = -1;
std::atomic<bool> g_armed{false};
std::atomic<pid_t> g_crashing{0};
std::atomic<pid_t> g_collect_target{0};
std::atomic<pid_t> g_collect_done{0};
struct sigaction g_previous[sizeof kFatalSignals / sizeof kFatalSignals[0]];
char g_maps[128 * 1024];
ss::MapsView g_maps_view;
pid_t g_tids[kMaxThreads];
constexpr std::size_t kAltStackSize = 64 * 1024;

int collect_signal() { return SIGRTMIN + 5; }

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// "--- thread <name> (<id>) ---" and one line per frame, innermost first as the unwinder
// gives them: "  #<n> <address> <object>+<offset>" (the offset resolves with addr2line).
void write_own_stack(pid_t tid, int skip) {
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  char name[32];
  ss::thread_os_name(tid, name, sizeof name);
  ss::Writer out(g_fd);
  out.text("\n--- thread ").text(name).text(" (").decimal(tid).text(") ---\n");
  for (int i = skip; i < n; ++i) {
    const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
    out.text("  #").decimal(i - skip).text(" ").hex(address);
    const char* path = nullptr;
    std::size_t path_len = 0;
    std::uintptr_t offset = 0;
    if (g_maps_view.find(address, &path, &path_len, &offset)) {
      out.text(" ");
      if (path_len > 0) {
        out.text(path, path_len);
      } else {
        out.text("[anonymous]");
      }
      out.text("+").hex(offset);
    }
    out.text("\n");
  }
  out.flush();
}

void restore_and_reraise(int sig) {
  for (std::size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i) {
    if (kFatalSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
  }
  ::syscall(SYS_tgkill, ::getpid(), ss::thread_id(), sig);
}

void on_fatal_signal(int sig, siginfo_t*, void*) {
  const pid_t self = ss::thread_id();
  pid_t expected = 0;
  if (!g_crashing.compare_exchange_strong(expected, self)) {
    if (expected == self) {
      // A fault inside this handler: give up the trace and die at once.
      restore_and_reraise(sig);
      return;
    }
    // Another thread is already writing the trace; this one waits to die with the process.
    for (;;) ss::sleep_ms(1000);
  }
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  {
    ss::Writer out(g_fd);
    out.text("\n=== fatal ").text(signal_name(sig)).text(" (").decimal(sig).text(") in thread ").decimal(self);
    out.text(" of process ").decimal(::getpid()).text(" at ").utc_time(now.tv_sec).text(" ===\n");
  }
  g_maps_view.load(g_maps, sizeof g_maps);
  write_own_stack(self, 1);

  const int count = ss::list_thread_ids(g_tids, kMaxThreads);
  for (int i = 0; i < count; ++i) {
    const pid_t tid = g_tids[i];
    if (tid == self) continue;
    g_collect_done.store(0, std::memory_order_release);
    g_collect_target.store(tid, std::memory_order_release);
    bool answered = false;
    if (::syscall(SYS_tgkill, ::getpid(), tid, collect_signal()) == 0) {
      const long long deadline = ss::monotonic_ns() + kAnswerWaitMs * 1'000'000LL;
      while (ss::monotonic_ns() < deadline) {
        if (g_collect_done.load(std::memory_order_acquire) == tid) {
          answered = true;
          break;
        }
        ss::sleep_ms(1);
      }
    }
    if (!answered) {
      char name[32];
      ss::thread_os_name(tid, name, sizeof name);
      ss::Writer out(g_fd);
      out.text("\n--- thread ").text(name).text(" (").decimal(tid).text(") --- (no stack: the thread did not answer)\n");
    }
  }
  g_collect_target.store(0, std::memory_order_release);
  {
    ss::Writer out(g_fd);
    out.text("\n=== end of fatal trace ===\n");
  }
  ::fsync(g_fd);
  restore_and_reraise(sig);
}

void on_collect_signal(int, siginfo_t*, void*) {
  const int saved_errno = errno;
  const pid_t self = ss::thread_id();
  if (g_crashing.load(std::memory_order_acquire) != 0 && g_collect_target.load(std::memory_order_acquire) == self) {
    write_own_stack(self, 2);  // without this handler and the signal trampoline
    g_collect_done.store(self, std::memory_order_release);
    // Stay stopped while the process dies, so the stacks written stay the stacks at death.
    const long long until = ss::monotonic_ns() + kHoldMs * 1'000'000LL;
    while (ss::monotonic_ns() < until) ss::sleep_ms(10);
  }
  errno = saved_errno;
}

std::mutex g_arm_mu;

}  // namespace

FatalTraceArming arm_fatal_trace(const std::filesystem::path& path) {
  FatalTraceArming outcome;
  std::lock_guard<std::mutex> lock(g_arm_mu);
  if (g_armed.load()) return outcome;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    outcome.error = "cannot open " + path.string() + ": " + std::strerror(errno);
    return outcome;
  }
  void* warm[4];
  ::backtrace(warm, 4);

  // The arming thread can still report a stack overflow. The stack is mapped, not static:
  // whoever tears the thread down (a sanitizer's runtime does) may unmap the stack it finds.
  void* alt_memory = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (alt_memory != MAP_FAILED) {
    stack_t alt {};
    alt.ss_sp = alt_memory;
    alt.ss_size = kAltStackSize;
    if (::sigaltstack(&alt, nullptr) != 0) ::munmap(alt_memory, kAltStackSize);
  }

  struct sigaction collect {};
  collect.sa_sigaction = on_collect_signal;
  collect.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&collect.sa_mask);
  if (::sigaction(collect_signal(), &collect, nullptr) != 0) {
    outcome.error = std::string("cannot install the stack collector: ") + std::strerror(errno);
    ::close(fd);
    return outcome;
  }
  g_fd = fd;
  for (std::size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i) {
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(kFatalSignals[i], &sa, &g_previous[i]) != 0) {
      outcome.error = std::string("cannot install the handler of ") + signal_name(kFatalSignals[i]) + ": " +
                      std::strerror(errno);
      for (std::size_t j = 0; j < i; ++j) ::sigaction(kFatalSignals[j], &g_previous[j], nullptr);
      g_fd = -1;
      ::close(fd);
      return outcome;
    }
  }
  g_armed.store(true);
  outcome.armed_now = true;
  return outcome;
}

bool fatal_trace_armed() { return g_armed.load(); }

}  // namespace tally_agent::platform
