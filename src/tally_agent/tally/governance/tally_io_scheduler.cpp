/*
 * Hands one exclusive slot to queued requests in order of priority and arrival. acquire puts a
 * waiter in a heap and blocks; each woken waiter checks for itself whether the slot is free and it
 * stands at the front, then becomes the owner. The returned Grant gives the slot back through
 * release_waiter, which wakes everyone to check again. Heap, owner and waiter flags are shared
 * under one mutex, and the query methods read them under the same lock. Since a Grant keeps a
 * plain pointer to its scheduler, the scheduler must outlive it.
 */
#include "tally_agent/tally/governance/tally_io_scheduler.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "tally_agent/common/log.hpp"

namespace tally_agent {
namespace {

log::Logger& logger() { return log::get_logger("VedivUvaveviza.TallyIoScheduler"); }

// Orders the heap so that the smallest (priority, sequence) sits at the front.
template <typename P>
bool later_than(const P& a, const P& b) {
  // The standard heap functions keep the largest element in front, so the comparison is reversed.
  // Of (2, 5), (1, 9) and (1, 7) the front is (1, 7). Being a template, it can compare waiters
  // although their type is private to the scheduler.
  if (a->priority != b->priority) return a->priority > b->priority;
  return a->sequence > b->sequence;
}

// A bounded wait re-reads the injected clock at least this often, so a test clock that is
// moved forward is noticed without a wake-up.
constexpr double kMaxWaitSliceS = 0.25;
// A wait the caller may abandon looks at its question this often.
constexpr double kAbandonSliceS = 0.05;

}  // namespace

long long TallyIoLease::queue_wait_ms() const {
  // A failed Grant has no acquire time, so the difference is negative and the clamp answers 0.
  return std::max(0LL, std::llround((acquired_at - submitted_at) * 1000.0));
}

// ---- Grant ----

TallyIoScheduler::Grant::Grant(Grant&& other) noexcept
    : scheduler_(std::exchange(other.scheduler_, nullptr)),
      waiter_(std::move(other.waiter_)),
      lease_(std::move(other.lease_)),
      error_(other.error_),
      message_(std::move(other.message_)) {}

TallyIoScheduler::Grant& TallyIoScheduler::Grant::operator=(Grant&& other) noexcept {
  if (this != &other) {
    // Whatever this Grant still holds must go back first; overwriting the pointers would leave the
    // wire owned with nobody to release it.
    release();
    // The source loses its scheduler pointer, so its destructor does not release the wire a second
    // time.
    scheduler_ = std::exchange(other.scheduler_, nullptr);
    waiter_ = std::move(other.waiter_);
    lease_ = std::move(other.lease_);
    error_ = other.error_;
    message_ = std::move(other.message_);
  }
  return *this;
}

TallyIoScheduler::Grant::~Grant() { release(); }

void TallyIoScheduler::Grant::release() {
  if (scheduler_ != nullptr && waiter_) {
    // Both members are emptied before the call, so a repeated release finds nothing to do. The
    // lease stays readable afterwards.
    TallyIoScheduler* s = std::exchange(scheduler_, nullptr);
    std::shared_ptr<Waiter> w = std::move(waiter_);
    s->release_waiter(w);
  }
  scheduler_ = nullptr;
  waiter_.reset();
}

// ---- Scheduler ----

TallyIoScheduler::TallyIoScheduler(std::shared_ptr<MonotonicClock> clock, double user_wait_warning_ms,
                                   double user_wait_hard_ms)
    : clock_(std::move(clock)),
      user_wait_warning_ms_(std::max(0.0, user_wait_warning_ms)),
      user_wait_hard_ms_(std::max(user_wait_hard_ms, std::max(0.0, user_wait_warning_ms))) {}

TallyIoScheduler::Grant TallyIoScheduler::acquire(TallyIoRequest request) {
  auto waiter = std::make_shared<Waiter>();
  waiter->priority = request.priority;
  waiter->submitted_at = clock_->now();
  waiter->operation = request.operation;
  waiter->request_id = request.request_id;
  waiter->command_id = request.command_id;
  waiter->sync_run_id = request.sync_run_id;

  // The timeout runs from submission, so time spent getting the lock counts towards it.
  const double wait_started = waiter->submitted_at;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Number and heap entry are made under one lock, so equal priorities are served in the order
    // they entered the queue.
    waiter->sequence = next_sequence_++;
    heap_.push_back(waiter);
    std::push_heap(heap_.begin(), heap_.end(), later_than<std::shared_ptr<Waiter>>);
  }
  cv_.notify_all();
  logger().info("TALLY_IO_GATE_QUEUED | operation=%s priority=%s request_id=%s command_id=%s sync_run_id=%s",
                request.operation, request.priority, request.request_id, request.command_id,
                request.sync_run_id);

