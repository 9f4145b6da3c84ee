#include "platform/disk_space.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace tally_agent::platform {

std::optional<DiskSpace> disk_space(const std::filesystem::path& path, std::string* error) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  // f_bavail, not f_bfree: the blocks kept for root are no room for our files.
  const std::uint64_t unit = info.f_frsize ? info.f_frsize : info.f_bsize;
  DiskSpace space;
  space.free_bytes = static_cast<std::uint64_t>(info.f_bavail) * unit;
  space.total_bytes = static_cast<std::uint64_t>(info.f_blocks) * unit;
  return space;
}

}  // namespace tally_agent::platform
