// PlatformBridge: the connector's channel to the cloud's agent registry and command queue. Its
// loop thread sends the agent heartbeat, runs the loop's duties, claims commands by long poll,
// passes each through a fixed chain of refusals, runs it under a hard deadline on the `cmd`
// pool (local commands on `cmd-local`), reports its result and writes the freshness beacon.
// One bridge per orchestrator run, made by create() and shared: the loop, the workers and the
// watchers hold it (and through it everything they use), so a worker abandoned at its
// deadline never outlives what it touches. Public calls are thread-safe, except the loop's
// parts (loop_start, loop_pass, poll_commands, write_command_freshness), which belong to the
// one loop thread (tests drive them from a single thread instead).
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tally_agent/bridge/ack_outbox.hpp"
#include "tally_agent/bridge/bridge_extensions.hpp"
#include "tally_agent/bridge/command_pool.hpp"
#include "tally_agent/bridge/connector_stale.hpp"
#include "tally_agent/bridge/reconciliation.hpp"
#include "tally_agent/common/clock.hpp"
#include "tally_agent/common/stop_event.hpp"
#include "tally_agent/tally/company/command_result.hpp"
#include "tally_agent/tally/governance/command_admission.hpp"

namespace tally_agent {

class AdminCommands;
class BridgeHttp;
class CloudClient;
class ReadCommands;
class CommandReporter;
class DirectWrites;
class Database;
class JournaledWrites;
class RuntimeProtocol;
class Security;
class TallyClient;
class TallyPosting;
class VoucherPostHandler;
class VoucherBatchHandler;
class MasterWriteHandler;
struct Config;
struct DiagnosticRequest;
struct ResultCompressionMemory;

using CommandPayload = nlohmann::ordered_json;
// A command handler: the payload in, a result record out; it never throws on purpose (the
// dispatcher turns anything escaping into COMMAND_EXECUTION_ERROR).
using CommandHandler = std::function<CommandResult(const CommandPayload& payload)>;
// Support hooks of the orchestrator (resync, restart, log collection, ...), by hook key.
using SupportHandlers = std::map<std::string, CommandHandler, std::less<>>;

// The loop's timings. Defaults are the production values; tests shorten the real-time ones.
struct BridgeTuning {
  double deadline_grace_s = 20;     // hard deadline = command time-out + this
  double abandon_observe_s = 10;    // a worker still running this long after its deadline is abandoned
  double heartbeat_interval_s = 30;
  double poll_interval_idle_s = 5.0;
  double poll_interval_active_s = 0.3;
  double poll_active_window_s = 20.0;
  double error_pause_s = 60;        // after ten loop errors in a row
  double watchdog_interval_s = 5;   // tick of the sleep watchdog
  double circuit_probe_interval_s = 5;
  double stale_scan_interval_s = 120;
};

// What one stale scan saw: rows read and the findings (alerted or not).
struct StaleScanResult {
  std::size_t scanned = 0;
  std::vector<StaleFinding> stale;
};

struct BridgeInputs {
  std::shared_ptr<CloudClient> cloud_client;
  std::shared_ptr<TallyClient> tally_client;
  std::shared_ptr<Security> security;
  std::shared_ptr<Config> config;
  std::shared_ptr<StopEvent> stop_event;
  SupportHandlers support_handlers;
  std::shared_ptr<Database> db;            // the journal; absent: every journaled path is off
  std::shared_ptr<TallyPosting> posting;   // default: one on the Tally client
  RuntimeProtocol* protocol = nullptr;     // default: the process's protocol fields
  std::optional<std::filesystem::path> data_dir;  // default: the Tally runtime's data directory
  // Wall clock for the loop's timers, monotonic clock for durations, and the sleeper of the
  // result upload's retry waits (which a stop must not cut short).
  Clocks clocks;
  BridgeTuning tuning;
  BridgeExtensions extensions;
  ResultCompressionMemory* compression = nullptr;  // default: the process's
};

// The Tally-lane command running now, or the last one started.
struct CommandRecord {
  std::string id;
  std::string type;
  double started_wall = 0;     // epoch seconds
  int timeout_s = 120;         // the type's table time-out
  double deadline_base_s = 120;  // the time-out the hard deadline was computed from
  bool abandon_reported = false;
};

struct BridgeStopResult {
  bool success = true;
  bool outbox_flushed = false;
  bool mutex_released = false;
};

class PlatformBridge : public std::enable_shared_from_this<PlatformBridge> {
 public:
  static constexpr std::string_view LONG_POLL_WAIT_HEADER = "X-Long-Poll-Wait";
  static constexpr double LONG_POLL_WAIT_S = 20;
  static constexpr double LONG_POLL_MIN_WAIT_S = 2.0;
  static constexpr double LONG_POLL_MIN_HELD_S = 1.0;
  static constexpr double LONG_POLL_READ_MARGIN_S = 15;
  static constexpr double LONG_POLL_FALLBACK_S = 60;
  static constexpr std::string_view PROTOCOL_VERSION = "2026-04";
  static constexpr int CMD_WORKERS = 2;
  static constexpr double BEACON_DEADLINE_MARGIN_S = 15;
  // The longest time-out a payload may ask for (one day).
  static constexpr double MAX_PAYLOAD_TIMEOUT_S = 86400;
  static constexpr std::size_t MEMORY_LIMIT = 200;
  static constexpr std::size_t MEMORY_PRUNE = 50;

