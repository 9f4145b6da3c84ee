// Why each connector run ended: the run marker run_marker.json written at start, refreshed
// while alive, labelled with a stop reason by this process or (for its pid) by the supervisor,
// and classified by the next run; plus the standby look that tells sleep of any kind from a
// dead connector. The connector owns one StopReasons (its state under one lock, so every
// call is thread-safe); mark_ended_by_other is the supervisor's. Marker writes are atomic and
// every read-modify-write of the marker holds an flock on run_marker.lock, so the
// supervisor's label can never overwrite the marker a new connector has just written.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tally_agent/common/clock.hpp"

namespace tally_agent::supervisor {

inline constexpr std::string_view RUN_MARKER_FILE = "run_marker.json";
inline constexpr std::string_view RUN_MARKER_LOCK_FILE = "run_marker.lock";
inline constexpr std::string_view NO_CLEAN_EXIT = "NO_CLEAN_EXIT";
inline constexpr std::string_view RESTARTED_BY_WATCHDOG = "RESTARTED_BY_WATCHDOG";
inline constexpr double STANDBY_THRESHOLD_S = 60.0;
inline constexpr double SAME_SLEEP_WINDOW_S = 120.0;
inline constexpr double FINAL_SEND_BUDGET_S = 3.0;

// Labels the run of `pid` unless the marker names another pid or already has a reason.
// Never fails.
void mark_ended_by_other(const std::filesystem::path& data_dir, int pid, const std::string& reason, double now);
std::optional<int> marker_pid(const std::filesystem::path& data_dir);

class StopReasons {
 public:
  using ordered_json = nlohmann::ordered_json;
  explicit StopReasons(std::shared_ptr<WallClock> wall = system_wall_clock(), int pid = -1);
  ~StopReasons();  // joins a going-away send still running

  // Classifies the previous run, writes this run's marker; answers the previous-stop record.
  std::optional<ordered_json> start_run(const std::filesystem::path& data_dir, const std::string& version);
  void alive();
  void record_stop(const std::string& reason);
  void clear_stop();
  void set_sender(std::function<void()> sender);
  // True once start_run has named this run's data directory. Before that the marker
  // operations do nothing: a process that runs no connector (the self-test, a helper) never
  // writes a marker into whatever folder it happens to run in.
  bool started() const;
  ordered_json heartbeat_fields() const;
  // Records the reason, then sends one heartbeat on the `going-away` thread.
  void going_away(const std::string& reason, double send_budget_s = FINAL_SEND_BUDGET_S, bool wait = false);
  // Waits up to `budget_s` for the last going-away send; true when none runs any more.
  bool wait_going_away(double budget_s = FINAL_SEND_BUDGET_S);
  void back(const std::string& reason = "RESUMED");
  // Seconds asleep this look (from the boot and monotonic clocks' difference); notes a
  // standby of 60 s or more.
  void note_standby(double asleep_s);

 private:
  std::optional<std::filesystem::path> dir() const;
  std::shared_ptr<WallClock> wall_;
  int pid_;
  mutable std::mutex mu_;
  std::filesystem::path data_dir_;
  std::optional<ordered_json> last_stop_;
  std::optional<ordered_json> going_away_;
  std::function<void()> sender_;
  std::optional<std::string> delivered_;
  std::thread going_away_thread_;
  std::shared_future<void> going_away_done_;
};

// The stop reasons of this connector process (tray and `run` roles), never destroyed: the
// tray's Exit, the installer hand-over and the command bridge's heartbeat all reach the one
// run marker through it.
StopReasons& process_stop_reasons();

// Total seconds this machine has slept since boot (boot clock minus monotonic clock), or nothing.
std::optional<double> asleep_total_s(const BootClock& boot, const MonotonicClock& monotonic);

}  // namespace tally_agent::supervisor
