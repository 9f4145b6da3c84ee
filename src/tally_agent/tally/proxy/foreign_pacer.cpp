/*
 * Lets one caller at a time hold the turn and keeps a pause between turns that grows with how long
 * the last one was busy. turn() claims the slot under the lock, then sleeps off the remaining
 * pause without the lock but with the slot held, so later callers go on queueing. done() frees the
 * slot and sets the next allowed time.
 */
#include "tally_agent/tally/proxy/foreign_pacer.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tally_agent {
namespace {

// A wait the caller may abandon looks at its question this often.
constexpr double kAbandonSliceS = 0.05;

}  // namespace

void ForeignPacer::Turn::done(double busy_s) {
  // The exchange clears the pointer, so a second done() does nothing.
  if (ForeignPacer* pacer = std::exchange(pacer_, nullptr)) pacer->finish(busy_s);
}

ForeignPacer::ForeignPacer(std::shared_ptr<MonotonicClock> clock, std::shared_ptr<Sleeper> sleeper,
                           ForeignPacerSettings settings)
    : clock_(std::move(clock)), sleeper_(std::move(sleeper)), settings_(settings) {}

std::optional<ForeignPacer::Turn> ForeignPacer::turn(std::optional<double> wait_s,
                                                     const std::function<bool()>& abandoned) {
  const double wait = std::max(0.0, wait_s.value_or(settings_.queue_wait_s));
  double delay = 0;
  {
    std::unique_lock<std::mutex> lock(mu_);
    const auto free = [&] { return !held_; };
    ++waiting_;
    bool got = true;
    if (!abandoned) {
      got = cv_.wait_for(lock, std::chrono::duration<double>(wait), free);
    } else {
      const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
      while (!free()) {
        if (abandoned() || std::chrono::steady_clock::now() >= until) {
          got = false;
          break;
        }
        cv_.wait_for(lock, std::chrono::duration<double>(kAbandonSliceS), free);
      }
    }
    --waiting_;
    if (!got) return std::nullopt;
    held_ = true;
    // Negative when the pause is already over; the cap bounds the sleep.
    delay = std::min(next_allowed_ - clock_->now(), settings_.max_pause_s);
  }
  Turn turn(this);
  // An abandoned turn was never used: the next allowed time stays as it was.
  const auto given_up = [&] {
    if (!abandoned || !abandoned()) return false;
    // Detached first, so done() on this turn can no longer record a pause.
    turn.pacer_ = nullptr;
    give_back();
    return true;
  };
  if (delay > 0) {
    if (!abandoned) {
      sleeper_->sleep_for(delay);
    } else {
      // The pause in short steps, so a caller that gives up leaves at once.
      const double until = clock_->now() + delay;
      for (double left = delay; left > 0; left = until - clock_->now()) {
        if (given_up()) return std::nullopt;
        if (sleeper_->sleep_for(std::min(left, kAbandonSliceS))) break;  // woken: the pause ends
      }
    }
  }
  if (given_up()) return std::nullopt;
  return turn;
}

void ForeignPacer::finish(double busy_s) {
  // With share 0.5, a minimum of 0.2 and a maximum of 5, 4 busy seconds give 2 and none give 0.2.
  // The inner max keeps clamp's bounds in order if the maximum is set below the minimum.
  const double pause = std::clamp(std::max(0.0, busy_s) * settings_.share, settings_.min_gap_s,
                                  std::max(settings_.min_gap_s, settings_.max_pause_s));
  {
    std::lock_guard<std::mutex> lock(mu_);
    next_allowed_ = clock_->now() + pause;
    held_ = false;
  }
  cv_.notify_all();
}

void ForeignPacer::give_back() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

int ForeignPacer::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_;
}

double ForeignPacer::next_allowed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return next_allowed_;
}

}  // namespace tally_agent
