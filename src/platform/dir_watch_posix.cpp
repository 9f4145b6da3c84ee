#include "platform/dir_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tally_agent::platform {

DirWatch::~DirWatch() { close(); }

bool DirWatch::open(const std::filesystem::path& dir, const std::string& name, int* error) {
  close();
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    if (error) *error = errno;
    return false;
  }
  // The name's presence is what counts, so its creation and a rename onto it are enough; the
  // ends of writes are left out, as the folder's other files are rewritten in place all the
  // time. IN_ONLYDIR: a path that is not a directory is refused rather than watched as a file.
  if (::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
    if (error) *error = errno;
    ::close(fd);
    return false;
  }
  fd_ = fd;
  name_ = name;
  return true;
}

bool DirWatch::take_events() {
  if (fd_ < 0) return false;
  bool seen = false;
  bool dropped = false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof(event));
      const char* entry = buffer + at + sizeof(inotify_event);
      if ((event.mask & IN_Q_OVERFLOW) != 0) seen = true;
      if ((event.mask & IN_IGNORED) != 0) dropped = true;
      if (event.len > 0 && name_ == std::string(entry, ::strnlen(entry, event.len))) seen = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
    }
  }
  // The directory went away (or was unmounted): nothing will be told any more.
  if (dropped) close();
  return seen || dropped;
}

void DirWatch::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

WaitInterrupt::WaitInterrupt() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WaitInterrupt::~WaitInterrupt() {
  if (fd_ >= 0) ::close(fd_);
}

void WaitInterrupt::raise() {
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof(one));
}

void WaitInterrupt::clear() {
  if (fd_ < 0) return;
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof(count));
}

std::vector<bool> wait_readable(const std::vector<int>& fds, int timeout_ms) {
  std::vector<pollfd> polled;
  polled.reserve(fds.size());
  for (const int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});  // poll skips negative fds
  std::vector<bool> ready(fds.size(), false);
  if (::poll(polled.data(), polled.size(), timeout_ms < 0 ? 0 : timeout_ms) <= 0) return ready;
  for (std::size_t i = 0; i < polled.size(); ++i) {
    ready[i] = polled[i].fd >= 0 && (polled[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
  }
  return ready;
}

}  // namespace tally_agent::platform
