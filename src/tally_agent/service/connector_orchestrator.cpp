/*
 * Builds and runs one pass of the connector. The constructor wires the parts together in a shared
 * record; run() checks the cloud, registers this PC, starts the threads and then stays in the main
 * loop until the stop event is set, after which it stops and joins what it started. Threads hold
 * the record strongly, while callbacks that need the whole record and are kept inside it hold it
 * weakly. The main loop revives the watchdog, which in turn revives the heartbeat thread, the job
 * lane and the platform bridge. The stop event must be set before join_all(), or its unbounded
 * joins would wait on loops that never end.
 */
#include "tally_agent/service/connector_orchestrator.hpp"

#include <exception>
#include <fstream>
#include <sstream>

#include "tally_agent/cloud/cloud_client_security.hpp"
#include "tally_agent/common/exception_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/foundation/build_metadata.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/foundation/role_health.hpp"
#include "tally_agent/foundation/runtime_protocol.hpp"
#include "tally_agent/foundation/security.hpp"
#include "tally_agent/service/boot_trace.hpp"
#include "tally_agent/service/company_profile_cache.hpp"
#include "tally_agent/service/connector_heartbeat.hpp"
#include "tally_agent/service/dashboard_summary.hpp"
#include "tally_agent/service/heartbeat_tick.hpp"
#include "tally_agent/service/log_tail.hpp"
#include "tally_agent/service/loopback_access.hpp"
#include "tally_agent/service/startup_state.hpp"
#include "tally_agent/service/status_collector.hpp"
#include "tally_agent/service/support_commands.hpp"
#include "tally_agent/service/tally_status_source.hpp"
#include "tally_agent/service/thread_diagnostics.hpp"
#include "tally_agent/service/wake_event.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/sync/company_profile_sync.hpp"
#include "tally_agent/sync/job_consumer.hpp"
#include "tally_agent/sync/master_sync.hpp"
#include "tally_agent/sync/sync_job_consumer.hpp"
#include "tally_agent/supervisor/evidence/stop_reason.hpp"
#include "tally_agent/sync/voucher_sync.hpp"
#include "tally_agent/tally/governance/tally_runtime.hpp"
#include "tally_agent/tally/tally_client.hpp"
#include "tally_agent/tally/tally_companies.hpp"
#include "tally_agent/tally/tally_periods.hpp"

namespace tally_agent {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

const log::Logger& logger() { return log::get_logger("VedivUvaveviza"); }

// With no object in the options the process-wide one is used. The constructor keeps the returned
// raw pointer in a bridge callback, so an object passed in by the caller must outlive the pass.
supervisor::StopReasons* stop_reasons_of(const OrchestratorOptions& options) {
  return options.stop_reasons ? options.stop_reasons : &supervisor::process_stop_reasons();
}

// An empty path counts as not given, so the search falls through from the option to the setting,
// then to the application data directory, and last to the current directory. The store, the logs
// and the health snapshot all follow from this one answer.
fs::path resolve_data_dir(const OrchestratorOptions& options, const Config& config) {
  if (!options.data_dir.empty()) return options.data_dir;
  if (!config.data_dir.empty()) return config.data_dir;
  if (auto dir = app_data_dir()) return *dir;
  return fs::current_path();
}

// The lanes' waits are woken by their own stop; they get a sleeper of their own so that a
// lane's stop never cuts short another part's wait.
Clocks lane_clocks(const Clocks& clocks) {
  Clocks own = clocks;
  // Only an interruptible sleeper is replaced. A sleeper of another kind, or none, is passed on as
  // it is, so a caller that brings its own sleeper still controls the lanes' waits. The other
  // clocks stay shared, and the caller's own set is not changed because this is a copy.
  if (dynamic_cast<InterruptibleSleeper*>(clocks.sleeper.get())) own.sleeper = std::make_shared<InterruptibleSleeper>();
  return own;
}

}  // namespace

// Everything one pass builds. Threads of the pass and workers that may outlive it hold this
// record (or the parts inside it) by shared ownership.
struct ConnectorOrchestrator::Parts {
  // The initializers build on each other: data_dir reads options and config, and the later ones
  // read options. Members are initialized in the order they are declared, not in the order of this
  // list, so the fields below must keep their order. Null settings give a default Config, so
  // config is never null afterwards.
  Parts(std::shared_ptr<Config> settings, OrchestratorOptions opts)
      : options(std::move(opts)),
        config(settings ? std::move(settings) : std::make_shared<Config>()),
        data_dir(resolve_data_dir(options, *config)),
        runtime(options.runtime ? options.runtime : &TallyRuntime::process()),
        health(options.health ? options.health : &role_health::process_role_health()),
        startup(options.clocks.wall) {}

  OrchestratorOptions options;
  std::shared_ptr<Config> config;
  fs::path data_dir;
  // This pointer and the next are borrowed, from the options or from the process, and are never
  // freed here. They must outlive every thread that holds this record.
  TallyRuntime* runtime;
  role_health::RoleHealth* health;

