#include "platform/thread_stacks.hpp"

#include <execinfo.h>
#include <link.h>
#include <malloc.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/elf_file_posix.hpp"
#include "platform/elf_lines_posix.hpp"
#include "platform/elf_symbols_posix.hpp"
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

// One raw frame: its address and whether it is a return address (which points after its call)
// rather than the exact instruction a signal interrupted.
struct RawFrame {
  std::uintptr_t address = 0;
  bool return_address = true;
};

// A loaded object of the process: its file and the addresses its segments occupy.
struct Module {
  std::string name;       // as the thread dump shows it
  std::string open_path;  // where its file is read ("/proc/self/exe" for the program itself)
  std::uintptr_t bias = 0;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
};

std::string program_path() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string("/proc/self/exe");
}

std::vector<Module> loaded_modules() {
  std::vector<Module> modules;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        Module m;
        m.name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        m.open_path = m.name;
        if (m.name.empty()) {
          m.name = program_path();
          m.open_path = "/proc/self/exe";  // still the running file after an update replaced it
        }
        m.bias = info->dlpi_addr;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_LOAD) m.ranges.emplace_back(m.bias + ph.p_vaddr, m.bias + ph.p_vaddr + ph.p_memsz);
        }
        static_cast<std::vector<Module>*>(out)->push_back(std::move(m));
        return 0;
      },
      &modules);
  return modules;
}

// Resolves addresses to file, line and function from each module's own symbol table and line
// table, read in small pieces when an address is first seen and let go at once: a program's
// debug information is many times the connector's working memory, and a dump every 45 s must
// neither keep it loaded nor read it all again for the same idle stacks. What was resolved is
// kept, and of each line table an index of where its units lie (elf_lines_posix.hpp), so a new
// address costs reading its own unit only.
class Symbolizer {
 public:
  std::vector<StackFrame> resolve(const std::vector<RawFrame>& raw) {
    std::lock_guard<std::mutex> lock(mu_);
    std::map<std::uintptr_t, StackFrame> fresh;
    std::vector<std::uintptr_t> misses;
    for (const RawFrame& f : raw) {
      const std::uintptr_t key = lookup_address(f);
      if (cache_.count(key) == 0) misses.push_back(key);
    }
    if (!misses.empty()) {
      try {
        fresh = resolve_misses(misses);
      } catch (...) {
        // An address that cannot be resolved is shown by its value alone.
      }
      for (auto& [key, frame] : fresh) {
        if (cache_.size() < kMaxCached) cache_.emplace(key, frame);
      }
      ::malloc_trim(0);  // hand the pass's buffers back to the system, not to the next idle minute
    }
    std::vector<StackFrame> out;
    out.reserve(raw.size());
    for (const RawFrame& f : raw) {
      const std::uintptr_t key = lookup_address(f);
      StackFrame frame;
      if (auto it = cache_.find(key); it != cache_.end()) {
        frame = it->second;
      } else if (auto found = fresh.find(key); found != fresh.end()) {
        frame = found->second;
      }
      frame.address = f.address;
      out.push_back(std::move(frame));
    }
    return out;
  }

 private:
  static constexpr std::size_t kMaxCached = 20000;

  // A return address points after its call; one byte back lands on the call's line.
  static std::uintptr_t lookup_address(const RawFrame& f) {
    return f.return_address && f.address > 0 ? f.address - 1 : f.address;
  }

  std::map<std::uintptr_t, StackFrame> resolve_misses(std::vector<std::uintptr_t> misses) {
    std::sort(misses.begin(), misses.end());
    misses.erase(std::unique(misses.begin(), misses.end()), misses.end());
    std::map<std::uintptr_t, StackFrame> out;
    for (const std::uintptr_t a : misses) out[a];
    for (const Module& m : loaded_modules()) {
      std::vector<std::uintptr_t> mine;
      for (const std::uintptr_t a : misses) {
        for (const auto& [from, to] : m.ranges) {
          if (a >= from && a < to) {
            mine.push_back(a);
            break;
          }
        }
      }
      if (mine.empty()) continue;
      std::vector<std::uint64_t> link;
      for (const std::uintptr_t a : mine) {
        link.push_back(a - m.bias);
        out[a].object = m.name;
      }
      const auto file = elf::ElfFile::open(m.open_path);
      if (!file) continue;
      const std::vector<std::string> names = elf::function_names(*file, link);
      const std::vector<elf::SourceLine> lines = line_tables_[m.open_path].lookup(*file, link);
      for (std::size_t i = 0; i < mine.size(); ++i) {
        StackFrame& frame = out[mine[i]];
        frame.function = names[i];
        frame.file = lines[i].file;
        frame.line = lines[i].line;
      }
    }
    return out;
  }

  std::mutex mu_;
  std::map<std::uintptr_t, StackFrame> cache_;
  std::map<std::string, elf::LineTable> line_tables_;  // by module file
};

Symbolizer& symbolizer() {
  static Symbolizer* instance = new Symbolizer();  // threads may still dump during exit
  return *instance;
}

// Frames `skip` and beyond of a capture, outermost first. `interrupted`: the innermost kept frame
// is the exact instruction a signal interrupted, not a return address.
std::vector<RawFrame> raw_frames(void* const* frames, int count, int skip, bool interrupted) {
  std::vector<RawFrame> out;
  for (int i = count - 1; i >= skip; --i) {
    out.push_back({reinterpret_cast<std::uintptr_t>(frames[i]), !(interrupted && i == skip)});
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
  try {
    return symbolizer().resolve(raw_frames(frames, n, skip, false));
  } catch (...) {
    return {};
  }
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

    // Every thread's frames are resolved in one pass, after all threads were let go.
    std::vector<std::vector<RawFrame>> raw;
    auto add = [&](pid_t tid, bool captured, std::vector<RawFrame> frames) {
      ThreadStack stack;
      stack.os_id = tid;
      char name[32];
      ss::thread_os_name(tid, name, sizeof name);
      stack.os_name = name;
      stack.captured = captured;
      result.push_back(std::move(stack));
      raw.push_back(std::move(frames));
    };
    bool self_added = false;
    int slot = 0;
    for (int i = 0; i < listed; ++i) {
      if (tids[i] == self) {
        add(self, true, raw_frames(own, own_count, own_skip, false));
        self_added = true;
        continue;
      }
      const Copy& copy = copies[slot++];
      if (copy.count < 0) {
        add(copy.tid, false, {});
      } else {
        add(copy.tid, true, raw_frames(copy.frames, copy.count, kHandlerFrames, true));
      }
    }
    if (!self_added) add(self, true, raw_frames(own, own_count, own_skip, false));
    std::vector<RawFrame> all;
    for (const auto& frames : raw) all.insert(all.end(), frames.begin(), frames.end());
    std::vector<StackFrame> resolved = symbolizer().resolve(all);
    std::size_t next = 0;
    for (std::size_t t = 0; t < result.size(); ++t) {
      const std::size_t n = raw[t].size();
      result[t].frames.assign(std::make_move_iterator(resolved.begin() + static_cast<std::ptrdiff_t>(next)),
                              std::make_move_iterator(resolved.begin() + static_cast<std::ptrdiff_t>(next + n)));
      next += n;
    }
  } catch (...) {
    // A snapshot that fails answers what it has; diagnostics never disturb the caller.
  }
  return result;
}

}  // namespace tally_agent::platform
