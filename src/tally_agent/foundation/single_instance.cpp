#include "tally_agent/foundation/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/process.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/numbers.hpp"
#include "tally_agent/common/text.hpp"

namespace tally_agent {
namespace {

log::Logger& lock_log() { return log::get_logger("VedivUvaveviza"); }
log::Logger& mutex_log() { return log::get_logger("VedivUvaveviza.SingleInstance"); }

// A releaser deletes the file while holding it; an acquirer that locked the deleted file
// starts over. The bound only guards against a pathological churn of lock files.
constexpr int kInodeRetries = 5;

// Locks still held, released by the at-exit hook.
std::mutex& live_mu() {
  static std::mutex mu;
  return mu;
}
std::set<SingleInstanceLock*>& live_locks() {
  static std::set<SingleInstanceLock*> locks;
  return locks;
}
void release_live_locks() {
  std::vector<SingleInstanceLock*> locks;
  {
    std::lock_guard lock(live_mu());
    locks.assign(live_locks().begin(), live_locks().end());
  }
  for (auto* l : locks) l->release();
}
void register_at_exit_once() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(release_live_locks); });
}

bool same_file(int fd, const std::filesystem::path& path) {
  struct stat by_fd {}, by_path {};
  if (::fstat(fd, &by_fd) != 0 || ::stat(path.c_str(), &by_path) != 0) return false;
  return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

}  // namespace

bool machine_mutex_guard_enabled(std::optional<bool> config_field) {
  return env::enabled("MACHINE_MUTEX_GUARD_ENABLED", config_field.value_or(false));
}

// ---- machine mutex ----

SingleInstanceMutex::SingleInstanceMutex(std::vector<std::string> names) : names_(std::move(names)) {
  if (names_.empty()) names_ = {std::string(kMachineMutexGlobal), std::string(kMachineMutexLocal)};
}

bool SingleInstanceMutex::acquire() {
  try {
    int last_error = 0;
    for (const auto& name : names_) {
      const auto made = mutex_.create(name);
      if (made.created) {
        name_used_ = name;
        owned_ = true;
        mutex_log().info("SINGLE_INSTANCE_MUTEX_ACQUIRED name=%s", name);
        return true;
      }
      if (made.already_existed) {
        name_used_ = name;
        already_existed_ = true;
        mutex_log().error("SINGLE_INSTANCE_MUTEX_ALREADY_HELD name=%s — another connector is already running", name);
        return false;
      }
      last_error = made.error;
    }
    mutex_log().warning("SINGLE_INSTANCE_MUTEX_UNAVAILABLE err=%s — falling back to file lock", last_error);
    return true;
  } catch (const std::exception& e) {
    mutex_log().warning("SINGLE_INSTANCE_MUTEX_ERROR %s — falling back to file lock", e.what());
    return true;
  }
}

void SingleInstanceMutex::release() {
  mutex_.release();
  owned_ = false;
}

// ---- lock file ----

SingleInstanceLock::SingleInstanceLock(std::optional<std::filesystem::path> lock_path,
                                       std::optional<std::vector<std::string>> mutex_names)
    : path_(lock_path ? std::move(*lock_path) : app_data_dir().value_or(std::filesystem::path()) / LOCK_FILE),
      mutex_names_(std::move(mutex_names)) {}

SingleInstanceLock::~SingleInstanceLock() {
  release();
  std::lock_guard lock(live_mu());
  live_locks().erase(this);
}