  std::shared_ptr<Security> security;
  std::shared_ptr<Database> db;
  std::shared_ptr<TallyClient> tally;
  std::shared_ptr<ConnectorCloudClient> cloud;
  std::unique_ptr<SecurityCloudIdentity> identity;
  std::shared_ptr<MasterSync> master_sync;
  std::shared_ptr<VoucherSync> voucher_sync;
  std::shared_ptr<CompanyProfileSync> profile_sync;
  // Before the lanes: the sync-job lane reads the run's stop event until its thread is joined.
  std::shared_ptr<StopEvent> stop = std::make_shared<StopEvent>();
  std::shared_ptr<SyncJobConsumer> sync_jobs;
  std::shared_ptr<JobConsumer> jobs;
  std::int64_t seq = 0;
  std::shared_ptr<PlatformBridge> bridge;

  std::unique_ptr<BootTrace> trace;
  StartupState startup;
  std::unique_ptr<DashboardSummaryCache> summary;
  std::unique_ptr<CompanyProfileCache> profile_cache;
  std::unique_ptr<TallyStatusCollector> collector;
  WakeEvent force_heartbeat;
  // Keeps plain references to the identity, the cloud client, the startup state, the summary and
  // the profile cache. Members are destroyed in reverse order of declaration, so it has to stay
  // below them to be gone before they are.
  std::unique_ptr<ConnectorHeartbeat> heartbeat;
  std::unique_ptr<HeartbeatTick> tick;

  // The PC was paired while this pass waited to register: the firm came from config.json.
  bool firm_adopted = false;
  // RESTART_CONNECTOR: answered by its hook (pending), acted on once its result is reported.
  std::atomic<bool> restart_pending{false};
  std::atomic<bool> restart_requested{false};
};

