/*
 * Restricts existing paths to their owner, tests whether a folder accepts new files, and reads
 * file times as fractional seconds since the epoch. Failures come back as false or an empty
 * optional, without a reason. The calls share no state; only the folder test keeps a counter
 * between calls.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <system_error>

namespace tally_agent::platform {

bool make_owner_only_file(const std::filesystem::path& path) {
  return ::chmod(path.c_str(), 0600) == 0;
}

bool make_owner_only_dir(const std::filesystem::path& path) {
  return ::chmod(path.c_str(), 0700) == 0;
}

bool dir_is_writable(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!std::filesystem::is_directory(dir, ec)) return false;
  static std::atomic<unsigned> counter{0};
  // The pid separates processes and the atomic counter separates threads, so concurrent probes of
  // one folder get different names.
  const std::filesystem::path probe =
      dir / (".write_probe." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return ::unlink(probe.c_str()) == 0;
}

std::optional<double> file_creation_time(const std::filesystem::path& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &stx) != 0) return std::nullopt;
  // statx can succeed on a filesystem that has no birth time; only this mask bit says the field
  // was filled.
  if ((stx.stx_mask & STATX_BTIME) == 0) return std::nullopt;
  return static_cast<double>(stx.stx_btime.tv_sec) + stx.stx_btime.tv_nsec / 1e9;
}

std::optional<double> file_modified_time(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

}  // namespace tally_agent::platform