std::optional<int> SingleInstanceLock::read_existing_pid(const std::filesystem::path& lock_path) {
  auto text = read_file_text(lock_path);
  if (!text) return std::nullopt;
  const std::string_view t = trim_view(*text);
  if (t.empty() || t.size() > 9 || !std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  return static_cast<int>(*parse_whole_number(t));
}

bool SingleInstanceLock::is_pid_running(std::optional<int> pid) {
  // kill(pid, 0) answered with EPERM still proves the process exists.
  return pid && *pid > 0 && platform::process_exists(*pid);
}

std::string SingleInstanceLock::error_message(int error) {
  switch (error) {
    case EWOULDBLOCK:
      return "sharing violation - another instance is running";
    case EACCES:
    case EPERM:
    case EROFS:
      return "access denied - run as admin or fix folder permissions";
    case ENOENT:
    case ENOTDIR:
      return "path not found - check data directory";
    default:
      return "error " + std::to_string(error) + " (" + std::strerror(error) + ")";
  }
}

int SingleInstanceLock::try_lock_once(int* error) {
  for (int i = 0; i < kInodeRetries; ++i) {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      *error = errno;
      return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      *error = errno;
      ::close(fd);
      return -1;
    }
    // The holder we waited out may have deleted the file we opened: lock the current one.
    if (same_file(fd, path_)) return fd;
    ::close(fd);
  }
  *error = EWOULDBLOCK;
  return -1;
}

bool SingleInstanceLock::write_pid(int fd, int* error) {
  const std::string digits = std::to_string(platform::current_pid());
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, digits.data(), digits.size(), 0) != static_cast<ssize_t>(digits.size()) || ::fsync(fd) != 0) {
    *error = errno;
    return false;
  }
  return true;
}

bool SingleInstanceLock::acquire() {
  if (locked()) return true;
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);

  if (machine_mutex_guard_enabled()) {
    try {
      mutex_ = std::make_unique<SingleInstanceMutex>(mutex_names_.value_or(std::vector<std::string>{}));
      if (!mutex_->acquire() && mutex_->already_existed()) {
        lock_log().error("STOP! Another connector already holds the machine single-instance mutex.");
        mutex_.reset();
        return false;
      }
    } catch (const std::exception& e) {
      lock_log().debug("single-instance mutex guard skipped: %s", e.what());
    }
  }
  if (acquire_file()) return true;
  if (mutex_) {
    mutex_->release();
    mutex_.reset();
  }
  return false;
}

bool SingleInstanceLock::acquire_file() {
  int error = 0;
  const int fd = try_lock_once(&error);
  if (fd < 0) {
    // The advisory lock is the whole truth here: a file held by anybody is never deleted or
    // cleaned, and a file nobody holds is simply taken over (its old pid overwritten).
    const auto pid = read_existing_pid(path_);
    if (is_pid_running(pid)) {
      lock_log().error("Already running (PID %s). Lock file: %s", *pid, path_.string());
    } else {
      lock_log().error("Cannot acquire lock: %s. Lock file: %s", error_message(error), path_.string());
    }
    return false;
  }
  if (!write_pid(fd, &error)) {
    lock_log().error("Failed to write PID to lock file (%s).", error_message(error));
    ::close(fd);
    return false;
  }
  fd_ = fd;
  owner_pid_ = platform::current_pid();
  {
    std::lock_guard lock(live_mu());
    live_locks().insert(this);
  }
  lock_log().info("Single-instance lock acquired: %s", path_.string());
  // Registered after the first log line so the logger outlives the exit hook.
  if (!at_exit_registered_) {
    register_at_exit_once();
    at_exit_registered_ = true;
  }
  return true;
}

void SingleInstanceLock::release() {
  if (mutex_) {
    mutex_->release();
    mutex_.reset();
  }
  if (fd_ < 0) return;
  {
    std::lock_guard lock(live_mu());
    live_locks().erase(this);
  }
  if (platform::current_pid() != owner_pid_) {
    // A forked child shares the holder's lock: unlocking or deleting here would free the
    // running connector's lock. Only this copy of the descriptor goes.
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Delete while still holding the lock, and only the file we hold: an acquirer that opened
  // it meanwhile sees the inode gone and starts over on a fresh file.
  if (same_file(fd_, path_)) ::unlink(path_.c_str());
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
  lock_log().info("Single-instance lock released (file deleted)");
}

}  // namespace tally_agent