// Each part is handed references or shared pointers to parts built before it, so the order of the
// steps matters: security and the store come before the cloud client, and the client before the
// syncs and lanes. The threads of the pass are started later, by run_threads().
ConnectorOrchestrator::ConnectorOrchestrator(std::shared_ptr<Config> config, OrchestratorOptions options)
    : parts_(std::make_shared<Parts>(std::move(config), std::move(options))),
      loopback_(std::make_unique<LoopbackAccess>()) {
  Parts& p = *parts_;
  const Clocks& clocks = p.options.clocks;

  SecurityOptions security_options;
  security_options.data_dir = p.data_dir;
  security_options.wall = clocks.wall;
  security_options.health = p.health;
  p.security = std::make_shared<Security>(security_options);
  p.db = std::make_shared<Database>(p.data_dir / std::string(DB_FILE));
  // Without the store: the posting path's inventory pre-check does not run in the connector.
  p.tally = std::make_shared<TallyClient>(p.config->tally_host, p.config->tally_port, nullptr, *p.runtime);
  adopt_settings_port(p.runtime->port_manager, p.config->tally_port);
  p.cloud = std::make_shared<ConnectorCloudClient>(*p.config, *p.security, p.db.get(), p.data_dir, clocks);
  p.identity = std::make_unique<SecurityCloudIdentity>(*p.security, *p.config);
  MasterSyncOptions master_options;
  master_options.data_dir = p.data_dir;
  p.master_sync = std::make_shared<MasterSync>(*p.config, p.tally, p.cloud, p.db, master_options);
  p.voucher_sync = VoucherSync::create(*p.config, p.tally, p.cloud, p.db);
  p.profile_sync = std::make_shared<CompanyProfileSync>(p.tally, p.cloud);
  std::weak_ptr<Parts> weak = parts_;

  // The sync-job lane also watches this run's stop event: a consumer of a finished run ends
  // with it even when nobody stops it, so a rebuilt orchestrator never has two claiming jobs.
  SyncJobConsumerOptions sync_job_options;
  sync_job_options.run_stop = p.stop.get();
  sync_job_options.data_dir = p.data_dir;
  sync_job_options.sleeper = lane_clocks(clocks).sleeper;
  p.sync_jobs = std::make_shared<SyncJobConsumer>(*p.config, p.cloud, p.tally, *p.security, sync_job_options);

  // The job lane's read-only verification fetches: the active company by the fast probe, the
  // voucher sync's fetch-and-submit operations. Both hold the parts they use.
  VerificationInputs verification;
  verification.active_company = [tally = p.tally]() -> std::optional<std::string> {
    return TallyCompanies(*tally).get_active_company(true);
  };
  verification.fetch_and_submit_verification = [sync = p.voucher_sync](const std::string& company,
                                                                        const std::string& from,
                                                                        const std::string& to) {
    return sync->fetch_and_submit_verification(company, from, to);
  };
  verification.fetch_and_submit_master_verification = [sync = p.voucher_sync](const std::string& company,
                                                                               const std::string& master_type) {
    return sync->fetch_and_submit_master_verification(company, master_type);
  };
  JobCallbacks job_callbacks;
  // Both callbacks capture their own copy of the inputs, because the local variable is gone when
  // the constructor returns. The copies also keep the Tally client and the voucher sync alive for
  // as long as the lane may call them.
  job_callbacks.fetch_statistics = [verification](const ordered_json& payload) {
    return run_fetch_verification(verification, payload).json();
  };
  job_callbacks.fetch_master_identity = [verification](const ordered_json& payload) {
    return run_fetch_master_verification(verification, payload).json();
  };
  JobConsumerOptions job_options;
  job_options.clocks = lane_clocks(clocks);
  job_options.health = p.health;
  p.jobs = std::make_shared<JobConsumer>(*p.config, *p.security, p.db, std::move(job_callbacks), job_options);
  // The start of the heartbeat sequence is the wall clock cut to whole seconds, for example 1000.9
  // gives 1000. A later pass therefore normally starts from a higher number than an earlier one
  // without anything being stored, provided the clock has not been set back.
  p.seq = static_cast<std::int64_t>(clocks.wall->now());

  BridgeInputs inputs;
  inputs.cloud_client = p.cloud;
  inputs.tally_client = p.tally;
  inputs.security = p.security;
  inputs.config = p.config;
  inputs.stop_event = p.stop;
  inputs.db = p.db;
  inputs.data_dir = p.data_dir;
  inputs.extensions.after_report = [weak](const std::string& type, const std::string&, const CommandResult&,
                                          bool delivered) {
    if (const auto parts = weak.lock()) after_report(*parts, type, delivered);
  };
  // Every agent heartbeat refreshes the run marker and carries why the previous run ended.
  supervisor::StopReasons* reasons = stop_reasons_of(p.options);
  // Runs while a heartbeat body is being put together. The fields are merged into "capabilities"
  // one by one, so entries already there stay unless they have the same key, and the object is
  // created if the body has none.
  inputs.extensions.heartbeat_blocks = [reasons](nlohmann::ordered_json& body) {
    reasons->alive();
    const nlohmann::ordered_json fields = reasons->heartbeat_fields();
    for (auto it = fields.begin(); it != fields.end(); ++it) body["capabilities"][it.key()] = it.value();
  };
  // The factory receives this orchestrator half built: the bridge, heartbeat, collector and tick
  // are still null here. It may keep the reference for its handlers to use later, but must not
  // reach for those parts during this call.
  if (p.options.support_handlers) {
    inputs.support_handlers = p.options.support_handlers(*this);
  } else {
    SupportCommandInputs support;
    support.logs = support_logs::LogLocations::from_environment(p.data_dir);
    support.db = p.db;
    support.force_master_sync = [sync = p.master_sync] { sync->trigger_sync(true); };
    support.force_voucher_sync = [sync = p.voucher_sync] { sync->trigger_sync(true); };
    // The restart only marks itself pending here: the process ends once the bridge has
    // reported this command's result and the run has stopped gracefully (after_report).
    support.request_restart = [weak] {
      if (const auto parts = weak.lock()) parts->restart_pending.store(true);
    };
    inputs.support_handlers = make_support_handlers(std::move(support));
  }
  // The inputs are moved into the bridge and must not be used after this. Anything the bridge
  // needs, the support handlers included, has to be set above.
  p.bridge = PlatformBridge::create(std::move(inputs));

  p.trace = std::make_unique<BootTrace>(p.data_dir, clocks.wall);

  DashboardSummaryOptions summary_options;
  summary_options.cloud_url = [config = p.config] { return config->cloud_url.get(); };
  summary_options.bearer_token = [security = p.security] { return security->credentials().agent_token; };
  summary_options.clocks = clocks;
  p.summary = std::make_unique<DashboardSummaryCache>(summary_options);
  p.profile_cache = std::make_unique<CompanyProfileCache>(p.tally, clocks);

  // These hooks are stored in an object that the record itself owns. A shared pointer in them
  // would make the record own itself, and it would never be freed; the weak one lets each hook do
  // nothing, or answer empty, once the record is gone.
  StatusCollectorHooks collector_hooks;
  collector_hooks.last_active_company = [weak]() -> std::optional<std::string> {
    const auto parts = weak.lock();
    // The collector is built before the tick, so the tick is tested as well as the record: until
    // it exists there is no last active company to report.
    return parts && parts->tick ? parts->tick->last_active_company() : std::nullopt;
  };
  collector_hooks.mark_initial_sync_complete = [weak] {
    if (const auto parts = weak.lock()) parts->startup.mark_initial_sync_complete();
  };
  collector_hooks.company_switched = [weak] {
    // Wakes the heartbeat loop from its wait, so that a switched company is reported without
    // waiting for the next interval.
    if (const auto parts = weak.lock()) parts->force_heartbeat.set();
  };
  p.collector = std::make_unique<TallyStatusCollector>(
      std::make_shared<TallyClientStatusSource>(p.tally, p.options.port_scan), *p.runtime, p.config.get(),
      collector_hooks, clocks);

  HeartbeatHooks hooks;
  hooks.syncs_done = [weak] {
    SyncDoneFlags done;
    if (const auto parts = weak.lock()) {
      done.profile = parts->profile_sync->initial_sync_done();
      done.master = parts->master_sync->initial_sync_done();
      done.vouchers = parts->voucher_sync->initial_sync_done();
    }
    return done;
  };
  hooks.voucher_sync = [weak]() -> std::optional<HeartbeatVoucherStatus> {
    const auto parts = weak.lock();
    if (!parts) return std::nullopt;
    // The status is taken once and every field is copied from that one answer, so the heartbeat
    // does not mix the state of two moments, such as an old error beside a newer success.
    const VoucherSyncStatus status = parts->voucher_sync->status();
    HeartbeatVoucherStatus out;
    out.last_sync_status = status.last_sync_status;
    out.last_sync_at = status.last_sync_at;
    out.last_error = status.last_error;
    // Without a "voucher_sync" entry the progress stays the empty object it starts as, so the
    // heartbeat always finds an object here and not null.
    if (status.sync_progress.is_object() && status.sync_progress.contains("voucher_sync")) {
      out.progress = status.sync_progress["voucher_sync"];
    }
    return out;
  };
  hooks.set_backend_period = [weak](const std::string& from, const std::string& to) {
    if (const auto parts = weak.lock()) parts->voucher_sync->set_backend_period(from, to);
  };
  hooks.gatekeeper_status = [weak]() -> std::optional<ordered_json> {
    const auto parts = weak.lock();
    // An empty answer makes the snapshot writer leave out "tally_gatekeeper" altogether. That way
    // a pass started without the gatekeeper does not show a state for it.
    if (!parts || !parts->options.start_gatekeeper || !LoopbackAccess::gatekeeper_enabled()) return std::nullopt;
    return LoopbackAccess::gatekeeper_status();
  };
  hooks.tally_port = [weak] {
    const auto parts = weak.lock();
    return parts ? port_now(*parts) : 9000;
  };
  hooks.log_tail = [dir = p.data_dir] { return recent_log_tail(connector_log_candidates(dir)); };
  HeartbeatOptions heartbeat_options;
  heartbeat_options.data_dir = p.data_dir;
  heartbeat_options.clocks = clocks;
  heartbeat_options.sequence_base = p.seq;
  p.heartbeat = std::make_unique<ConnectorHeartbeat>(
      HeartbeatParts{*p.config, *p.identity, *p.cloud, process_runtime_protocol(), p.startup, *p.summary, *p.profile_cache, p.db.get()},
      hooks, heartbeat_options);

  TickSyncs syncs;
  // Strong pointers do no harm here: the syncs were built from the settings, the clients and the
  // store, not from the record, so no ownership cycle arises. Each pair gives the tick a way to
  // trigger a sync and to ask when it last ran.
  syncs.profile = {[sync = p.profile_sync](bool force) { sync->trigger_sync(force); },
                   [sync = p.profile_sync] { return sync->last_sync_time(); }};
  syncs.master = {[sync = p.master_sync](bool force) { sync->trigger_sync(force); },
                  [sync = p.master_sync] { return sync->last_sync_time(); }};
  syncs.vouchers = {[sync = p.voucher_sync](bool force) { sync->trigger_sync(force); },
                    [sync = p.voucher_sync] { return sync->last_sync_time(); }};
  HeartbeatTickOptions tick_options;
  tick_options.clocks = clocks;
  tick_options.version = agent_version();
  tick_options.register_retry_s = p.options.registration_retry_s;
  // Built last because it is given nearly everything above by reference. The clocks and retry time
  // come from the same options, so the tick and the registration loop keep the same pace.
  p.tick = std::make_unique<HeartbeatTick>(
      HeartbeatTickParts{*p.config, *p.cloud, *p.security, *p.collector, p.runtime->pressure, *p.heartbeat,
                         *p.summary, *p.profile_cache, *p.trace, *p.health},
      std::move(syncs), tick_options);
}

