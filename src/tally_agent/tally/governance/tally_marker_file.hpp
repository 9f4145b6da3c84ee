// A small evidence file rewritten at every step of a Tally request (last_op.json,
// current_op.json) at the cost of one write into the page cache: the file stays open and each
// record is written in place over the previous one, padded with blanks to the file's size, so
// there is no rename and no truncation, which on ext4 would each start a flush of the file (and
// wait for a busy disk). A record is whole in the page cache the moment the write returns, so a
// process killed right after still leaves it readable. One MarkerFile per path in the process,
// shared by every writer of that path; thread-safe, never throws.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tally_agent {

class MarkerFile {
 public:
  // The process's one MarkerFile of `path` (made on first use; closed when its last user goes).
  static std::shared_ptr<MarkerFile> of(const std::filesystem::path& path);
  ~MarkerFile();
  MarkerFile(const MarkerFile&) = delete;
  MarkerFile& operator=(const MarkerFile&) = delete;

  // Replaces the record with `text` followed by blanks up to the file's size (at least one
  // page). Missing folders are made. False when it could not be written; never throws.
  bool write(std::string_view text) noexcept;
  // The file's bytes, read while no writer of this process is between its first and last byte.
  std::optional<std::string> read() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit MarkerFile(std::filesystem::path path) : path_(std::move(path)) {}
  bool open_locked();

  const std::filesystem::path path_;
  mutable std::mutex mu_;
  int fd_ = -1;
  std::size_t size_ = 0;  // the file's length as last written or found
};

// A marker file's text as a reader in this process should take it: through its writer's lock
// when this process writes it, so a reader never sees half of one record and half of another.
std::optional<std::string> read_marker_text(const std::filesystem::path& path);

}  // namespace tally_agent
