// Crash evidence: the crash watcher notices each new crash dump in the dump folder, counts it,
// stores beside it a sidecar of what the processes were doing just before (recent events, every
// role's health record, the system's crash-log entries), and tells the supervisor when it must
// stop restarting (three crashes in ten minutes, or a crash while the dump volume is below its
// free-space floor). Dumps are hashed, never parsed or sent; retention deletes only dumps a
// person marked as reviewed. One watcher belongs to the supervisor's single thread; the free
// functions are stateless. Nothing here throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/disk_space.hpp"
#include "tally_agent/common/clock.hpp"
#include "tally_agent/foundation/event_log.hpp"

namespace tally_agent::supervisor {

// The Windows folder Windows Error Reporting writes into; default_dump_dir() is this
// platform's form of it.
inline constexpr std::string_view DUMP_DIR = "C:\\connector-crashdumps";
inline constexpr std::size_t KEEP_DUMPS = 5;
inline constexpr std::size_t EVENTS_BEFORE_CRASH = 200;
inline constexpr std::string_view REVIEWED_SUFFIX = ".reviewed";
inline constexpr std::uint64_t MIN_FREE_BYTES = 10737418240ULL;  // 10 GiB
inline constexpr int CRASH_LOOP_COUNT = 3;
inline constexpr double CRASH_LOOP_WINDOW_SECONDS = 600.0;
inline constexpr std::string_view EVIDENCE_STORAGE_BLOCKED = "EVIDENCE_STORAGE_BLOCKED";
inline constexpr std::string_view DISK_FREE_BELOW_FLOOR = "DISK_FREE_BELOW_FLOOR";
inline constexpr std::string_view NATIVE_CRASH_DUMP = "NATIVE_CRASH_DUMP";
inline constexpr std::string_view PROCESS_CRASH_DETECTED = "PROCESS_CRASH_DETECTED";
inline constexpr double CRASH_LOG_TIMEOUT_S = 45.0;

std::filesystem::path default_dump_dir();

// The disk check of the dump volume. `free_bytes` and `total_bytes` hold nothing when the
// volume could not be read (then `ok` is false and `reason` tells why).
struct DiskCheck {
  bool ok = false;
  std::optional<std::uint64_t> free_bytes;
  std::uint64_t required_bytes = MIN_FREE_BYTES;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> reason;
  nlohmann::ordered_json to_json() const;
};

using DiskProbe = std::function<std::optional<platform::DiskSpace>(const std::filesystem::path&, std::string*)>;
// The platform's probe (statvfs).
DiskProbe system_disk_probe();

// The check for the volume of `path` (for a path that is not a folder, its parent's volume,
// or the working folder's when it has none).
DiskCheck disk_guard(const std::filesystem::path& path, const DiskProbe& probe = system_disk_probe());

// Dump name -> modification time (0 when unreadable).
using DumpListing = std::map<std::string, double>;

// The dump folder with its disk probe: what the watcher scans and the safe-mode release asks.
struct DumpFolder {
  std::filesystem::path path = default_dump_dir();
  DiskProbe disk_probe = system_disk_probe();

  // Every file whose name ends ".dmp" in any case. A missing folder lists as empty; a folder
  // that exists but cannot be listed answers nothing, so no caller mistakes it for "no dumps".
  std::optional<DumpListing> list() const;
  DiskCheck disk_check() const { return disk_guard(path, disk_probe); }
};

std::vector<double> dump_times(const DumpListing& listing);

// Deletes, oldest first, only reviewed dumps (a "<dump>.reviewed" file beside them) until at
// most `keep` remain; answers the deleted names. Sidecars and review marks stay.
std::vector<std::string> enforce_retention(const std::filesystem::path& folder = default_dump_dir(),
                                           std::size_t keep = KEEP_DUMPS);

struct CrashWatcherOptions {
  DumpFolder folder;
  std::optional<std::filesystem::path> data_dir;
  std::string version;
  std::string build_id;
  std::shared_ptr<WallClock> wall = system_wall_clock();
  // The system crash log's raw answer for a window in seconds and a time-out; default: the
  // platform's query.
  std::function<std::optional<std::string>(int, double)> crash_log_query;
  // Where events go; default: the process's event log.
  std::function<void(std::string_view, const event_log::EventFields&)> emit;
};

class CrashWatcher {
 public:
  using ordered_json = nlohmann::ordered_json;

  explicit CrashWatcher(CrashWatcherOptions options = {});

  // Remembers every dump present now; none of them ever counts as a crash. When the folder
  // cannot be listed, the first listing that succeeds becomes the baseline instead.
  void baseline();
  // The evidence records and skipped-collection entries of dumps new since the last look.
  std::vector<ordered_json> scan(std::optional<double> now = std::nullopt);
  int recent_crash_count(std::optional<double> now = std::nullopt,
                         double window_s = CRASH_LOOP_WINDOW_SECONDS) const;
  bool in_crash_loop(std::optional<double> now = std::nullopt) const;
  // CRASH_LOOP, EVIDENCE_STORAGE_BLOCKED or nothing.
  std::optional<std::string> must_enter_safe_mode(std::optional<double> now = std::nullopt) const;
  ordered_json health_fields(std::optional<double> now = std::nullopt) const;

  // The crash window as the next supervisor process carries it on: the dumps known and
  // reported and the crash times within the window.
  ordered_json window(std::optional<double> now = std::nullopt) const;
  // Takes over a window written by an earlier supervisor instead of a fresh baseline; false
  // (and nothing changed) when it is not a whole window. Crash times outside the window or
  // in the future are dropped, and a dump new since that window counts at its own time, so a
  // dump written long before this supervisor never counts as a crash now.
  bool carry_on(const ordered_json& window, std::optional<double> now = std::nullopt);
  // The crashes counted so far are answered (a person resumed automatic restart): they no
  // longer count towards a crash loop. The dumps stay known.
  void forget_crashes();

  const DumpFolder& folder() const { return options_.folder; }
  bool storage_blocked() const { return storage_blocked_; }
  const std::optional<DiskCheck>& last_disk_check() const { return last_disk_check_; }
  const std::vector<double>& crash_times() const { return crash_times_; }

 private:
  double now_or(std::optional<double> now) const;
  std::optional<ordered_json> collect(const std::string& name, double now);
  ordered_json recent_events() const;
  ordered_json role_health() const;
  ordered_json crash_log_entries() const;

  CrashWatcherOptions options_;
  std::optional<DumpListing> known_;  // nothing until a listing succeeded
  std::set<std::string> reported_;
  std::vector<double> crash_times_;
  bool carried_ = false;  // known_ came from an earlier supervisor and no scan has run since
  bool storage_blocked_ = false;
  std::optional<DiskCheck> last_disk_check_;
};

}  // namespace tally_agent::supervisor