ConnectorOrchestrator::~ConnectorOrchestrator() {
  // A pass that was never run, or ran and stopped, has nothing left running; a pass dropped
  // while its threads run (a failure during the service loop) is stopped first.
  stop();
  join_all();
}

// The version built into the program comes first, with "0.0.0" treated as no version. Otherwise it
// is read from a file beside the running image: for an image at /opt/a/agent that is
// /opt/a/tally_agent/VERSION. When neither can be had the answer is an empty string, not an
// exception.
std::string ConnectorOrchestrator::agent_version() {
  try {
    const std::string& version = build_version();
    if (!version.empty() && version != "0.0.0") return version;
  } catch (...) {
  }
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    std::ifstream in(exe.parent_path() / "tally_agent" / "VERSION");
    std::stringstream text;
    text << in.rdbuf();
    if (in) return trim_text(text.str());
  }
  return {};
}

// False means that starting is pointless, and only a message with "HTTP 404" gives it, as that
// points to a wrong address in the settings. Other failures, exceptions included, answer true,
// because the registration loop keeps trying and a cloud that is down for a while must not end the
// pass.
bool ConnectorOrchestrator::verify_backend_health() {
  try {
    const auto [ok, message] = parts_->cloud->check_health();
    if (ok) return true;
    if (message.find("HTTP 404") != std::string::npos) {
      logger().critical("BACKEND_CONFIG_ERROR: Cloud endpoint returned 404. Check cloud_url in config.json.");
      return false;
    }
    logger().warning("BACKEND_TRANSIENT_ISSUE: %s (Will retry in loop)", message);
  } catch (...) {
    logger().warning("BACKEND_PROBE_FAILED: %s (Will retry in loop)", current_error());
  }
  return true;
}

