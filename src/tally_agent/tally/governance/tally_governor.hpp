// The two breakers in front of Tally besides the adaptive circuit: the per-client governor
// (spacing of wire calls, a hold on heavy calls after repeated failures) and the process-wide
// crash breaker (all traffic stops while Tally crashes or refuses). Both keep their state in
// the data directory. The owner (the Tally runtime) builds one of each; every call is thread-safe.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tally_agent/common/clock.hpp"

namespace tally_agent {

// Kinds of wire failure, as their texts.
inline constexpr std::string_view kCrashHard = "hard";
inline constexpr std::string_view kCrashRefused = "refused";

// "hard", "refused" or "" for a failure message (plain lower-case substrings; both kinds
// present reads as hard). Our wire failures carry the Windows texts ("[10061] ... actively
// refused", "[10054] connection reset"), so a Linux failure classifies as the Windows one.
std::string classify_crash_signature(std::string_view message);
// Whether the message carries any crash signature.
bool is_tally_crash(std::string_view message);

struct GovernorSettings {
  double min_interval_s = 0.35;        // TALLY_MIN_INTERVAL_SEC
  double post_fail_cooldown_s = 3.0;   // TALLY_POST_FAIL_COOLDOWN_SEC
  int circuit_fails = 3;               // TALLY_CIRCUIT_FAILS
  double window_s = 300.0;
  double circuit_cooldown_s = 600.0;   // TALLY_CIRCUIT_COOLDOWN_SEC
  double max_throttle_s = 12.0;

  static GovernorSettings from_env();
};

// Per-client governor. State file: <data_dir>/tally_circuit.json.
class TallyGovernor {
 public:
  struct Admission {
    bool allowed = true;
    std::string reason;  // "closed", "circuit_open", "light_while_open", "half_open_probe", "half_open"
  };

  // Restores a still-running OPEN state from the file.
  TallyGovernor(std::filesystem::path data_dir, std::shared_ptr<WallClock> wall,
                std::shared_ptr<Sleeper> sleeper, GovernorSettings settings = GovernorSettings::from_env());

  Admission allow(bool heavy);
  // Sleeps (outside the lock, on the sleeper, so a stop wakes it) as long as the spacing
  // requires, at most 12 s, then stamps the last call. Answers the seconds it waited.
  double throttle();
  void record_success();
  void record_failure();
  // "CLOSED", "OPEN" or "HALF_OPEN".
  std::string state() const;

  static constexpr const char* kFileName = "tally_circuit.json";

 private:
  enum class State { Closed, Open, HalfOpen };
  static const char* name(State s);
  void save_locked(double now) const;

  std::filesystem::path file_;
  std::shared_ptr<WallClock> wall_;
  std::shared_ptr<Sleeper> sleeper_;
  GovernorSettings settings_;

  mutable std::mutex mu_;
  State state_ = State::Closed;
  double last_call_ = 0;
  double last_failure_ = 0;
  std::deque<double> failures_;
  double opened_at_ = 0;
};

struct CrashBreakerSettings {
  double hard_cooldown_s = 300.0;     // TALLY_BREAKER_COOLDOWN_SEC
  double refused_cooldown_s = 20.0;   // TALLY_BREAKER_REFUSED_COOLDOWN_SEC
  double probe_interval_s = 5.0;      // TALLY_BREAKER_PROBE_INTERVAL_SEC, at least 1
  int clean_answers_to_close = 3;

  static CrashBreakerSettings from_env();
};

// The process-wide crash breaker (one per process, owned by the Tally runtime; shared by the
// request lane, proxy, gatekeeper and port scan). State file: <data_dir>/tally_global_breaker.json.
class GlobalTallyBreaker {
 public:
  // Told, outside the breaker's lock, that Tally went away (the pressure meter's
  // note_tally_away); its failures are ignored.
  using AwayNotifier = std::function<void(const std::string& reason)>;

  struct Snapshot {
    double open_until = 0;
    int clean_count = 0;
    std::string failure_kind;
    double next_probe_at = 0;
  };

  // Restores a still-running hold from the file.
  GlobalTallyBreaker(std::filesystem::path data_dir, std::shared_ptr<WallClock> wall,
                     AwayNotifier on_away = {}, CrashBreakerSettings settings = CrashBreakerSettings::from_env());

  static bool is_crash(std::string_view message) { return is_tally_crash(message); }
  static std::string classify(std::string_view message) { return classify_crash_signature(message); }

  bool allow() const;
  bool needs_recovery() const;
  bool allow_probe();
  // Whether a request the breaker already admitted (by allow, or by allow_probe when `probe`)
  // may still go to the wire: a hold that began meanwhile, while it queued or between its
  // attempts, refuses it as it would refuse a new one. A probe keeps the slot a refused hold
  // gave it; a hard hold refuses it too.
  bool still_allows(bool probe) const;
  void record_crash(std::string_view message);
  void record_ok();
  void record_probe_success();
  Snapshot snapshot() const;

  static constexpr const char* kFileName = "tally_global_breaker.json";

 private:
  void restore();
  void clear_and_save_locked(double now);
  void save_locked(double now) const;

  std::filesystem::path file_;
  std::shared_ptr<WallClock> wall_;
  AwayNotifier on_away_;
  CrashBreakerSettings settings_;

  mutable std::mutex mu_;
  double open_until_ = 0;
  int clean_count_ = 0;
  std::string failure_kind_;
  double next_probe_at_ = 0;
};

}  // namespace tally_agent