  Grant grant;
  // The lease is filled before the wait, so a failed Grant still tells which request it belonged
  // to.
  grant.lease_.operation = request.operation;
  grant.lease_.priority = request.priority;
  grant.lease_.request_id = request.request_id;
  grant.lease_.command_id = request.command_id;
  grant.lease_.sync_run_id = request.sync_run_id;
  grant.lease_.submitted_at = waiter->submitted_at;

  // Counted under the lock at the moment of the grant and logged after it is released.
  int pending_total = 0;
  int pending_user = 0;
  try {
    std::unique_lock<std::mutex> lock(mu_);
    // Leaving the queue before the wire came: the waiters behind must not wait for this one.
    const auto leave = [&](TallyIoGateError error, std::string message) {
      // The waiter is only marked; it stays in the heap until pop_cancelled_unlocked finds it at
      // the front, and the counts skip it meanwhile.
      waiter->cancelled = true;
      // The lock is gone after this, so the loop must return straight away after calling leave.
      lock.unlock();
      cv_.notify_all();
      grant.error_ = error;
      grant.message_ = std::move(message);
      // The move must be spelled out: grant is captured by reference, and a Grant cannot be
      // copied.
      return std::move(grant);
    };
    for (;;) {
      // Asked before the wire is tried, so a request nobody wants any more does not take it even
      // when it is free. The question runs with mu_ held, so a call from it into a locking method
      // here would deadlock.
      if (!waiter->cancelled && request.abandoned && request.abandoned()) {
        return leave(TallyIoGateError::kCancelled, "Tally I/O wait cancelled: " + request.operation);
      }
      if (waiter->cancelled) {
        grant.error_ = TallyIoGateError::kCancelled;
        grant.message_ = "Tally I/O wait cancelled: " + request.operation;
        return grant;
      }
      // A cancelled waiter left at the front would never claim the wire and would block everyone
      // behind it.
      pop_cancelled_unlocked();
      // The grant is tried before the timeout is looked at, so a request with a timeout of 0 still
      // gets a wire that is free and has no one ahead.
      if (!owner_ && !heap_.empty() && heap_.front() == waiter) {
        std::pop_heap(heap_.begin(), heap_.end(), later_than<std::shared_ptr<Waiter>>);
        // The owner leaves the heap, so the pending counts below cover only those still waiting.
        heap_.pop_back();
        waiter->granted = true;
        owner_ = waiter;
        owner_since_ = clock_->now();
        grant.lease_.acquired_at = owner_since_;
        pending_total = pending_count_unlocked();
        pending_user = pending_user_count_unlocked();
        break;
      }
      const double slice = request.abandoned ? kAbandonSliceS : kMaxWaitSliceS;
      if (!request.wait_timeout) {
        if (request.abandoned) {
          cv_.wait_for(lock, std::chrono::duration<double>(slice));
        } else {
          // With no timeout and no question to ask, the waiter depends wholly on notify_all, so
          // each change that can free the wire or the front place must send one.
          cv_.wait(lock);
        }
        continue;
      }
      const double remaining = wait_started + *request.wait_timeout - clock_->now();
      if (remaining <= 0) {
        return leave(TallyIoGateError::kTimeout, "Timed out waiting for Tally I/O gate: " + request.operation);
      }
      // Sleeps for the shorter of the two: with 0.1 s left of the timeout it waits 0.1 s and not
      // the full 0.25 s slice.
      cv_.wait_for(lock, std::chrono::duration<double>(std::min(remaining, slice)));
    }
  } catch (...) {
    // Leaving without the wire: the waiter must not be granted later.
    {
      // The lock taken inside the try block was released during unwinding, so it can be taken
      // again here.
      std::lock_guard<std::mutex> lock(mu_);
      if (owner_ == waiter) {
        // An exception after the grant but before the loop was left would otherwise keep the wire
        // owned for good.
        owner_.reset();
        owner_since_ = 0;
      }
      waiter->cancelled = true;
    }
    cv_.notify_all();
    throw;
  }

  // From here the Grant owns the release: if anything below throws, its destructor gives the wire
  // back.
  grant.scheduler_ = this;
  grant.waiter_ = waiter;
  const long long queue_wait_ms = grant.lease_.queue_wait_ms();
  logger().info(
      "TALLY_IO_GATE_ACQUIRED | operation=%s priority=%s queue_wait_ms=%s request_id=%s command_id=%s "
      "sync_run_id=%s pending_total=%s pending_user=%s",
      request.operation, request.priority, queue_wait_ms, request.request_id, request.command_id,
      request.sync_run_id, pending_total, pending_user);
  if (is_user_priority(request.priority)) {
    // The limits only choose the log level and refuse nothing. With the defaults, submitted at
    // 10.0 s and acquired at 13.2 s is 3200 ms, a warning but not the hard limit.
    if (static_cast<double>(queue_wait_ms) >= user_wait_hard_ms_) {
      logger().error("TALLY_IO_USER_WAIT_HARD_LIMIT | operation=%s queue_wait_ms=%s priority=%s",
                     request.operation, queue_wait_ms, request.priority);
    } else if (static_cast<double>(queue_wait_ms) >= user_wait_warning_ms_) {
      logger().warning("TALLY_IO_USER_WAIT_WARNING | operation=%s queue_wait_ms=%s priority=%s",
                       request.operation, queue_wait_ms, request.priority);
    }
  }
  return grant;
}

