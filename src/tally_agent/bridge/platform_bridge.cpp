/*
 * Joins the cloud's command stream to the local Tally client: the constructor builds the command
 * handlers, journals and periodic duties, and a background thread then polls for commands. One
 * pass writes the freshness beacon, runs the duties that are due, sends a heartbeat when its
 * interval is up and polls; the pass answers how long to wait before the next. The handler table,
 * pause state, command records and thread handles are each read under a mutex of their own. The
 * threads hold a shared pointer to the bridge, so it has to be owned by one before start() is
 * called. stop() signals the loop and flushes the outbox but does not join the loop thread;
 * wait_for_loop_exit() does that.
 */
#include "tally_agent/bridge/platform_bridge.hpp"

#include <stdexcept>

#include "platform/power.hpp"
#include "platform/process.hpp"
#include "tally_agent/bridge/admin_commands.hpp"
#include "tally_agent/bridge/bridge_http.hpp"
#include "tally_agent/bridge/command_admission.hpp"
#include "tally_agent/bridge/command_catalog.hpp"
#include "tally_agent/bridge/command_journal.hpp"
#include "tally_agent/bridge/command_quarantine.hpp"
#include "tally_agent/bridge/command_reporter.hpp"
#include "tally_agent/bridge/connector_stale.hpp"
#include "tally_agent/bridge/direct_writes.hpp"
#include "tally_agent/bridge/journaled_write.hpp"
#include "tally_agent/bridge/master_write.hpp"
#include "tally_agent/bridge/voucher_batch.hpp"
#include "tally_agent/bridge/read_commands.hpp"
#include "tally_agent/bridge/readback_wiring.hpp"
#include "tally_agent/bridge/voucher_post.hpp"
#include "tally_agent/bridge/voucher_readback.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/thread_name.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/foundation/build_metadata.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/foundation/runtime_protocol.hpp"
#include "tally_agent/foundation/security.hpp"
#include "tally_agent/supervisor/evidence/connector_freshness.hpp"
#include "tally_agent/tally/governance/tally_circuit.hpp"
#include "tally_agent/common/utf8.hpp"
#include "tally_agent/tally/tally_client.hpp"
#include "tally_agent/tally/tally_posting.hpp"