void ConnectorOrchestrator::register_until_done() {
  Parts& p = *parts_;
  while (!p.stop->is_set()) {
    // Written at each round so that readers of the snapshot see a waiting connector and not a
    // silent one. Overrides are applied last, so these two values replace the nulls the snapshot
    // writer puts in.
    p.heartbeat->update_status_snapshot(ordered_json{{"backend_status", "REGISTRATION_PENDING"},
                                                     {"last_error", "Handshake failed (backend likely offline)"}});
    bool registered = false;
    try {
      // The tray pairs this PC while the pass waits and stores the firm in config.json.
      if (adopt_stored_firm(*p.config)) {
        // Stays true even if the registration below fails this time. If the firm is adopted in
        // round one and registration succeeds in round three, run() still learns that the lanes
        // were built with the earlier firm.
        p.firm_adopted = true;
        logger().info("REGISTER_WAIT: this PC was paired meanwhile (tenant_id=%r) — registering", p.config->tenant_id.get());
      }
      registered = p.cloud->register_agent(false);
    } catch (...) {
      logger().warning("REGISTRATION_ERROR: %s", current_error());
    }
    // The loop ends either here or because a stop was requested, and nothing is returned to tell
    // the two apart. The caller must therefore check the stop event before it goes on.
    if (registered) return;
    logger().warning("REGISTRATION_PENDING: Handshake failed. Retrying in 10s...");
    p.stop->wait(p.options.registration_retry_s);
  }
}

// Failures inside the pass are logged and end it, and are not thrown on to the caller. Whether the
// process should be relaunched is read afterwards from restart_requested().
void ConnectorOrchestrator::run() {
  Parts& p = *parts_;
  try {
    const std::string version = agent_version();
    p.trace->stage("BOOT_START", "v" + version + " tally=" + p.config->tally_host + ":" +
                                     std::to_string(p.config->tally_port));
    start_thread_dumper(*p.trace);
    // Has its own try block, so a failure to record this only loses the note and does not keep the
    // connector from starting.
    try {
      p.runtime->pressure.note_request_unsettled("connector start",
                                                 "a request from before this start may still be running in Tally");
    } catch (...) {
    }
    logger().info("VedivUvaveviza starting (Tally=%s:%s, Cloud=%s)", p.config->tally_host, p.config->tally_port,
                  p.config->cloud_url.get());

    p.trace->stage("BACKEND_HEALTH_CHECK_START");
    if (!verify_backend_health()) {
      p.trace->stage("BACKEND_HEALTH_CHECK_FAILED");
      logger().critical("CONNECTOR_BOOT_FAILED: Backend health check failed.");
      return;
    }
    p.trace->stage("BACKEND_HEALTH_OK");

    register_until_done();
    if (!p.stop->is_set() && p.firm_adopted) {
      // The job lanes of this pass were built with the unpaired firm and keep it for their
      // life: the next pass is built with the paired one.
      p.trace->stage("REGISTERED");
      logger().info("REGISTERED_AFTER_PAIRING | firm=%r - the next pass starts with it", p.config->tenant_id.get());
    } else if (!p.stop->is_set()) {
      p.trace->stage("REGISTERED");
      run_threads();
      main_loop();
    }
    // This runs only for a restart, and before stop(), while the lanes may still be winding down.
    // On an ordinary stop the bridge gets no such call: it ends by the shared stop event, and
    // join_all() waits for its loop.
    if (p.restart_requested.load()) {
      // Before the process ends for its relaunch: no new command, Tally work paused until
      // the lane is idle, the completed-command outbox flushed.
      const BridgeStopResult stopped = p.bridge->stop(25);
      (void)stopped;
    }
  } catch (...) {
    // A thread that could not be started, or any other failure after threads exist: no
    // thread of this pass may keep running beside the next one.
    logger().critical("CONNECTOR_RUN_FAILED: %s", current_error());
    stop();
    join_all();
    return;
  }
  stop();
  join_all();
  logger().info("CONNECTOR_EXITED: Cleanup complete.");
}

