// What one supervisor process leaves for the next. Every connector start replaces its
// supervisor, so what the watchdog learned that must outlive one process (the crash window, the
// launch still awaiting verification) is kept in supervisor_handover.json in the data directory,
// one section per owner. A missing, half-written or garbled file or section reads as absent, and
// every owner checks what it reads back, so the file is never a reason to act on its own.
// Writes are atomic and synced; each write reads the file again and replaces only its own
// section. Objects belong to the supervisor's single thread; nothing here throws.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tally_agent::supervisor {

inline constexpr std::string_view HANDOVER_FILE = "supervisor_handover.json";
inline constexpr std::string_view AWAITED_LAUNCH_SECTION = "awaited_launch";
inline constexpr std::string_view CRASH_WINDOW_SECTION = "crash_window";
// A launch older than this is no longer awaited by a later supervisor.
inline constexpr double AWAITED_LAUNCH_MAX_AGE_S = 3600.0;

// A connector launched by a start or restart that no tick has yet seen verified healthy.
struct AwaitedLaunch {
  std::string action;  // "START" or "RESTART"
  int pid = 0;
  double launched_at = 0;  // epoch seconds
};

nlohmann::ordered_json awaited_launch_json(const AwaitedLaunch& launch);
// The record read back at `now`: nothing unless it is whole, names a real pid and was launched
// within the last AWAITED_LAUNCH_MAX_AGE_S (and not in the future).
std::optional<AwaitedLaunch> awaited_launch_from(const nlohmann::ordered_json& value, double now);

class HandoverFile {
 public:
  // Without a data directory nothing is read or written.
  explicit HandoverFile(std::optional<std::filesystem::path> data_dir);

  // The stored section, or nothing.
  std::optional<nlohmann::ordered_json> section(std::string_view name) const;
  // Replaces the section (null removes it); false when the file could not be written.
  bool put(std::string_view name, const nlohmann::ordered_json& value);

 private:
  std::optional<std::filesystem::path> path_;
};

}  // namespace tally_agent::supervisor