namespace tally_agent {

namespace {

log::Logger& logger() { return log::get_logger("VedivUvaveviza.PlatformBridge"); }

std::string version_or(std::string_view fallback) {
  const std::string& v = build_version();
  return v.empty() ? std::string(fallback) : v;
}

}  // namespace

// The required parts are checked before construction because the initialiser list already
// dereferences the Tally client. The database is not among them: it may be null, and the journal
// duties then learn so through their enabled checks.
std::shared_ptr<PlatformBridge> PlatformBridge::create(BridgeInputs inputs) {
  if (!inputs.cloud_client || !inputs.tally_client || !inputs.security || !inputs.config || !inputs.stop_event) {
    throw std::invalid_argument("PlatformBridge needs its cloud client, Tally client, security, config and stop event");
  }
  return std::shared_ptr<PlatformBridge>(new PlatformBridge(std::move(inputs)));
}

// Inputs are moved into the members and the collaborators are built from those members, not from
// the emptied inputs. The body then fills the handler table and the duty list; its order matters
// where a later part takes a reference to, or a copy of, an earlier one.
PlatformBridge::PlatformBridge(BridgeInputs in)
    : config_(std::move(in.config)),
      security_(std::move(in.security)),
      cloud_(std::move(in.cloud_client)),
      tally_(std::move(in.tally_client)),
      posting_(in.posting ? std::move(in.posting) : std::make_shared<TallyPosting>(*tally_)),
      db_(std::move(in.db)),
      stop_(std::move(in.stop_event)),
      support_(std::move(in.support_handlers)),
      protocol_(in.protocol ? in.protocol : &process_runtime_protocol()),
      data_dir_(in.data_dir ? *in.data_dir : tally_->runtime().data_dir()),
      clocks_(std::move(in.clocks)),
      tuning_(in.tuning),
      ext_(std::move(in.extensions)),
      admission_(ext_.admission ? ext_.admission : AdmissionController::from_env(config_)),
      poison_(ext_.poison ? ext_.poison : PoisonQuarantine::from_env(config_)),
      http_(std::make_shared<BridgeHttp>(cloud_, security_, config_)),
      reporter_(std::make_unique<CommandReporter>(http_, clocks_, in.compression)),
      journal_(std::make_unique<JournaledWrites>(tally_, db_, config_)),
      cmd_pool_(std::make_shared<CommandPool>("cmd", CMD_WORKERS)),
      local_pool_(std::make_shared<CommandPool>("cmd-local", 1)) {
  // The read-back after a post runs the VERIFY_VOUCHER handler when one is in the table.
  vouchers_ = std::make_unique<VoucherPostHandler>(
      posting_, db_, config_, *journal_, [this](const CommandPayload& payload) -> std::optional<CommandResult> {
        CommandHandler handler;
        {
          // The handler is copied under the lock and called after it is released, so a slow
          // read-back does not hold up others who use the table. The lookup happens at call time,
          // so a VERIFY_VOUCHER handler replaced later through add_handler is the one that runs.
          std::lock_guard lock(table_mu_);
          const auto it = handlers_.find("VERIFY_VOUCHER");
          if (it == handlers_.end()) return std::nullopt;
          handler = it->second;
        }
        return handler(payload);
      });
  handlers_["POST_VOUCHER"] = [this](const CommandPayload& payload) { return vouchers_->cmd_post_voucher(payload); };
  // The master commands run journaled through the master write handler, or directly through
  // these executors when the master journal is off; both prove their writes by the read-back
  // engines on this bridge's Tally client unless the caller brought its own.
  direct_ = std::make_unique<DirectWrites>(tally_, posting_, *journal_);
  for (auto& [type, executor] : direct_->executors()) {
    // An executor the caller supplied for a command type is kept; the bridge's own fills just the
    // gaps.
    if (!ext_.master_writes.direct.count(type)) ext_.master_writes.direct[type] = std::move(executor);
  }
  if (!ext_.master_writes.readback && tally_) {
    // The client is captured by shared pointer, so the factory does not depend on the bridge's
    // lifetime, and a new port is made at each call.
    ext_.master_writes.readback = [tally = tally_] { return make_master_readback_port(tally); };
  }
  batches_ = std::make_unique<VoucherBatchHandler>(posting_, db_, config_, *journal_, *vouchers_);
  handlers_["POST_VOUCHER_BATCH"] = [this](const CommandPayload& payload) {
    return batches_->cmd_post_voucher_batch(payload);
  };
  // The ports are passed by value, so the default executors and the read-back factory must be
  // filled in before this line; later changes to ext_.master_writes would not reach the handler.
  masters_ = std::make_unique<MasterWriteHandler>(db_, config_, *journal_, ext_.master_writes);
  handlers_["CREATE_LEDGER"] = [this](const CommandPayload& p) { return masters_->cmd_create_ledger(p); };
  handlers_["CREATE_GROUP"] = [this](const CommandPayload& p) { return masters_->cmd_create_group(p); };
  handlers_["CREATE_STOCK_ITEM"] = [this](const CommandPayload& p) { return masters_->cmd_create_stock_item(p); };
  handlers_["CREATE_UNIT"] = [this](const CommandPayload& p) { return masters_->cmd_create_unit(p); };
  handlers_["ALTER_LEDGER"] = [this](const CommandPayload& p) { return masters_->cmd_alter_ledger(p); };
  // The agent id and Tally's state are passed as functions, so the reconciler asks for them when
  // it needs them instead of keeping what held at construction.
  reconciler_ = std::make_unique<Reconciler>(ReconcilerParts{
      db_, clocks_, [this] { return http_->agent_id(); }, [this] { return tally_struggling(); },
      Reconciler::RECONCILE_PASS_BUDGET_S});
  if (tally_) {
    reconciler_->set_voucher_engine(voucher_readback_source(tally_));
    reconciler_->set_master_engine(master_readback_source(tally_));
  }
  ack_outbox_ = std::make_unique<AckOutbox>(AckOutboxParts{
      db_, result_route_ack(http_), VoucherPostHandler::journal_result_to_response,
      [](const DbRow& row) { return MasterWriteHandler::master_journal_result_to_response(row); }});
  // Every support type is in the table, wired or not: an unwired one answers HANDLER_NOT_WIRED
  // rather than looking unknown to the cloud.
  for (const auto& [type, key] : command_catalog::support_hook_keys()) {
    // Type and key are captured as copies, since the handler outlives this loop iteration.
    handlers_[type] = [this, type = type, key = key](const CommandPayload& payload) {
      return run_support_command(type, key, payload);
    };
  }
  // The passes settle unknown outcomes at loop start and then periodically, vouchers with the
  // masters' period: an unknown outcome never waits for the next restart.
  const auto post_reconcile_on = [this] { return command_journal::post_reconciliation_enabled(config_.get(), db_ != nullptr); };
  const auto master_reconcile_on = [this] {
    return command_journal::master_reconciliation_enabled(config_.get(), db_ != nullptr);
  };
  // The interval of 0 plays no part, because startup duties run with the interval check bypassed.
  // They are appended after the caller's own startup duties and so run after those.
  ext_.startup_duties.push_back(BridgeDuty{"post_reconcile", 0, post_reconcile_on,
                                           [this] { reconcile_unresolved_post_commands(); },
                                           "STARTUP_RECONCILE_SKIPPED", true});
  ext_.startup_duties.push_back(BridgeDuty{"master_reconcile", 0, master_reconcile_on,
                                           [this] { reconcile_unresolved_master_commands(); },
                                           "STARTUP_MASTER_RECONCILE_SKIPPED", true});
  duties_ = ext_.duties;
  // Marks where the bridge's duties begin behind the caller's; the stamping loop below relies on
  // the two reconcile duties being the first two pushed after this point.
  const std::size_t first_own_duty = duties_.size();
  duties_.push_back(BridgeDuty{"post_reconcile", RECONCILE_INTERVAL_S, post_reconcile_on,
                               [this] { reconcile_unresolved_post_commands(); }, "POST_RECONCILE_SKIPPED", true});
  duties_.push_back(BridgeDuty{"master_reconcile", RECONCILE_INTERVAL_S, master_reconcile_on,
                               [this] { reconcile_unresolved_master_commands(); }, "MASTER_RECONCILE_SKIPPED", true});
  duties_.push_back(BridgeDuty{"journal_outbox", OUTBOX_INTERVAL_S,
                               [this] { return command_journal::post_outbox_enabled(config_.get(), db_ != nullptr); },
                               [this] { flush_completed_command_outbox(); }, "JOURNAL_OUTBOX_FLUSH_SKIPPED", false});
  // Must match the number of reconcile duties pushed directly after first_own_duty. With three
  // caller duties, first_own_duty is 3, so slots 3 and 4 are stamped and journal_outbox in slot 5
  // is not.
  const std::size_t own_reconcile_duties = 2;
  if (!ext_.stop_flush) {
    ext_.stop_flush = [this] {
      flush_completed_command_outbox();
      // True means that the flush returned without throwing; the counts it answers are not looked
      // at.
      return true;
    };
  }
  duties_.push_back(BridgeDuty{"circuit_probe", tuning_.circuit_probe_interval_s,
                               [this] { return tally_adaptive_circuit_enabled(config_->tally_adaptive_circuit_enabled); },
                               [this] { run_circuit_probe(); }, "CIRCUIT_PROBE_SKIPPED", false});
  duties_.push_back(BridgeDuty{"stale_scan", tuning_.stale_scan_interval_s,
                               [this] { return stale_detection_enabled(config_.get()); },
                               [this] { scan_stale_commands(); }, "STALE_SCAN_SKIPPED", false});
  // One slot per duty, at the same index, so this has to follow the last push. A value of 0 means
  // "not run yet" and makes the duty due on the first pass.
  duty_last_run_.assign(duties_.size(), 0.0);
  watchdog_last_tick_ = clocks_.wall->now();
  // The loop start has just run the passes; their next round comes one period later.
  for (std::size_t i = first_own_duty; i < first_own_duty + own_reconcile_duties; ++i) {
    duty_last_run_[i] = watchdog_last_tick_;
  }
  admin_ = std::make_unique<AdminCommands>(*this, [this] { return build_connector_health_snapshot(); });
  admin_->register_handlers();
  reads_ = std::make_unique<ReadCommands>(*this, cloud_);
  reads_->register_handlers();
  // VERIFY_VOUCHER proves the voucher by the read-back engine.
  handlers_["VERIFY_VOUCHER"] = [this](const CommandPayload& payload) {
    return cmd_verify_voucher(*tally_, config_.get(), payload);
  };
}

CommandResult PlatformBridge::collect_diagnostic_bundle(const DiagnosticRequest& request) {
  return admin_->collect_diagnostic_bundle(request);
}

PlatformBridge::~PlatformBridge() {
  std::lock_guard lock(thread_mu_);
  // The loop and the watchdog hold the bridge while they run, so they have ended (or one is
  // ending on this thread).
  for (std::thread* t : {&thread_, &watchdog_thread_}) {
    if (!t->joinable()) continue;
    // A thread cannot join itself, and destroying a std::thread that is still joinable ends the
    // process. When the last reference is dropped on the loop or watchdog thread, that thread is
    // therefore detached.
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
}

void PlatformBridge::add_handler(std::string command_type, CommandHandler handler) {
  // Replaces an existing handler of the same type; lookups made after this see the new one.
  std::lock_guard lock(table_mu_);
  handlers_[std::move(command_type)] = std::move(handler);
}

bool PlatformBridge::has_handler(std::string_view command_type) const {
  std::lock_guard lock(table_mu_);
  return handlers_.find(command_type) != handlers_.end();
}

// Asks the system to stay awake, starts the watchdog and then the loop thread. A refused
// stay-awake request or a watchdog that fails to start is logged and does not keep the loop from
// starting. Calling it again while the loop runs leaves that loop alone.
void PlatformBridge::start() {
  // Only a request the system granted counts: the heartbeat reports what really holds.
  if (const auto refused = platform::keep_system_awake()) {
    exec_state_enabled_.store(false);
    logger().debug("CONNECTOR_STAY_AWAKE_UNAVAILABLE | %s", *refused);
  } else {
    exec_state_enabled_.store(true);
    logger().info("CONNECTOR_STAY_AWAKE_ENABLED");
  }
  // Before the loop, so the registration heartbeat already reports a running watchdog.
  const bool watchdog = start_watchdog();
  {
    std::lock_guard lock(thread_mu_);
    // A loop that died leaves a finished thread behind; it is joined before the new one starts.
    if (thread_.joinable()) {
      // The flag tells a live loop from a finished thread that is still joinable; joining a live
      // one here would block the caller with thread_mu_ held.
      if (thread_running_ && thread_running_->load()) return;
      thread_.join();
    }
    // A new flag for each thread, shared with its lambda, so that a thread that is ending can
    // clear its own flag and not that of its successor.
    auto running = std::make_shared<std::atomic<bool>>(true);
    thread_running_ = running;
    auto self = shared_from_this();
    thread_ = start_named_thread("platform_bridge", [self, running] {
      // An exception that left the thread function would end the process, so the loop's errors
      // stop here. The loop is not restarted from here; is_alive() then answers false and another
      // start() can replace it.
      try {
        self->run_loop();
      } catch (const std::exception& error) {
        logger().error("PLATFORM_BRIDGE_LOOP_ERROR | %s", error.what());
      } catch (...) {
        logger().error("PLATFORM_BRIDGE_LOOP_ERROR | unknown error");
      }
      // The flag is cleared under the mutex that wait_for_loop_exit() waits with. Otherwise the
      // change could fall between its check and its sleep, and the notification would be missed.
      std::lock_guard lock(self->thread_mu_);
      running->store(false);
      self->loop_exited_.notify_all();
    });
  }
  logger().info("PLATFORM_BRIDGE_STARTED | version=%s watchdog=%s", version_or("0.0.0-unknown"),
                watchdog ? "on" : "off");
}

// Answers whether a watchdog is running after the call. When the thread cannot be created it
// answers false and the bridge goes on without one.
bool PlatformBridge::start_watchdog() {
  std::lock_guard lock(thread_mu_);
  // One watchdog serves every loop thread of this bridge; a finished one is replaced.
  if (watchdog_running_ && watchdog_running_->load()) return true;
  if (watchdog_thread_.joinable()) watchdog_thread_.join();
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto self = shared_from_this();
  try {
    watchdog_thread_ = start_named_thread("platform_bridge_watchdog", [self, running] {
      self->watchdog_loop();
      running->store(false);
    });
  } catch (const std::exception& error) {
    logger().warning("WATCHDOG_START_FAILED | %s", error.what());
    return false;
  }
  // Published after the thread exists, so a failed start does not leave a flag that reads as
  // running.
  watchdog_running_ = running;
  return true;
}

bool PlatformBridge::watchdog_running() const {
  std::lock_guard lock(thread_mu_);
  return watchdog_running_ && watchdog_running_->load();
}

bool PlatformBridge::is_alive() const {
  std::lock_guard lock(thread_mu_);
  return thread_.joinable() && thread_running_ && thread_running_->load();
}

// Answers true once the loop has ended, and also when it was not started at all. A negative time
// counts as zero, which makes the call a plain check of the current state.
bool PlatformBridge::wait_for_loop_exit(double seconds) {
  std::unique_lock lock(thread_mu_);
  const bool ended = loop_exited_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)), [this] {
    return !(thread_.joinable() && thread_running_ && thread_running_->load());
  });
  if (!ended) return false;
  // Joining with thread_mu_ held does not wait on the loop thread's own use of that mutex: the
  // cleared flag was read under it, so the thread has already let it go.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return true;
}

