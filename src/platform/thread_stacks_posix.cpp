#include "platform/thread_stacks.hpp"

#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#define BACKWARD_HAS_DW 1
#include <backward.hpp>

#include "platform/signal_safe_posix.hpp"

namespace tally_agent::platform {
namespace {

namespace ss = signal_safe;

constexpr int kMaxFrames = 64;
constexpr int kMaxThreads = 512;
// The handler's own frame and the kernel's signal trampoline sit above the interrupted code.
constexpr int kHandlerFrames = 2;

// One thread's record of a snapshot. `word` holds (generation << 2) | state, so a late answer
// to an earlier snapshot can never write into this one: 0 free, 1 writing, 2 done.
struct Slot {
  std::atomic<pid_t> tid{0};
  std::atomic<std::uint64_t> word{0};
  void* frames[kMaxFrames];
  int count = 0;
};

Slot g_slots[kMaxThreads];
std::atomic<int> g_slot_count{0};
std::atomic<std::uint64_t> g_generation{0};
std::atomic<std::uint64_t> g_released{0};
std::atomic<long long> g_hold_until_ns{0};
std::atomic<int> g_answered{0};

int snapshot_signal() { return SIGRTMIN + 4; }

void on_snapshot_signal(int, siginfo_t* info, void*) {
  const int saved_errno = errno;
  const std::uint64_t gen = static_cast<std::uint64_t>(info->si_value.sival_ptr != nullptr
                                                           ? reinterpret_cast<std::uintptr_t>(info->si_value.sival_ptr)
                                                           : 0);
  if (gen != 0 && gen == g_generation.load(std::memory_order_acquire)) {
    const pid_t self = ss::thread_id();
    const int n = g_slot_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
      Slot& slot = g_slots[i];
      if (slot.tid.load(std::memory_order_acquire) != self) continue;
      std::uint64_t expected = gen << 2;
      if (!slot.word.compare_exchange_strong(expected, (gen << 2) | 1)) break;
      slot.count = ::backtrace(slot.frames, kMaxFrames);
      slot.word.store((gen << 2) | 2, std::memory_order_release);
      g_answered.fetch_add(1, std::memory_order_acq_rel);
      // Wait here until every thread has recorded its stack, so none moves on meanwhile.
      while (g_released.load(std::memory_order_acquire) < gen &&
             ss::monotonic_ns() < g_hold_until_ns.load(std::memory_order_acquire)) {
        ss::sleep_ms(1);
      }
      break;
    }
  }
  errno = saved_errno;
}

bool install_snapshot_handler() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    void* warm[4];
    ::backtrace(warm, 4);  // loads the unwinder now, never first inside a handler
    struct sigaction sa {};
    sa.sa_sigaction = on_snapshot_signal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    installed = ::sigaction(snapshot_signal(), &sa, nullptr) == 0;
  });
  return installed;
}

bool send_snapshot_signal(pid_t tid, std::uint64_t gen) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  info.si_signo = snapshot_signal();
  info.si_code = SI_QUEUE;
  info.si_pid = ::getpid();
  info.si_uid = ::getuid();
  info.si_value.sival_ptr = reinterpret_cast<void*>(static_cast<std::uintptr_t>(gen));
  return ::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), tid, snapshot_signal(), &info) == 0;
}

// Resolves addresses to file, line and function. Kept for the life of the process: the debug
// information of a module is read once, and an address seen before is answered from memory.
class Symbolizer {
 public:
  StackFrame resolve(std::uintptr_t address, bool return_address) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto key = std::make_pair(address, return_address);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    StackFrame frame;
    frame.address = address;
    try {
      // A return address points after its call; one byte back lands on the call's line.
      void* lookup = reinterpret_cast<void*>(return_address && address > 0 ? address - 1 : address);
      backward::ResolvedTrace trace = resolver_.resolve(backward::ResolvedTrace(backward::Trace(lookup, 0)));
      frame.object = trace.object_filename;
      // The symbol's name is qualified (namespace, class); the line table's is the bare name.
      frame.function = trace.object_function.empty() ? trace.source.function : trace.object_function;
      // Code inlined at this address names the inlined function's line; the first inliner
      // holds the line of the call in the frame's own function.
      const auto& where = trace.inliners.empty() ? trace.source : trace.inliners.front();
      frame.file = where.filename;
      frame.line = static_cast<int>(where.line);
    } catch (...) {
      // An address that cannot be resolved is shown by its value alone.
    }
    if (cache_.size() < 20000) cache_.emplace(key, frame);
    return frame;
  }

 private:
  std::mutex mu_;
  backward::TraceResolver resolver_;
  std::map<std::pair<std::uintptr_t, bool>, StackFrame> cache_;
};

Symbolizer& symbolizer() {
  static Symbolizer* instance = new Symbolizer();  // threads may still dump during exit
  return *instance;
}

