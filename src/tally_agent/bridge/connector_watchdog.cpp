/*
 * Stateless rules for noticing a resume after sleep, timing commands and building the result for
 * an abandoned one. Callers supply the clock readings, and time-outs and the posting set come from
 * the command catalog.
 */
#include "tally_agent/bridge/connector_watchdog.hpp"

#include <algorithm>
#include <string>

#include "tally_agent/bridge/command_catalog.hpp"
#include "tally_agent/common/text.hpp"

namespace tally_agent {

double loop_gap_seconds(double last_tick_epoch, double now_epoch) { return std::max(0.0, now_epoch - last_tick_epoch); }

// Strictly greater: with the default, a gap of exactly 90 s is not a resume.
bool is_resume_gap(double gap_seconds, double threshold) { return gap_seconds > threshold; }

int command_timeout_seconds(std::string_view command_type) { return command_catalog::table_timeout_s(command_type); }

bool is_posting_command(std::string_view command_type) {
  return command_catalog::posting_commands().count(ascii_upper(trim_text(command_type))) > 0;
}

bool command_wallclock_expired(std::string_view command_type, double started_epoch, double now_epoch,
                               double grace_seconds) {
  // For a table time-out of 120 s and the 30 s grace, 150 s is still in time and 151 s has
  // expired.
  return now_epoch - started_epoch > command_timeout_seconds(command_type) + grace_seconds;
}

CommandResult abandon_plan(std::string_view command_type, std::string_view reason) {
  const std::string lowered = ascii_lower(reason);
  // The cause is read from the reason's wording, so rewording a caller's reason can change the
  // error code.
  const bool after_sleep = lowered.find("sleep") != std::string::npos || lowered.find("gap") != std::string::npos;
  const bool posting = is_posting_command(command_type);
  CommandResult r;
  return r.set("success", false)
      .set("error_code", after_sleep ? "ABANDONED_AFTER_SLEEP" : "WALL_CLOCK_TIMEOUT")
      .set("error_message", std::string(reason))
      .set("needs_verify", posting)
      .set("recoverable", !posting);
}

}  // namespace tally_agent
