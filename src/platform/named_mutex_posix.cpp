/*
 * Holds a name by keeping a socket bound to it: bind tests and takes the name in one atomic step,
 * and closing the descriptor gives it up. The socket never listens, since only its address
 * matters. fd_ and name_ are set together on success and cleared together on release.
 */
#include "platform/named_mutex.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace tally_agent::platform {

NamedMutex::~NamedMutex() { release(); }

NamedMutexCreate NamedMutex::create(const std::string& name) {
  NamedMutexCreate out;
  if (fd_ >= 0) {
    out.created = true;
    return out;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Abstract namespace: a leading NUL, then the name's bytes (no terminator counted).
  if (name.empty() || name.size() > sizeof(addr.sun_path) - 1) {
    out.error = ENAMETOOLONG;
    return out;
  }
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    out.error = errno;
    // Only EADDRINUSE means the name is taken; other errors leave this false, so callers can tell
    // a rival holder from a failure.
    out.already_existed = out.error == EADDRINUSE;
    ::close(fd);
    return out;
  }
  fd_ = fd;
  name_ = name;
  out.created = true;
  return out;
}

void NamedMutex::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  name_.clear();
}

}  // namespace tally_agent::platform
