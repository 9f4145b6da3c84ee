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
  const std::filesystem::path probe =
      dir / (".write_probe." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return ::unlink(probe.c_str()) == 0;
}

}  // namespace tally_agent::platform