// Each thread captures the record by shared pointer, so the parts it uses stay alive until its
// function returns, even if the orchestrator lets go of them first.
void ConnectorOrchestrator::run_threads() {
  Parts& p = *parts_;
  const std::shared_ptr<Parts> keep = parts_;
  BootTrace& trace = *p.trace;

  if (p.options.start_proxy) {
    std::string error;
    if (!loopback_->start_proxy(p.options.proxy_port, error)) {
      logger().warning("PROXY_START_FAILED: Continuing without local proxy: %s", error);
    }
  }
  trace.stage("PROXY_STARTED");

  if (p.options.start_job_lanes) {
    start_job_consumer();
    trace.stage("JOB_CONSUMER_STARTED");
    p.sync_jobs->start();
    trace.stage("SYNC_JOB_CONSUMER_STARTED");
  }

  // The first master sync gets a thread of its own so that the heartbeat and the bridge do not
  // wait for it. It is not forced, runs once, and is not among the threads the watchdog restarts.
  master_bootstrap_thread_.start("master_sync_bootstrap", [keep] {
    keep->trace->supervised("master_sync_bootstrap", [&] { keep->master_sync->trigger_sync(false); });
  });
  trace.stage("MASTER_BOOTSTRAP_STARTED");

  heartbeat_thread_.start("heartbeat_pulse", [keep] {
    keep->trace->supervised("heartbeat_pulse",
                            [&] { keep->tick->run_heartbeat_loop(*keep->stop, keep->force_heartbeat); });
  });
  trace.stage("HEARTBEAT_STARTED");

  status_thread_.start("status_collector", [keep] {
    keep->trace->supervised("status_collector", [&] { keep->collector->run_status_worker(*keep->stop); });
  });
  trace.stage("STATUS_WORKER_STARTED");

  p.bridge->start();
  // The going-away notice sends its one heartbeat through the bridge of the running pass.
  stop_reasons_of(p.options)->set_sender([bridge = std::weak_ptr<PlatformBridge>(p.bridge)] {
    // The stop reasons may belong to the process and live longer than this pass. The weak pointer
    // keeps them from holding on to a finished pass's bridge; once that is gone, the notice simply
    // sends nothing.
    if (const auto running = bridge.lock()) running->send_agent_heartbeat();
  });
  trace.stage("PLATFORM_BRIDGE_STARTED");

  // Captures this as well as the record, because the loop is a member function. The thread must be
  // joined before the orchestrator is destroyed, which the destructor does through join_all().
  period_guard_thread_.start("period_guard", [this, keep] {
    keep->trace->supervised("period_guard", [&] { run_period_guard(); });
  });

  start_gatekeeper();

  // Started after the parts it checks: it takes a heartbeat thread that is not alive for a dead
  // one, and would start a second if it looked before the first existed.
  watchdog_thread_.start("watchdog", [this, keep] {
    keep->trace->supervised("watchdog", [&] { run_watchdog(); });
  });
  trace.stage("WATCHDOG_STARTED");

  trace.stage("CONNECTOR_READY", "entering main loop");
  logger().info("CONNECTOR_READY: All subsystems supervised and active (Platform Bridge enabled).");
}

void ConnectorOrchestrator::start_job_consumer() {
  // start() sets the lane's running flag before its thread exists, so a stop that comes at
  // once is never undone by the thread starting late.
  parts_->jobs->start();
}

// The command type is tested first, so the report of another command leaves the pending mark
// alone. The exchange then takes the mark in one step, so one restart command is acted on once. A
// report that failed to arrive clears the mark too, and a later restart needs a new command.
void ConnectorOrchestrator::after_report(Parts& parts, const std::string& command_type, bool delivered) {
  if (command_type != "RESTART_CONNECTOR" || !parts.restart_pending.exchange(false)) return;
  if (!delivered) {
    // The cloud never heard "Restart scheduled."; ending now would look like a crash to it.
    logger().warning("SUPPORT_RESTART_CANCELLED | the result did not reach the cloud; the connector stays up");
    return;
  }
  logger().warning("SUPPORT_RESTART | result reported; stopping gracefully for the relaunch");
  // Must be stored before the stop event is set. run() wakes on that event and then reads this
  // flag, and in the other order it could miss the restart and end as for a plain stop.
  parts.restart_requested.store(true);
  parts.stop->set();
  parts.force_heartbeat.set();
}

void ConnectorOrchestrator::start_gatekeeper() {
  Parts& p = *parts_;
  try {
    std::weak_ptr<Parts> weak = parts_;
    // Done even when the gatekeeper thread is not to be started, as the option is only tested
    // afterwards. LoopbackAccess is configured through a static call, so the callback holds the
    // record weakly and answers an empty list once the pass is gone.
    LoopbackAccess::configure(p.tally, [weak] {
      const auto parts = weak.lock();
      return parts ? parts->collector->cached_companies() : std::vector<CompanyListEntry>{};
    });
    if (!p.options.start_gatekeeper) return;
    const std::shared_ptr<Parts> keep = parts_;
    gatekeeper_thread_.start("tally_gatekeeper", [keep] {
      keep->trace->supervised("tally_gatekeeper", [&] { LoopbackAccess::run_gatekeeper(*keep->stop); });
    });
  } catch (...) {
    logger().warning("GATEKEEPER_START_FAILED: %s", current_error());
  }
}

// Runs on the thread that called run() and holds it there for the life of the pass. Its one task
// is to bring back the watchdog, which nothing else watches; the wait ends early when a stop is
// requested.
void ConnectorOrchestrator::main_loop() {
  Parts& p = *parts_;
  while (!p.stop->is_set()) {
    if (!watchdog_thread_.alive() && !p.stop->is_set()) {
      logger().critical("WATCHDOG_DIED: Restarting watchdog supervisor...");
      watchdog_thread_.start("watchdog", [this] { run_watchdog(); });
    }
    p.stop->wait(p.options.main_loop_wait_s);
  }
}