// Pauses Tally work, sets the stop event, gives a Tally call in progress up to grace_seconds to
// finish and then flushes the outbox. The order lets results completed during the grace period
// still go out with the flush.
BridgeStopResult PlatformBridge::stop(double grace_seconds) {
  BridgeStopResult out;
  try {
    pause_tally_work("CONNECTOR_SHUTDOWN");
    stop_->set();
  } catch (...) {
  }
  const double until = clocks_.monotonic->now() + std::max(0.0, grace_seconds);
  // Looks at the lane about every 0.1 s and leaves as soon as it is free. With a grace of zero or
  // less the body does not run, and a lane that cannot be read ends the wait.
  while (clocks_.monotonic->now() < until) {
    try {
      if (!tally_->runtime().execution_lane.snapshot().busy) break;
    } catch (...) {
      break;
    }
    clocks_.sleeper->sleep_for(0.1);
  }
  // Runs whether or not the lane became free in time; a flush that throws is logged and leaves
  // outbox_flushed as it was.
  if (ext_.stop_flush && command_journal::post_outbox_enabled(config_.get(), db_ != nullptr)) {
    try {
      out.outbox_flushed = ext_.stop_flush();
    } catch (const std::exception& error) {
      logger().error("SHUTDOWN_OUTBOX_FLUSH_FAILED %s", error.what());
    }
  }
  logger().info("CONNECTOR_SHUTDOWN_COMPLETE | outbox_flushed=%s mutex_released=%s", out.outbox_flushed,
                out.mutex_released);
  return out;
}

