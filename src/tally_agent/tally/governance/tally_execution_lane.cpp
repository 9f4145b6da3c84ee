/*
 * Hands a single lane to one thread at a time. acquire takes a free lane directly or queues the
 * caller as a waiter; promote_unlocked picks the next waiter by aged priority, and that waiter
 * takes the lane when it wakes. The returned Grant gives the lane back through release_owner,
 * which promotes again and wakes the queue. The owner, the queue and the counters share one mutex,
 * and the log lines are written outside it.
 */
#include "tally_agent/tally/governance/tally_execution_lane.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <utility>

#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/random_id.hpp"

namespace tally_agent {
namespace {

log::Logger& logger() { return log::get_logger("VedivUvaveviza.TallyExecutionLane"); }

// Longest single timed wait. The deadline is measured on clock_ while wait_for sleeps in real
// time, so the loop wakes regularly to compare the two.
constexpr double kMaxWaitSliceS = 0.25;

// A number of seconds the way the caller's value reads back ("45.0", "0.5"), absent as None.
std::string seconds_text(const std::optional<double>& value) {
  if (!value) return "None";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, *value);
  std::string text(buf, res.ptr);
  // A plain "45" gains ".0", while "0.5", "1e+20", "inf" and "nan" are left as they are.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// The owner's name in the lane's log lines; waiters are told apart by their sequence, so a
// name that could not be made random is still a usable label.
std::string new_owner_token() {
  // Atomic because several threads may need a fallback name at once; the first is "owner-1".
  static std::atomic<unsigned long long> unnamed{0};
  if (auto id = random_uuid()) return *id;
  return "owner-" + std::to_string(++unnamed);
}

}  // namespace

TallyLaneTimeout::TallyLaneTimeout(std::string operation, std::optional<double> timeout)
    : std::runtime_error("Tally lane timeout for " + operation + " after " + seconds_text(timeout) + "s"),
      operation_(std::move(operation)),
      timeout_(timeout) {}

// Members are initialized in declaration order, so created_at_ reads the clock before the pointer
// is moved into clock_.
DeadlineBudget::DeadlineBudget(double total_s, std::shared_ptr<MonotonicClock> clock)
    : total_s_(total_s), created_at_(clock->now()), clock_(std::move(clock)) {}

// Never negative: a 45-second budget gives 33 after 12 seconds and 0 once it is overrun.
double DeadlineBudget::remaining() const {
  return std::max(0.0, total_s_ - (clock_->now() - created_at_));
}

bool tally_lane_enabled(std::optional<bool> config_field) {
  return env::enabled("SINGLE_TALLY_EXECUTION_LANE_ENABLED", config_field);
}

// ---- Grant ----

TallyExecutionLane::Grant::Grant(Grant&& other) noexcept
    : lane_(std::exchange(other.lane_, nullptr)),
      timed_out_(other.timed_out_),
      reentrant_(other.reentrant_),
      token_(std::move(other.token_)),
      operation_(std::move(other.operation_)),
      timeout_(other.timeout_) {}

TallyExecutionLane::Grant& TallyExecutionLane::Grant::operator=(Grant&& other) noexcept {
  if (this != &other) {
    // The lane this Grant already holds must be given back before its pointer is overwritten, or
    // nobody would release it. Clearing the source's pointer leaves exactly one Grant responsible
    // for the new one.
    release();
    lane_ = std::exchange(other.lane_, nullptr);
    timed_out_ = other.timed_out_;
    reentrant_ = other.reentrant_;
    token_ = std::move(other.token_);
    operation_ = std::move(other.operation_);
    timeout_ = other.timeout_;
  }
  return *this;
}

TallyExecutionLane::Grant::~Grant() { release(); }

void TallyExecutionLane::Grant::release() {
  // A null pointer covers timed-out, re-entrant, moved-from and already released Grants, so
  // repeated calls do nothing.
  if (lane_ == nullptr) return;
  TallyExecutionLane* lane = std::exchange(lane_, nullptr);
  lane->release_owner();
  logger().info("TALLY_LANE_RELEASED | owner=%s operation=%s", token_, operation_);
}

// ---- Lane ----

TallyExecutionLane::TallyExecutionLane(std::shared_ptr<MonotonicClock> clock) : clock_(std::move(clock)) {}

// Caller holds mu_ and has checked that the lane is free. The thread id recorded here is what
// acquire uses to recognize re-entry.
void TallyExecutionLane::take_unlocked(const std::string& token, const std::string& operation, int priority) {
  held_ = true;
  owner_id_ = token;
  owner_thread_ = std::this_thread::get_id();
  operation_ = operation;
  priority_ = priority;
  acquired_at_ = clock_->now();
  ++total_acquired_;
}

void TallyExecutionLane::promote_unlocked(double now) {
  // A grant not yet picked up is left in place, so a stronger late arrival cannot take it from the
  // chosen waiter.
  if (held_ || granted_sequence_ || waiters_.empty()) return;
  std::optional<std::uint64_t> best;
  double best_effective = 0;
  for (const auto& [sequence, w] : waiters_) {
    // The lowest effective priority wins. A waiter at base 10 stands at 6 after 8 seconds and at 0
    // after 20, where aging stops; a base of 0 or below does not age.
    const double waited = std::max(0.0, now - w.queued_at);
    const double reclaim = std::min(static_cast<double>(std::max(w.base_priority, 0)), LANE_AGING_RATE * waited);
    const double effective = static_cast<double>(w.base_priority) - reclaim;
    // The map iterates in sequence order, so a strict comparison keeps the earlier arrival.
    if (!best || effective < best_effective) {
      best = sequence;
      best_effective = effective;
    }
  }
  granted_sequence_ = best;
}

TallyExecutionLane::Grant TallyExecutionLane::acquire(LaneRequest request) {
  Grant grant;
  grant.operation_ = request.operation;
  grant.timeout_ = request.timeout;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Without this check a thread that already owns the lane would queue behind itself, forever if
    // it gave no timeout. The Grant's lane_ stays null, so ending it does not free the outer one.
    if (held_ && owner_thread_ == std::this_thread::get_id()) {
      ++total_reentrant_;
      const std::string inside = operation_;
      grant.reentrant_ = true;
      grant.token_ = request.owner_id ? *request.owner_id : (!owner_id_.empty() ? owner_id_ : "REENTRANT");
      lock.unlock();
      logger().warning("TALLY_LANE_REENTRANT | operation=%s already_inside=%s \xE2\x80\x94 passthrough (no re-acquire)",
                       request.operation, inside);
      return grant;
    }
  }

