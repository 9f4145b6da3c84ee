// Building blocks that a signal handler may call: each uses only async-signal-safe system
// calls (open, read, write, close, getdents64, clock_gettime, nanosleep), static or stack
// buffers and no locks, so they work in a thread interrupted anywhere, even inside malloc.
// Used by the thread snapshot and the crash trace; every function is re-entrant.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace tally_agent::platform::signal_safe {

// The kernel's id of the calling thread.
pid_t thread_id();

// The ids of this process's live threads (from /proc/self/task), at most `max` of them;
// answers how many were written, or -1 when the list could not be read.
int list_thread_ids(pid_t* out, int max);

// The thread's 15-character kernel name, NUL-terminated in `out`; "?" when it cannot be read.
void thread_os_name(pid_t tid, char* out, std::size_t capacity);

// Monotonic time in nanoseconds.
long long monotonic_ns();
// Sleeps about `ms` milliseconds.
void sleep_ms(int ms);

// Text written to a file descriptor through a stack buffer, flushed when full and on flush().
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  ~Writer() { flush(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Writer& text(const char* s);
  Writer& text(const char* s, std::size_t n);
  Writer& decimal(long long value);
  Writer& hex(std::uintptr_t value);
  // "YYYY-MM-DDTHH:MM:SSZ" of a Unix time, computed without the C library's time functions.
  Writer& utc_time(long long epoch_seconds);
  void flush();

 private:
  int fd_;
  char buf_[512];
  std::size_t used_ = 0;
};

// Where an address lies among the process's mappings, from a copy of /proc/self/maps.
class MapsView {
 public:
  // Reads /proc/self/maps into `storage` (NUL-terminated, cut when it does not fit).
  void load(char* storage, std::size_t capacity);
  // The mapped file's path (empty when anonymous or unknown) and the offset in that file.
  bool find(std::uintptr_t address, const char** path, std::size_t* path_len, std::uintptr_t* offset) const;

 private:
  const char* text_ = nullptr;
  std::size_t len_ = 0;
};

}  // namespace tally_agent::platform::signal_safe
