/*
 * Replaces files by filling a temporary beside the target and renaming it over the target, and
 * reads them back as text or JSON with an empty optional for failure. A temporary's name carries
 * its writer's process id, which remove_stale_temporaries parses to tell leftovers of ended
 * processes from files still being written, so temp_name_for and temporary_writer must agree on
 * the form. The JSON readers share one template, and move_aside renames a file without replacing
 * an earlier copy.
 */
#include "tally_agent/common/atomic_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <type_traits>
#include <vector>

#include "tally_agent/common/json_read.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;

// The code is passed in by value, so it is read from errno before the string work here can change
// it.
std::string errno_text(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// For "/data/state.json", process 4242 and a counter of 0 this gives something like
// "/data/.state.json.tmp.4242.0.9f3a01c7". The counter separates threads and calls, the random
// part a reused process id from an old leftover. It stays in the target's folder because a rename
// cannot cross file systems.
fs::path temp_name_for(const fs::path& target) {
  static std::atomic<unsigned long long> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::ostringstream name;
  name << "." << target.filename().string() << ".tmp." << ::getpid() << "." << counter.fetch_add(1)
       << "." << std::hex << (rng() & 0xffffffffu);
  return target.parent_path() / name.str();
}

// A write may take fewer bytes than offered: of 10 it may take 6, and the next round offers the
// other 4. An interrupted call is repeated; after another failure errno still tells the caller
// why. Empty content succeeds without a write.
bool write_all(int fd, std::string_view content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

template <typename J>
std::optional<J> read_json(const fs::path& path, std::string* parse_error) {
  const auto text = read_file_text(path);
  if (!text) {
    if (parse_error) *parse_error = "unreadable";
    return std::nullopt;
  }
  // Decided at compile time, since the two parsers return different types and only the fitting
  // branch would compile for J.
  if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
    return parse_ordered_json(*text, parse_error);
  } else {
    return parse_json(*text, parse_error);
  }
}

// The writer's process id of a temporary name of `target_name`, or nothing for another name.
std::optional<pid_t> temporary_writer(std::string_view name, std::string_view target_name) {
  const std::string prefix = "." + std::string(target_name) + ".tmp.";
  // Something must follow the prefix, so a name that ends at ".tmp." belongs to no writer.
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  const auto dot = rest.find('.');
  const std::string_view digits = rest.substr(0, dot);
  // Nine digits at most keep the number inside a 32-bit pid_t (999999999 is below 2147483647) and
  // stol from throwing. For the target "a.json", ".a.json.tmp.4242.0.9f" gives 4242, while
  // ".a.json.tmp.x1.0" gives nothing.
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return static_cast<pid_t>(std::stol(std::string(digits)));
}

// Signal 0 delivers nothing and only checks that the process exists; EPERM means it does but
// belongs to another user. Zero is ruled out because kill would take it for the caller's own
// process group.
bool process_runs(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

std::size_t remove_stale_temporaries(const fs::path& target) {
  std::size_t removed = 0;
  try {
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const std::string target_name = target.filename().string();
    std::error_code ec;
    // Collected first and removed after the listing, so the folder does not change under the
    // iterator. A listing error ends the loop, and what was found until then is still removed.
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const auto writer = temporary_writer(it->path().filename().string(), target_name);
      if (writer && !process_runs(*writer)) stale.push_back(it->path());
    }
    for (const fs::path& path : stale) {
      if (::unlink(path.c_str()) == 0) ++removed;
    }
  } catch (...) {
    // What could not be listed stays for the next start.
  }
  return removed;
}

void fsync_directory(const fs::path& dir) {
  // An empty path stands for the current folder, as the parent of a bare file name is empty.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool atomic_write_text(const fs::path& target, std::string_view content, AtomicWriteOptions options,
                       std::string* error) {
  try {
    std::error_code ec;
    const fs::path parent = target.parent_path();
    // The error code is not looked at: if the folder is still missing, creating the temporary file
    // fails and reports the reason.
    if (!parent.empty()) fs::create_directories(parent, ec);
    const fs::path tmp = temp_name_for(target);
    const mode_t mode = options.owner_only ? 0600 : 0644;
    // O_EXCL refuses a name that already exists, a symbolic link included, so no other file is
    // opened or overwritten.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      if (error) *error = errno_text("create temporary file", errno);
      return false;
    }
    bool ok = true;
    std::string why;
    // From here each step runs only while `ok` holds, so `why` keeps the first failure. The umask
    // can take bits away from the mode given to open; this sets exactly 0600 before any content is
    // written.
    if (options.owner_only && ::fchmod(fd, 0600) != 0) { ok = false; why = errno_text("chmod", errno); }
    if (ok && !write_all(fd, content)) { ok = false; why = errno_text("write", errno); }
    // Before the rename, or a crash could leave the target's name on a file whose bytes never
    // reached the disk.
    if (ok && options.fsync && ::fsync(fd) != 0) { ok = false; why = errno_text("fsync", errno); }
    // Closed even after a failure, so the descriptor is not leaked; its own error counts only if
    // nothing failed before it.
    if (::close(fd) != 0 && ok) { ok = false; why = errno_text("close", errno); }
    if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) { ok = false; why = errno_text("rename", errno); }
    if (!ok) {
      ::unlink(tmp.c_str());
      if (error) *error = why;
      return false;
    }
    if (options.fsync && options.sync_directory) fsync_directory(parent);
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

std::optional<std::string> read_file_text(const fs::path& path) {
  try {
    std::error_code ec;
    // Turns away folders and also pipes, whose opening could block.
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buf;
    // An empty file sets the fail bit of `buf`, not the bad bit of `in`, and so reads as an empty
    // string rather than as nothing.
    buf << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return buf.str();
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<nlohmann::json> read_json_file(const fs::path& path, std::string* parse_error) {
  return read_json<nlohmann::json>(path, parse_error);
}

std::optional<nlohmann::ordered_json> read_ordered_json_file(const fs::path& path, std::string* parse_error) {
  return read_json<nlohmann::ordered_json>(path, parse_error);
}

std::optional<nlohmann::json> read_json_object_file(const fs::path& path, std::string* parse_error) {
  auto v = read_json<nlohmann::json>(path, parse_error);
  if (v && !v->is_object()) {
    if (parse_error) *parse_error = "not an object";
    return std::nullopt;
  }
  return v;
}

std::optional<fs::path> move_aside(const fs::path& path, std::string_view suffix) {
  try {
    const std::string base = path.string() + "." + std::string(suffix);
    // Tries the plain name, then ".1" up to ".999", and answers nothing when all are taken.
    for (int i = 0; i < 1000; ++i) {
      const fs::path dest = i == 0 ? fs::path(base) : fs::path(base + "." + std::to_string(i));
      // Never clobber an earlier copy moved aside under the same name, even in a race.
      if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) return dest;
      if (errno == EEXIST) continue;
      if (errno != EINVAL && errno != ENOSYS) return std::nullopt;
      // A file system without no-replace renames: check, then rename.
      std::error_code ec;
      // Looks at the entry itself, so a symbolic link that points nowhere also counts as taken.
      if (fs::exists(fs::symlink_status(dest, ec))) continue;
      if (::rename(path.c_str(), dest.c_str()) != 0) return std::nullopt;
      return dest;
    }
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace tally_agent