ReconcileCounts PlatformBridge::reconcile_unresolved_post_commands(const VoucherReadbackFn& readback_fn) {
  return reconciler_->reconcile_unresolved_post_commands(readback_fn);
}

ReconcileCounts PlatformBridge::reconcile_unresolved_master_commands(const MasterReadbackFn& readback_fn) {
  return reconciler_->reconcile_unresolved_master_commands(readback_fn);
}

nlohmann::ordered_json PlatformBridge::flush_completed_command_outbox(const AckFn& ack_fn) {
  return ack_outbox_->flush_completed_command_outbox(ack_fn);
}

std::string PlatformBridge::pause_reason() const {
  std::lock_guard lock(pause_mu_);
  return pause_reason_;
}

void PlatformBridge::pause_tally_work(std::string reason) {
  std::lock_guard lock(pause_mu_);
  // The reason is stored before the flag is raised, so code that sees the pause and then asks for
  // its reason does not find the earlier text. Both change under the mutex, which keeps two
  // callers from mixing their reason and flag.
  pause_reason_ = std::move(reason);
  paused_.store(true);
}

void PlatformBridge::resume_tally_work() {
  std::lock_guard lock(pause_mu_);
  pause_reason_.clear();
  paused_.store(false);
}

// Answers a copy made under the lock, so the caller can go on reading it while the bridge moves to
// another command.
std::optional<CommandRecord> PlatformBridge::current_command() const {
  std::lock_guard lock(command_mu_);
  return current_command_;
}

