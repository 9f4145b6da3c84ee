// The pacer of other programs' requests: one of them at a time past the turn, and after one
// kept Tally busy t seconds the next waits at least max(1 s, t), at most 30 s, so other
// programs get at most about half of Tally's time. One per request handler (so one for both
// loopback listeners); every call is thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "tally_agent/common/clock.hpp"

namespace tally_agent {

struct ForeignPacerSettings {
  double min_gap_s = 1.0;     // MIN_GAP_S
  double share = 1.0;         // SHARE
  double max_pause_s = 30.0;  // MAX_PAUSE_S
  double queue_wait_s = 60.0; // QUEUE_WAIT_S

  // No pause between requests (one at a time still); for measurements.
  static ForeignPacerSettings off() { return ForeignPacerSettings{0.0, 0.0, 0.0, 60.0}; }
};

class ForeignPacer {
 public:
  // One request's turn. `done` ends it (once; later calls do nothing); a turn dropped without
  // `done` ends as if the request kept Tally busy 0 s.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : pacer_(std::exchange(other.pacer_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { done(0.0); }
    void done(double busy_s);

   private:
    friend class ForeignPacer;
    explicit Turn(ForeignPacer* pacer) : pacer_(pacer) {}
    ForeignPacer* pacer_;
  };

  // `clock` gives the monotonic time of the next allowed turn; `sleeper` waits the pause.
  ForeignPacer(std::shared_ptr<MonotonicClock> clock, std::shared_ptr<Sleeper> sleeper,
               ForeignPacerSettings settings = {});

  // The turn, or nothing when it did not come within `wait_s` (default: the queue wait) or
  // `abandoned` (asked at least every 50 ms while waiting and pausing) answered true; an
  // abandoned turn leaves the next allowed time as it was.
  std::optional<Turn> turn(std::optional<double> wait_s = std::nullopt, const std::function<bool()>& abandoned = {});

  const ForeignPacerSettings& settings() const { return settings_; }
  // The monotonic time before which no further turn starts.
  double next_allowed() const;
  // Requests waiting for a turn now.
  int waiting() const;

 private:
  void finish(double busy_s);
  void give_back();

  std::shared_ptr<MonotonicClock> clock_;
  std::shared_ptr<Sleeper> sleeper_;
  ForeignPacerSettings settings_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int waiting_ = 0;
  double next_allowed_ = 0;
};

}  // namespace tally_agent
