/*
 * Watches the connector in a polling loop: each tick observes it, decides whether to wait, start
 * or restart, acts through a guarded executor and reports by heartbeat. Ticks are linked by
 * members that hold the previous times, the creation time known for the pid, the launch attempts
 * and the launch still awaiting verification. A launch made in one tick is closed by a later one,
 * as verified or as gone. What must outlive this process is written before a launch, because the
 * new connector may end this supervisor at once. Without a usable state machine, the ticks fall
 * back to the older beacon-age rule.
 */
#include "tally_agent/supervisor/supervisor_tick.hpp"

#include <algorithm>
#include <exception>

#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/random_id.hpp"
#include "tally_agent/common/state_counter.hpp"
#include "tally_agent/supervisor/evidence/stop_reason.hpp"
#include "tally_agent/supervisor/recovery/recovery_log.hpp"
#include "tally_agent/update/update_journal.hpp"

namespace tally_agent::supervisor {

namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

const log::Logger& logger() { return recovery::supervisor_logger(); }

}  // namespace

Supervisor::Supervisor(SupervisorConfig config, SupervisorWorld world, SupervisorHooks hooks)
    : config_(std::move(config)), world_(std::move(world)), hooks_(std::move(hooks)) {
  instance_id_ = random_hex(12).value_or("000000000000");
  if (!world_.http) world_.http = std::make_shared<HttpClient>();
  // A start function supplied by the caller wins. The default one captures copies of the path, the
  // arguments and the working folder, so it does not depend on this object.
  if (!world_.start) {
    const fs::path exe = config_.connector_executable;
    const std::vector<std::string> args = config_.connector_args;
    const fs::path cwd = data_dir().value_or(fs::temp_directory_path());
    world_.start = [exe, args, cwd]() { return start_connector(exe, args, cwd); };
  }
  // A failure here does not stop the supervisor: `state_` stays null, and later code tests it
  // before each use and takes the fallback path instead.
  try {
    state_ = std::make_unique<SupervisorState>(data_dir(), world_.clocks.monotonic);
    state_->agent_id = config_.agent_id;
    state_->device_id = config_.device_id;
    if (data_dir() && fs::is_directory(*data_dir())) state_->load();
  } catch (const std::exception& e) {
    state_.reset();
    engine_unavailable_ = e.what();
  }
  if (engine_unavailable_) {
    logger().error(
        "SUPERVISOR: DECISION ENGINE NOT AVAILABLE (%s) - falling back to 1.4.48 decide_action; this connector is "
        "not running 1.4.49 logic",
        *engine_unavailable_);
    pending_report_ = std::string(ENGINE_UNAVAILABLE);
  }
  // Restores the recorded attempts, so a new supervisor process does not begin with a fresh
  // restart allowance.
  if (config_.state_file) load_limiter_state(*config_.state_file, limiter_);
  // The supervisor that launched the connector may have been replaced by the connector's own
  // start before it saw the launch verified: this one carries the wait on.
  handover_ = std::make_unique<HandoverFile>(data_dir());
  if (const auto stored = handover_->section(AWAITED_LAUNCH_SECTION)) {
    // The grace runs from the launch, not from this process's start: with a launch at 1000 and a
    // grace of 90 s, a supervisor that starts at 1030 holds back until 1090.
    if (auto launch = awaited_launch_from(*stored, world_.clocks.wall->now())) {
      awaiting_verification_ = true;
      last_launch_ = launch->launched_at;  // and the launch keeps its restart grace
      awaited_ = std::move(launch);
    }
  }
  HeartbeatStepConfig hb;
  hb.base_url = config_.base_url;
  hb.device_id = config_.device_id;
  hb.agent_id = config_.agent_id;
  hb.instance_id = instance_id_;
  hb.lock_file = config_.lock_file;
  hb.heartbeat_sender = config_.heartbeat_sender;
  heartbeat_ = std::make_unique<SupervisorHeartbeat>(hb, limiter_, world_.clocks.wall, world_.http);
}