// `interrupted`: the innermost kept frame is the exact instruction a signal interrupted, not
// a return address.
std::vector<StackFrame> resolve_frames(void* const* frames, int count, int skip, bool interrupted) {
  std::vector<StackFrame> out;
  for (int i = count - 1; i >= skip; --i) {
    const bool return_address = !(interrupted && i == skip);
    out.push_back(symbolizer().resolve(reinterpret_cast<std::uintptr_t>(frames[i]), return_address));
  }
  return out;
}

std::mutex g_snapshot_mu;

// How many innermost frames of a capture belong to the capture itself: its own frame and, in an
// instrumented build, the sanitizer's interceptor of backtrace. The caller's frame is the one
// that returns to `caller`.
int capture_frames(void* const* frames, int count, const void* caller) {
  for (int i = 0; i < count; ++i) {
    if (frames[i] == caller) return i;
  }
  return count > 0 ? 1 : 0;
}

}  // namespace

long current_os_thread_id() { return ss::thread_id(); }

[[gnu::noinline]] std::vector<StackFrame> capture_current_stack() {
  const void* caller = __builtin_return_address(0);
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  const int skip = capture_frames(frames, n, caller);
  std::vector<StackFrame> out;
  for (int i = n - 1; i >= skip; --i) {
    out.push_back(symbolizer().resolve(reinterpret_cast<std::uintptr_t>(frames[i]), true));
  }
  return out;
}

[[gnu::noinline]] std::vector<ThreadStack> capture_all_thread_stacks(double timeout_s) {
  const void* caller = __builtin_return_address(0);
  std::vector<ThreadStack> result;
  try {
    std::lock_guard<std::mutex> lock(g_snapshot_mu);
    const bool handler = install_snapshot_handler();
    pid_t tids[kMaxThreads];
    const int listed = ss::list_thread_ids(tids, kMaxThreads);
    const pid_t self = ss::thread_id();
    const std::uint64_t gen = g_generation.load() + 1;

    struct Copy {
      pid_t tid;
      void* frames[kMaxFrames];
      int count = -1;
    };
    auto copies = std::make_unique<Copy[]>(kMaxThreads);
    int slots = 0;
    for (int i = 0; i < listed; ++i) {
      if (tids[i] == self) continue;
      g_slots[slots].tid.store(tids[i], std::memory_order_relaxed);
      g_slots[slots].word.store(gen << 2, std::memory_order_relaxed);
      copies[slots].tid = tids[i];
      ++slots;
    }
    g_slot_count.store(slots, std::memory_order_release);
    g_answered.store(0);
    const long long wait_ns = static_cast<long long>(timeout_s * 1e9);
    g_hold_until_ns.store(ss::monotonic_ns() + 2 * wait_ns + 1'000'000'000LL);
    g_generation.store(gen, std::memory_order_release);

    int asked = 0;
    if (handler) {
      for (int i = 0; i < slots; ++i) {
        if (send_snapshot_signal(copies[i].tid, gen)) ++asked;
      }
    }
    const long long deadline = ss::monotonic_ns() + wait_ns;
    while (g_answered.load(std::memory_order_acquire) < asked && ss::monotonic_ns() < deadline) ss::sleep_ms(1);

    void* own[kMaxFrames];
    const int own_count = ::backtrace(own, kMaxFrames);
    const int own_skip = capture_frames(own, own_count, caller);
    for (int i = 0; i < slots; ++i) {
      if (g_slots[i].word.load(std::memory_order_acquire) != ((gen << 2) | 2)) continue;
      copies[i].count = g_slots[i].count;
      std::memcpy(copies[i].frames, g_slots[i].frames, sizeof(void*) * static_cast<std::size_t>(copies[i].count));
    }
    g_released.store(gen, std::memory_order_release);

    auto add = [&result](pid_t tid, bool captured, std::vector<StackFrame> frames) {
      ThreadStack stack;
      stack.os_id = tid;
      char name[32];
      ss::thread_os_name(tid, name, sizeof name);
      stack.os_name = name;
      stack.captured = captured;
      stack.frames = std::move(frames);
      result.push_back(std::move(stack));
    };
    bool self_added = false;
    int slot = 0;
    for (int i = 0; i < listed; ++i) {
      if (tids[i] == self) {
        add(self, true, resolve_frames(own, own_count, own_skip, false));
        self_added = true;
        continue;
      }
      const Copy& copy = copies[slot++];
      if (copy.count < 0) {
        add(copy.tid, false, {});
      } else {
        add(copy.tid, true, resolve_frames(copy.frames, copy.count, kHandlerFrames, true));
      }
    }
    if (!self_added) add(self, true, resolve_frames(own, own_count, own_skip, false));
  } catch (...) {
    // A snapshot that fails answers what it has; diagnostics never disturb the caller.
  }
  return result;
}

}  // namespace tally_agent::platform
