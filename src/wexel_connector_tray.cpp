// Process entry of the connector: resolves the data directory and the role's log, then
// dispatches on the first argument. The default (tray) road shows the tray icon on the main
// thread (or, without a desktop, logs the tray's status) and runs the connector service on a
// `connector` thread that restarts it; `run` runs the same service on the main thread with no
// icon. Both first take the machine-wide named mutex, so a second launch ends at once. The
// self-test certifies the program and ends with its verdict. Both connector roles make sure a
// supervisor watches them; `supervisor` runs that watchdog.
#include <atomic>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/named_mutex.hpp"
#include "platform/process.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/exception_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/thread_name.hpp"
#include "tally_agent/foundation/build_metadata.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/foundation/utils.hpp"
#include "tally_agent/service/connector_service.hpp"
#include "tally_agent/service/supervisor_launch.hpp"
#include "tally_agent/supervisor/evidence/stop_reason.hpp"
#include "tally_agent/supervisor/supervisor_role.hpp"
#include "tally_agent/tray/desktop/tray_main.hpp"
#include "tally_agent/tray/first_time_setup.hpp"
#include "tally_agent/tray/run_settings.hpp"
#include "tally_agent/tray/self_test.hpp"
#include "tally_agent/tray/state/firm_rules.hpp"
#include "tally_agent/tray/state/supervisor_safe_mode.hpp"
#include "tally_agent/tray/tray_autostart.hpp"
#include "tally_agent/tray/tray_identity.hpp"
#include "tally_agent/tray/tray_monitor.hpp"
#include "tally_agent/tray/tray_settings.hpp"
#include "tally_agent/update/beacon_phase.hpp"
#include "tally_agent/update/update_runner.hpp"

