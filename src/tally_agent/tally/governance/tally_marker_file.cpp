/*
 * Keeps small text records in files that are rewritten in place through a descriptor that stays
 * open. A registry gives everyone in the process the same MarkerFile for a path, and its mutex
 * keeps reads through read or read_marker_text from seeing a half-written record. Each write pads
 * the record with blanks to at least the file's known size, so nothing has to be truncated.
 */
#include "tally_agent/tally/governance/tally_marker_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>

#include "tally_agent/common/atomic_file.hpp"

namespace tally_agent {
namespace {

constexpr std::size_t kPage = 4096;

// Weak pointers let a MarkerFile close with its last user; the registry itself keeps none alive.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::weak_ptr<MarkerFile>> files;
};

Registry& registry() {
  static Registry* instance = new Registry();  // writers may still run while the process exits
  return *instance;
}

std::string key_of(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  // Makes "data/./a" and "data/a" one key without touching the disk. Links are not resolved, and
  // if no absolute path can be formed the path is used as given.
  return (ec ? path : absolute).lexically_normal().string();
}

int open_regular(const std::filesystem::path& path) {
  // Never follow a link or wait on a pipe someone put in the data folder.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // The same code that open gives for a link, so open_locked handles both cases alike. It is set
    // after close, which may change errno.
    errno = ELOOP;
    return -1;
  }
  return fd;
}

}  // namespace

std::shared_ptr<MarkerFile> MarkerFile::of(const std::filesystem::path& path) {
  Registry& r = registry();
  const std::string key = key_of(path);
  std::lock_guard<std::mutex> lock(r.mu);
  for (auto it = r.files.begin(); it != r.files.end();) {
    // Drops dead entries on the way but spares this key's own, whose slot is used again below.
    it = it->second.expired() && it->first != key ? r.files.erase(it) : std::next(it);
  }
  std::weak_ptr<MarkerFile>& slot = r.files[key];
  // Lookup and creation share one lock, so two callers cannot end up with separate writers for one
  // path.
  if (auto live = slot.lock()) return live;
  std::shared_ptr<MarkerFile> made(new MarkerFile(path));
  slot = made;
  return made;
}

MarkerFile::~MarkerFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool MarkerFile::open_locked() {
  std::error_code ec;
  if (!path_.parent_path().empty()) std::filesystem::create_directories(path_.parent_path(), ec);
  fd_ = open_regular(path_);
  if (fd_ < 0 && errno == ELOOP) {
    // A link or another kind of file stands there: replace it once with a plain file.
    if (atomic_write_text(path_, "")) fd_ = open_regular(path_);
  }
  if (fd_ < 0) return false;
  struct stat st {};
  // The length found on opening makes the first write blank out all of an older record.
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  return true;
}

bool MarkerFile::write(std::string_view text) noexcept {
  try {
    std::lock_guard<std::mutex> lock(mu_);
    // A file deleted or replaced by a rename leaves the descriptor on a nameless file, where a
    // write would succeed and nobody would see it.
    if (fd_ >= 0) {
      struct stat st {};
      if (::fstat(fd_, &st) != 0 || st.st_nlink == 0) {  // removed meanwhile: write a new file
        ::close(fd_);
        fd_ = -1;
      }
    }
    if (fd_ < 0 && !open_locked()) return false;
    // Blanks after the text cover whatever a longer record left; the file never gets shorter.
    std::size_t length = std::max(size_, kPage);
    // Room for the text and its newline, rounded up to whole pages: 5000 bytes need 5001, which
    // gives 8192.
    if (text.size() + 1 > length) length = (text.size() + 1 + kPage - 1) / kPage * kPage;
    std::string record(text);
    record.resize(length - 1, ' ');
    record.push_back('\n');
    std::size_t done = 0;
    while (done < record.size()) {
      // Writes at an explicit offset, so each record starts at the beginning of the file and a
      // partial write goes on where it stopped.
      const ssize_t n = ::pwrite(fd_, record.data() + done, record.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Remembers how far the failed write reached, so the next one covers those bytes too.
        size_ = std::max(size_, done);
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    size_ = length;
    return true;
  } catch (...) {
    return false;
  }
}

std::optional<std::string> MarkerFile::read() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Opens the path afresh, since the kept descriptor is write-only.
  return read_file_text(path_);
}

std::optional<std::string> read_marker_text(const std::filesystem::path& path) {
  std::shared_ptr<MarkerFile> writer;
  {
    Registry& r = registry();
    const std::string key = key_of(path);
    std::lock_guard<std::mutex> lock(r.mu);
    // Taking a shared pointer keeps the writer alive for the read, which happens after the
    // registry lock is released so that slow disk access does not hold up other paths.
    if (auto it = r.files.find(key); it != r.files.end()) writer = it->second.lock();
  }
  return writer ? writer->read() : read_file_text(path);
}

}  // namespace tally_agent
