// The tray role of the process: first-time setup, device-id reconciliation, logon entry,
// pairing thread, monitor, and then the icon on a desktop (StatusNotifierItem with GTK menus
// and windows) or, without a graphical session and session bus, the headless stand-in that
// logs every window's text, answers every question no and logs "STATUS:" every 10 s. A
// shutdown (signal or request) ends either after the connector's stop, and the role returns 0.
// Called once, on the main thread, after the process bootstrap; returns the role's exit code.
#pragma once

#include <functional>
#include <string>

#include "tally_agent/tray/tray_app.hpp"

namespace tally_agent::tray {

struct TrayRunOptions {
  std::string version = "0.0.0";
  std::filesystem::path program;   // the executable (logon entry)
  std::filesystem::path log_path;  // this role's log file (View Log)
  TrayHooks hooks;
  // Settles the update in flight and starts the update checks, before the connector starts;
  // `notify` shows a text to the person in an info window without waiting (may be empty).
  std::function<void(std::function<void(const std::string& text)> notify)> start_updates;
  // Starts the connector inside this process and reports into the state (may be empty).
  std::function<void(ConnectorState& state)> start_connector;
  // Waits up to `wait_s`; true once the process should end and the connector has stopped. The
  // icon's loop and the headless road's keep-alive loop both end on it (absent: at once).
  std::function<bool(double wait_s)> wait_for_shutdown;
  bool force_headless = false;
};

int run_tray(TrayRunOptions options);

}  // namespace tally_agent::tray
