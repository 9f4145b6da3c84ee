// A file written piece by piece and synced to disk before anything relies on it (downloads
// that must be whole or absent after a crash). Created exclusively, so it never follows or
// replaces a file that is already there. One object belongs to one thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tally_agent::platform {

class DurableFile {
 public:
  // Nothing when `path` exists (a link included) or cannot be created.
  static std::optional<DurableFile> create_new(const std::filesystem::path& path);

  DurableFile(DurableFile&& other) noexcept;
  DurableFile& operator=(DurableFile&& other) noexcept;
  DurableFile(const DurableFile&) = delete;
  DurableFile& operator=(const DurableFile&) = delete;
  ~DurableFile();  // closes without syncing

  bool write(std::string_view bytes);
  // Flushes everything written to the disk; false when the system could not.
  bool sync();
  // Closes the file; false when closing reported a failure. Later calls do nothing.
  bool close();

 private:
  explicit DurableFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tally_agent::platform