void ConnectorOrchestrator::run_watchdog() {
  Parts& p = *parts_;
  logger().info("WATCHDOG_STARTED: Monitoring subsystems...");
  while (!p.stop->is_set()) {
    // Waits before the first check, which gives freshly started parts one interval to come up. A
    // true answer means the stop was set, and the watchdog then leaves without restarting
    // anything.
    if (p.stop->wait(p.options.watchdog_interval_s)) return;
    try {
      if (!heartbeat_thread_.alive()) {
        logger().error("WATCHDOG_ALERT: heartbeat_worker DIED. Restarting...");
        const std::shared_ptr<Parts> keep = parts_;
        heartbeat_thread_.start("heartbeat_worker",
                                [keep] { keep->tick->run_heartbeat_loop(*keep->stop, keep->force_heartbeat); });
      }
      // With the lanes switched off the consumer was never started and would look dead at every
      // check, so the option is tested first. The stop is tested again because a lane that ended
      // on request must not be revived.
      if (p.options.start_job_lanes && !p.jobs->is_alive() && !p.stop->is_set()) {
        logger().error("WATCHDOG_ALERT: job_consumer DIED. Restarting...");
        start_job_consumer();
      }
      if (!p.bridge->is_alive() && !p.stop->is_set()) {
        logger().error("WATCHDOG_ALERT: platform_bridge DIED. Restarting...");
        p.bridge->start();
      }
    } catch (...) {
      logger().error("WATCHDOG_LOOP_ERROR: %s — watchdog continues", current_error());
      // Keeps a check that fails every time from filling the log. The pause is a wait on the stop
      // event, so a stop still cuts it short.
      p.stop->wait(p.options.watchdog_error_pause_s);
    }
  }
}

void ConnectorOrchestrator::run_period_guard() {
  Parts& p = *parts_;
  const std::shared_ptr<TallyClient> tally = p.tally;
  TallyRuntime& runtime = *p.runtime;
  // The wait is also the loop's condition: it answers true once the stop is set, which ends the
  // loop, and false after a full interval, which leads to one more try.
  while (!p.stop->wait(p.options.period_guard_interval_s)) {
    try {
      // The guard is lent what it needs as functions: one reads a company's current period, one
      // puts a period back, and one tells whether the runtime is cooling. If any of them throws,
      // the failure is logged and the guard is called again after the next interval.
      runtime.period_guard.retry_pending(
          [tally](const std::string& company) { return TallyPeriods(*tally).read_current_period(company); },
          [tally](const std::string& company, const TallyPeriod& period) {
            TallyPeriods(*tally).restore_period(company, period);
          },
          [&runtime] { return runtime.pressure.cooling(); });
    } catch (...) {
      logger().warning("PERIOD_GUARD loop: %s", current_error());
    }
  }
}

// Only signals and waits for nothing, so a thread of the pass may call it without having to wait
// for its own end. The second event is needed because the heartbeat loop sleeps on it and not on
// the stop event.
void ConnectorOrchestrator::request_stop() {
  parts_->stop->set();
  parts_->force_heartbeat.set();
}

// The flag comes before the stop, for run() reads it as soon as the stop event has let it out of
// the main loop.
void ConnectorOrchestrator::request_restart() {
  parts_->restart_requested.store(true);
  request_stop();
}

bool ConnectorOrchestrator::restart_requested() const { return parts_->restart_requested.load(); }

bool ConnectorOrchestrator::stop_requested() const { return parts_->stop->is_set(); }

void ConnectorOrchestrator::stop() {
  std::lock_guard guard(stop_mu_);
  Parts& p = *parts_;
  try {
    // Makes a repeated call cheap: run() stops the pass, and the destructor then calls this again.
    // All the conditions must hold, so a call that finds the event set but, say, the job lane
    // still running goes through the whole stop again.
    if (p.stop->is_set() && !heartbeat_thread_.alive() && !watchdog_thread_.alive() && !p.jobs->is_alive() &&
        !p.sync_jobs->is_alive() && !loopback_->has_proxy()) {
      return;
    }
    logger().info("STOP_INITIATED: Shutting down subsystems...");
    p.stop->set();
    // The heartbeat loop waits on its force event between ticks: wake it so it sees the stop.
    p.force_heartbeat.set();
    // Each stop runs in its own try block, so one that throws does not keep the next from being
    // told. All are told before any is waited for, so they wind down side by side and the waits
    // below do not add up in full.
    for (const auto& part_stop : {std::function<void()>([&] { p.master_sync->stop(); }),
                                  std::function<void()>([&] { p.jobs->stop(); }),
                                  std::function<void()>([&] { p.sync_jobs->stop(); })}) {
      try {
        part_stop();
      } catch (...) {
      }
    }
    if (p.options.start_gatekeeper) {
      try {
        LoopbackAccess::stop_gatekeeper();
      } catch (...) {
      }
    }
    if (loopback_->has_proxy()) {
      try {
        loopback_->stop_proxy();
      } catch (...) {
        logger().warning("STOP_PROXY_ERROR: %s", current_error());
      }
    }
    // The wait is bounded: a part that does not end in time is only logged and left running, so
    // stop() itself returns. The final wait for the pass's own threads is left to join_all().
    const auto join = [&](const char* name, const std::function<bool()>& alive,
                          const std::function<bool(double)>& wait_ended) {
      if (!alive()) return;
      logger().info("STOP_JOIN: Waiting for %s...", std::string(name));
      if (!wait_ended(p.options.join_wait_s)) {
        logger().warning("STOP_TIMEOUT: %s failed to join in 5s.", std::string(name));
      }
    };
    join("heartbeat", [&] { return heartbeat_thread_.alive(); }, [&](double s) { return heartbeat_thread_.wait_ended(s); });
    join("job_consumer", [&] { return p.jobs->is_alive(); }, [&](double s) { return p.jobs->join(s); });
    join("sync_job_consumer", [&] { return p.sync_jobs->is_alive(); }, [&](double s) { return p.sync_jobs->join(s); });
    join("watchdog", [&] { return watchdog_thread_.alive(); }, [&](double s) { return watchdog_thread_.wait_ended(s); });
    logger().info("STOP_COMPLETE: Connector shutdown clean.");
  } catch (...) {
    logger().error("STOP_ERROR: %s", current_error());
  }
}

