/*
 * Decides from one observation and the recorded state what to do with the connector and which
 * state comes next. decide is a chain of rules where the first match wins, so their order sets the
 * priorities: suspended autonomy, ownership and clock jumps come before liveness, and liveness
 * before staleness. A healthy connector that goes stale is taken over several calls through STALE
 * and RECOVERY_PENDING to a restart; the caller carries the state and the stale time between
 * calls. Each outcome passes through the Decision constructor, which checks its codes against the
 * fixed lists.
 */
#include "tally_agent/supervisor/restart_contract.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "tally_agent/common/log_format.hpp"

namespace tally_agent::supervisor {

// A new state also needs a row in next_actions and valid_transitions; without them its action text
// is empty and no move out of it is permitted.
const std::vector<std::string_view> ALL_STATES = {STARTING,   HEALTHY,   STALE,
                                                  RECOVERY_PENDING, RESTARTING, PROBATION,
                                                  CRASH_LOOP_SAFE_MODE, STOPPED_BY_ADMIN};

// The codes that may justify a START or RESTART; the Decision constructor throws on any other for
// these two actions.
const std::vector<std::string_view> PRIMARY_REASONS = {
    PROCESS_NOT_RUNNING,       ROLE_HEALTH_STALE,   HEARTBEAT_LOOP_STALE, "COMMAND_POLLER_STALE",
    "COMMAND_LOOP_STALE",      "PROCESS_IDENTITY_CHANGED", "CONTROLLED_UPDATE", "CONTROLLED_REPAIR"};

// A code added to evidence() must be added here as well, or building a Decision with it throws.
const std::vector<std::string_view> EVIDENCE_CODES = {
    "STATUS_FILE_STALE",    "SEQUENCE_NOT_ADVANCING",  "PID_FILE_MISSING",  "IMAGE_PATH_MISMATCH",
    "CREATE_TIME_MISMATCH", "COMMAND_DEADLINE_ACTIVE", "CLOUD_UNREACHABLE", "TALLY_UNREACHABLE"};

namespace {

bool contains(const std::vector<std::string_view>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

const std::map<std::string_view, std::string_view>& next_actions() {
  static const std::map<std::string_view, std::string_view> table = {
      {STARTING, "observe until startup grace expires"},
      {HEALTHY, "observe"},
      {STALE, "take a second observation at least 30s later"},
      {RECOVERY_PENDING, "capture evidence, then restart if the limiter permits"},
      {RESTARTING, "request graceful stop, force only after the grace timeout"},
      {PROBATION, "verify local recovery; no further restart until probation resolves"},
      {CRASH_LOOP_SAFE_MODE, "NO autonomous restart - a human must act"},
      {STOPPED_BY_ADMIN, "NO autonomous restart - resume only on explicit admin action"},
  };
  return table;
}

// STALE and RECOVERY_PENDING admit PROBATION: a connector that died while stale must be
// started again, and the start is recorded as the move to PROBATION before it happens.
const std::map<std::string_view, std::set<std::string_view>>& valid_transitions() {
  // Each state admits itself. RECOVERY_PENDING can be entered only from STALE, safe mode leads
  // only to STARTING or STOPPED_BY_ADMIN, and STOPPED_BY_ADMIN only to STARTING.
  static const std::map<std::string_view, std::set<std::string_view>> table = {
      {STARTING, {STARTING, HEALTHY, STALE, PROBATION, CRASH_LOOP_SAFE_MODE, STOPPED_BY_ADMIN}},
      {HEALTHY, {HEALTHY, STARTING, STALE, RESTARTING, PROBATION, CRASH_LOOP_SAFE_MODE, STOPPED_BY_ADMIN}},
      {STALE, {STALE, STARTING, HEALTHY, RECOVERY_PENDING, PROBATION, CRASH_LOOP_SAFE_MODE, STOPPED_BY_ADMIN}},
      {RECOVERY_PENDING,
       {RECOVERY_PENDING, STARTING, HEALTHY, RESTARTING, PROBATION, CRASH_LOOP_SAFE_MODE, STOPPED_BY_ADMIN}},
      {RESTARTING, {RESTARTING, STARTING, PROBATION, HEALTHY, CRASH_LOOP_SAFE_MODE, STOPPED_BY_ADMIN}},
      {PROBATION, {PROBATION, STARTING, HEALTHY, STALE, RESTARTING, CRASH_LOOP_SAFE_MODE, STOPPED_BY_ADMIN}},
      {CRASH_LOOP_SAFE_MODE, {CRASH_LOOP_SAFE_MODE, STARTING, STOPPED_BY_ADMIN}},
      {STOPPED_BY_ADMIN, {STOPPED_BY_ADMIN, STARTING}},
  };
  return table;
}

}  // namespace

bool is_state(std::string_view name) { return contains(ALL_STATES, name); }
bool is_no_autonomy(std::string_view state) { return state == CRASH_LOOP_SAFE_MODE || state == STOPPED_BY_ADMIN; }
bool is_primary_reason(std::string_view code) { return contains(PRIMARY_REASONS, code); }

std::string_view next_permitted_action(std::string_view state) {
  const auto it = next_actions().find(state);
  return it == next_actions().end() ? std::string_view() : it->second;
}

bool transition_permitted(std::string_view from, std::string_view to) {
  const auto it = valid_transitions().find(from);
  // An unknown starting state permits nothing, not even staying where it is.
  return it != valid_transitions().end() && it->second.count(to) > 0;
}

std::string_view action_name(Action action) {
  switch (action) {
    case Action::DO_NOTHING: return "DO_NOTHING";
    case Action::OBSERVE_ONLY: return "OBSERVE_ONLY";
    case Action::START: return "START";
    case Action::RESTART: return "RESTART";
    case Action::ENTER_SAFE_MODE: return "ENTER_SAFE_MODE";
  }
  return "DO_NOTHING";
}

std::vector<std::string> evidence(const Observation& o) {
  std::vector<std::string> codes;
  // The comparison matches only a known false: progress that could not be determined is empty and
  // adds no evidence.
  if (o.progress_fresh == false) codes.emplace_back("SEQUENCE_NOT_ADVANCING");
  if (!o.pid) codes.emplace_back("PID_FILE_MISSING");
  if (o.image_path_matches == false) codes.emplace_back("IMAGE_PATH_MISMATCH");
  if (o.create_time_matches == false) codes.emplace_back("CREATE_TIME_MISMATCH");
  if (o.command_deadline_active) codes.emplace_back("COMMAND_DEADLINE_ACTIVE");
  if (!o.cloud_reachable) codes.emplace_back("CLOUD_UNREACHABLE");
  if (!o.tally_reachable) codes.emplace_back("TALLY_UNREACHABLE");
  return codes;
}

Decision::Decision(Action action_in, std::optional<std::string> reason, std::vector<std::string> codes,
                   std::string next, std::string note_in)
    : action(action_in),
      reason_code(std::move(reason)),
      evidence_codes(std::move(codes)),
      next_state(std::move(next)),
      note(std::move(note_in)) {
  // Other actions are not checked, so they may carry no reason, or one such as CRASH_LOOP. A throw
  // here means no Decision exists that could start a process without a valid reason.
  if ((action == Action::START || action == Action::RESTART) &&
      (!reason_code || !is_primary_reason(*reason_code))) {
    throw std::invalid_argument(log::format_message(
        "a %s requires exactly one primary reason code, got %r",
        {std::string(action_name(action)), log::LogValue(reason_code)}));
  }
  for (const auto& code : evidence_codes) {
    if (!contains(EVIDENCE_CODES, code)) {
      throw std::invalid_argument(log::format_message("unknown evidence code %r", {code}));
    }
  }
}

Decision decide(const Observation& o, std::string_view state_view, std::optional<double> previous_stale_at,
                bool limiter_allows, std::optional<std::string> limiter_code) {
  const std::string state(state_view);
  // Comes first so that nothing observed, not even a dead process, brings on a start. The state is
  // returned unchanged, so leaving it has to happen outside this function.
  if (is_no_autonomy(state)) {
    return Decision(Action::DO_NOTHING, std::nullopt, {}, state,
                    log::format_message("autonomy suspended in %s; a human must act", {state}));
  }
  if (!o.supervisor_lock_held) {
    return Decision(Action::OBSERVE_ONLY, std::nullopt, {}, state, "another supervisor holds the recovery lock");
  }
  // Going back to STARTING discards the staleness seen so far: the next stale observation counts
  // as a first one again.
  if (o.wall_clock_jumped) {
    return Decision(Action::DO_NOTHING, std::string(SLEEP_RESUME_RESET), {}, std::string(STARTING),
                    "wall clock jumped (sleep/hibernate); staleness is not measurable across a suspend");
  }
  if (o.update_owns_process || o.repair_owns_process) {
    return Decision(Action::OBSERVE_ONLY, std::nullopt, {}, state, "an update or repair owns this process");
  }
  const auto codes = evidence(o);
  // Placed before the grace and liveness checks, so a crashed process goes to safe mode instead of
  // being started once more.
  if (o.must_stop_restarting) {
    const std::string reason = o.stop_restarting_reason.value_or(std::string(CRASH_LOOP));
    return Decision(Action::ENTER_SAFE_MODE, reason, codes, std::string(CRASH_LOOP_SAFE_MODE),
                    log::format_message("restarting is now producing dumps faster than they can be kept: %s",
                                        {reason}));
  }
  // Must precede the liveness check, or a connector still coming up could be started a second
  // time.
  if (o.within_startup_grace) return Decision(Action::DO_NOTHING, std::nullopt, {}, state, "within startup grace");
  // A dead process needs no second observation, unlike a stale one. The limiter arguments play no
  // part in this decision.
  if (!o.process_alive) {
    return Decision(Action::START, std::string(PROCESS_NOT_RUNNING), codes, std::string(PROBATION));
  }
  // Unknown progress passes as healthy, since only a known false counts as stale. That is why the
  // note below can tell the two cases apart just by whether a value is present.
  if (o.progress_fresh != false) {
    return Decision(Action::DO_NOTHING, std::nullopt, {}, std::string(HEALTHY),
                    o.progress_fresh ? "progress is advancing" : "progress could not be determined; assuming healthy");
  }
  // An outage excuses the staleness only when no stale_reason was given; with one, the rules below
  // still apply.
  if ((!o.cloud_reachable || !o.tally_reachable) && !o.stale_reason) {
    return Decision(Action::DO_NOTHING, std::nullopt, codes, state, "an outage is not a reason to restart");
  }
  // PROBATION and RESTARTING match neither this test nor the next, so stale progress in them goes
  // straight on to the deadline and limiter checks.
  if (state == HEALTHY || state == STARTING) {
    return Decision(Action::DO_NOTHING, std::nullopt, codes, std::string(STALE), "first stale observation");
  }
  if (state == STALE) {
    // A difference exactly equal to the minimum gap is enough; a smaller one waits, and so does a
    // missing earlier time.
    if (!previous_stale_at || o.now - *previous_stale_at < MIN_OBSERVATION_GAP_SECONDS) {
      return Decision(Action::DO_NOTHING, std::nullopt, codes, std::string(STALE),
                      "second observation too close to the first");
    }
    return Decision(Action::DO_NOTHING, std::nullopt, codes, std::string(RECOVERY_PENDING),
                    "two separated stale observations; capturing evidence");
  }
  // Holds back a restart that is otherwise due while a command may still be within its time; the
  // state stays, so the next call tries again.
  if (o.command_deadline_active) {
    return Decision(Action::DO_NOTHING, std::nullopt, codes, state, "a command deadline has not yet passed");
  }
  // Only the consecutive cap turns into safe mode. Any other limiter refusal still ends in RESTART
  // below, so the caller has to consult the limiter before acting on it.
  if (!limiter_allows && limiter_code == CONSECUTIVE_CAP) {
    return Decision(Action::ENTER_SAFE_MODE, std::string(CONSECUTIVE_CAP), codes, std::string(CRASH_LOOP_SAFE_MODE),
                    log::format_message("restart limiter: %s", {*limiter_code}));
  }
  std::string reason = o.stale_reason.value_or(std::string(ROLE_HEALTH_STALE));
  // An unlisted reason would make the Decision constructor throw, so it is replaced by the general
  // one.
  if (!is_primary_reason(reason)) reason = std::string(ROLE_HEALTH_STALE);
  return Decision(Action::RESTART, reason, codes, std::string(RESTARTING));
}

bool decision_needs_record(const Decision& decision, std::string_view state,
                           std::optional<double> previous_stale_at) {
  if (decision.next_state != state) return true;
  // Covers STALE staying STALE without a stored time: if that were not recorded, each later call
  // would again find no earlier time and the gap test in decide could never pass.
  return decision.next_state == STALE && !previous_stale_at;
}

}  // namespace tally_agent::supervisor