std::optional<CommandRecord> PlatformBridge::last_command() const {
  std::lock_guard lock(command_mu_);
  return last_command_;
}

std::optional<double> PlatformBridge::last_hard_timeout_mono() const {
  std::lock_guard lock(abandoned_mu_);
  return last_hard_timeout_mono_;
}

std::size_t PlatformBridge::remembered_results() const {
  std::lock_guard lock(dedup_mu_);
  return recent_results_.size();
}

void PlatformBridge::run_loop() {
  loop_start();
  while (!stop_->is_set()) {
    const double wait = loop_pass();
    // Waits on the stop event rather than sleeping, so stop() cuts the pause short. A wait of 0
    // goes straight into the next pass.
    if (wait > 0) stop_->wait(wait);
  }
}

// Runs on the loop thread before the first pass. A failed first heartbeat is logged and the
// startup duties still run, so reconciliation does not depend on the cloud being reachable.
void PlatformBridge::loop_start() {
  try {
    send_agent_heartbeat();
    logger().info("PLATFORM_BRIDGE_REGISTERED");
  } catch (const std::exception& error) {
    logger().warning("PLATFORM_BRIDGE_REGISTER_FAILED: %s", error.what());
  }
  for (auto& duty : ext_.startup_duties) {
    // A throwaway slot: startup runs skip the interval check, and nothing reads this time
    // afterwards.
    double unused = 0;
    run_duty(duty, unused, clocks_.wall->now(), true);
  }
}

