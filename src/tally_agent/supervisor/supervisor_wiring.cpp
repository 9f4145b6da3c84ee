/*
 * Connects a Supervisor's hooks to the recovery runner, crash watcher, sleep detection,
 * stand-down, safe mode, repair restarts and decision shadows. Construction builds the parts that
 * need only configuration; `attach` builds those that need the Supervisor itself, and until then
 * their hooks give neutral answers. During a tick the hooks pass the tick's facts to these parts,
 * and stand-down and repairs act back through the Supervisor, so its limiter and state stay
 * shared. The hooks capture this object by address, so it must stay in place for as long as they
 * can run, and the attached Supervisor must outlive their use of it.
 */
#include "tally_agent/supervisor/supervisor_wiring.hpp"

#include <exception>
#include <utility>

#include "tally_agent/supervisor/recovery/recovery_log.hpp"

namespace tally_agent::supervisor {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

const log::Logger& logger() { return recovery::supervisor_logger(); }

// A missing key, a null and a value of an unconvertible type all give nothing: a pid of "abc" read
// as int is reported as unknown instead of throwing.
template <typename T>
std::optional<T> optional_of(const ordered_json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  try {
    return it->get<T>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The tick's poll context as the signed command channel reads it.
recovery::PollContext poll_context(const ordered_json& context) {
  recovery::PollContext out;
  // `value` falls back only when the key is absent; a present null or wrong type throws, which is
  // why the nullable fields below go through `optional_of`.
  out.supervisor_version = context.value("supervisor_version", std::string());
  out.instance_id = context.value("instance_id", std::string());
  const ordered_json connector = context.value("connector", ordered_json::object());
  out.connector.process_running = connector.value("process_running", false);
  out.connector.pid = optional_of<int>(connector, "pid");
  out.connector.identity_verified = optional_of<bool>(connector, "identity_verified");
  out.connector.freshness_age_s = optional_of<double>(connector, "freshness_age_s");
  out.disk_free_mb = optional_of<double>(context, "disk_free_mb");
  return out;
}

}  // namespace

// Without an engine data directory there is no runner, crash watcher or handover file, so later
// methods test these pointers before use. The standby watch exists either way.
SupervisorWiring::SupervisorWiring(const SupervisorConfig& config, SupervisorWiringOptions options)
    : config_(config), options_(std::move(options)) {
  const auto dir = engine_data_dir(config_);
  if (options_.recovery && dir) {
    recovery::RecoveryRunnerOptions ro;
    ro.data_dir = *dir;
    ro.base_url = config_.base_url;
    ro.device_id = config_.device_id;
    ro.agent_id = config_.agent_id;
    ro.firm_token = options_.firm_token;
    ro.clocks = options_.clocks;
    runner_ = std::make_unique<recovery::RecoveryRunner>(std::move(ro));
  }
  if (dir) {
    CrashWatcherOptions co;
    co.folder = options_.dump_folder;
    co.data_dir = dir;
    co.version = options_.version;
    co.wall = options_.clocks.wall;
    crash_ = std::make_unique<CrashWatcher>(std::move(co));
    // The supervisor this one replaces may have counted crashes, or missed a dump written just
    // before it ended: its window goes on here. Without one, what lies there now is the baseline.
    handover_ = std::make_unique<HandoverFile>(dir);
    const auto window = handover_->section(CRASH_WINDOW_SECTION);
    if (!window || !crash_->carry_on(*window)) crash_->baseline();
  }
  // Adds up instead of overwriting, so several sleeps reported in one look count together.
  standby_ = std::make_unique<StandbyWatch>(options_.clocks.boot, options_.clocks.monotonic,
                                            [this](double asleep_s) { slept_s_ += asleep_s; });
}

// The sender keeps a bare pointer to the runner, so it must not be called after this object is
// gone. When heartbeats are not signed, the result is an empty function.
SignedHeartbeatSender SupervisorWiring::heartbeat_sender() {
  if (!signs_heartbeats()) return nullptr;
  recovery::RecoveryRunner* runner = runner_.get();
  return [runner](const ordered_json& record) { return runner->send_heartbeat(record); };
}

// Writes only when the window differs from the last one stored. A failed `put` leaves
// `handed_over_` as it was, so the next call tries again even if the window has not changed.
void SupervisorWiring::hand_over_crash_window() {
  if (!crash_ || !handover_) return;
  ordered_json window = crash_->window();
  if (window == handed_over_) return;
  if (handover_->put(CRASH_WINDOW_SECTION, window)) handed_over_ = std::move(window);
}

bool SupervisorWiring::slept_since_last_tick() {
  // Cleared before the watch runs, so a sleep already reported to an earlier tick is not counted
  // twice. A total exactly at the threshold counts as slept.
  slept_s_ = 0;
  standby_->tick();
  if (slept_s_ < SLEPT_SINCE_LAST_TICK_S) return false;
  logger().info("SUPERVISOR: this PC slept %.0fs since the last look - beacon ages do not count across it", slept_s_);
  return true;
}

void SupervisorWiring::poll_commands(const ordered_json& context) {
  if (!runner_ || !runner_->polls_commands()) return;
  recovery::PollContext poll = poll_context(context);
  // Before `attach` there are no repairs, and commands are polled without the restart callbacks.
  if (repairs_) {
    RepairRestarts* repairs = repairs_.get();
    const std::shared_ptr<WallClock> wall = options_.clocks.wall;
    const std::string instance = poll.instance_id;
    // The cloud's restarts are not a person's: they count against the limiter's caps.
    poll.repair_restart = [repairs, wall, instance](const std::string& repair_id) {
      // Reads the clock when the command runs, not when the tick began, so time spent polling is
      // included.
      return nlohmann::json(repairs->restart_for_repair(repair_id, instance, false, wall->now()));
    };
    poll.end_repair = [repairs] { repairs->end_repair(); };
  }
  runner_->poll_commands(poll);
}

// Hooks the caller supplied win; only empty slots are filled. `progress_check` and `after_tick`
// are left exactly as given.
SupervisorHooks SupervisorWiring::hooks(SupervisorHooks given) {
  SupervisorHooks h = std::move(given);
  const auto fill = [](auto& slot, auto wired) {
    if (!slot) slot = std::move(wired);
  };
  fill(h.slept_since_last_tick, [this] { return slept_since_last_tick(); });
  fill(h.stand_down, [this](const TickObservation& seen, double now) {
    if (!stand_down_) return false;
    // Stored before `check`, because the announcement callback set up in `attach` sends this
    // observation and time with its heartbeat.
    seen_ = seen;
    seen_at_ = now;
    return stand_down_->check(seen.alive).has_value();
  });
  fill(h.safe_mode_exit, [this](const TickObservation&, double now) {
    if (safe_mode_) safe_mode_->exit_step(now);
  });
  // Nothing lets the tick carry on; a returned step ends it early with that outcome and pid.
  fill(h.repair_request, [this](const TickObservation&, double now) -> std::optional<RepairStep> {
    if (!repairs_) return std::nullopt;
    const auto step = repairs_->request_step(now);
    if (!step) return std::nullopt;
    return RepairStep{step->outcome, step->launched_pid};
  });
  fill(h.repair_active, [this] { return repairs_ && repairs_->active(); });
  fill(h.before_decision, [this](const TickReport& report) {
    if (shadows_) shadows_->oracle_verdict(config_.role_health_dir, report.baseline);
  });
  fill(h.crash_stop_reason, [this]() -> std::optional<std::string> {
    if (!crash_) return std::nullopt;
    // The scan comes first so the verdict includes new dumps, and the window is saved before the
    // verdict can stop restarts. A caller's own hook in this slot replaces the scan as well.
    crash_->scan();
    hand_over_crash_window();
    return crash_->must_enter_safe_mode();
  });
  fill(h.record_shadow, [this](const TickReport& report, const std::string&) {
    if (!shadows_) return;
    LegacyShadowInputs in;
    in.live_decision = report.decision;
    in.alive = report.seen.alive;
    in.effective_age_s = report.seen.effective_age_s;
    in.in_grace = report.in_grace;
    in.require_freshness = config_.require_freshness;
    in.progress_problems = report.progress_problems;
    shadows_->legacy_shadow(in, report.baseline);
  });
  fill(h.veto_shadow, [this](const TickReport& report) {
    if (!shadows_) return;
    VetoShadowFacts facts;
    facts.live_decision = report.decision;
    facts.alive = report.seen.alive;
    facts.pid = report.seen.pid;
    facts.identity = identity_flag(report.seen.identity);
    facts.create_time_matches = report.create_time_matches;
    facts.update_or_repair_owns = report.update_or_repair_owns;
    shadows_->veto_shadow(facts, report.baseline);
  });
  fill(h.record_veto, [this](const TickReport& report, const std::string& vetoed) {
    // The veto is tested first because it is dereferenced here; the lowered decision is worked out
    // again from the vetoed one.
    if (shadows_ && report.veto) shadows_->interlock(vetoed, apply_veto(vetoed, report.veto), *report.veto, report.baseline);
  });
  fill(h.safe_mode_gate, [this](double now) -> std::optional<RestartDecision> {
    if (!safe_mode_) return std::nullopt;
    return safe_mode_->suppression(now);
  });
  fill(h.after_action, [this](const TickReport& report) {
    if (shadows_) shadows_->oracle_outcome(report.decision);
  });
  fill(h.command_poller, [this](const ordered_json& context) { poll_commands(context); });
  return h;
}

// Order matters: the safe-mode gate is built before the repairs, which keep a bare pointer to it.
void SupervisorWiring::attach(Supervisor& watchdog) {
  watchdog_ = &watchdog;
  SupervisorState* state = watchdog.state();
  const std::optional<fs::path> request_dir = request_directory(state, config_.role_health_dir);
  safe_mode_ = std::make_unique<SafeModeGate>(request_dir, state, watchdog.limiter(),
                                              crash_ ? crash_->folder() : options_.dump_folder, [this] {
                                                if (!crash_) return;
                                                // Saving the window after forgetting keeps the next
                                                // supervisor process from carrying on the crashes
                                                // just dropped.
                                                crash_->forget_crashes();
                                                hand_over_crash_window();
                                              });
  stand_down_ = std::make_unique<StandDown>(request_dir, [this](const RestartDecision& suppression) {
    // Without a stored observation there is nothing to announce, so the call is skipped.
    if (watchdog_ && seen_) watchdog_->announce(*seen_, seen_at_, suppression);
  });
  RepairParts parts;
  parts.request_dir = request_dir;
  parts.lock_file = config_.lock_file;
  parts.limiter = &watchdog.limiter();
  parts.safe_mode = safe_mode_.get();
  parts.clocks = options_.clocks;
  parts.stop_only = [this](int pid, double now, const std::string& reason_code) {
    std::optional<std::string> refusal = watchdog_->stop_guarded(pid, now, reason_code);
    // Remembered only when the stop succeeded. If pid 4120 was stopped, the next start passes 4120
    // to `start_replacement` and clears it; a further start without a stop passes nothing.
    if (!refusal) repair_stopped_ = pid;
    return refusal;
  };
  parts.start = [this] {
    // Only a run this repair stopped is labelled as ended by the watchdog.
    const std::optional<int> stopped = std::exchange(repair_stopped_, std::nullopt);
    return watchdog_->start_replacement(stopped, options_.clocks.wall->now());
  };
  parts.alive = [this](int pid) { return watchdog_->process_alive(pid); };
  // Any identity other than `kTrue` counts as not the connector, so an unclear probe never passes
  // for a match.
  parts.is_connector = [this](int pid) { return watchdog_->process_identity(pid) == Identity::kTrue; };
  parts.launched = [this](double now) { watchdog_->note_launch(now); };
  // The watchdog holds one pending code, so a second refusal before the next report replaces the
  // first.
  parts.report_refusal = [this](const std::string& code) { watchdog_->report_later(code); };
  repairs_ = std::make_unique<RepairRestarts>(std::move(parts));
  shadows_ = std::make_unique<DecisionShadows>(state, config_.poll_interval_s);
}

}  // namespace tally_agent::supervisor
