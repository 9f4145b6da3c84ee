/*
 * Stores a secret by way of a temporary file that is synced and then renamed over the target, and
 * reads it back only after checking the opened file's type, owner and mode. Both directions go by
 * the same rule: no permission bit for group or others. Failures come back as text built from
 * errno, and the stored bytes never enter that text.
 */
#include "platform/data_protection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string.h>
#include <system_error>

namespace tally_agent::platform {
namespace {

namespace fs = std::filesystem;

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// write may take only part of the bytes, so the loop goes on from what is done; a signal before
// any byte was written just repeats the call.
bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The folder exists afterwards and only its owner may enter it.
bool owner_only_folder(const fs::path& dir, std::string* error) {
  if (dir.empty()) return true;
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    // The last folder is left to mkdir so that it has 0700 from its first moment. EEXIST is
    // accepted because another process may have made it in between; the checks below then apply to
    // that folder too.
    fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      if (error) *error = errno_text("create folder", errno);
      return false;
    }
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of the folder is refused.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (error) *error = "not a folder";
    return false;
  }
  // For example 0755 & 077 is 055, so the folder is narrowed; 0700 gives 0 and is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    if (error) *error = errno_text("chmod folder", errno);
    return false;
  }
  return true;
}

}  // namespace

bool write_protected_secret(const fs::path& path, std::string_view secret, std::string_view /*description*/,
                            std::string* error) {
  try {
    if (!owner_only_folder(path.parent_path(), error)) return false;
    // The process id keeps processes apart and the counter keeps threads and repeated calls apart,
    // since O_EXCL fails on a name already there.
    static std::atomic<unsigned> counter{0};
    const fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".tmp." + std::to_string(::getpid()) +
                                               "." + std::to_string(counter.fetch_add(1)));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (error) *error = errno_text("create temporary file", errno);
      return false;
    }
    std::string why;
    // The umask may have taken bits away from the mode given to open; this sets exactly 0600.
    bool ok = ::fchmod(fd, 0600) == 0;
    if (!ok) why = errno_text("chmod", errno);
    if (ok && !write_all(fd, secret)) {
      ok = false;
      why = errno_text("write", errno);
    }
    // The data must reach the disk before the rename, or a power loss could leave the final name
    // on an incomplete file.
    if (ok && ::fsync(fd) != 0) {
      ok = false;
      why = errno_text("fsync", errno);
    }
    // The descriptor is closed whatever happened before, but a close error is recorded only if no
    // earlier step failed, so the first reason is kept.
    if (::close(fd) != 0 && ok) {
      ok = false;
      why = errno_text("close", errno);
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
      ok = false;
      why = errno_text("rename", errno);
    }
    if (!ok) {
      ::unlink(tmp.c_str());
      if (error) *error = why;
      return false;
    }
    // Syncing the folder makes the rename itself last. Its result is not reported, as the new file
    // is already in place.
    const int dir_fd =
        ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
      ::fsync(dir_fd);
      ::close(dir_fd);
    }
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

ProtectedSecret read_protected_secret(const fs::path& path) {
  ProtectedSecret out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const int err = errno;
    // With O_NOFOLLOW, ELOOP is what a symbolic link at the end of the path gives, so it counts as
    // exposed and not as unreadable.
    out.failure = err == ENOENT ? ProtectedReadFailure::Missing
                                : (err == ELOOP ? ProtectedReadFailure::Exposed : ProtectedReadFailure::Unreadable);
    out.reason = err == ELOOP ? "a symbolic link" : errno_text("open", err);
    return out;
  }
  struct stat st {};
  // The checks use the open descriptor, so they hold for the very file read below even if the path
  // is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    out.failure = ProtectedReadFailure::Unreadable;
    out.reason = errno_text("stat", errno);
  } else if (!S_ISREG(st.st_mode)) {
    out.failure = ProtectedReadFailure::Exposed;
    out.reason = "not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    out.failure = ProtectedReadFailure::Exposed;
    out.reason = "owned by another user";
  } else if ((st.st_mode & 077) != 0) {
    out.failure = ProtectedReadFailure::Exposed;
    out.reason = "group or others may access it";
  }
  if (out.failure != ProtectedReadFailure::None) {
    ::close(fd);
    return out;
  }
  std::string bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.failure = ProtectedReadFailure::Unreadable;
      out.reason = errno_text("read", errno);
      ::explicit_bzero(buf, sizeof buf);
      ::explicit_bzero(bytes.data(), bytes.size());
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::explicit_bzero(buf, sizeof buf);
  ::close(fd);
  // An empty file is a failure of its own, so a caller never gets an empty secret, even if one was
  // written.
  if (bytes.empty()) {
    out.failure = ProtectedReadFailure::Empty;
    out.reason = "empty";
    return out;
  }
  out.secret = std::move(bytes);
  return out;
}

}  // namespace tally_agent::platform