void PlatformBridge::run_duty(BridgeDuty& duty, double& last_run, double now, bool startup) {
  if (duty.enabled && !duty.enabled()) return;
  // With an interval of 600, a last run at 700 and now at 1000, only 300 seconds have passed and
  // the duty is skipped; from 1300 on it runs.
  if (!startup && last_run != 0 && now - last_run < duty.interval_s) return;
  // Stamped before the run, so a duty that throws waits a full interval instead of being tried
  // again on the next pass. A disabled duty returned earlier and keeps its old stamp, so it may be
  // due at once when switched on.
  last_run = now;
  try {
    if (duty.maintenance) {
      // The mark lives in this block, so it is gone when the duty returns or throws and does not
      // cover the duties that follow.
      MaintenanceContext mark;
      duty.run();
    } else {
      duty.run();
    }
  } catch (const std::exception& error) {
    // A startup failure happens once and is worth a warning; a periodic one can recur at each
    // interval and goes to the debug log. Exceptions not derived from std::exception pass on to
    // the caller.
    if (startup) {
      logger().warning("%s | %s", duty.skip_tag, error.what());
    } else {
      logger().debug("%s | %s", duty.skip_tag, error.what());
    }
  }
}

// Answers the seconds to wait before the next pass, 0 meaning none. An exception in one step skips
// the steps after it for this pass, but the loop itself goes on.
double PlatformBridge::loop_pass() {
  const double started = clocks_.wall->now();
  try {
    write_command_freshness("IDLE");
    // Reading and clearing in one atomic step keeps a resume that is signalled during the handling
    // below for the next pass.
    if (resume_detected_.exchange(false)) handle_resume_gap();
    const double now = clocks_.wall->now();
    for (std::size_t i = 0; i < duties_.size(); ++i) run_duty(duties_[i], duty_last_run_[i], now, false);
    if (now - last_heartbeat_at_ >= tuning_.heartbeat_interval_s) {
      // Stamped before sending, so a heartbeat that throws is not repeated until the next interval
      // and cannot block polling on each pass.
      last_heartbeat_at_ = now;
      send_agent_heartbeat();
    }
    // Cleared before the poll so that the check after it speaks of this poll and not of an earlier
    // one.
    long_poll_held_ = false;
    if (poll_commands()) {
      // Work arrived, so the next poll follows at once, and the short interval stays in use for
      // the active window counted from this pass.
      fast_until_ = now + tuning_.poll_active_window_s;
      return 0;
    }
    // A held long poll has already spent the waiting time in the request, so another pause would
    // only delay the next command.
    if (long_poll_held_) return 0;
  } catch (const std::exception& error) {
    const int failures = ++consecutive_failures_;
    logger().warning("PLATFORM_BRIDGE_ERROR: %s (failures=%d)", error.what(), failures);
    // Failures one to nine fall through to the lane check and the normal wait; from the tenth on
    // the longer error pause is used and the lane check is skipped.
    if (failures >= 10) return tuning_.error_pause_s;
  } catch (...) {
    const int failures = ++consecutive_failures_;
    logger().warning("PLATFORM_BRIDGE_ERROR: %s (failures=%d)", "unknown error", failures);
    if (failures >= 10) return tuning_.error_pause_s;
  }
  lane_alert(started);
  const double now = clocks_.wall->now();
  double wait = now < fast_until_ ? tuning_.poll_interval_active_s : tuning_.poll_interval_idle_s;
  if (long_poll_usable(now)) {
    const double to_heartbeat = last_heartbeat_at_ + tuning_.heartbeat_interval_s - now;
    // The wait is shortened so that the heartbeat is not late: with an idle interval of 30 s and
    // 10 s left to the heartbeat it becomes 10. An overdue heartbeat gives a negative rest, and
    // the floor of 0.05 s keeps the loop from spinning.
    wait = std::max(0.05, std::min(wait, to_heartbeat));
  }
  return wait;
}

