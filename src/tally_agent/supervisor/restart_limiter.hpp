// How often the supervisor may start or restart the connector: at least 300 s apart, at most 3
// within any hour and at most 2 in a row until the connector has been seen healthy 3 times in
// a row. Its snapshot travels between supervisor processes in supervisor_state.json, so a
// restarted supervisor never forgets the caps. One limiter belongs to the supervisor's single
// thread; nothing here throws.
#pragma once

#include <deque>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tally_agent::supervisor {

inline constexpr std::string_view LIMITER_STATE_FILE = "supervisor_state.json";
inline constexpr std::string_view HOURLY_CAP = "HOURLY_CAP";
inline constexpr std::string_view MIN_GAP = "MIN_GAP";

// The limiter's verdict.
struct RestartDecision {
  bool allowed = true;
  std::optional<std::string> code;
  std::optional<std::string> reason;
  int attempts_last_hour = 0;
  int consecutive = 0;
};

class RestartLimiter {
 public:
  int max_per_hour = 3;
  double min_gap_s = 300.0;
  int max_consecutive = 2;
  int required_healthy_obs = 3;

  // Times are epoch seconds (UTC).
  RestartDecision allow(double now);
  void record(double now);
  void note_cloud(bool reachable);
  bool cloud_down() const { return cloud_down_; }
  void observe_healthy(double now);
  void observe_unhealthy() { healthy_streak_ = 0; }
  void reset_consecutive() { consecutive_ = 0; }
  int attempts_last_hour(double now);
  int healthy_streak() const { return healthy_streak_; }
  int consecutive() const { return consecutive_; }
  std::optional<double> last_healthy_at() const { return last_healthy_at_; }

  nlohmann::ordered_json snapshot() const;
  // Restores what it can; on a malformed value logs one warning and keeps what came before it.
  void restore(const nlohmann::json& snapshot);

 private:
  void prune(double now);
  std::deque<double> history_;
  int consecutive_ = 0;
  int healthy_streak_ = 0;
  std::optional<double> last_healthy_at_;
  bool cloud_down_ = false;
};

// supervisor_state.json: {"instance_id":..., "limiter":{...}}, keys sorted, compact, written
// atomically and synced. A failure logs "SUPERVISOR: could not persist state" and answers false.
bool save_limiter_state(const std::filesystem::path& state_file, const RestartLimiter& limiter,
                        const std::string& instance_id);
// Restores the limiter from an existing file (logging the restore or the failure); answers
// whether a file was restored.
bool load_limiter_state(const std::filesystem::path& state_file, RestartLimiter& limiter);

}  // namespace tally_agent::supervisor
