// Starting a program that must outlive this process (the installer that replaces it): the file
// is opened once, the caller checks exactly the bytes behind that handle, and the start runs
// that same open file by exec with an argument vector (no shell, no path looked up again), in
// its own session with standard streams on /dev/null and no other inherited descriptor.
// An ExecutableFile belongs to one thread; start_detached is thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tally_agent::platform {

class ExecutableFile {
 public:
  // Nothing when the path is not a regular file (a link is not followed) or cannot be opened.
  static std::optional<ExecutableFile> open(const std::filesystem::path& path);

  ExecutableFile(ExecutableFile&& other) noexcept;
  ExecutableFile& operator=(ExecutableFile&& other) noexcept;
  ExecutableFile(const ExecutableFile&) = delete;
  ExecutableFile& operator=(const ExecutableFile&) = delete;
  ~ExecutableFile();

  // Reads the whole file from its start through the open handle in blocks of `block_bytes`,
  // handing each block to `sink`; false when reading failed.
  bool read_all(const std::function<void(std::string_view)>& sink, std::size_t block_bytes) const;
  // Lets its owner run it (and no one else touch it): mode 0700 through the open handle.
  bool make_owner_executable() const;
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  ExecutableFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

struct DetachedStart {
  std::optional<int> pid;  // the started program's own process id
  std::string error;       // why it could not start ("" on success)
};

// Runs `file` with `argv` (argv[0] included) in `working_dir`, detached (double fork with
// setsid, so no zombie is left and it survives this process). Answers once exec has either
// succeeded or failed in the child.
DetachedStart start_detached(const ExecutableFile& file, const std::vector<std::string>& argv,
                             const std::filesystem::path& working_dir);

}  // namespace tally_agent::platform
