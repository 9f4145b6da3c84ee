// At most one connector service per PC: the lock file `connector.lock` (flock, holder's pid
// inside, readable by the supervisor) and the optional machine-wide named mutex.
// The service loop owns one SingleInstanceLock; acquire/release run on its thread (release
// also at process exit). Reading the pid from the file is safe from any process or thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/named_mutex.hpp"
#include "tally_agent/foundation/data_dir.hpp"

namespace tally_agent {

inline constexpr std::string_view kMachineMutexGlobal = "Global\\WexelTallyConnectorSingleInstance";
inline constexpr std::string_view kMachineMutexLocal = "Local\\WexelTallyConnectorSingleInstance";

// MACHINE_MUTEX_GUARD_ENABLED when set (1/on/yes/true), else the settings field, else off.
bool machine_mutex_guard_enabled(std::optional<bool> config_field = std::nullopt);

class SingleInstanceMutex {
 public:
  explicit SingleInstanceMutex(std::vector<std::string> names = {});

  // False only when another holder definitely has the mutex; every other failure goes on.
  bool acquire();
  void release();

  const std::vector<std::string>& names() const { return names_; }
  const std::string& name_used() const { return name_used_; }
  bool already_existed() const { return already_existed_; }
  bool owned() const { return owned_; }

 private:
  std::vector<std::string> names_;
  platform::NamedMutex mutex_;
  std::string name_used_;
  bool already_existed_ = false;
  bool owned_ = false;
};

class SingleInstanceLock {
 public:
  // Without a path the lock is LOCK_FILE in the process data directory.
  explicit SingleInstanceLock(std::optional<std::filesystem::path> lock_path = std::nullopt,
                              std::optional<std::vector<std::string>> mutex_names = std::nullopt);
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  const std::filesystem::path& lock_path() const { return path_; }
  bool locked() const { return fd_ >= 0; }

  // True when this process now holds the lock; never throws. A lock held by another process
  // is never taken from it: the refusal names the recorded pid when that process runs.
  bool acquire();
  // Gives the lock back and deletes the file; any number of calls.
  void release();

  // The pid recorded in a lock file: digits only after trimming, else nothing.
  static std::optional<int> read_existing_pid(const std::filesystem::path& lock_path);
  static bool is_pid_running(std::optional<int> pid);
  // Text for an errno in the lock's messages.
  static std::string error_message(int error);

 private:
  // One open-and-flock attempt: the fd, or -1 with `error` set (EWOULDBLOCK when held).
  int try_lock_once(int* error);
  bool write_pid(int fd, int* error);
  bool acquire_file();

  std::filesystem::path path_;
  std::optional<std::vector<std::string>> mutex_names_;
  std::unique_ptr<SingleInstanceMutex> mutex_;
  int fd_ = -1;
  int owner_pid_ = 0;  // the process that took the lock (a forked child only inherits it)
  bool at_exit_registered_ = false;
};

}  // namespace tally_agent