// The health folder wins over the folder of the state file: with only `/data/limiter.json`
// configured, the answer is `/data`. With neither, the state machine runs in memory only.
std::optional<fs::path> engine_data_dir(const SupervisorConfig& config) {
  if (config.role_health_dir) return config.role_health_dir;
  if (config.state_file) return config.state_file->parent_path();
  return std::nullopt;
}

std::optional<fs::path> Supervisor::data_dir() const { return engine_data_dir(config_); }

std::optional<fs::path> Supervisor::supervisor_lock_path() const {
  if (config_.supervisor_lock_file) return config_.supervisor_lock_file;
  if (const auto dir = data_dir()) return *dir / "supervisor.lock";
  return std::nullopt;
}

// No health folder, or an exception while reading the journal, counts as no update in progress, so
// a broken journal does not end the tick.
bool Supervisor::update_owns(double now) const {
  if (!config_.role_health_dir) return false;
  try {
    return tally_agent::update_owns_process(*config_.role_health_dir / "updates" / "update-journal.json", now);
  } catch (...) {
    return false;
  }
}

void Supervisor::save_limiter() {
  if (config_.state_file) save_limiter_state(*config_.state_file, limiter_, instance_id_);
}

// An exception counts as not delivered, which matters to `tick`: a pending report is dropped only
// after a delivered heartbeat.
bool Supervisor::send_heartbeat(const TickReport& r) {
  SupervisorHeartbeat::Tick t;
  t.now = r.now;
  t.pid = r.seen.pid;
  t.alive = r.seen.alive;
  t.identity = identity_flag(r.seen.identity);
  t.effective_age_s = r.seen.effective_age_s;
  t.decision = r.decision;
  t.execution_result = r.execution_result;
  t.suppression = r.suppression;
  t.launched_pid = r.launched_pid;
  try {
    return heartbeat_->step(t);
  } catch (...) {
    return false;
  }
}

// The callbacks capture `this` and the limiter is passed by address, so an executor built from
// these parts must not outlive the supervisor. The callers here build one locally for each use.
GuardedExecutor::Parts Supervisor::executor_parts() {
  GuardedExecutor::Parts parts;
  const auto dir = data_dir();
  parts.stop = [this](int pid) {
    StopRequest request;
    if (config_.role_health_dir) request.data_dir = *config_.role_health_dir;
    if (!config_.device_id.empty()) request.device_id = config_.device_id;
    if (!config_.agent_id.empty()) request.agent_id = config_.agent_id;
    request.pid = pid;
    request.wait_s = world_.stop_grace_s;
    stop_connector(request, world_.control, world_.clocks);
  };
  parts.start = world_.start;
  parts.limiter = &limiter_;
  // Before the new connector exists: it rewrites run_marker.json at its start and may stop
  // this supervisor at once, so the label, the counted attempt and the state file go first.
  parts.before_start = [this, dir](std::optional<int> stopped, double at) {
    // A plain start passes no stopped pid, so no earlier run gets labelled as ended by the
    // watchdog.
    if (stopped && dir) mark_ended_by_other(*dir, *stopped, std::string(RESTARTED_BY_WATCHDOG), at);
    save_limiter();
    // The launch is on disk before the new connector exists; its outcome replaces this.
    record_exec_outcome(stopped ? EXEC_RESTART : EXEC_START, "LAUNCHING", std::nullopt, std::nullopt);
  };
  parts.record_outcome = [this](std::string_view action, std::string_view outcome,
                                const std::optional<std::string>& reason, std::optional<int> launch_pid,
                                double) { record_exec_outcome(action, outcome, reason, launch_pid); };
  return parts;
}