  // Builds the state; starts no thread. Throws std::invalid_argument when a required input
  // (cloud client, Tally client, security, config, stop event) is missing.
  static std::shared_ptr<PlatformBridge> create(BridgeInputs inputs);
  ~PlatformBridge();
  PlatformBridge(const PlatformBridge&) = delete;
  PlatformBridge& operator=(const PlatformBridge&) = delete;

  // Starts a fresh loop thread (called again by the orchestrator's watchdog when the loop
  // has died).
  void start();
  bool is_alive() const;
  // Pauses Tally work for good, sets the stop event, waits up to the grace for the Tally
  // execution lane to go idle and flushes the outbox; does not wait for the loop thread.
  BridgeStopResult stop(double grace_seconds = 30.0);
  // Waits up to `seconds` (real time) for the loop thread to end; true when it has.
  bool wait_for_loop_exit(double seconds);

  // The dispatcher table; later parts add their handlers here. A type not in the table is
  // answered UNSUPPORTED_COMMAND.
  void add_handler(std::string command_type, CommandHandler handler);
  bool has_handler(std::string_view command_type) const;

  // ---- the loop's parts (the loop thread calls them; tests drive them one by one) ----
  void loop_start();
  // One pass; answers how long to wait on the stop event before the next (0: at once).
  double loop_pass();
  bool poll_commands();
  void write_command_freshness(std::string_view phase, const std::optional<CommandRecord>& command = std::nullopt);
  // The agent heartbeat; true when the cloud answered HTTP 200. Throws only when the
  // identity headers cannot be built.
  bool send_agent_heartbeat();

  // ---- dispatch ----
  CommandResult execute_with_deadline(const std::string& command_type, const CommandPayload& payload);
  // Company pinning, then the dispatcher. Never throws.
  CommandResult execute_command(const std::string& command_type, const CommandPayload& payload);
  CommandResult execute_command_unguarded(const std::string& command_type, const CommandPayload& payload);
  void run_and_report_local(const std::string& command_id, const std::string& agent_id,
                            const std::string& command_type, const CommandPayload& payload, bool admitted);
  // Uploads the result; answers whether the cloud took it.
  bool report_command_result(std::string_view command_id, std::string_view agent_id, const CommandResult& result);
  // The after-report extension, guarded: a failure there is logged and goes no further.
  void after_reported(const std::string& command_type, const std::string& command_id, const CommandResult& result,
                      bool delivered);
  // The company a write is for, or empty text.
  static std::string write_target_company(const CommandPayload& payload);
  // The time-out a hard deadline (and the beacon's deadline) starts from: the payload's
  // `timeout`, else its `timeout_seconds` (the first that is present and not zero or empty),
  // held to MAX_PAYLOAD_TIMEOUT_S; the table's when that value is no finite positive number.
  static double command_base_timeout_s(std::string_view command_type, const CommandPayload& payload);
  // The expected company GUID of the command scope open on the calling thread.
  static std::optional<std::string> scope_company_guid();
  int abandoned_workers_count() const;

  // ---- state other parts read or set ----
  bool tally_work_paused() const { return paused_.load(); }
  std::string pause_reason() const;
  void pause_tally_work(std::string reason);
  void resume_tally_work();
  std::optional<CommandRecord> current_command() const;
  std::optional<CommandRecord> last_command() const;
  long long loop_sequence() const { return loop_sequence_.load(); }
  int consecutive_failures() const { return consecutive_failures_.load(); }
  bool long_poll_live() const { return long_poll_live_; }
  std::optional<double> last_hard_timeout_mono() const;
  bool stay_awake_enabled() const { return exec_state_enabled_.load(); }
  std::size_t remembered_results() const;

