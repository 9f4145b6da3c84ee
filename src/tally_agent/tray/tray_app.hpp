// The tray of one process: what its menu items do, the click threads they run on, the icon
// refresher, the repair answer after a restart, and the picture (icon, title, menu) that a
// view draws. The view is the GTK StatusNotifierItem on a desktop or nothing at all; the app
// works the same either way. One TrayApp per tray process, built on the main thread; clicks
// may arrive on any thread, and every public call is thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tally_agent/tray/browser_link.hpp"
#include "tally_agent/tray/dialogs.hpp"
#include "tally_agent/tray/pairing.hpp"
#include "tally_agent/tray/state/connector_state.hpp"
#include "tally_agent/tray/state/tray_menu.hpp"
#include "tally_agent/tray/state/tray_status_text.hpp"
#include "tally_agent/tray/tray_actions.hpp"
#include "tally_agent/tray/tray_icons.hpp"

namespace tally_agent::tray {

// Where "Open Halvorine" leads: the web application beside the default cloud's API.
inline constexpr std::string_view DEFAULT_API_HOST = "api.wexel.app";
inline constexpr std::string_view DEFAULT_WEB_APP_HOST = "app.wexel.app";
inline constexpr std::string_view DEFAULT_WEB_APP_URL = "https://app.wexel.app";

// The web application's address for a cloud API base URL.
std::string web_app_url(std::string_view base);

// What a view draws at one moment.
struct TrayPicture {
  TrayState state = TrayState::offline;
  const IconImage* icon = nullptr;  // owned by the app, lives as long as it
  std::string title;
  std::vector<MenuItem> menu;
};

// How the tray is drawn. `refresh` may be called from any thread; `run` is the message loop
// on the calling thread until `stop`.
class TrayView {
 public:
  virtual ~TrayView() = default;
  virtual void refresh(const TrayPicture& picture) = 0;
  virtual void run() = 0;
  virtual void stop() = 0;
};

// The calls into other subsystems that the entry wires; each may be absent.
struct TrayHooks {
  SupervisorLink supervisor;
  BeaconPhaseReader beacon_phase;
  // Records why this process stops ("USER_EXIT"); a failure is ignored.
  std::function<void(const std::string& reason)> record_stop_reason;
  // One update check asked for by a person: `confirm` asks whether to install the named new
  // version; answers the outcome code. Absent: "DEV_MODE".
  std::function<std::string(const std::function<bool(const std::string& new_version)>& confirm)> check_updates;
  // Ends the process (Exit). Default: at once, with that code.
  std::function<void(int code)> exit_process;
  FileOpener open_log_editor;
  FileOpener open_log_association;
};

struct TrayAppOptions {
  TrayPlace place;
  std::string version = "0.0.0";
  std::filesystem::path log_path;   // this role's log file
  std::filesystem::path program;    // the executable that starts the tray (named by Exit)
  Clocks clocks;
  BrowserOpener open_browser;       // default: the desktop's browser
  DialogBackendFactory dialogs;     // empty: every text logged, every question answered no
  TrayHooks hooks;
  double refresh_s = 5.0;
  double repair_wait_s = 200.0;
  double repair_poll_s = 2.0;
  double result_look_s = 90.0;
  double result_poll_s = 3.0;
};

class TrayApp {
 public:
  TrayApp(TrayAppOptions options, ConnectorState& state, PairState& pair, Pairing* pairing);
  ~TrayApp();  // stops the refresher and joins every click thread
  TrayApp(const TrayApp&) = delete;
  TrayApp& operator=(const TrayApp&) = delete;

  // A click of a menu item: logged and run on the thread the model names for it.
  void clicked(MenuAction action);
  // The item's handler on the calling thread (what a click thread runs).
  void run_action(MenuAction action);

  StatusFacts status_facts() const;
  std::string status_report() const;
  std::string title() const;
  TrayPicture picture() const;

  // The view that draws this tray (may be null); the refresher draws into it every 5 s.
  void attach(TrayView* view);
  bool start_refresher(std::string* error = nullptr);
  // The body of `repair-result`, and its start.
  void show_repair_result_after_restart();
  bool start_repair_result_thread(std::string* error = nullptr);
  // Waits for every click and background thread started so far (tests, shutdown).
  void join_threads();
  void stop();

  LazyDialogs& dialogs() { return dialogs_; }

 private:
  void spawn(std::string name, std::function<void()> body);
  void show_status();
  void view_log();
  void repair();
  void re_pair();
  void wait_for_repair_answer();
  void exit_tray();
  void check_updates();
  void open_web_app();

  TrayAppOptions options_;
  ConnectorState& state_;
  PairState& pair_;
  Pairing* pairing_;
  TrayIcons icons_;
  LazyDialogs dialogs_;
  double started_at_;

  std::atomic<bool> stopping_{false};
  std::mutex view_mu_;
  TrayView* view_ = nullptr;
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;
};

}  // namespace tally_agent::tray