// Holds just the latest outcome: the LAUNCHING entry written before a launch is overwritten by its
// result, so one still found later means that no result was recorded. A failed write is logged at
// debug level and does not disturb the launch.
void Supervisor::record_exec_outcome(std::string_view action, std::string_view outcome,
                                     const std::optional<std::string>& reason, std::optional<int> launch_pid) {
  if (!state_) return;
  try {
    auto& d = state_->mutable_data();
    d["last_exec_outcome"] = ordered_json{{"action", std::string(action)},
                                          {"outcome", std::string(outcome)},
                                          {"reason_code", json_text::or_null(reason)},
                                          {"launch_pid", json_text::or_null(launch_pid)}};
    if (is_kill_refusal(outcome)) count_up(d, "exec_refusals");
    state_->save();
  } catch (...) {
    logger().debug("SUPERVISOR: could not persist executor outcome");
  }
}

// Changes the flag, the copy in memory and the handover file together, so this process and a
// successor agree. Passing nothing ends the wait in all three.
void Supervisor::await_launch(std::optional<AwaitedLaunch> launch) {
  awaiting_verification_ = launch.has_value();
  awaited_ = launch;
  handover_->put(AWAITED_LAUNCH_SECTION, launch ? awaited_launch_json(*launch) : ordered_json(nullptr));
}

// Answers only when no connector is alive and the launched pid has stopped running; another live
// connector leaves the wait open. Suppose pid 4120 came from a restart and has vanished: the
// result is RESTART_FAILED, and the cleared wait keeps the next tick from reporting it again.
std::optional<std::string> Supervisor::launch_gone(const TickObservation& seen) {
  if (!awaiting_verification_ || !awaited_ || seen.alive || world_.probes.running(awaited_->pid)) return std::nullopt;
  const std::string outcome(awaited_->action == EXEC_RESTART ? RESTART_FAILED : START_FAILED);
  logger().error("SUPERVISOR: the connector launched as pid=%s is gone before it was seen healthy - %s",
                 awaited_->pid, outcome);
  record_exec_outcome(awaited_->action, outcome, std::nullopt, awaited_->pid);
  await_launch(std::nullopt);
  return outcome;
}

// Pairs the creation time remembered for this pid with one probed right now, so a pid that passed
// to another process since the last healthy look shows up as a mismatch. With no remembered time
// for the pid, `known_create_time` stays empty.
KillTarget Supervisor::kill_target(int pid, Identity identity) {
  KillTarget t;
  t.pid = pid;
  t.identity = identity;
  if (const auto it = create_time_baseline_.find(pid); it != create_time_baseline_.end()) {
    t.known_create_time = it->second;
  }
  t.current_create_time = world_.probes.create_time(pid);
  return t;
}

Supervisor::Acted Supervisor::restart_step(double now, std::optional<int> stop_pid, const TickObservation& seen) {
  GuardedExecutor executor(executor_parts());
  std::optional<KillTarget> target;
  // Without a pid to stop, the executor gets a plain start and no kill target.
  if (stop_pid) target = kill_target(*stop_pid, seen.identity);
  const ExecutionResult result = executor.execute(stop_pid ? EXEC_RESTART : EXEC_START, now, target);
  // A suppressed attempt or a refused kill returns before the launch time is touched, so it opens
  // no grace period and leaves an earlier wait in place.
  if (result.outcome == SUPPRESSED) return {result.outcome, result.suppression, std::nullopt};
  if (result.kill_refused()) return {result.outcome, std::nullopt, std::nullopt};
  last_launch_ = now;
  std::optional<AwaitedLaunch> launch;
  // Only a launch with a known pid can be awaited. An attempt that ended without one still starts
  // the grace period, but `await_launch` then closes any earlier wait.
  if (result.launched() && result.launch_pid) {
    launch = AwaitedLaunch{std::string(stop_pid ? EXEC_RESTART : EXEC_START), *result.launch_pid, now};
  }
  await_launch(launch);
  return {result.outcome, std::nullopt, result.launch_pid};
}

// Sends a WAIT heartbeat outside the normal end of a tick, with the limiter saved first.
// `last_report_` is left unchanged.
bool Supervisor::announce(const TickObservation& seen, double now, const RestartDecision& suppression) {
  save_limiter();
  TickReport report;
  report.now = now;
  report.seen = seen;
  report.decision = std::string(ACTION_WAIT);
  report.suppression = suppression;
  return send_heartbeat(report);
}

