// Protects Tally from a master read that crashes or wedges it: a failed group read counts as
// a Tally failure, and once the failures reach the threshold master sync is suspended with a
// cool-down that doubles up to a maximum. The state lives in master_sync_guard.json so that a
// restart loop cannot resume reading masters from a Tally that crashed on them. One guard per
// MasterSync; every call is thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "tally_agent/common/clock.hpp"

namespace tally_agent {

inline constexpr std::string_view MASTER_SYNC_GUARD_FILE = "master_sync_guard.json";

struct MasterSyncGuardOptions {
  int fail_threshold = 2;
  double base_cooldown_s = 1800.0;
  double max_cooldown_s = 21600.0;
  std::shared_ptr<WallClock> wall = system_wall_clock();
};

class MasterSyncGuard {
 public:
  static constexpr std::string_view DEFAULT_FAIL_REASON = "get_groups returned nothing (likely Tally MAV)";

  // Loads the state file; what cannot be read keeps its start value.
  explicit MasterSyncGuard(std::filesystem::path state_path, MasterSyncGuardOptions options = {});

  // (true, "") to proceed; while suspended (false, "suspended <whole seconds left>s (<reason>)").
  std::pair<bool, std::string> should_run() const;
  // Back to the start values, saved only when something differed from them.
  void record_ok();
  // Counts a failure; at the threshold suspends for the current cool-down, then doubles it.
  void record_fail(std::string_view reason = DEFAULT_FAIL_REASON);
  // "fails=<n> suspended_for=<whole seconds left, never below 0>s".
  std::string status() const;

  int fails() const;
  double suspended_until() const;
  double cooldown() const;
  std::string reason() const;
  const std::filesystem::path& state_path() const { return path_; }

 private:
  void load();
  // Writes the state atomically; a failed write leaves the guard working from memory.
  void save() const;
  long long seconds_left() const;

  std::filesystem::path path_;
  MasterSyncGuardOptions options_;
  mutable std::mutex mu_;
  int fails_ = 0;
  double suspended_until_ = 0.0;
  double cooldown_;
  std::string reason_;
};

}  // namespace tally_agent
