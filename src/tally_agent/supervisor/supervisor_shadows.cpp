/*
 * Runs second opinions beside a tick's live decision and keeps the places where they differ,
 * without changing that decision. legacy_shadow, veto_shadow and interlock hand a pair of actions
 * to record_disagreement, which counts it and saves it through the supervisor state. The oracle
 * takes two steps in a tick, in this order: oracle_verdict compares the health files with the
 * reading kept from the call before, then oracle_outcome grades the decision against that verdict.
 * The two summaries report what has built up in memory.
 */
#include "tally_agent/supervisor/supervisor_shadows.hpp"

#include <cmath>

#include "tally_agent/common/exception_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/common/utf8.hpp"
#include "tally_agent/supervisor/restart_contract.hpp"
#include "tally_agent/supervisor/supervisor_actions.hpp"

namespace tally_agent::supervisor {

namespace {

using nlohmann::ordered_json;

log::Logger& logger() { return log::get_logger("VedivUvavevizaSupervisor"); }

ordered_json optional_text(const std::optional<std::string>& text, std::size_t max_chars = 0) {
  if (!text) return nullptr;
  return max_chars ? utf8_prefix(*text, max_chars) : *text;
}

// Keeps milliseconds: 30.01234 becomes 30.012. NaN and infinity become null because JSON has no
// number for them.
ordered_json rounded(const std::optional<double>& seconds) {
  if (!seconds || !std::isfinite(*seconds)) return nullptr;
  return std::round(*seconds * 1000.0) / 1000.0;
}

ordered_json iso(const std::optional<double>& at) {
  if (!at || !std::isfinite(*at)) return nullptr;
  return time_format::utc_isoformat(*at);
}

void raise(ordered_json& counts, const std::string& key) {
  counts[key] = counts.contains(key) ? counts[key].get<long long>() + 1 : 1;
}

}  // namespace

// The result says how forceful the second action is next to the first, so swapping the arguments
// turns an escalation into a subtraction. Equal force gives SIDEWAYS.
std::string_view disagreement_direction(std::string_view first, std::string_view second) {
  const int a = action_force(first);
  const int b = action_force(second);
  if (b > a) return ESCALATED;
  if (b < a) return SUBTRACTED;
  return SIDEWAYS;
}

// The state is borrowed and must outlive this object. It may be null: disagreements are then kept
// in memory only and persist does nothing.
DecisionShadows::DecisionShadows(SupervisorState* state, double poll_interval_s)
    : state_(state), poll_interval_s_(poll_interval_s) {}

ordered_json DecisionShadows::record_disagreement(std::string_view kind, std::string_view first,
                                                  std::string_view second, const std::optional<std::string>& reason,
                                                  const std::optional<std::string>& reason_code,
                                                  const TickBaseline& tick, std::optional<double> now) {
  const std::string direction(disagreement_direction(first, second));
  // One disagreement raises two counters, the direction by itself and kind:direction, so adding up
  // the whole object would count it twice.
  raise(counts_, direction);
  raise(counts_, std::string(kind) + ":" + direction);

  // For an interlock the engine's proposal is the first action and the veto's outcome the second;
  // for the other kinds the proposal is the second.
  const bool interlock = kind == KIND_INTERLOCK;
  const ordered_json state = state_ ? ordered_json(state_->state()) : ordered_json(nullptr);
  ordered_json record = ordered_json::object();
  record["kind"] = std::string(kind);
  record["engine_proposal"] = std::string(interlock ? first : second);
  record["interlock_outcome"] = interlock ? ordered_json(std::string(second)) : ordered_json(nullptr);
  record["reason"] = optional_text(reason, 200);
  record["reason_code"] = optional_text(reason_code);
  record["previous_tick_at"] = iso(tick.previous_tick_at);
  record["wall_gap_s"] = rounded(tick.wall_gap_s);
  record["monotonic_gap_s"] = rounded(tick.monotonic_gap_s);
  record["state_before"] = state;
  record["state_after"] = state;
  // With a tick at 1000 and a 30 s interval this is the time 1030 in ISO form; an explicit now
  // replaces the tick's.
  record["next_permitted_check"] = iso(now.value_or(tick.now) + poll_interval_s_);
  record["legacy"] = std::string(first);
  record["engine"] = std::string(second);
  record["direction"] = direction;
  records_.push_back(record);
  while (records_.size() > DISAGREEMENT_HISTORY) records_.erase(records_.begin());

  if (direction == ESCALATED) {
    logger().error(
        "SUPERVISOR: ENGINE WANTED MORE ACTION THAN 1.4.48 (%s -> %s, %s) - the one direction the deterministic "
        "layer must never take",
        std::string(first), std::string(second), reason_code ? reason_code : reason);
  }
  persist();
  return record;
}

// A failure here costs only the saved copy: the counters and the log stay in this object, and the
// next disagreement writes both in full again.
void DecisionShadows::persist() {
  if (!state_) return;
  try {
    auto& data = state_->mutable_data();
    data["disagreements"] = counts_;
    data["disagreement_log"] = records_;
    state_->save();
  } catch (...) {
    logger().debug("SUPERVISOR: could not persist disagreement");
  }
}

std::optional<std::string> DecisionShadows::legacy_shadow(const LegacyShadowInputs& in, const TickBaseline& tick) {
  try {
    // Grace settles the answer as WAIT, so progress problems can raise only an OK to RESTART and
    // have no effect during grace.
    std::string older = in.in_grace ? std::string(ACTION_WAIT)
                                    : decide_action(in.alive, in.effective_age_s, in.require_freshness);
    if (older == ACTION_OK && !in.progress_problems.empty()) older = std::string(ACTION_RESTART);
    if (older != in.live_decision) {
      record_disagreement(KIND_ENGINE_VS_1448, older, in.live_decision,
                          log::format_message("1.4.48 would have said %s", {older}), std::nullopt, tick);
    }
    return older;
  } catch (...) {
    logger().debug("SUPERVISOR: legacy shadow unavailable");
    return std::nullopt;
  }
}

void DecisionShadows::interlock(std::string_view before, std::string_view after, const std::string& veto_reason,
                                const TickBaseline& tick) {
  record_disagreement(KIND_INTERLOCK, before, after, veto_reason, std::nullopt, tick);
}

void DecisionShadows::veto_shadow(const VetoShadowFacts& facts, const TickBaseline& tick) {
  try {
    Observation o;
    o.now = tick.now;
    o.process_alive = facts.alive;
    o.pid = facts.pid;
    o.image_path_matches = facts.identity;
    o.create_time_matches = facts.create_time_matches;
    o.update_owns_process = facts.update_or_repair_owns;
    // No separate freshness reading is taken: a live RESTART stands for stale progress and any
    // other live decision for fresh, so the shadow tests how the remaining facts weigh on that.
    o.progress_fresh = facts.live_decision != ACTION_RESTART;
    o.stale_reason = std::string(ROLE_HEALTH_STALE);
    const std::string state = state_ ? state_->state() : std::string(HEALTHY);
    const Decision d = decide(o, state, std::nullopt);
    last_shadow_action_ = std::string(action_name(d.action));

    const bool shadow_acts = d.action == Action::START || d.action == Action::RESTART;
    if (shadow_acts && facts.live_decision == ACTION_OK) {
      ++shadow_kill_of_healthy_;
      logger().error(
          "SUPERVISOR: SHADOW ENGINE WOULD HAVE KILLED A HEALTHY CONNECTOR (%s) - this is a release failure, not a "
          "difference",
          d.reason_code);
    }
    // The shadow is reduced to three actions, with whatever is neither RESTART nor START becoming
    // OK. It thus has no WAIT, which is why a live WAIT beside a shadow OK passes as agreement
    // below.
    const std::string shadow(d.action == Action::RESTART ? ACTION_RESTART
                             : d.action == Action::START ? ACTION_START
                                                         : ACTION_OK);
    if (shadow == facts.live_decision || (facts.live_decision == ACTION_WAIT && shadow == ACTION_OK)) return;
    record_disagreement(KIND_SHADOW, facts.live_decision, shadow, d.note.empty() ? std::nullopt : std::optional(d.note),
                        d.reason_code, tick);
  } catch (...) {
    // The shadow never touches the live decision, and its failure is not the tick's.
  }
}

std::optional<independent_health::Verdict> DecisionShadows::oracle_verdict(
    const std::optional<std::filesystem::path>& role_health_dir, const TickBaseline& tick) {
  // Cleared first, so that when this tick yields no verdict oracle_outcome cannot grade the
  // decision with the last tick's.
  tick_verdict_.reset();
  if (!role_health_dir) return std::nullopt;
  try {
    independent_health::Reading reading = independent_health::read_statuses(*role_health_dir);
    std::optional<independent_health::Reading> previous = std::move(previous_reading_);
    const std::optional<double> previous_at = previous_reading_at_;
    previous_reading_ = std::move(reading);
    previous_reading_at_ = tick.now;
    // The first call has nothing to compare with and only stores its reading. Later windows run
    // from one stored reading to the next: 1000 to 1030 gives 30 s.
    if (!previous || !previous_at) return std::nullopt;
    independent_health::Verdict verdict =
        independent_health::judge(*previous, *previous_reading_, tick.now - *previous_at, tick.wall_clock_jumped);
    if (!oracle_counters_) oracle_counters_.emplace();
    last_verdict_state_ = std::string(independent_health::state_name(verdict.state));
    tick_verdict_ = verdict;
    return verdict;
  } catch (...) {
    logger().debug("SUPERVISOR: independent oracle unavailable");
    return std::nullopt;
  }
}

void DecisionShadows::oracle_outcome(std::string_view decision) {
  if (!tick_verdict_) return;
  try {
    if (!oracle_counters_) oracle_counters_.emplace();
    const auto verdict = *tick_verdict_;
    // Used up before it is recorded, so a verdict is counted at most once even if recording throws
    // or the method is called again in the tick.
    tick_verdict_.reset();
    if (!oracle_counters_->record(independent_health::SIDE_ENGINE, std::string(decision), verdict)) return;
    logger().error("SUPERVISOR: THE ENGINE PROPOSED %s FOR A CONNECTOR THE INDEPENDENT ORACLE JUDGED HEALTHY - %s",
                   std::string(decision), utf8_prefix(join_texts(verdict.reasons, "; "), 300));
  } catch (...) {
    logger().debug("SUPERVISOR: could not record the oracle outcome");
  }
}

ordered_json DecisionShadows::disagreement_summary() const {
  ordered_json out = ordered_json::object();
  out["counts"] = counts_;
  out["recent"] = records_;
  out["shadow_kill_of_healthy"] = shadow_kill_of_healthy_;
  return out;
}

ordered_json DecisionShadows::oracle_summary() const {
  ordered_json out = ordered_json::object();
  // The counters come into being with the first verdict; until then the summary holds this one
  // member, false.
  out["available"] = oracle_counters_.has_value();
  if (!oracle_counters_) return out;
  out["last_verdict"] = optional_text(last_verdict_state_);
  out["summary"] = oracle_counters_->summary();
  out["engine_kill_of_independently_healthy"] = oracle_counters_->engine_kill_of_independently_healthy;
  // Null between the first verdict and the first recorded outcome, because verdicts are counted in
  // oracle_outcome.
  const auto rate = oracle_counters_->unknown_rate();
  out["unknown_rate"] = rate ? ordered_json(*rate) : ordered_json(nullptr);
  out["incidents"] = oracle_counters_->incidents;
  return out;
}

}  // namespace tally_agent::supervisor
