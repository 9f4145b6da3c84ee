#include "tally_agent/tray/desktop/tray_main.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "tally_agent/common/thread_name.hpp"
#include "tally_agent/tray/desktop/gtk_tray.hpp"
#include "tally_agent/tray/first_time_setup.hpp"
#include "tally_agent/tray/tray_autostart.hpp"
#include "tally_agent/tray/tray_identity.hpp"
#include "tally_agent/tray/tray_monitor.hpp"

namespace tally_agent::tray {

namespace {

constexpr double kStatusEveryS = 10.0;
// How often the icon loop's watcher looks whether the process is shutting down.
constexpr double kShutdownPollS = 0.5;

// Where the updater's texts for the person go: the app's windows while the app lives. The
// updater's threads may outlive the app by a moment at the end of the process, so the app is
// taken away under the lock before it goes.
struct UpdateMessages {
  std::mutex mu;
  TrayApp* app = nullptr;

  void show(const std::string& text) {
    std::lock_guard lock(mu);
    if (app) app->dialogs().show("Wexel Connector - Updates", text, DialogKind::info, false);
  }
  void detach() {
    std::lock_guard lock(mu);
    app = nullptr;
  }
};

// The icon's loop on this thread until the process is asked to shut down (a signal, the
// supervisor's request): `wait` answers true once the connector has stopped, and the loop is
// then ended from the watcher thread. The watcher also ends when the loop ends by itself.
void run_until_shutdown(GtkTray& desktop, const std::function<bool(double)>& wait) {
  std::atomic<bool> loop_over{false};
  std::thread watcher = start_named_thread("tray-shutdown-watch", [&] {
    while (!loop_over.load()) {
      if (wait(kShutdownPollS)) {
        tray_logger().info("TRAY: shutting down - closing the tray icon");
        desktop.stop();
        return;
      }
    }
  });
  desktop.run();
  loop_over.store(true);
  watcher.join();
}

}  // namespace

int run_tray(TrayRunOptions options) {
  const TrayPlace place = TrayPlace::of_process();
  if (place.config_dir.empty()) {
    // Before the bootstrap resolved the data directory every file would land in the current folder.
    tray_logger().error("TRAY: no data directory - the tray cannot start");
    return 1;
  }
  const SetupOutcome setup = first_time_setup(place, host_label());
  reconcile_device_id(place, load_config(place));
  if (autostart_wanted(load_config(place), "tray")) register_autostart(options.program);

  ConnectorState state;
  PairState pair;
  PairingOptions pairing_options;
  pairing_options.place = place;
  pairing_options.version = options.version;
  Pairing pairing(pair, pairing_options);
  if (setup.start_pairing) {
    std::string error;
    if (!pairing.start_worker(&error)) tray_logger().warning("SETUP: pairing worker could not start: %s", error);
  }

  std::unique_ptr<GtkTray> desktop;
  std::string headless_reason = "headless mode was asked for";
  if (!options.force_headless) desktop = GtkTray::create(place.data_dir / "tray_icons", &headless_reason);

  TrayAppOptions app_options;
  app_options.place = place;
  app_options.version = options.version;
  app_options.log_path = options.log_path;
  app_options.program = options.program;
  app_options.hooks = options.hooks;
  if (desktop) app_options.dialogs = desktop->dialog_backend();
  TrayApp app(app_options, state, pair, &pairing);

  const auto messages = std::make_shared<UpdateMessages>();
  messages->app = &app;
  // Declared after the app, so it ends first, also when the loop throws.
  const std::unique_ptr<UpdateMessages, void (*)(UpdateMessages*)> detach_messages(messages.get(),
                                                                                   [](UpdateMessages* m) { m->detach(); });
  if (options.start_updates) {
    options.start_updates([messages](const std::string& text) { messages->show(text); });
  }
  if (options.start_connector) options.start_connector(state);
  MonitorOptions monitor_options;
  monitor_options.place = place;
  monitor_options.version = options.version;
  TrayMonitor monitor(state, monitor_options);
  monitor.start();
  app.start_repair_result_thread();

  const auto wait = options.wait_for_shutdown ? options.wait_for_shutdown : [](double) { return true; };
  std::string bind_error;
  if (desktop && desktop->bind(app, &bind_error)) {
    app.attach(desktop.get());
    app.start_refresher();
    run_until_shutdown(*desktop, wait);
    app.attach(nullptr);
  } else {
    if (desktop) headless_reason = bind_error;
    tray_logger().warning("TRAY: no tray icon (%s) - running headless; status is logged", headless_reason);
  }
  // The icon loop has ended (or never ran): the connector keeps working, its status is logged.
  do {
    tray_logger().info("STATUS: %s", state.status_text());
  } while (!wait(kStatusEveryS));
  monitor.stop();
  pairing.stop();
  app.stop();
  return 0;
}

}  // namespace tally_agent::tray
