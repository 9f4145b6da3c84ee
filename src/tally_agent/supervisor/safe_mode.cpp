/*
 * Runs the way out of safe mode and the refusal shown while it lasts. `exit_step` looks for a
 * person's resume request first and for an automatic reason second, then moves the state to
 * STARTING and clears what would trip the caps again. `suppression` reads the same state record to
 * build a refusal in the limiter's own format. Both depend on the shared SupervisorState, and
 * without one neither does anything.
 */
#include "tally_agent/supervisor/safe_mode.hpp"

#include <cmath>
#include <stdexcept>

#include "tally_agent/common/time_format.hpp"
#include "tally_agent/supervisor/recovery/recovery_log.hpp"
#include "tally_agent/tray/state/supervisor_safe_mode.hpp"

namespace tally_agent::supervisor {
namespace fs = std::filesystem;
using nlohmann::ordered_json;
namespace files = supervisor_safe_mode;

std::optional<fs::path> request_directory(const SupervisorState* state, const std::optional<fs::path>& role_health_dir) {
  if (state && state->path()) return state->path()->parent_path();
  return role_health_dir;
}

std::string safe_mode_time_text(const ordered_json& epoch) {
  if (epoch.is_number()) {
    const double value = epoch.get<double>();
    // Infinity and NaN are no dates, so they fall through to the fallback text like a missing or
    // non-numeric value.
    if (std::isfinite(value)) {
      std::string text = time_format::local_strftime("%d-%m-%Y %H:%M", value);
      if (!text.empty()) return text;
    }
  }
  return "an unknown time";
}

SafeModeGate::SafeModeGate(std::optional<fs::path> request_dir, SupervisorState* state, RestartLimiter& limiter,
                           DumpFolder dump_folder, std::function<void()> released)
    : request_dir_(std::move(request_dir)),
      state_(state),
      limiter_(limiter),
      dump_folder_(std::move(dump_folder)),
      released_(std::move(released)) {}

// False for a null state, which is why `suppression` can use `state_` without a test of its own
// once this has passed.
bool SafeModeGate::in_safe_mode() const { return state_ && state_->state() == CRASH_LOOP_SAFE_MODE; }

// Any failure while gathering the evidence counts as no reason, so safe mode stays on.
std::optional<std::string> SafeModeGate::automatic_release(const ordered_json& was, const ordered_json& since) const {
  try {
    const DiskCheck disk = dump_folder_.disk_check();
    const auto listing = dump_folder_.list();
    // An unlistable dump folder would count as "no dumps" and release a crash-loop safe mode
    // that nobody looked at: no listing, no release.
    if (!listing) throw std::runtime_error("the dump folder " + dump_folder_.path.string() + " cannot be listed");
    return files::automatic_release_reason(was, since, disk.ok, dump_times(*listing), CRASH_LOOP_COUNT,
                                           CRASH_LOOP_WINDOW_SECONDS);
  } catch (const std::exception& e) {
    recovery::supervisor_logger().debug("SUPERVISOR: safe-mode release check failed: %s", std::string(e.what()));
    return std::nullopt;
  }
}

std::optional<std::string> SafeModeGate::exit_step(double now) {
  if (!state_ || !request_dir_) return std::nullopt;
  if (!in_safe_mode()) {
    files::take_resume_request(*request_dir_);  // a resume outside safe mode means nothing
    // Once out of safe mode, the next stay must be announced again.
    announced_ = false;
    return std::nullopt;
  }
  // Read before the transition, so that the closing log line can still describe the stay that is
  // ending. A missing entry becomes null and is shown as an unknown time.
  const ordered_json since = state_->data().value("entered_at", ordered_json(nullptr));
  const ordered_json was = state_->data().value("reason_code", ordered_json(nullptr));
  const std::string when = safe_mode_time_text(since);
  const std::string plain = files::plain_reason(was);
  std::optional<std::string> reason;
  if (files::take_resume_request(*request_dir_)) {
    reason = std::string(files::RESUMED_BY_USER);
  } else {
    reason = automatic_release(was, since);
  }
  if (!reason) {
    // Warns once per stay rather than on each tick.
    if (!announced_) {
      recovery::supervisor_logger().warning(
          "SUPERVISOR: AUTOMATIC RESTART IS OFF (safe mode since %s: %s). A dead connector will NOT be restarted "
          "until a person presses Repair in the tray.",
          when, plain);
      announced_ = true;
    }
    return std::nullopt;
  }
  try {
    // The move comes before the resets: if it throws, the limiter's count, the crash evidence and
    // the announcement flag all stay as they were.
    state_->transition(STARTING, now, Action::DO_NOTHING, *reason);
  } catch (const std::exception& e) {
    recovery::supervisor_logger().error("SUPERVISOR: could not leave safe mode (%s): %s", *reason,
                                        std::string(e.what()));
    return std::nullopt;
  }
  // Without this, a count already at the cap would refuse the first restart after the release. The
  // attempt history is kept, so the hourly cap and the minimum gap still hold.
  limiter_.reset_consecutive();
  // The crashes that put it in safe mode are answered by this release; still counted, they
  // would send it straight back within the same tick.
  if (released_) {
    try {
      released_();
    } catch (...) {
    }
  }
  announced_ = false;
  recovery::supervisor_logger().warning(
      "SUPERVISOR: AUTOMATIC RESTART SWITCHED BACK ON (%s) - safe mode had been on since %s because %s", *reason, when,
      plain);
  return reason;
}

std::optional<RestartDecision> SafeModeGate::suppression(double now) {
  if (!in_safe_mode()) return std::nullopt;
  const ordered_json since = state_->data().value("entered_at", ordered_json(nullptr));
  const ordered_json was = state_->data().value("reason_code", ordered_json(nullptr));
  RestartDecision decision;
  decision.allowed = false;
  decision.code = std::string(files::SAFE_MODE_CODE);
  decision.reason = "automatic restart is off since " + safe_mode_time_text(since) + ": " + files::plain_reason(was);
  // The counts come from the limiter for information only; the refusal itself rests on the state,
  // whatever the limiter would allow.
  decision.attempts_last_hour = limiter_.attempts_last_hour(now);
  decision.consecutive = limiter_.consecutive();
  return decision;
}

}  // namespace tally_agent::supervisor