std::optional<std::string> Supervisor::stop_guarded(int pid, double now, const std::string& reason_code) {
  GuardedExecutor executor(executor_parts());
  // The identity is probed at this moment, not taken from the tick's observation, which may be
  // older than the stop request. An empty answer means the kill was not refused.
  const ExecutionResult result =
      executor.stop_only(kill_target(pid, world_.probes.identity(pid, config_.image_markers)), now, reason_code);
  if (result.kill_refused()) return result.outcome;
  return std::nullopt;
}

// Calls the start function directly instead of going through the executor, so no limiter check
// happens here. A failure in the bookkeeping before the launch is logged and the launch goes
// ahead; an exception from the start itself becomes a recorded RESTART_FAILED.
std::optional<int> Supervisor::start_replacement(std::optional<int> stopped, double now) {
  GuardedExecutor::Parts parts = executor_parts();
  try {
    parts.before_start(stopped, now);
  } catch (...) {
    logger().debug("SUPERVISOR: could not record the repair launch before it");
  }
  std::optional<int> launched;
  try {
    if (parts.start) launched = parts.start();
  } catch (...) {
    launched.reset();
  }
  // A repair restart is a restart, whether or not there was a process to stop.
  record_exec_outcome(EXEC_RESTART, launched ? RESTART_LAUNCHED : RESTART_FAILED, std::nullopt, launched);
  // Set in memory only. `note_launch` writes it to the handover file, so it has to be called after
  // this method.
  awaited_.reset();
  if (launched) awaited_ = AwaitedLaunch{std::string(EXEC_RESTART), *launched, now};
  return launched;
}

void Supervisor::note_launch(double now) {
  // Starts the restart grace. If the pid is unknown, `launch_gone` has nothing to check and
  // answers nothing, so the wait lasts until a tick sees a verified healthy connector or another
  // launch replaces it.
  last_launch_ = now;
  // Awaited whether or not the launch succeeded; only a known pid is handed to the next process.
  awaiting_verification_ = true;
  handover_->put(AWAITED_LAUNCH_SECTION, awaited_ ? awaited_launch_json(*awaited_) : ordered_json(nullptr));
}

Supervisor::Acted Supervisor::guarded_execution(const std::string& action, const EngineDecision& engine, double now,
                                                const TickObservation& seen) {
  if (action != ACTION_START && action != ACTION_RESTART) return {std::string(EXEC_NONE), std::nullopt, std::nullopt};
  if (state_) {
    try {
      // The state move comes before the action. If the state machine refuses it, the exception
      // ends the attempt here, and no process is stopped or started.
      state_->transition(action == ACTION_RESTART ? RESTARTING : PROBATION, now, engine.contract.action,
                         engine.reason_code, engine.contract.evidence_codes, engine.observation);
    } catch (const std::exception& e) {
      logger().error("SUPERVISOR: refusing %s — %s", action, e.what());
      return {std::string(EXEC_NONE), std::nullopt, std::nullopt};
    }
  }
  // Only a restart hands over the observed pid. A restart with no pid seen therefore runs as a
  // plain start.
  Acted acted = restart_step(now, action == ACTION_RESTART ? seen.pid : std::nullopt, seen);
  if (state_) {
    try {
      state_->mutable_data()["last_action_outcome"] = ordered_json{{"action", action},
                                                                   {"reason_code", json_text::or_null(engine.reason_code)},
                                                                   {"result", acted.result},
                                                                   {"launch_pid", json_text::or_null(acted.launched)},
                                                                   {"at", engine.observation.now}};
      state_->save();
      // A launched replacement is on probation until a later tick sees it healthy.
      if (action == ACTION_RESTART && acted.launched && state_->state() == RESTARTING) {
        // A start entered PROBATION before the launch, so only a restart moves here. One that was
        // suppressed, refused or failed stays in RESTARTING for the next tick to judge.
        state_->transition(PROBATION, now, Action::RESTART, engine.reason_code, engine.contract.evidence_codes,
                           engine.observation);
      }
    } catch (...) {
    }
  }
  return acted;
}

