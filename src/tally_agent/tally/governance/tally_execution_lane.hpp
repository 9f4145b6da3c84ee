// Optional process-wide lane that lets at most one section of work talk to Tally at a time,
// served by priority with aging; the owning thread passes through on re-entry. One per
// process, owned by TallyRuntime; every call is thread-safe. A Grant is a scope: it holds the
// lane until released or destroyed (a re-entrant Grant holds nothing).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/tally/governance/tally_operation_class.hpp"

namespace tally_agent {

// Priority units reclaimed per second of waiting.
inline constexpr double LANE_AGING_RATE = 0.5;

// The lane was not obtained in time; nothing was sent to Tally, so it is safe to retry.
class TallyLaneTimeout : public std::runtime_error {
 public:
  TallyLaneTimeout(std::string operation, std::optional<double> timeout);
  const std::string& operation() const { return operation_; }
  const std::optional<double>& timeout() const { return timeout_; }

 private:
  std::string operation_;
  std::optional<double> timeout_;
};

// One budget for a lane wait and a transport together.
class DeadlineBudget {
 public:
  DeadlineBudget(double total_s, std::shared_ptr<MonotonicClock> clock = system_monotonic_clock());
  double remaining() const;
  bool expired() const { return remaining() <= 0; }

 private:
  double total_s_;
  double created_at_;
  std::shared_ptr<MonotonicClock> clock_;
};

struct LaneSnapshot {
  std::optional<std::string> owner_id;
  std::optional<std::string> operation;
  std::optional<double> acquired_at;
  double held_seconds = 0.0;
  int waiting_count = 0;
  std::uint64_t total_acquired = 0;
  std::uint64_t total_timeouts = 0;
  std::uint64_t total_reentrant = 0;
  bool busy = false;
};

struct LaneRequest {
  std::string operation{};
  std::optional<double> timeout{};  // seconds; absent = wait without limit
  std::optional<std::string> owner_id{};
  int priority = LANE_PRIORITY_INTERACTIVE;
};

// SINGLE_TALLY_EXECUTION_LANE_ENABLED when set, else the settings field, else off.
bool tally_lane_enabled(std::optional<bool> config_field = std::nullopt);

class TallyExecutionLane {
 public:
  class Grant {
   public:
    Grant(Grant&& other) noexcept;
    Grant& operator=(Grant&& other) noexcept;
    Grant(const Grant&) = delete;
    Grant& operator=(const Grant&) = delete;
    ~Grant();

    bool ok() const { return !timed_out_; }
    explicit operator bool() const { return ok(); }
    bool reentrant() const { return reentrant_; }
    const std::string& token() const { return token_; }
    // The failure for a wait that ran out (only when !ok()).
    TallyLaneTimeout timeout_error() const { return TallyLaneTimeout(operation_, timeout_); }
    void release();

   private:
    friend class TallyExecutionLane;
    Grant() = default;
    TallyExecutionLane* lane_ = nullptr;  // set only when this scope owns the lane
    bool timed_out_ = false;
    bool reentrant_ = false;
    std::string token_;
    std::string operation_;
    std::optional<double> timeout_;
  };

  explicit TallyExecutionLane(std::shared_ptr<MonotonicClock> clock = system_monotonic_clock());
  TallyExecutionLane(const TallyExecutionLane&) = delete;
  TallyExecutionLane& operator=(const TallyExecutionLane&) = delete;

  Grant acquire(LaneRequest request);
  bool held_by_current_thread() const;
  LaneSnapshot snapshot() const;

 private:
  struct Waiter {
    int base_priority = 0;
    double queued_at = 0;
    std::string operation;
  };

  // Caller holds mu_.
  void take_unlocked(const std::string& token, const std::string& operation, int priority);
  void promote_unlocked(double now);
  void release_owner();

  std::shared_ptr<MonotonicClock> clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::string owner_id_;
  std::thread::id owner_thread_;
  std::string operation_;
  int priority_ = 0;
  double acquired_at_ = 0;
  std::map<std::uint64_t, Waiter> waiters_;
  std::optional<std::uint64_t> granted_sequence_;
  std::uint64_t next_sequence_ = 0;
  int waiting_count_ = 0;
  std::uint64_t total_acquired_ = 0;
  std::uint64_t total_timeouts_ = 0;
  std::uint64_t total_reentrant_ = 0;
};

}  // namespace tally_agent
