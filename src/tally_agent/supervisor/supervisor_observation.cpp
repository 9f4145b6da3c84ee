/*
 * Gathers what can be known about the connector in one tick and turns it into a decision.
 * Observation reads the pid, probes the process and accepts the beacon's age only if the beacon is
 * not rejected; the generation memory carries the accepted generation and last rejection between
 * ticks. The engine step combines that observation with health problems, the limiter's gate and
 * the stored state, records any transition, and maps the contract's action to a tick decision.
 * Failed probes in the guarded steps lead to unknown values, not to proof of a fault.
 */
#include "tally_agent/supervisor/supervisor_observation.hpp"

#include <exception>

#include "platform/process.hpp"
#include "tally_agent/supervisor/evidence/connector_freshness.hpp"
#include "tally_agent/supervisor/evidence/freshness_beacon.hpp"
#include "tally_agent/supervisor/recovery/recovery_log.hpp"

namespace tally_agent::supervisor {

namespace {

const log::Logger& logger() { return recovery::supervisor_logger(); }

// Missing keys become null, so any two beacons can be compared field by field, and a change in any
// one of the three makes a new generation.
nlohmann::json generation_of(const nlohmann::json& beacon) {
  nlohmann::json g = nlohmann::json::object();
  for (const char* key : {"pid", "start_nonce", "process_created_at"}) {
    const auto it = beacon.find(key);
    g[key] = it == beacon.end() ? nlohmann::json(nullptr) : *it;
  }
  return g;
}

}  // namespace

// Unknown stays empty and is not folded into false, because false marks the process as a different
// program.
std::optional<bool> identity_flag(Identity identity) {
  if (identity == Identity::kTrue) return true;
  if (identity == Identity::kFalse) return false;
  return std::nullopt;
}

TickObservation observe_connector(const ObservationSettings& settings, const ProcessProbes& probes, double now,
                                  GenerationMemory& memory, SupervisorState* state) {
  TickObservation seen;
  try {
    seen.pid = probes.read_pid(settings.lock_file);
  } catch (...) {
    // A pid that cannot be read is treated like no pid: not running, hence not alive.
    seen.pid.reset();
  }
  const bool running = seen.pid && probes.running(seen.pid);
  seen.identity = running ? probes.identity(seen.pid, settings.image_markers) : Identity::kUnknown;
  // Another program under a reused pid is no connector: it is never stopped, and a START is
  // considered instead. An unreadable image leaves the process counted as alive.
  seen.alive = running && seen.identity != Identity::kFalse;
  if (running) {
    seen.create_time = probes.create_time(seen.pid);
    seen.executable = probes.image_path(seen.pid);
  }
  std::optional<std::string> rejection;
  if (seen.alive) {
    try {
      const auto beacon = read_beacon(settings.freshness_file);
      if (beacon) {
        RunningProcess process;
        process.pid = seen.pid;
        process.created_at = seen.create_time;
        process.executable = seen.executable;
        if (!settings.agent_id.empty()) process.agent_id = settings.agent_id;
        if (!settings.device_id.empty()) process.device_id = settings.device_id;
        process.role = "connector";
        process.now = now;
        const EvidenceVerdict verdict = validate(beacon, process);
        // A reused pid is kept apart from ordinary rejections: it shows that the writer is gone,
        // while a rejection only makes the beacon useless as evidence.
        if (verdict.reason == BEACON_PID_REUSED) {
          seen.pid_reused = true;
          if (const auto it = beacon->find("process_created_at"); it != beacon->end() && it->is_number()) {
            seen.written_by_created_at = it->get<double>();
          }
        } else if (verdict.verdict == EVIDENCE_VALID) {
          const nlohmann::json generation = generation_of(*beacon);
          // The first accepted beacon only fills the memory. If pid 100 was accepted before and a
          // valid beacon now names 200, that counts as a reset.
          if (memory.accepted_generation && *memory.accepted_generation != generation) {
            if (state && state->previous_stale_at()) {
              logger().warning(
                  "SUPERVISOR: process generation changed - discarding the stale-observation baseline from the "
                  "previous generation");
              // A stale mark left by the previous process would otherwise count against the new
              // one.
              state->clear_previous_stale_at();
            }
            ++memory.generation_resets;
          }
          memory.accepted_generation = generation;
        } else {
          rejection = verdict.text();
        }
      }
    } catch (...) {
      rejection.reset();  // a guard that fails has no opinion
    }
    // An absent beacon or a failed check also gets here, so the age is withheld only for a
    // rejected beacon or a reused pid.
    if (!rejection && !seen.pid_reused) seen.effective_age_s = freshness_deadline_age_s(settings.freshness_file, now);
  }
  if (seen.pid_reused) {
    // Positive evidence that the connector is not running, whatever runs under its pid now:
    // not alive, so a connector is started, and not the connector, so it is never stopped.
    const std::string text = std::string(EVIDENCE_FOREIGN_GENERATION) + ":" + std::string(BEACON_PID_REUSED);
    // The error is logged only when the text changes, while the counter below rises on each tick.
    if (memory.last_rejection != text) {
      logger().error(
          "SUPERVISOR: freshness beacon rejected (%s) - pid %s now belongs to a later process, so the connector that "
          "wrote it is not running",
          text, seen.pid);
    }
    memory.last_rejection = text;
    ++memory.rejected_beacons;
    seen.alive = false;
    // Set together with alive so that callers see the same result as for a foreign program under
    // the pid. The early return leaves this case out of the rejection handling below.
    seen.identity = Identity::kFalse;
    return seen;
  }
  if (rejection) {
    if (memory.last_rejection != rejection) {
      logger().error(
          "SUPERVISOR: freshness beacon rejected (%s) - it does not belong to the running connector, so it proves "
          "nothing about it; starting a fresh grace window",
          *rejection);
    }
    memory.last_rejection = rejection;
    ++memory.rejected_beacons;
    seen.effective_age_s.reset();
    seen.beacon_rejected = true;
  } else {
    // Forgetting the last rejection lets the same one be logged again if it returns after a tick
    // without it.
    memory.last_rejection.reset();
  }
  return seen;
}

bool supervisor_lock_held(const std::optional<std::filesystem::path>& lock_path, const ProcessProbes& probes,
                          const std::vector<std::string>& markers) {
  // Only a positive finding of another supervisor answers false; a missing path or a failing probe
  // counts as holding the lock.
  if (!lock_path) return true;
  try {
    const int own = probes.own_pid ? probes.own_pid() : platform::current_pid();
    return !probes.another_supervisor(*lock_path, own, markers);
  } catch (...) {
    return true;
  }
}

EngineDecision engine_decide(const EngineInputs& inputs, SupervisorState& state, RestartLimiter& limiter,
                             int* unreadable_health_ticks) {
  const TickObservation& seen = inputs.seen;
  std::optional<bool> progress_fresh;
  // An age of exactly 180 s is still fresh. Without an age the value stays unknown.
  if (seen.effective_age_s) progress_fresh = *seen.effective_age_s <= FROZEN_AGE_THRESHOLD_S;
  bool readable = false;
  bool unreadable = false;
  for (const auto& problem : inputs.progress_problems) {
    if (problem.rfind(EVIDENCE_UNAVAILABLE_PREFIX, 0) == 0) {
      unreadable = true;
    } else {
      readable = true;
    }
  }
  if (readable) {
    // One readable problem outweighs a fresh beacon and any unreadable problems beside it.
    progress_fresh = false;
  } else if (unreadable) {
    // Unreadable health turns fresh into unknown but leaves stale as it is: an age of 20 s ends as
    // unknown, one of 200 s stays false.
    if (progress_fresh != false) progress_fresh.reset();
    if (unreadable_health_ticks) ++*unreadable_health_ticks;
  }
  Observation o;
  o.now = inputs.now;
  o.process_alive = seen.alive;
  o.pid = seen.pid;
  o.image_path_matches = identity_flag(seen.identity);
  // Left unset when either time is missing, so a missing baseline is not mistaken for a mismatch.
  if (seen.create_time && inputs.baseline_create_time) {
    o.create_time_matches =
        create_time_matches(seen.create_time, inputs.baseline_create_time, OBSERVATION_CREATE_TIME_TOLERANCE_S);
  }
  o.health_pid = seen.pid;
  o.progress_fresh = progress_fresh;
  o.within_startup_grace = inputs.in_grace;
  o.update_owns_process = inputs.update_owns_process;
  o.must_stop_restarting = inputs.must_stop_restarting;
  o.stop_restarting_reason = inputs.stop_restarting_reason;
  o.wall_clock_jumped = inputs.wall_clock_jumped;
  if (progress_fresh == false) {
    o.stale_reason = std::string(inputs.progress_problems.empty() ? HEARTBEAT_LOOP_STALE : ROLE_HEALTH_STALE);
  }
  o.executable = seen.executable;
  o.process_start_time = seen.create_time;
  o.supervisor_lock_held = inputs.lock_held;

  // Copied before the transition below can change the state, since both the refusal message and
  // the final mapping need the old one.
  const std::string before = state.state();
  // The gate is an input to the contract, which can then choose another action and name the
  // reason, so it is not applied afterwards.
  const RestartDecision gate = limiter.allow(inputs.now);
  Decision contract = decide(o, before, state.previous_stale_at(), gate.allowed, gate.code);
  EngineDecision out{std::string(ACTION_WAIT), contract.reason_code, contract, o, false};
  if (decision_needs_record(contract, before, state.previous_stale_at())) {
    try {
      state.transition(contract.next_state, inputs.now, contract.action, contract.reason_code,
                       contract.evidence_codes, o);
    } catch (const std::exception& e) {
      // A refused transition is flagged and logged, yet the contract's action is still mapped to a
      // decision below.
      out.transition_refused = true;
      logger().error("SUPERVISOR: state machine refused %s -> %s (%s) - %s", before, contract.next_state,
                     contract.reason_code, e.what());
    }
  }
  switch (contract.action) {
    case Action::START: out.decision = std::string(ACTION_START); break;
    case Action::RESTART: out.decision = std::string(ACTION_RESTART); break;
    case Action::OBSERVE_ONLY:
    case Action::ENTER_SAFE_MODE: out.decision = std::string(ACTION_WAIT); break;
    case Action::DO_NOTHING:
      // OK needs the grace period to be over and a healthy state before or after this tick. During
      // grace even a healthy connector yields WAIT.
      out.decision = std::string(!inputs.in_grace && (before == HEALTHY || contract.next_state == HEALTHY)
                                     ? ACTION_OK
                                     : ACTION_WAIT);
      break;
  }
  return out;
}

std::optional<std::string> veto_reason(std::string_view state, const std::optional<std::string>& crash_stop_reason,
                                       bool wall_clock_jumped) {
  // The first matching cause supplies the text: suspended state, then crash stop, then clock jump.
  // Passed to apply_veto, any text lowers START or RESTART to WAIT.
  if (state == CRASH_LOOP_SAFE_MODE || state == STOPPED_BY_ADMIN) {
    return log::format_message("autonomy suspended in %s - a human must act", {std::string(state)});
  }
  if (crash_stop_reason) {
    return log::format_message("%s - restarting would only produce more dumps", {*crash_stop_reason});
  }
  if (wall_clock_jumped) return std::string("Windows resumed from sleep; staleness is not measurable across a suspend");
  return std::nullopt;
}

}  // namespace tally_agent::supervisor