// Two paths leave early: a stand-down, which sends no heartbeat, and a finished repair restart,
// which sends its own. In all other ticks the decision passes from the engine or the fallback rule
// through the repair check and the veto before it is acted on.
std::pair<std::string, std::string> Supervisor::tick(std::optional<double> given_now) {
  const double now = given_now.value_or(world_.clocks.wall->now());
  const double mono = world_.clocks.monotonic->now();
  // 1. The tick's baseline, frozen for the whole tick.
  TickReport report;
  report.now = now;
  report.baseline.now = now;
  report.baseline.previous_tick_at = previous_tick_wall_;
  // The first tick has no gap to measure. With a 30 s poll the limit is max(180, 300) = 300 s, so
  // a gap of 301 s counts as a jump; with a 60 s poll the limit is 360 s.
  if (previous_tick_wall_) {
    report.baseline.wall_gap_s = now - *previous_tick_wall_;
    report.baseline.wall_clock_jumped =
        *report.baseline.wall_gap_s > std::max(6.0 * config_.poll_interval_s, 300.0);
  }
  if (previous_tick_monotonic_) report.baseline.monotonic_gap_s = mono - *previous_tick_monotonic_;
  if (hooks_.slept_since_last_tick) {
    try {
      // Asked every tick, so the first one takes the boot clock's baseline.
      if (hooks_.slept_since_last_tick() && previous_tick_wall_) report.baseline.wall_clock_jumped = true;
    } catch (...) {
    }
  }
  const bool jumped = report.baseline.wall_clock_jumped;
  // Updated before any early return or later exception, so the next gap is measured from this tick
  // however it ends.
  previous_tick_wall_ = now;
  previous_tick_monotonic_ = mono;
  // 2.
  if (!monitor_start_) monitor_start_ = now;
  // 3. Observe.
  ObservationSettings settings;
  settings.lock_file = config_.lock_file;
  settings.freshness_file = config_.freshness_file;
  settings.agent_id = config_.agent_id;
  settings.device_id = config_.device_id;
  settings.image_markers = config_.image_markers;
  report.seen = observe_connector(settings, world_.probes, now, generation_, state_.get());
  const TickObservation& seen = report.seen;
  // A rejected beacon restarts the periods counted from `monitor_start_`: the graces for missing
  // freshness and progress, and the startup window if it is still open.
  if (seen.beacon_rejected) monitor_start_ = now;
  // The connector's own creation time under a reused pid: any stop of that pid is refused.
  if (seen.pid_reused && seen.written_by_created_at) create_time_baseline_ = {{*seen.pid, *seen.written_by_created_at}};
  // Checked here because it also clears the wait; the result is held until step 14, where it is
  // reported if the decision is WAIT or OK.
  const std::optional<std::string> launch_failed = launch_gone(seen);
  // 4. Stand-down.
  if (hooks_.stand_down && hooks_.stand_down(seen, now)) {
    // `run_forever` reads this flag after the tick and ends the loop, leaving the connector as it
    // is.
    standing_down_ = true;
    report.decision = std::string(ACTION_WAIT);
    last_report_ = report;
    return {report.decision, report.execution_result};
  }
  // 5. Safe-mode exit.
  if (hooks_.safe_mode_exit) hooks_.safe_mode_exit(seen, now);
  // 6. A repair restart that ended.
  if (hooks_.repair_request) {
    // Other repair outcomes fall through to a normal tick. These two end it, so the decision steps
    // do not act on an observation made before the repair restarted the connector.
    if (const auto repair = hooks_.repair_request(seen, now);
        repair && (repair->outcome == "RESTARTED" || repair->outcome == "RESTART_FAILED")) {
      save_limiter();
      report.decision = std::string(ACTION_RESTART);
      report.execution_result = std::string(repair->outcome == "RESTARTED" ? RESTART_LAUNCHED : RESTART_FAILED);
      report.launched_pid = repair->launched_pid;
      report.heartbeat_delivered = send_heartbeat(report);
      last_report_ = report;
      if (hooks_.after_tick) hooks_.after_tick(report);
      return {report.decision, report.execution_result};
    }
  }
  // 7. Classify.
  const bool fresh_enough = !seen.effective_age_s || *seen.effective_age_s <= FROZEN_AGE_THRESHOLD_S;
  // A live connector with no beacon age still counts as healthy here; whether a missing age
  // matters is left to the later rules. Ending a launch wait needs the stricter
  // `verified_healthy`, with a confirmed identity.
  const bool healthy = seen.alive && fresh_enough;
  const bool verified_healthy = healthy && seen.identity == Identity::kTrue;
  // A negative setting acts as zero, which turns the observation off, and a clock set back gives
  // zero elapsed time instead of a negative one.
  const double window = std::max(0.0, config_.startup_observation_s);
  const double elapsed = std::max(0.0, now - *monitor_start_);
  const bool generation_bound = seen.alive && seen.identity == Identity::kTrue && generation_.accepted_generation &&
                                seen.effective_age_s.has_value();
  if (generation_bound) startup_complete_ = true;
  const bool in_startup = !startup_complete_ && window > 0 && elapsed < window;
  if (in_startup && !startup_logged_) {
    startup_logged_ = true;
    logger().info(
        "SUPERVISOR: startup observation active for %.0fs; waiting for process identity and generation-bound health "
        "before considering a launch",
        window);
  }
  // With a 120 s window and no bound evidence, a tick at 50 s still holds back and one at 120 s
  // ends the startup phase. With a window of zero the first tick ends it without the warning.
  if (!startup_complete_ && elapsed >= window) {
    startup_complete_ = true;
    if (window > 0 && !generation_bound) {
      logger().warning(
          "SUPERVISOR: startup observation expired after %.0fs without complete generation-bound evidence; normal "
          "guarded recovery may now decide",
          window);
    }
  }
  // Replaces the whole map, so it remembers one process at a time. The time is taken from a
  // verified healthy connector, because a later kill is checked against it.
  if (verified_healthy && seen.create_time) create_time_baseline_ = {{*seen.pid, *seen.create_time}};
  if (healthy) {
    limiter_.observe_healthy(now);
  } else {
    limiter_.observe_unhealthy();
  }
  const bool restart_grace = last_launch_ && now - *last_launch_ < config_.grace_after_start_s;
  // This grace holds back the decision through `in_grace`; `progress_grace` below only skips the
  // progress check, leaving its problem list empty.
  const bool missing_grace =
      config_.require_freshness && !seen.effective_age_s && now - *monitor_start_ < config_.missing_freshness_grace_s;
  const bool progress_grace = now - *monitor_start_ < config_.missing_freshness_grace_s;
  // 8. Progress check.
  if (seen.alive && seen.pid && config_.require_role_progress && config_.role_health_dir && !progress_grace) {
    report.progress_problems = health_verify::supervisor_progress_problems(
        *config_.role_health_dir, *seen.pid, now,
        hooks_.progress_check ? hooks_.progress_check : health_verify::ProgressCheck(health_verify::process_local_progress));
  }
  report.in_grace = restart_grace || missing_grace || in_startup;
  // 9. Oracle.
  if (hooks_.before_decision) hooks_.before_decision(report);
  // 10. Decide.
  std::optional<std::string> crash_reason;
  // The reason feeds both the engine and the veto. A hook that throws counts as giving no reason.
  if (hooks_.crash_stop_reason) {
    try {
      crash_reason = hooks_.crash_stop_reason();
    } catch (...) {
      crash_reason.reset();
    }
  }
  std::optional<EngineDecision> engine;
  std::string decision;
  std::optional<double> baseline_create_time;
  if (seen.pid) {
    if (const auto it = create_time_baseline_.find(*seen.pid); it != create_time_baseline_.end()) {
      baseline_create_time = it->second;
    }
  }
  // Stays unset when either time is unknown, which is different from a mismatch.
  if (baseline_create_time && seen.create_time) {
    report.create_time_matches =
        create_time_matches(seen.create_time, baseline_create_time, KILL_CREATE_TIME_TOLERANCE_S);
  }
  const bool repair_owns = hooks_.repair_active && hooks_.repair_active();
  report.update_or_repair_owns = repair_owns || update_owns(now);
  // The older beacon-age rule: the decision without the contract, and its shadow beside it.
  const std::string legacy = report.in_grace
                                 ? std::string(ACTION_WAIT)
                                 : decide_action(seen.alive, seen.effective_age_s, config_.require_freshness);
  if (state_) {
    EngineInputs in;
    in.now = now;
    in.seen = seen;
    in.baseline_create_time = baseline_create_time;
    in.progress_problems = report.progress_problems;
    in.in_grace = report.in_grace;
    in.wall_clock_jumped = jumped;
    in.update_owns_process = report.update_or_repair_owns;
    in.must_stop_restarting = crash_reason.has_value();
    in.stop_restarting_reason = crash_reason;
    in.lock_held = supervisor_lock_held(supervisor_lock_path(), world_.probes, config_.image_markers);
    // The engine works on the live state machine and limiter. The counter passed by address
    // belongs to the supervisor, so it carries over from tick to tick.
    engine = engine_decide(in, *state_, limiter_, &unreadable_health_ticks_);
    if (engine->transition_refused) ++refused_transitions_;
    decision = engine->decision;
  } else {
    // Armed again on every fallback tick, so the missing engine is still reported after an earlier
    // notice was delivered.
    if (!pending_report_) pending_report_ = std::string(ENGINE_UNAVAILABLE);
    decision = legacy;
    // The older rule knows nothing of progress problems, so they are added here. Only OK is raised
    // to RESTART; a WAIT given during a grace period stands.
    if (decision == ACTION_OK && !report.progress_problems.empty()) decision = std::string(ACTION_RESTART);
  }
  // 11. A repair owns the connector.
  if (repair_owns) decision = std::string(ACTION_WAIT);
  // The shadow hook sees the decision as it was before the veto; step 13 overwrites this field if
  // the veto lowers it.
  report.decision = decision;
  // 12. Shadow.
  if (hooks_.record_shadow) hooks_.record_shadow(report, legacy);
  // 13. Veto.
  try {
    // Read after the engine ran, so the veto judges the state the engine left behind. Without a
    // state machine HEALTHY is used, leaving the crash reason and the clock jump as the remaining
    // inputs.
    report.veto = veto_reason(state_ ? state_->state() : std::string(HEALTHY), crash_reason, jumped);
  } catch (...) {
    report.veto.reset();
  }
  if (!report.veto && hooks_.veto_shadow) hooks_.veto_shadow(report);
  const std::string lowered = apply_veto(decision, report.veto);
  if (lowered != decision) {
    logger().warning("SUPERVISOR: %s refused — %s", decision, *report.veto);
    // Called while `report.decision` still holds the original decision, so the hook must run
    // before the assignment below it.
    if (hooks_.record_veto) hooks_.record_veto(report, decision);
    decision = lowered;
    report.decision = decision;
  }
  // 14. Act.
  if (launch_failed && (decision == ACTION_WAIT || decision == ACTION_OK)) {
    // `launch_gone` has already ended the wait, so without this branch the failed launch would be
    // missing from the report. A START or RESTART decision skips it and reports its own result.
    report.execution_result = *launch_failed;
    last_launch_.reset();  // a launch that failed holds no grace: the next tick decides afresh
  } else if (decision == ACTION_WAIT) {
    // Grace periods lead to WAIT, so a new connector can be verified before its grace has run out.
    if (awaiting_verification_) {
      if (verified_healthy) {
        report.execution_result = std::string(RECOVERY_VERIFIED);
        await_launch(std::nullopt);
      } else {
        report.execution_result = std::string(WAITING_FOR_VERIFICATION);
      }
    }
  } else if (decision == ACTION_OK) {
    // With OK and an unconfirmed identity the wait stays open, but no waiting result is reported.
    if (awaiting_verification_ && verified_healthy) {
      report.execution_result = std::string(RECOVERY_VERIFIED);
      await_launch(std::nullopt);
    }
  } else if (decision == ACTION_START || decision == ACTION_RESTART) {
    // With the engine, the state machine must accept the move first. The fallback goes straight to
    // the executor, which can still suppress the attempt or refuse the kill.
    Acted acted = engine ? guarded_execution(decision, *engine, now, seen)
                         : restart_step(now, decision == ACTION_RESTART ? seen.pid : std::nullopt, seen);
    report.execution_result = acted.result;
    report.suppression = acted.suppression;
    report.launched_pid = acted.launched;
  }
  // 15.
  if (!report.suppression && hooks_.safe_mode_gate) report.suppression = hooks_.safe_mode_gate(now);
  // 16.
  if (hooks_.after_action) hooks_.after_action(report);
  // 17.
  const bool pending_used = pending_report_ && report.execution_result == EXEC_NONE;
  // The notice only fills an empty result, so it does not hide a real outcome. It stays pending
  // through busy ticks and failed heartbeats until one delivers it.
  if (pending_used) report.execution_result = *pending_report_;
  // 18.
  save_limiter();
  report.heartbeat_delivered = send_heartbeat(report);
  if (pending_used && report.heartbeat_delivered) pending_report_.reset();
  // 19.
  if (hooks_.command_poller) {
    // Values not known in this tick are sent as JSON null. A poll that throws a standard exception
    // is logged, and the tick still stores its report and calls `after_tick`.
    try {
      ordered_json context = ordered_json::object();
      context["supervisor_version"] = std::string(SUPERVISOR_VERSION);
      context["instance_id"] = instance_id_;
      context["connector"] = ordered_json{{"process_running", seen.alive},
                                          {"pid", json_text::or_null(seen.pid)},
                                          {"identity_verified", json_text::or_null(identity_flag(seen.identity))},
                                          {"freshness_age_s", json_text::or_null(seen.effective_age_s)}};
      context["disk_free_mb"] = json_text::or_null(disk_free_mb(config_.lock_file));
      hooks_.command_poller(context);
    } catch (const std::exception& e) {
      logger().debug("SUPERVISOR: command poll error: %s", e.what());
    }
  }
  last_report_ = report;
  if (hooks_.after_tick) hooks_.after_tick(report);
  return {report.decision, report.execution_result};
}

