// The repair lock `recovery/auth_only_repair.lock`: one credential-only repair at a time. A
// lock whose repair has a terminal record, or none, in the journal is stale and is taken
// over; the same repair id re-enters its own lock. Used by the supervisor's one thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tally_agent/supervisor/recovery/repair_journal.hpp"

namespace tally_agent::recovery {

inline constexpr std::string_view REPAIR_LOCK_FILE = "auth_only_repair.lock";

struct RepairLockResult {
  bool acquired = false;
  std::string error;  // a write failure (the lock is then not held)
};

class RepairLock {
 public:
  explicit RepairLock(std::filesystem::path path) : path_(std::move(path)) {}

  // The lock record, or nothing when the file is missing, unreadable or not an object.
  std::optional<nlohmann::ordered_json> held() const;
  // Held by this repair now (true), or by another repair still in progress (false). `now` is
  // the acquisition time (epoch seconds) written as `started_at`.
  RepairLockResult acquire(const std::string& repair_id, const std::string& command_id, int owner_pid,
                           const std::optional<std::string>& connector_instance_id, const RepairJournal* journal,
                           double now);
  // Deletes the lock file; a failure is ignored.
  void release();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tally_agent::recovery
