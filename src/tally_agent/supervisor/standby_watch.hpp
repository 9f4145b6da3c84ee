// Telling a PC that slept from a connector that died. The standby watch compares the boot
// clock, which counts sleep (CLOCK_BOOTTIME), with the monotonic clock, which stops during
// it: whenever their difference grew between two looks, the machine slept that long, whether
// or not any power message said so. The connector looks every 15 s on its `standby-watch`
// thread and notes what it finds in its stop reasons; the supervisor's tick can call `tick`
// itself with a sink of its own. The session window's decisions turn the system's
// end-session and power messages into stop reasons. Every call is thread-safe; nothing here
// throws out of the watch thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tally_agent/common/clock.hpp"

namespace tally_agent::supervisor {

class StopReasons;

inline constexpr double STANDBY_LOOK_S = 15.0;
inline constexpr double SLEEP_SEND_BUDGET_S = 1.5;

class StandbyWatch {
 public:
  // Told the seconds asleep whenever a look found the machine slept since the last one.
  using Note = std::function<void(double asleep_s)>;

  StandbyWatch(std::shared_ptr<BootClock> boot, std::shared_ptr<MonotonicClock> monotonic, Note note);
  ~StandbyWatch();  // stops and joins the watch thread
  StandbyWatch(const StandbyWatch&) = delete;
  StandbyWatch& operator=(const StandbyWatch&) = delete;

  // One look: reads the total asleep; when it grew since the previous look, notes the
  // difference. A reading that gives nothing keeps the previous total.
  void tick();
  // The total asleep at the last look, or nothing before the first good reading.
  std::optional<double> previous() const;
  // Starts the `standby-watch` thread looking every `interval_s` (the first look at once);
  // false, and no thread, when the clocks give nothing. The sleeper ends early on stop.
  bool start(double interval_s = STANDBY_LOOK_S, std::shared_ptr<Sleeper> sleeper = nullptr);
  void stop();

 private:
  std::optional<double> reading() const;

  std::shared_ptr<BootClock> boot_;
  std::shared_ptr<MonotonicClock> monotonic_;
  Note note_;
  mutable std::mutex mu_;
  std::optional<double> previous_;
  std::shared_ptr<Sleeper> sleeper_;
  bool stopping_ = false;
  std::thread thread_;
};

// The session window's messages and the codes they carry.
inline constexpr unsigned WM_QUERYENDSESSION = 17;
inline constexpr unsigned WM_ENDSESSION = 22;
inline constexpr unsigned WM_POWERBROADCAST = 0x218;
inline constexpr std::uintptr_t PBT_APMSUSPEND = 4;
inline constexpr std::uintptr_t PBT_APMRESUMESUSPEND = 7;
inline constexpr std::uintptr_t PBT_APMRESUMEAUTOMATIC = 18;
inline constexpr std::uint64_t ENDSESSION_LOGOFF = 0x80000000ULL;
inline constexpr std::string_view SESSION_WATCH_CLASS = "VedivUvavevizaSessionWatch";

// The session window's decision for one message, acted out on `reasons`: the answer for the
// system, or nothing for a message it leaves to the default handling. Never holds the caller
// longer than the send budgets (3 s at the session's end, 1.5 s before sleep).
std::optional<long> on_message(StopReasons& reasons, unsigned message, std::uintptr_t first, std::uint64_t second);

// The connector's start hook for its stop reasons: the run marker, then the session window
// (absent on this platform), then the standby watch, which notes into `reasons`. A failure
// is logged as "STOP_REASON_START_FAILED %s" and start-up goes on. Answers the watch that runs
// (keep it for the life of the run), or nothing.
std::unique_ptr<StandbyWatch> start_stop_reasons(StopReasons& reasons, const std::filesystem::path& data_dir,
                                                 const std::string& version, const Clocks& clocks = {},
                                                 double look_s = STANDBY_LOOK_S);

}  // namespace tally_agent::supervisor
