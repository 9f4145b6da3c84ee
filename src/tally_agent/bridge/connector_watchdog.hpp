// The sleep watchdog's rules: a gap between two watchdog ticks on the wall clock far longer
// than the tick means the PC slept (or the process was suspended) and has resumed. Also a
// wall-clock overrun test for a command and the result that abandons one. Pure; thread-safe.
#pragma once

#include <string_view>

#include "tally_agent/tally/company/command_result.hpp"

namespace tally_agent {

inline constexpr double RESUME_GAP_THRESHOLD_SECONDS = 90;
inline constexpr double WATCHDOG_TICK_SECONDS = 5;
inline constexpr double WALLCLOCK_GRACE_SECONDS = 30;

// Seconds since the last tick, never below 0 (a clock set back is no gap).
double loop_gap_seconds(double last_tick_epoch, double now_epoch);
bool is_resume_gap(double gap_seconds, double threshold = RESUME_GAP_THRESHOLD_SECONDS);
// The type's table time-out (type trimmed and upper-cased).
int command_timeout_seconds(std::string_view command_type);
// In the posting set (type trimmed and upper-cased).
bool is_posting_command(std::string_view command_type);
// Seconds since the start exceed the type's table time-out plus the grace.
bool command_wallclock_expired(std::string_view command_type, double started_epoch, double now_epoch,
                               double grace_seconds = WALLCLOCK_GRACE_SECONDS);
// The failed result for a command given up after a sleep gap or a wall-clock overrun: a
// posting needs verification before anything is sent again and is not recoverable by retry.
CommandResult abandon_plan(std::string_view command_type, std::string_view reason);

}  // namespace tally_agent