// Must follow stop(), because the thread joins have no time limit and rely on the loops having
// seen the stop event.
void ConnectorOrchestrator::join_all() {
  // The watchdog first: it is the one that may start a new heartbeat thread.
  watchdog_thread_.join();
  for (RunThread* thread : {&heartbeat_thread_, &status_thread_, &period_guard_thread_, &gatekeeper_thread_,
                            &master_bootstrap_thread_}) {
    // Some of these may never have been started, for example the gatekeeper's when its option is
    // off, or all of them when registration was cut short by a stop.
    thread->join();
  }
  // The lanes end on their stop (a cloud call in flight is cut short); a lane still inside a
  // job's Tally read ends with that read.
  if (parts_->jobs) parts_->jobs->join(60);
  if (parts_->sync_jobs) parts_->sync_jobs->join(60);
  // The one place that waits for the bridge on every path, since stop() has no wait for it. Unlike
  // the thread joins above, this wait and those for the two lanes have a limit.
  if (parts_->bridge) parts_->bridge->wait_for_loop_exit(30);
}

const std::shared_ptr<PlatformBridge>& ConnectorOrchestrator::platform_bridge() const { return parts_->bridge; }

// True only when all three syncs have completed once. The heartbeat does not use this combined
// answer but reports the three separately through its syncs_done hook.
bool ConnectorOrchestrator::is_initial_data_sync_done() const {
  return parts_->master_sync->initial_sync_done() && parts_->voucher_sync->initial_sync_done() &&
         parts_->profile_sync->initial_sync_done();
}

bool ConnectorOrchestrator::is_startup_grace_active() const { return parts_->startup.is_startup_grace_active(); }

void ConnectorOrchestrator::mark_initial_sync_complete() { parts_->startup.mark_initial_sync_complete(); }

int ConnectorOrchestrator::tally_port_now() const { return port_now(*parts_); }

// Takes the record as an argument so that the heartbeat's hook can call it without the
// orchestrator. The port manager's answer wins; if asking it throws, a positive port from the
// settings is used, and otherwise 9000. A setting of 9001 thus gives 9001, and a setting of 0
// gives 9000.
int ConnectorOrchestrator::port_now(const Parts& parts) {
  try {
    return parts.runtime->port_manager.get_port();
  } catch (...) {
  }
  return parts.config->tally_port > 0 ? parts.config->tally_port : 9000;
}

// These accessors return references to the pointers inside the record. A caller that needs a part
// beyond the orchestrator's life must copy the shared pointer, not keep the reference.
const std::shared_ptr<Config>& ConnectorOrchestrator::config() const { return parts_->config; }
const std::shared_ptr<Security>& ConnectorOrchestrator::security() const { return parts_->security; }
const std::shared_ptr<Database>& ConnectorOrchestrator::db() const { return parts_->db; }
const std::shared_ptr<TallyClient>& ConnectorOrchestrator::tally() const { return parts_->tally; }
const std::shared_ptr<MasterSync>& ConnectorOrchestrator::master_sync() const { return parts_->master_sync; }
const std::shared_ptr<VoucherSync>& ConnectorOrchestrator::voucher_sync() const { return parts_->voucher_sync; }
const std::shared_ptr<CompanyProfileSync>& ConnectorOrchestrator::profile_sync() const {
  return parts_->profile_sync;
}
const std::shared_ptr<JobConsumer>& ConnectorOrchestrator::job_consumer() const { return parts_->jobs; }
const std::shared_ptr<SyncJobConsumer>& ConnectorOrchestrator::sync_job_consumer() const { return parts_->sync_jobs; }
// The heartbeat, tick, collector and boot trace are owned by the record alone, so these plain
// references are valid only while it lives. They must not be asked for before the constructor has
// built the parts.
ConnectorHeartbeat& ConnectorOrchestrator::heartbeat() const { return *parts_->heartbeat; }
HeartbeatTick& ConnectorOrchestrator::heartbeat_tick() const { return *parts_->tick; }
TallyStatusCollector& ConnectorOrchestrator::status_collector() const { return *parts_->collector; }
BootTrace& ConnectorOrchestrator::boot_trace() const { return *parts_->trace; }

}  // namespace tally_agent