namespace {

using namespace tally_agent;

constexpr std::string_view kEntryMutexName = "Global\\VedivUvavevizaGmailLinked";
constexpr double kConnectorRestartS = 10;
// How long Exit and a shutdown signal give the connector service to finish what it is doing
// (an upload, a journaled write) before the process ends.
constexpr double kConnectorStopGraceS = 20;

const log::Logger& entry_log() { return log::get_logger("WexelTray"); }

// The named mutex lives as long as the process; the kernel frees it when the process ends.
platform::NamedMutex& entry_mutex() {
  static platform::NamedMutex* mutex = new platform::NamedMutex();
  return *mutex;
}

// True when this process may run the connector. Fails open: only a mutex that another holder
// definitely has refuses. WEXEL_ENTRY_MUTEX_NAME names another mutex (tests run several
// connectors side by side on one machine).
bool acquire_single_instance() {
  try {
    const std::string name = env::get("WEXEL_ENTRY_MUTEX_NAME").value_or(std::string(kEntryMutexName));
    const platform::NamedMutexCreate created = entry_mutex().create(name);
    if (created.already_existed) {
      entry_log().warning("TRAY: Another VedivUvaveviza instance is already running; exiting duplicate launch");
      return false;
    }
    if (!created.created) entry_log().warning("TRAY: Single-instance guard failed open: %s", std::string("error ") + std::to_string(created.error));
  } catch (const std::exception& error) {
    entry_log().warning("TRAY: Single-instance guard failed open: %s", std::string(error.what()));
  }
  return true;
}

std::string running_version() { return build_version().empty() ? std::string("0.0.0") : build_version(); }

std::string setting_or_unknown(const tray::ordered_json& settings, const char* key) {
  const std::string value = tray::settings_text(settings, key);
  return value.empty() ? std::string("?") : value;
}

// The tray settings (config.json in the log folder), with the environment they export for the
// service and the processes it starts.
tray::ordered_json export_tray_settings(const tray::TrayPlace& place) {
  const tray::ordered_json settings = tray::load_config(place);
  tray::export_settings_environment(settings);
  return settings;
}

// The self-update of this process (tray or run role): one runner for the life of the process,
// never destroyed (the process ends under its threads by _Exit).
// The tray's click threads read it while the main thread sets it.
std::atomic<UpdateRunner*>& update_runner_slot() {
  static std::atomic<UpdateRunner*> runner{nullptr};
  return runner;
}

// The person's Exit and the hand-over to the installer are told to the run marker before the
// process ends, so the next start (and the supervisor) knows this run did not die.
void record_process_stop_reason(const std::string& reason) { supervisor::process_stop_reasons().record_stop(reason); }

// Settles the update in flight, then starts the start-up check and the periodic updater.
// `notify` shows the person a text (tray role); the run role drops the texts. Never throws;
// a rollback may end the process here.
void start_updates(std::function<void(const std::string&)> notify) {
  try {
    const tray::TrayPlace place = tray::TrayPlace::of_process();
    UpdateRunnerSettings settings;
    settings.data_dir = place.data_dir;
    settings.program_dir = place.program_dir;
    settings.terms_revision = process_build_metadata().terms_revision;
    settings.running_version = running_version();
    settings.logon_entry = std::string(tray::AUTOSTART_NAME);
    settings.identity = [place] {
      const tray::ordered_json who = tray::update_identity(place, tray::load_config(place));
      return UpdateIdentity{tray::settings_text(who, "base_url"), tray::settings_text(who, "agent_id"),
                            tray::settings_text(who, "token"), tray::settings_text(who, "device_id")};
    };
    settings.notify = std::move(notify);
    settings.record_stop_reason = record_process_stop_reason;
    auto* runner = new UpdateRunner(std::move(settings));
    update_runner_slot().store(runner);
    runner->settle_at_start();
    runner->start_background_check();
    runner->start_periodic_updater();
  } catch (...) {
    entry_log().warning("SECURE_UPDATE: start-up settle failed: %s", exception_text(std::current_exception()));
  }
}

// A person's "Check for updates": the runner's check, or "DEV_MODE" before the runner exists.
std::string check_updates_for_person(const std::function<bool(const std::string&)>& confirm) {
  UpdateRunner* runner = update_runner_slot().load();
  return runner != nullptr ? runner->check(true, confirm) : std::string("DEV_MODE");
}

// A start of a connector role is a deliberate start: an earlier Exit's stand-down ends here,
// or the watchdog would take this run's later crash for that Exit and leave it down.
void clear_earlier_exit(const tray::TrayPlace& place) {
  std::string error;
  if (!supervisor_safe_mode::clear_stand_down(place.data_dir, &error)) {
    entry_log().warning("TRAY: could not clear an earlier Exit: %s", error);
  }
}

int run_headless(std::optional<std::string_view> first_arg) {
  const tray::TrayPlace place = tray::TrayPlace::of_process();
  const tray::ordered_json settings = export_tray_settings(place);
  clear_earlier_exit(place);
  entry_log().info("HEADLESS: Wexel Connector starting (service mode) | PC=%s | Server=%s",
                   setting_or_unknown(settings, "node_label"), setting_or_unknown(settings, "wexel_url"));
  // The run role never pairs: without a firm it would wait for one in silence.
  if (const auto missing = tray::missing_run_settings(place, settings)) entry_log().warning("%s", *missing);
  tray::reconcile_device_id(place, settings);
  start_updates(nullptr);
  // A service started from the console is meant to come back at logon unless switched off.
  if (tray::autostart_wanted(tray::load_config(place), utils::process_role(first_arg))) {
    tray::register_autostart(platform::executable_path());
  }
  if (const auto dir = app_data_dir()) ensure_supervisor(*dir, platform::executable_path(), std::string("run"));
  try {
    const int rc = run_connector_service(service_options_from_environment());
    entry_log().info("HEADLESS: run_connector_service() exited rc=%s", rc);
    return 0;
  } catch (...) {
    entry_log().critical("HEADLESS: Fatal error: %s", exception_text(std::current_exception()));
    return 1;
  }
}

// The tray road's `connector` thread and what it reports into the tray's state. The thread is
// never joined (the process may end under it), so the state it reports into is handed back
// before the tray that owns it goes away.
class ConnectorThread {
 public:
  void start(tray::ConnectorState& state) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      state_ = &state;
      started_ = true;
    }
    start_named_thread("connector", [this] { loop(); }).detach();
  }

  // Asks the service to stop, gives it `grace_s` to finish, and stops its reports.
  void finish(double grace_s) {
    utils::request_shutdown();
    bool started = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      started = started_;
    }
    if (started) ended_.wait_for(grace_s);
    std::lock_guard<std::mutex> lock(mu_);
    state_ = nullptr;
  }

 private:
  void report(const std::string& error) {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != nullptr) state_->update({false, std::nullopt, std::nullopt, error});
  }

  // The service again and again, 10 s apart, until the process is asked to shut down.
  void loop() {
    entry_log().info("TRAY: Starting connector loop");
    while (!utils::is_shutting_down()) {
      entry_log().info("TRAY: run_connector_service() starting");
      try {
        const int rc = run_connector_service(service_options_from_environment());
        if (utils::is_shutting_down()) break;
        entry_log().warning("TRAY: run_connector_service() returned rc=%s — restarting in 10s", rc);
      } catch (...) {
        const std::string text = exception_text(std::current_exception());
        entry_log().error("TRAY: Connector crashed: %s — restarting in 10s", text);
        report(text);
      }
      utils::wait_for_shutdown(kConnectorRestartS);
    }
    ended_.set();
  }

  std::mutex mu_;
  tray::ConnectorState* state_ = nullptr;
  bool started_ = false;
  utils::ShutdownFlag ended_;
};

ConnectorThread& connector_thread() {
  static ConnectorThread* thread = new ConnectorThread();  // outlives every detached use
  return *thread;
}

