#include "tally_agent/tally/proxy/foreign_pacer.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tally_agent {

void ForeignPacer::Turn::done(double busy_s) {
  if (ForeignPacer* pacer = std::exchange(pacer_, nullptr)) pacer->finish(busy_s);
}

ForeignPacer::ForeignPacer(std::shared_ptr<MonotonicClock> clock, std::shared_ptr<Sleeper> sleeper,
                           ForeignPacerSettings settings)
    : clock_(std::move(clock)), sleeper_(std::move(sleeper)), settings_(settings) {}

std::optional<ForeignPacer::Turn> ForeignPacer::turn(std::optional<double> wait_s) {
  const double wait = std::max(0.0, wait_s.value_or(settings_.queue_wait_s));
  double delay = 0;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::duration<double>(wait), [&] { return !held_; })) return std::nullopt;
    held_ = true;
    delay = next_allowed_ - clock_->now();
  }
  Turn turn(this);
  if (delay > 0) sleeper_->sleep_for(std::min(delay, settings_.max_pause_s));
  return turn;
}

void ForeignPacer::finish(double busy_s) {
  const double pause = std::clamp(std::max(0.0, busy_s) * settings_.share, settings_.min_gap_s,
                                  std::max(settings_.min_gap_s, settings_.max_pause_s));
  {
    std::lock_guard<std::mutex> lock(mu_);
    next_allowed_ = clock_->now() + pause;
    held_ = false;
  }
  cv_.notify_one();
}

double ForeignPacer::next_allowed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return next_allowed_;
}

}  // namespace tally_agent