void TallyIoScheduler::release_waiter(const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    const double now = clock_->now();
    if (owner_ && owner_ == waiter) {
      // Logged before the owner is cleared, while the lock keeps the hold time and the pending
      // counts in step.
      const long long held_ms = static_cast<long long>((now - owner_since_) * 1000.0);
      logger().info("TALLY_IO_GATE_RELEASED | operation=%s priority=%s held_ms=%s pending_total=%s pending_user=%s",
                    waiter->operation, waiter->priority, std::max(0LL, held_ms), pending_count_unlocked(),
                    pending_user_count_unlocked());
    } else {
      std::optional<std::string> owner_op;
      if (owner_) owner_op = owner_->operation;
      logger().critical("TALLY_IO_GATE_OWNER_MISMATCH | releasing_operation=%s owner_operation=%s",
                        waiter->operation, owner_op);
    }
    owner_.reset();
    owner_since_ = 0;
  }
  // All must wake, since only the front waiter can take the wire; waking a single one could pick
  // another, which would go back to sleep and leave the wire idle.
  cv_.notify_all();
}

void TallyIoScheduler::pop_cancelled_unlocked() {
  // Only the front is cleared. Cancelled waiters deeper in the heap do no harm until they rise to
  // it.
  while (!heap_.empty() && heap_.front()->cancelled) {
    std::pop_heap(heap_.begin(), heap_.end(), later_than<std::shared_ptr<Waiter>>);
    heap_.pop_back();
  }
}

int TallyIoScheduler::pending_count_unlocked() const {
  int n = 0;
  for (const auto& w : heap_) n += (!w->cancelled && !w->granted) ? 1 : 0;
  return n;
}

int TallyIoScheduler::pending_user_count_unlocked() const {
  int n = 0;
  for (const auto& w : heap_) n += (!w->cancelled && !w->granted && is_user_priority(w->priority)) ? 1 : 0;
  return n;
}

// Goes through pending_user_count, which takes the lock, so it must not be called with mu_ held;
// the mutex is not recursive.
bool TallyIoScheduler::has_waiting_user_work() const { return pending_user_count() > 0; }

bool TallyIoScheduler::has_waiting_at_or_above(int priority) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& w : heap_) {
    // A lower number is more urgent, so "at or above" 3 means priorities 3 and less.
    if (!w->cancelled && !w->granted && w->priority <= priority) return true;
  }
  return false;
}

bool TallyIoScheduler::has_waiting_foreground() const {
  // The cut includes VERIFY_VOUCHER itself.
  return has_waiting_at_or_above(priority_value(TallyIoPriority::VERIFY_VOUCHER));
}

int TallyIoScheduler::waiting_count(std::optional<int> priority) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!priority) return pending_count_unlocked();
  int n = 0;
  for (const auto& w : heap_) n += (!w->cancelled && !w->granted && w->priority == *priority) ? 1 : 0;
  return n;
}

int TallyIoScheduler::pending_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_count_unlocked();
}

int TallyIoScheduler::pending_user_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_user_count_unlocked();
}

long long TallyIoScheduler::oldest_user_wait_ms() const {
  const double now = clock_->now();
  std::lock_guard<std::mutex> lock(mu_);
  double oldest = 0;
  for (const auto& w : heap_) {
    if (!w->cancelled && !w->granted && is_user_priority(w->priority)) {
      // The clock was read before the lock, so a waiter submitted in between gives a negative age;
      // starting from 0 drops it.
      oldest = std::max(oldest, (now - w->submitted_at) * 1000.0);
    }
  }
  return static_cast<long long>(oldest);
}

// Answers a copy, which may be out of date once the lock is released; use it for reporting, not to
// decide who has the wire.
std::optional<TallyIoOwner> TallyIoScheduler::current_owner() const {
  const double now = clock_->now();
  std::lock_guard<std::mutex> lock(mu_);
  if (!owner_) return std::nullopt;
  TallyIoOwner o;
  o.operation = owner_->operation;
  o.priority = owner_->priority;
  o.request_id = owner_->request_id;
  o.command_id = owner_->command_id;
  o.sync_run_id = owner_->sync_run_id;
  // The wire may have been granted after the clock was read, hence the clamp at 0.
  o.held_ms = std::max(0LL, static_cast<long long>((now - owner_since_) * 1000.0));
  return o;
}

}  // namespace tally_agent