// The tray's link to its watchdog: running while some live process holds supervisor.lock;
// a Repair or Re-pair that finds none starts one, which then reads the repair request.
tray::SupervisorLink supervisor_link() {
  tray::SupervisorLink link;
  link.running = [] {
    const auto dir = app_data_dir();
    return dir && supervisor_running(*dir);
  };
  link.ensure = []() -> std::optional<std::string> {
    const auto dir = app_data_dir();
    if (!dir) return std::string("no data directory");
    const SupervisorLaunch launch = ensure_supervisor(*dir, platform::executable_path(), std::nullopt);
    if (launch.already_running || launch.started_pid) return std::nullopt;
    if (!launch.error.empty()) return launch.error;
    // The only launch that fails without a reason: this process runs without a watchdog.
    return std::string(SUPERVISOR_SWITCH_ENV) + " switches the watchdog off for this connector";
  };
  return link;
}

// The tray's calls into the rest of the program.
tray::TrayHooks tray_hooks() {
  tray::TrayHooks hooks;
  hooks.supervisor = supervisor_link();
  hooks.record_stop_reason = record_process_stop_reason;
  hooks.check_updates = check_updates_for_person;
  hooks.beacon_phase = [](const std::filesystem::path& data_dir) { return connector_beacon_phase(data_dir); };
  hooks.exit_process = [](int code) {
    connector_thread().finish(kConnectorStopGraceS);
    std::fflush(nullptr);
    std::_Exit(code);
  };
  return hooks;
}

// Tray steps 3, 9, 12 and 13, after the tray's own setup, reconciliation and logon entry.
void start_connector(tray::ConnectorState& state) {
  const tray::TrayPlace place = tray::TrayPlace::of_process();
  const tray::ordered_json settings = export_tray_settings(place);
  clear_earlier_exit(place);
  entry_log().info("TRAY: Wexel Connector v%s starting | PC=%s | Server=%s", running_version(),
                   setting_or_unknown(settings, "node_label"), setting_or_unknown(settings, "wexel_url"));
  if (const auto dir = app_data_dir()) ensure_supervisor(*dir, platform::executable_path(), std::nullopt);
  connector_thread().start(state);
}

int run_tray_road(std::optional<std::string_view> first_arg) {
  tray::TrayRunOptions options;
  options.version = running_version();
  options.program = platform::executable_path();
  if (const auto folder = log_folder()) options.log_path = utils::role_log_file(*folder, first_arg);
  options.hooks = tray_hooks();
  options.start_updates = start_updates;
  options.start_connector = start_connector;
  options.wait_for_shutdown = [](double seconds) {
    if (!utils::wait_for_shutdown(seconds)) return false;
    connector_thread().finish(kConnectorStopGraceS);
    return true;
  };
  int code = 1;
  try {
    code = tray::run_tray(std::move(options));
  } catch (...) {
    entry_log().critical("TRAY: Fatal error: %s", exception_text(std::current_exception()));
  }
  connector_thread().finish(kConnectorStopGraceS);
  return code;
}

int run_self_test(int argc, char** argv) {
  tray::SelfTestOptions options;
  options.offline = tray::offline_requested(std::vector<std::string>(argv + 1, argv + argc));
  return tray::run_self_test(options);
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<std::string_view> first_arg =
      argc > 1 ? std::optional<std::string_view>(argv[1]) : std::nullopt;
  const std::string command = first_arg ? ascii_lower(*first_arg) : std::string();

  // The self-test writes only in its own private folder: it never resolves the data directory,
  // so a running connector's files stay untouched.
  if (first_arg && tray::is_self_test_argument(*first_arg)) return run_self_test(argc, argv);
  if (command == "update-helper") return 0;
  if (command == "supervisor") {
    // Dispatched before the single-instance mutex: supervisor.lock alone keeps it single.
    const std::filesystem::path data_dir = bootstrap_process(first_arg);
    const tray::TrayPlace place = tray::TrayPlace::of_process();
    const tray::ordered_json settings = tray::load_config(place);
    supervisor::SupervisorRoleOptions options;
    options.data_dir = data_dir;
    options.executable = platform::executable_path();
    // The role a restart brings back: the one whose start launched this supervisor.
    if (argc > 2 && ascii_lower(argv[2]) == "run") options.connector_args = {"run"};
    options.base_url = tray::get_wexel_url(place, settings);
    std::tie(options.device_id, options.agent_id) = tray::read_connector_identity(place, settings);
    options.firm_token = tray::configured_firm_token(settings);
    options.version = running_version();
    const int code = supervisor::run_supervisor_role(std::move(options));
    std::fflush(nullptr);
    std::_Exit(code);
  }

  bootstrap_process(first_arg);
  if (!acquire_single_instance()) return 0;
  const int code = command == "run" ? run_headless(first_arg) : run_tray_road(first_arg);
  // Workers of the syncs and refreshes that outlive their pass may still be running; the
  // process ends without running static destructors under them (every log line is written
  // already, the store and state files are closed by their owners).
  std::fflush(nullptr);
  std::_Exit(code);
}