// Reports a Tally call that holds the lane too long; it does not interrupt the call. The time
// passed in is that of the start of the pass.
void PlatformBridge::lane_alert(double now) {
  try {
    const LaneSnapshot lane = tally_->runtime().execution_lane.snapshot();
    // Both limits are strict: a lane held for exactly 90 s stays silent, and alerts are more than
    // 60 s apart. A lane held for 91 s is a warning, one held for 301 s is critical.
    if (!lane.busy || lane.held_seconds <= 90 || now - last_lane_alert_ <= 60) return;
    last_lane_alert_ = now;
    const std::string op = lane.operation.value_or("None");
    const std::string owner = lane.owner_id.value_or("None");
    if (lane.held_seconds > 300) {
      logger().critical("TALLY_LANE_STUCK operation=%s held=%.0fs owner=%s waiting=%d — Tally call not returning", op,
                        lane.held_seconds, owner, lane.waiting_count);
    } else {
      logger().warning("TALLY_LANE_HELD_LONG operation=%s held=%.0fs owner=%s waiting=%d", op, lane.held_seconds,
                       owner, lane.waiting_count);
    }
  } catch (...) {
    // The alert only informs.
  }
}

void PlatformBridge::write_command_freshness(std::string_view phase, const std::optional<CommandRecord>& command) {
  // Counted before the write is tried, so the sequence advances even when a write fails and the
  // next successful beacon shows that the loop moved on.
  const long long sequence = ++loop_sequence_;
  try {
    supervisor::FreshnessWrite w;
    w.connector_pid = platform::current_pid();
    w.instance_id = security_->device_id();
    w.loop_sequence = sequence;
    w.connector_version = version_or("0.0.0");
    w.phase = std::string(phase);
    // Command details go in only for the COMMAND phase; a command passed with another phase is
    // ignored.
    if (command && phase == "COMMAND") {
      w.command_id = command->id;
      w.command_type = command->type;
      // Without a start time there is nothing to count the deadline from, and the field stays
      // unset. A command started at 1000 with a base of 120 s and a grace of 30 s gets 1150 plus
      // the beacon margin.
      if (command->started_wall > 0) {
        // The same time-out as the hard deadline, so a long command the payload allows is
        // never taken for a frozen loop.
        w.command_deadline = time_format::utc_isoformat(command->started_wall + command->deadline_base_s +
                                                     tuning_.deadline_grace_s + BEACON_DEADLINE_MARGIN_S);
      }
    }
    w.agent_id = http_->agent_id_if_any();
    const std::string device = security_->device_id();
    if (!device.empty()) w.device_id = device;
    std::string error;
    // A failed write is reported by the return value and an error text, and is logged like an
    // exception is. Neither leaves this method, so a beacon that cannot be written does not stop
    // commands from being served.
    if (!supervisor::write_freshness_atomic(data_dir_ / std::string(CONNECTOR_FRESHNESS_FILE), w,
                                            clocks_.wall->now(), &error)) {
      logger().warning("FRESHNESS_WRITE_FAILED | phase=%s error=%s", std::string(phase), utf8_prefix(error, 160));
    }
  } catch (const std::exception& error) {
    logger().warning("FRESHNESS_WRITE_FAILED | phase=%s error=%s", std::string(phase), utf8_prefix(error.what(), 160));
  }
}

}  // namespace tally_agent