  // The diagnostic bundle as COLLECT_DIAGNOSTICS answers it (target folder, generation time
  // and log lines optional).
  CommandResult collect_diagnostic_bundle(const DiagnosticRequest& request);

  const std::shared_ptr<Config>& config() const { return config_; }
  const std::shared_ptr<Security>& security() const { return security_; }
  const std::shared_ptr<CloudClient>& cloud_client() const { return cloud_; }
  const std::shared_ptr<TallyPosting>& posting() const { return posting_; }
  const std::shared_ptr<TallyClient>& tally_client() const { return tally_; }
  const std::shared_ptr<Database>& db() const { return db_; }
  const std::shared_ptr<BridgeHttp>& http() const { return http_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const SupportHandlers& support_handlers() const { return support_; }
  JournaledWrites& journaled_writes() { return *journal_; }
  ReservationAdmissionController& reservation() { return reservation_; }
  const Clocks& clocks() const { return clocks_; }
  const BridgeTuning& tuning() const { return tuning_; }

  // ---- settling unknown outcomes and telling the cloud ----
  // One voucher pass (the loop's passes give no function: the read-back engine answers).
  ReconcileCounts reconcile_unresolved_post_commands(const VoucherReadbackFn& readback_fn = {});
  ReconcileCounts reconcile_unresolved_master_commands(const MasterReadbackFn& readback_fn = {});
  // One flush of the acknowledgement outbox: {"acked": n}.
  nlohmann::ordered_json flush_completed_command_outbox(const AckFn& ack_fn = {});
  Reconciler& reconciliation() { return *reconciler_; }
  AckOutbox& ack_outbox() { return *ack_outbox_; }
  const DirectWrites& direct_writes() const { return *direct_; }
  // The period of the reconciliation passes in the loop.
  static constexpr double RECONCILE_INTERVAL_S = 90;
  static constexpr double OUTBOX_INTERVAL_S = 60;

  // ---- admission, quarantine and the watchers ----
  InflightAdmission& admission() { return *admission_; }
  PoisonQuarantinePolicy& poison_quarantine() { return *poison_; }
  // The durable deterministic-failure rule: with poison quarantine on, counts the failure on
  // the journal row and quarantines the row at the third deterministic one. Never throws.
  void record_deterministic_failure(std::string_view command_id, std::string_view failure_code);
  // Status, reasons and the live state behind them, keys in a fixed order. Read-only and
  // cheap: never touches the Tally lane, never waits. Throws when a snapshot cannot be read.
  nlohmann::ordered_json build_connector_health_snapshot() const;
  // The journal metrics as the health snapshot reports them (defaults without a journal,
  // `available` false when the read fails). Never throws.
  nlohmann::ordered_json journal_metrics_record() const;
  // Reads the journal rows that may be stuck and logs each finding at most once an hour.
  // Never changes a row.
  StaleScanResult scan_stale_commands();
  // The one light Tally read that lets a tripped circuit (or the crash breaker) recover; a
  // healthy Tally gets no request. True when the read found an active company.
  bool run_circuit_probe();
  // Whether Tally is known to be in trouble now (circuit not CLOSED, else the pressure
  // meter cooling).
  bool tally_struggling() const;
  // One tick of the sleep watchdog (its thread calls it every few seconds): a wall-clock gap
  // since the last tick above the threshold flags a resume for the loop.
  void watchdog_tick();
  // The loop's handling of a flagged resume (between commands).
  void handle_resume_gap();
  bool resume_gap_pending() const { return resume_detected_.load(); }
  std::optional<std::string> last_resume_detected_at() const;
  bool watchdog_running() const;

 private:
  explicit PlatformBridge(BridgeInputs inputs);
  void run_loop();
  bool start_watchdog();
  void watchdog_loop();
  void run_duty(BridgeDuty& duty, double& last_run, double now, bool startup);
  void lane_alert(double now);

  // Claim path (platform_bridge_claim.cpp).
  double long_poll_wait_s(double now) const;
  bool long_poll_usable(double now) const;
  void note_long_poll_answer(bool live, double asked_wait, double took_s);
  void note_long_poll_failure(const std::string& reason, double now);
  bool claim_gates_hold(double now);
  void handle_claimed(const std::string& id, const std::string& type, CommandPayload payload);
  void remember_result(const std::string& id, const CommandResult& result);

  // Dispatch (platform_bridge_dispatch.cpp).
  void observe_timed_out_worker(std::shared_ptr<PendingResult<CommandResult>> pending, const std::string& type);
  CommandResult read_from_registered_books(const std::string& command_type, const CommandPayload& payload,
                                           const std::string& company, const std::string& expected_guid);
  std::string wire_phase() const;
  // A support command: the orchestrator's hook under `hook_key` with the payload.
  CommandResult run_support_command(const std::string& command_type, const std::string& hook_key,
                                    const CommandPayload& payload);

  nlohmann::ordered_json heartbeat_body();

  std::shared_ptr<Config> config_;
  std::shared_ptr<Security> security_;
  std::shared_ptr<CloudClient> cloud_;
  std::shared_ptr<TallyClient> tally_;
  std::shared_ptr<TallyPosting> posting_;
  std::shared_ptr<Database> db_;
  std::shared_ptr<StopEvent> stop_;
  SupportHandlers support_;
  RuntimeProtocol* protocol_;
  std::filesystem::path data_dir_;
  Clocks clocks_;
  BridgeTuning tuning_;
  BridgeExtensions ext_;
  std::shared_ptr<InflightAdmission> admission_;
  std::shared_ptr<PoisonQuarantinePolicy> poison_;
  std::vector<BridgeDuty> duties_;  // the extensions' duties, then the probe and the stale scan
  std::shared_ptr<BridgeHttp> http_;
  std::unique_ptr<CommandReporter> reporter_;
  std::unique_ptr<JournaledWrites> journal_;
  std::unique_ptr<VoucherPostHandler> vouchers_;
  std::unique_ptr<DirectWrites> direct_;
  std::unique_ptr<Reconciler> reconciler_;
  std::unique_ptr<AckOutbox> ack_outbox_;
  std::unique_ptr<VoucherBatchHandler> batches_;
  std::unique_ptr<MasterWriteHandler> masters_;
  std::unique_ptr<AdminCommands> admin_;
  std::unique_ptr<ReadCommands> reads_;
  ReservationAdmissionController reservation_;

  mutable std::mutex table_mu_;
  std::map<std::string, CommandHandler, std::less<>> handlers_;

  std::shared_ptr<CommandPool> cmd_pool_;
  std::shared_ptr<CommandPool> local_pool_;

  mutable std::mutex thread_mu_;
  std::condition_variable loop_exited_;  // notified, under thread_mu_, when a loop thread ends
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> thread_running_;
  std::thread watchdog_thread_;
  std::shared_ptr<std::atomic<bool>> watchdog_running_;

  // Sleep-watchdog state shared with the loop: the flag is the signal, the lock guards the
  // last tick, the stored gap and the detection time.
  mutable std::mutex resume_mu_;
  std::atomic<bool> resume_detected_{false};
  double watchdog_last_tick_ = 0;
  double resume_gap_seconds_ = 0;
  std::optional<std::string> last_resume_detected_at_;

  std::mutex stale_mu_;
  StaleAlertMemory stale_alerts_;

  // Dedup lock: running ids and the re-delivery memory.
  mutable std::mutex dedup_mu_;
  std::set<std::string> running_ids_;
  std::map<std::string, std::pair<CommandResult, double>> recent_results_;

  // Command lock.
  mutable std::mutex command_mu_;
  std::optional<CommandRecord> current_command_;
  std::optional<CommandRecord> last_command_;

  // Abandoned lock.
  mutable std::mutex abandoned_mu_;
  int abandoned_workers_ = 0;
  std::optional<double> last_hard_timeout_mono_;

  mutable std::mutex pause_mu_;
  std::atomic<bool> paused_{false};
  std::string pause_reason_;

  // Loop-thread state.
  double fast_until_ = 0;
  bool long_poll_live_ = false;
  double long_poll_off_until_ = 0;
  bool long_poll_held_ = false;
  std::atomic<double> last_write_cmd_at_{0};
  bool drain_logged_ = false;
  double last_heartbeat_at_ = 0;
  std::atomic<int> consecutive_failures_{0};
  std::atomic<long long> loop_sequence_{0};
  double last_lane_alert_ = 0;
  std::vector<double> duty_last_run_;
  std::atomic<bool> exec_state_enabled_{false};
};

}  // namespace tally_agent