  const std::string token = request.owner_id ? *request.owner_id : new_owner_token();
  const double started = clock_->now();
  std::optional<double> deadline;
  // A timeout of zero or less still takes a free lane, and otherwise gives up on the first pass
  // unless the grant is already its own.
  if (request.timeout) deadline = started + std::max(0.0, *request.timeout);

  bool acquired = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // The direct path also requires no pending grant and an empty queue; otherwise a newcomer
    // could overtake a waiter that was chosen but has not woken yet.
    if (!held_ && !granted_sequence_ && waiters_.empty()) {
      take_unlocked(token, request.operation, request.priority);
      acquired = true;
    } else {
      const std::uint64_t sequence = next_sequence_++;
      waiters_.emplace(sequence, Waiter{request.priority, clock_->now(), request.operation});
      ++waiting_count_;
      promote_unlocked(clock_->now());
      cv_.notify_all();
      try {
        for (;;) {
          // Tested before the deadline, so a waiter granted the lane just as its time runs out
          // still gets it.
          if (granted_sequence_ == sequence && !held_) {
            granted_sequence_.reset();
            take_unlocked(token, request.operation, request.priority);
            acquired = true;
            break;
          }
          if (!deadline) {
            cv_.wait(lock);
            continue;
          }
          const double remaining = *deadline - clock_->now();
          if (remaining <= 0) {
            ++total_timeouts_;
            break;
          }
          cv_.wait_for(lock, std::chrono::duration<double>(std::min(remaining, kMaxWaitSliceS)));
        }
      } catch (...) {
        // A waiter that leaves by exception must withdraw its entry and any grant. A grant left to
        // a departed waiter would block every later promotion.
        waiters_.erase(sequence);
        --waiting_count_;
        if (granted_sequence_ == sequence) granted_sequence_.reset();
        promote_unlocked(clock_->now());
        cv_.notify_all();
        throw;
      }
      // Both outcomes leave the queue here. After a timeout the promotion may choose another
      // waiter; after an acquisition it does nothing, because the lane is held.
      waiters_.erase(sequence);
      --waiting_count_;
      if (granted_sequence_ == sequence) granted_sequence_.reset();
      promote_unlocked(clock_->now());
      cv_.notify_all();
    }
  }

  if (!acquired) {
    grant.timed_out_ = true;
    return grant;
  }
  // Set before the token copy and the logging, so if one of them throws, the Grant's destructor
  // still gives the lane back.
  grant.lane_ = this;
  grant.token_ = token;
  char wait_text[32];
  std::snprintf(wait_text, sizeof wait_text, "%.3f", std::max(0.0, clock_->now() - started));
  logger().info("TALLY_LANE_ACQUIRED | owner=%s operation=%s prio=%s wait_seconds=%s", token, request.operation,
                request.priority, std::string(wait_text));
  return grant;
}

void TallyExecutionLane::release_owner() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
    owner_id_.clear();
    owner_thread_ = std::thread::id();
    operation_.clear();
    priority_ = 0;
    acquired_at_ = 0;
    promote_unlocked(clock_->now());
  }
  // Each waiter checks for its own sequence, so all must wake; waking just one could pick a thread
  // that was not chosen. The mutex is already free, so they do not wake straight into a held lock.
  cv_.notify_all();
}

bool TallyExecutionLane::held_by_current_thread() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_ && owner_thread_ == std::this_thread::get_id();
}

LaneSnapshot TallyExecutionLane::snapshot() const {
  const double now = clock_->now();
  std::lock_guard<std::mutex> lock(mu_);
  LaneSnapshot s;
  if (held_) {
    s.owner_id = owner_id_;
    s.operation = operation_;
    s.acquired_at = acquired_at_;
    // The clock was read before the lock, so the lane may have been taken after that reading; the
    // floor keeps the held time from going negative.
    s.held_seconds = std::max(0.0, now - acquired_at_);
  }
  s.waiting_count = waiting_count_;
  s.total_acquired = total_acquired_;
  s.total_timeouts = total_timeouts_;
  s.total_reentrant = total_reentrant_;
  s.busy = s.owner_id.has_value();
  return s;
}

}  // namespace tally_agent
