// The one owner of the Tally wire at a time: whenever the wire is free it goes to the waiting
// request with the lowest TallyIoPriority number, first come first served within a priority,
// and queue and hold times are logged. One per process, owned by TallyRuntime; every call is
// thread-safe. A Grant is a scope: it holds the wire until it is released or destroyed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/tally/governance/tally_operation_class.hpp"

namespace tally_agent {

struct TallyIoLease {
  std::string operation;
  int priority = 0;  // a TallyIoPriority number
  std::optional<std::string> request_id;
  std::optional<std::string> command_id;
  std::optional<std::string> sync_run_id;
  double submitted_at = 0;  // monotonic seconds
  double acquired_at = 0;   // monotonic seconds
  long long queue_wait_ms() const;
};

struct TallyIoOwner {
  std::string operation;
  int priority = 0;
  std::optional<std::string> request_id;
  std::optional<std::string> command_id;
  std::optional<std::string> sync_run_id;
  long long held_ms = 0;
};

struct TallyIoRequest {
  int priority = priority_value(TallyIoPriority::USER_FETCH);
  std::string operation{};
  std::optional<std::string> request_id{};
  std::optional<std::string> command_id{};
  std::optional<std::string> sync_run_id{};
  std::optional<double> wait_timeout{};  // seconds; absent = wait without limit
  // Asked at least every 50 ms while the request waits: true ends the wait as cancelled (the
  // caller no longer wants the wire). Must be quick and take no lock of the scheduler's.
  std::function<bool()> abandoned{};
};

enum class TallyIoGateError { kNone, kTimeout, kCancelled };

class TallyIoScheduler {
 private:
  struct Waiter;

 public:
  // Holds the wire while alive (when ok). Movable, not copyable.
  class Grant {
   public:
    Grant(Grant&& other) noexcept;
    Grant& operator=(Grant&& other) noexcept;
    Grant(const Grant&) = delete;
    Grant& operator=(const Grant&) = delete;
    ~Grant();

    bool ok() const { return error_ == TallyIoGateError::kNone; }
    explicit operator bool() const { return ok(); }
    const TallyIoLease& lease() const { return lease_; }
    TallyIoGateError error() const { return error_; }
    // "Timed out waiting for Tally I/O gate: <op>" or "Tally I/O wait cancelled: <op>".
    const std::string& message() const { return message_; }
    // Gives the wire back now (idempotent).
    void release();

   private:
    friend class TallyIoScheduler;
    Grant() = default;
    TallyIoScheduler* scheduler_ = nullptr;
    std::shared_ptr<Waiter> waiter_;
    TallyIoLease lease_;
    TallyIoGateError error_ = TallyIoGateError::kNone;
    std::string message_;
  };

  explicit TallyIoScheduler(std::shared_ptr<MonotonicClock> clock = system_monotonic_clock(),
                            double user_wait_warning_ms = 3000, double user_wait_hard_ms = 10000);
  TallyIoScheduler(const TallyIoScheduler&) = delete;
  TallyIoScheduler& operator=(const TallyIoScheduler&) = delete;

  // Queues the request and waits for the wire. A failed Grant holds nothing.
  Grant acquire(TallyIoRequest request);

  bool has_waiting_user_work() const;
  bool has_waiting_at_or_above(int priority) const;
  bool has_waiting_foreground() const;
  int waiting_count(std::optional<int> priority = std::nullopt) const;
  int pending_count() const;
  int pending_user_count() const;
  long long oldest_user_wait_ms() const;
  std::optional<TallyIoOwner> current_owner() const;

  static TallyIoPriority priority_for_operation(std::optional<std::string_view> label) {
    return tally_agent::priority_for_operation(label);
  }

  double user_wait_warning_ms() const { return user_wait_warning_ms_; }
  double user_wait_hard_ms() const { return user_wait_hard_ms_; }

 private:
  friend class TallyIoSchedulerTestPeer;

  struct Waiter {
    int priority = 0;
    std::uint64_t sequence = 0;
    double submitted_at = 0;
    std::string operation;
    std::optional<std::string> request_id;
    std::optional<std::string> command_id;
    std::optional<std::string> sync_run_id;
    bool granted = false;
    bool cancelled = false;
  };

  // Caller holds mu_.
  int pending_count_unlocked() const;
  int pending_user_count_unlocked() const;
  void pop_cancelled_unlocked();
  void release_waiter(const std::shared_ptr<Waiter>& waiter);

  std::shared_ptr<MonotonicClock> clock_;
  double user_wait_warning_ms_;
  double user_wait_hard_ms_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Waiter>> heap_;  // min-heap on (priority, sequence)
  std::uint64_t next_sequence_ = 0;
  std::shared_ptr<Waiter> owner_;
  double owner_since_ = 0;
};

}  // namespace tally_agent
