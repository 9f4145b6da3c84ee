// Event-driven waits on the file system: a watch that tells when one name appears in a
// directory (created or renamed onto), an interrupt another thread can raise,
// and one wait over several such descriptors at once, so a listener sleeps until something
// happens instead of looking every fraction of a second. A DirWatch belongs to one thread;
// WaitInterrupt::raise is thread-safe; nothing here throws.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tally_agent::platform {

class DirWatch {
 public:
  DirWatch() = default;
  ~DirWatch();
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  // Watches `dir` for `name`; false (errno in `error`) when the directory cannot be watched.
  bool open(const std::filesystem::path& dir, const std::string& name, int* error = nullptr);
  bool held() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Reads what is pending without blocking; true when an event may concern the name (an
  // overflowed queue counts too, so the caller looks again). A watch the kernel dropped, as
  // when the directory is removed, answers true and closes: the caller stops relying on it.
  bool take_events();
  void close();

 private:
  int fd_ = -1;
  std::string name_;
};

// A level-triggered interrupt: once raised it stays readable until cleared.
class WaitInterrupt {
 public:
  WaitInterrupt();
  ~WaitInterrupt();
  WaitInterrupt(const WaitInterrupt&) = delete;
  WaitInterrupt& operator=(const WaitInterrupt&) = delete;

  bool held() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void raise();
  void clear();

 private:
  int fd_ = -1;
};

// Waits up to `timeout_ms` until one of `fds` is readable (negative entries are skipped);
// answers, per entry, whether it is. An interrupted or failed wait answers all false.
std::vector<bool> wait_readable(const std::vector<int>& fds, int timeout_ms);

}  // namespace tally_agent::platform
