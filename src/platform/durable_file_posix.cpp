/*
 * Wraps the descriptor of a newly created file: bytes leave through write, and sync must come
 * before close, as it answers false on a closed object.
 */
#include "platform/durable_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tally_agent::platform {

std::optional<DurableFile> DurableFile::create_new(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::nullopt;
  return DurableFile(fd);
}

DurableFile::DurableFile(DurableFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DurableFile& DurableFile::operator=(DurableFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DurableFile::~DurableFile() { close(); }

bool DurableFile::write(std::string_view bytes) {
  if (fd_ < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write is no failure: with 100 bytes asked and 60 taken, the next turn sends the
    // other 40.
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool DurableFile::sync() { return fd_ >= 0 && ::fsync(fd_) == 0; }

bool DurableFile::close() {
  if (fd_ < 0) return true;
  // The descriptor is given up before the call, so a failed close is never repeated on a number
  // that may by then belong to another file.
  const int fd = std::exchange(fd_, -1);
  return ::close(fd) == 0;
}

}  // namespace tally_agent::platform
