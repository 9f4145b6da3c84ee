/*
 * Measures sleep as growth in the total derived from the boot and monotonic clocks, and turns
 * session and power messages into stop reasons. The watch thread calls tick between pauses, and
 * the mutex guards the previous total, the stop flag and the sleeper it shares with stop. The
 * start hook marks the run first, then starts a watch whose findings go into the same stop
 * reasons.
 */
#include "tally_agent/supervisor/standby_watch.hpp"

#include <exception>

#include "tally_agent/common/exception_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/thread_name.hpp"
#include "tally_agent/supervisor/evidence/stop_reason.hpp"

namespace tally_agent::supervisor {

namespace {

const log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

}  // namespace

StandbyWatch::StandbyWatch(std::shared_ptr<BootClock> boot, std::shared_ptr<MonotonicClock> monotonic, Note note)
    : boot_(std::move(boot)), monotonic_(std::move(monotonic)), note_(std::move(note)) {}

StandbyWatch::~StandbyWatch() { stop(); }

std::optional<double> StandbyWatch::reading() const {
  if (!boot_ || !monotonic_) return std::nullopt;
  return asleep_total_s(*boot_, *monotonic_);
}

void StandbyWatch::tick() {
  const std::optional<double> total = reading();
  std::optional<double> asleep;
  {
    std::lock_guard lock(mu_);
    if (!total) return;  // keep the previous total
    // The first look only sets the baseline. Totals of 100 and then 130 note 30 s asleep; a total
    // that shrank is stored as the new baseline without a note.
    if (previous_ && *total > *previous_) asleep = *total - *previous_;
    previous_ = total;
  }
  // Called after the lock is released, so the callback may call previous() without deadlocking on
  // the mutex.
  if (asleep && note_) note_(*asleep);
}

std::optional<double> StandbyWatch::previous() const {
  std::lock_guard lock(mu_);
  return previous_;
}

bool StandbyWatch::start(double interval_s, std::shared_ptr<Sleeper> sleeper) {
  if (!reading()) return false;
  {
    std::lock_guard lock(mu_);
    // A second start keeps the running thread with its first interval and sleeper, and still
    // answers true.
    if (thread_.joinable()) return true;
    sleeper_ = sleeper ? std::move(sleeper) : std::make_shared<InterruptibleSleeper>();
    stopping_ = false;
  }
  thread_ = start_named_thread("standby-watch", [this, interval_s] {
    logger().info("STANDBY_WATCH_STARTED");
    std::shared_ptr<Sleeper> pause;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        pause = sleeper_;
      }
      try {
        tick();
      } catch (...) {
        logger().debug("STANDBY_WATCH_TICK_FAILED %s", current_error());
      }
      if (pause->sleep_for(interval_s)) return;  // woken: stopping
    }
  });
  return true;
}

void StandbyWatch::stop() {
  std::shared_ptr<Sleeper> pause;
  {
    std::lock_guard lock(mu_);
    // The flag stops a thread that has yet to reach its loop check; the wake below is for one
    // already pausing.
    stopping_ = true;
    pause = sleeper_;
  }
  if (pause) pause->wake();
  // A thread cannot join itself, so a stop that comes from the watch thread, say through the note
  // callback, skips the join.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::optional<long> on_message(StopReasons& reasons, unsigned message, std::uintptr_t first, std::uint64_t second) {
  switch (message) {
    case WM_QUERYENDSESSION:
      reasons.going_away((second & ENDSESSION_LOGOFF) != 0 ? "LOG_OFF" : "WINDOWS_SHUTDOWN");
      return 1;  // the session may end
    case WM_ENDSESSION:
      // A nonzero first parameter means the session really ends, so the pending send gets its
      // time; zero means the shutdown was called off.
      if (first != 0) {
        reasons.wait_going_away(FINAL_SEND_BUDGET_S);
      } else {
        reasons.back("SHUTDOWN_CANCELLED");
      }
      return 0;
    case WM_POWERBROADCAST:
      if (first == PBT_APMSUSPEND) {
        reasons.going_away("SLEEP", SLEEP_SEND_BUDGET_S, true);
      } else if (first == PBT_APMRESUMEAUTOMATIC || first == PBT_APMRESUMESUSPEND) {
        reasons.back("WOKE_FROM_SLEEP");
      }
      return 1;
    default:
      return std::nullopt;
  }
}

std::unique_ptr<StandbyWatch> start_stop_reasons(StopReasons& reasons, const std::filesystem::path& data_dir,
                                                 const std::string& version, const Clocks& clocks, double look_s) {
  try {
    reasons.start_run(data_dir, version);
    // The session window needs the system's end-session and power broadcasts, which this
    // platform does not send to a process; the standby watch below still sees every sleep.
    auto watch = std::make_unique<StandbyWatch>(clocks.boot, clocks.monotonic,
                                                [&reasons](double asleep_s) { reasons.note_standby(asleep_s); });
    // The callback holds a reference to the stop reasons, so they must outlive the returned watch.
    if (!watch->start(look_s)) return nullptr;
    return watch;
  } catch (...) {
    logger().warning("STOP_REASON_START_FAILED %s", current_error());
    return nullptr;
  }
}

}  // namespace tally_agent::supervisor
