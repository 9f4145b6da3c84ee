/*
 * Carries a one-way event over a listening stream socket: create binds and listens, a setter
 * merely connects, and wait accepts what has queued and checks who connected. No data is
 * exchanged, as the connection itself is the message. signalled_ is never cleared here, so wait
 * keeps answering true even after close.
 */
#include "platform/named_event.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace tally_agent::platform {

namespace {

// Abstract namespace: a leading NUL, then the name's bytes (no terminator counted).
bool abstract_address(const std::string& name, sockaddr_un& addr, socklen_t& len) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  // The leading NUL takes one byte of sun_path. A longer name is refused rather than cut, because
  // two cut names could become the same.
  if (name.empty() || name.size() > sizeof(addr.sun_path) - 1) return false;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // Each counted byte belongs to an abstract name, so the exact length is passed; sizeof(addr)
  // would add trailing NULs and name another socket.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

}  // namespace

NamedEventListener::~NamedEventListener() { close(); }

bool NamedEventListener::create(const std::string& name, int* error) {
  if (fd_ >= 0) return true;
  sockaddr_un addr;
  socklen_t len = 0;
  if (!abstract_address(name, addr, len)) {
    if (error) *error = ENAMETOOLONG;
    return false;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
    // errno is copied first because close may overwrite it.
    if (error) *error = errno;
    if (fd >= 0) ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool NamedEventListener::wait(int timeout_ms) {
  if (signalled_) return true;
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // A negative time-out becomes 0 here, not the endless wait poll would make of it.
  if (::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms) <= 0) return false;
  // Empties the whole queue; the listening socket is non-blocking, so accept4 fails instead of
  // waiting once nothing is left.
  for (;;) {
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) break;
    // Any local user can reach an abstract name; only our own user may stop us.
    ucred cred{};
    socklen_t cred_len = sizeof(cred);
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == 0 && cred.uid == ::geteuid()) {
      signalled_ = true;
    }
    ::close(conn);
  }
  return signalled_;
}

void NamedEventListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool set_named_event(const std::string& name) {
  sockaddr_un addr;
  socklen_t len = 0;
  if (!abstract_address(name, addr, len)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Success means the connection was queued on a listener, not that the waiter has accepted it or
  // checked its user.
  const bool reached = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  ::close(fd);
  return reached;
}

}  // namespace tally_agent::platform