void Supervisor::run_forever() {
  logger().info("SUPERVISOR: starting (v%s inst=%s) device=%s poll=%ss", SUPERVISOR_VERSION, instance_id_,
                config_.device_id, config_.poll_interval_s);
  // Tested before each tick and again before the sleep, so a stop requested during a tick does not
  // wait out the poll interval.
  const auto stopping = [this] { return stop_requested_.load() || (world_.should_stop && world_.should_stop()); };
  // Without an idle sleeper, the one in the clocks is used and must be present, since it is
  // dereferenced here.
  Sleeper& idle = world_.idle_sleeper ? *world_.idle_sleeper : *world_.clocks.sleeper;
  while (!stopping()) {
    // A standard exception costs one tick: it is logged, and the loop goes on after the usual
    // sleep.
    try {
      tick();
    } catch (const std::exception& e) {
      logger().error("SUPERVISOR: tick error: %s", e.what());
    }
    if (standing_down_) {
      logger().warning("SUPERVISOR: stood down - the person at this PC chose Exit");
      return;
    }
    if (stopping()) return;
    idle.sleep_for(config_.poll_interval_s);
  }
}

void Supervisor::request_stop() {
  // The flag is set before the wake-up; in the other order the loop could wake, find no request
  // and go back to sleep. The sleeper is chosen as in `run_forever`, so the wake reaches the one
  // being slept on.
  stop_requested_.store(true);
  if (world_.idle_sleeper) {
    world_.idle_sleeper->wake();
  } else if (world_.clocks.sleeper) {
    world_.clocks.sleeper->wake();
  }
}

}  // namespace tally_agent::supervisor
