/*
 * Connects the tray's menu to its actions and keeps the drawn icon up to date. A click is either
 * handled on the thread that delivered it or moved to a new thread, so that dialogs and waiting do
 * not hold up the view. The refresher thread builds a picture from the connector state, the
 * pairing state and the settings, and hands it to the attached view. One mutex guards the view
 * pointer and another the thread list; a stop flag together with waking the sleeper ends the loops
 * before the threads are joined.
 */
#include "tally_agent/tray/tray_app.hpp"

#include <cstdlib>

#include "platform/process.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/thread_name.hpp"
#include "tally_agent/tray/state/firm_rules.hpp"
#include "tally_agent/tray/state/pc_name.hpp"
#include "tally_agent/tray/state/supervisor_safe_mode.hpp"
#include "tally_agent/tray/state/tray_texts.hpp"

namespace tally_agent::tray {

// Only the host is swapped, compared without regard to case; the scheme before it and a port or
// path after it are kept. A different host is returned as it is, while an empty or local base
// leads to the default web application.
std::string web_app_url(std::string_view base_text) {
  const std::string base = clean_url(base_text);
  const auto scheme_end = base.find("://");
  if (scheme_end != std::string::npos) {
    const std::size_t host_start = scheme_end + 3;
    // Without a port, path, query or fragment the search yields npos, which std::min turns into
    // the end of the string.
    const std::size_t host_end = std::min(base.find_first_of(":/?#", host_start), base.size());
    if (ascii_lower(base.substr(host_start, host_end - host_start)) == DEFAULT_API_HOST) {
      return base.substr(0, host_start) + std::string(DEFAULT_WEB_APP_HOST) + base.substr(host_end);
    }
  }
  if (!base.empty() && base.find("localhost") == std::string::npos && base.find("127.0.0.1") == std::string::npos) {
    return base;
  }
  return std::string(DEFAULT_WEB_APP_URL);
}

// The later initializers read the member options_, not the moved-from parameter. This relies on
// options_ being declared first in the class, since members are initialized in declaration order.
TrayApp::TrayApp(TrayAppOptions options, ConnectorState& state, PairState& pair, Pairing* pairing)
    : options_(std::move(options)),
      state_(state),
      pair_(pair),
      pairing_(pairing),
      icons_(load_icons()),
      dialogs_(options_.dialogs),
      started_at_(options_.clocks.monotonic->now()) {
  if (!options_.open_browser) options_.open_browser = desktop_browser();
  // _Exit ends the process without running destructors or exit handlers, so Exit can be carried
  // out from a click thread without the destructor trying to join that same thread.
  if (!options_.hooks.exit_process) options_.hooks.exit_process = [](int code) { std::_Exit(code); };
}

TrayApp::~TrayApp() { stop(); }

void TrayApp::stop() {
  // The flag is set before the wake-up, so a loop that wakes finds it already true. Joining comes
  // last; in the other order it would wait for sleeping threads to run out their time.
  stopping_.store(true);
  options_.clocks.sleeper->wake();
  join_threads();
}

// The list is swapped out under the lock and joined without it, because a running thread may
// itself call spawn, which needs the same lock. The loop repeats until no new threads have
// appeared. It must not be called from one of these threads, which would then wait for itself.
void TrayApp::join_threads() {
  for (;;) {
    std::vector<std::thread> running;
    {
      std::lock_guard<std::mutex> lock(threads_mu_);
      running.swap(threads_);
    }
    if (running.empty()) return;
    for (auto& t : running) {
      if (t.joinable()) t.join();
    }
  }
}

void TrayApp::spawn(std::string name, std::function<void()> body) {
  std::lock_guard<std::mutex> lock(threads_mu_);
  threads_.push_back(start_named_thread(std::move(name), std::move(body)));
}

void TrayApp::attach(TrayView* view) {
  // The refresher and Exit hold this lock while they use the view. Once attach(nullptr) returns,
  // neither is still inside the old view, so its owner may destroy it.
  std::lock_guard<std::mutex> lock(view_mu_);
  view_ = view;
}

StatusFacts TrayApp::status_facts() const {
  const ordered_json settings = load_config(options_.place);
  StatusFacts facts;
  facts.version = options_.version;
  facts.pc_name = pc_name(settings);
  // Taken as one snapshot, from which the connection, company, server and error fields are all
  // filled.
  const ConnectorFacts now = state_.facts();
  facts.tally_connected = now.connected;
  facts.company = now.active_company;
  facts.server_ok = now.backend_ok;
  facts.error = now.error;
  // An id that fails the check is left out, so the report treats it like no firm at all.
  if (const std::string firm = settings_firm(settings); is_valid_firm_id(firm)) facts.firm_id = firm;
  facts.pair_code = pair_.code();
  facts.safe_mode = supervisor_safe_mode::read_safe_mode(options_.place.data_dir);
  try {
    facts.supervisor_running = options_.hooks.supervisor.running && options_.hooks.supervisor.running();
  } catch (const std::exception&) {
    facts.supervisor_running = false;
  }
  facts.started_s_ago = options_.clocks.monotonic->now() - started_at_;
  return facts;
}

std::string TrayApp::status_report() const { return status_text(status_facts()); }

std::string TrayApp::title() const {
  TitleFacts facts;
  facts.version = options_.version;
  facts.paired = pair_.paired();
  // The settings are loaded only while unpaired, when the title needs the firm they name.
  if (!facts.paired) facts.settings_firm = settings_firm(load_config(options_.place));
  facts.pair_code = pair_.code();
  facts.safe_mode = supervisor_safe_mode::read_safe_mode(options_.place.data_dir).has_value();
  facts.one_line_status = state_.status_text();
  return tray_title(facts);
}

TrayPicture TrayApp::picture() const {
  TrayPicture picture;
  picture.state = state_.tray_state();
  picture.icon = &icons_.of(picture.state);
  picture.title = title();
  picture.menu = tray_menu(options_.version, pair_.paired());
  return picture;
}

bool TrayApp::start_refresher(std::string* error) {
  try {
    spawn("tray-refresher", [this] {
      while (!stopping_.load()) {
        try {
          // Built before the lock is taken, so loading settings does not hold up attach or Exit.
          // The first drawing happens at once, not after the first interval.
          const TrayPicture now = picture();
          std::lock_guard<std::mutex> lock(view_mu_);
          if (view_ != nullptr) view_->refresh(now);
        } catch (const std::exception&) {
          // The next refresh draws again.
        }
        if (options_.clocks.sleeper->sleep_for(options_.refresh_s) || stopping_.load()) return;
      }
    });
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

void TrayApp::clicked(MenuAction action) {
  const std::string label(menu_label(action));
  // Searches the top level and one level of children. An action the menu does not contain falls
  // back to a click thread.
  const RunsOn runs_on = [&] {
    for (const auto& item : tray_menu(options_.version, false)) {
      if (item.action == action) return item.runs_on;
      for (const auto& child : item.children) {
        if (child.action == action) return child.runs_on;
      }
    }
    return RunsOn::click_thread;
  }();
  // Both kinds call the handler right here; one that needs its own thread starts it itself, as
  // check_updates does.
  if (runs_on == RunsOn::delivering_thread || runs_on == RunsOn::own_thread) {
    run_action(action);
    return;
  }
  tray_logger().info("TRAY: %s clicked", label);
  spawn("tray-" + label, [this, action, label] {
    // An exception that left a thread's body would end the whole process, so it becomes a log line
    // and a warning naming the item.
    try {
      run_action(action);
    } catch (const std::exception& e) {
      tray_logger().error("TRAY: %s failed: %s", label, e.what());
      dialogs_.show("Wexel Connector", label + " did not work: " + e.what(), DialogKind::warn);
    }
  });
}

void TrayApp::run_action(MenuAction action) {
  switch (action) {
    case MenuAction::pair_this_pc:
      if (pairing_ != nullptr) pairing_->pair_this_pc();
      return;
    case MenuAction::open_web_app: open_web_app(); return;
    case MenuAction::show_status: show_status(); return;
    case MenuAction::repair: repair(); return;
    case MenuAction::check_updates: check_updates(); return;
    case MenuAction::view_log: view_log(); return;
    case MenuAction::re_pair: re_pair(); return;
    case MenuAction::exit: exit_tray(); return;
    case MenuAction::none: return;
  }
}

void TrayApp::open_web_app() {
  tray_logger().info("TRAY: Open Halvorine clicked");
  const std::string url = web_app_url(get_wexel_url(options_.place));
  if (const auto error = open_link(options_.open_browser, url)) {
    tray_logger().warning("TRAY: could not open %s: %s", url, *error);
  }
}

void TrayApp::show_status() { dialogs_.show("Wexel Connector - Status", status_report(), DialogKind::info); }

void TrayApp::view_log() {
  if (const auto problem = open_log(options_.log_path, options_.hooks.open_log_editor,
                                    options_.hooks.open_log_association)) {
    tray_logger().warning("TRAY: View Log failed: %s", *problem);
    dialogs_.show("Wexel Connector - Log",
                  "The log could not be opened: " + *problem + "\n\nIt is here:\n" + options_.log_path.string(),
                  DialogKind::warn);
  }
}

void TrayApp::check_updates() {
  tray_logger().info("TRAY: Check for Updates clicked");
  spawn("update-check", [this] {
    std::string outcome;
    try {
      if (!options_.hooks.check_updates) {
        outcome = "DEV_MODE";
      } else {
        outcome = options_.hooks.check_updates([this](const std::string& new_version) {
          return dialogs_.show("Wexel Connector - Updates", update_confirm_text(new_version, options_.version),
                               DialogKind::ask);
        });
      }
    } catch (const std::exception& e) {
      // Shaped for update_outcome_text, which shows what follows the first colon: a thrown "timed
      // out" appears as "(timed out)".
      outcome = std::string("ERROR: ") + e.what();
    }
    dialogs_.show("Wexel Connector - Updates", update_outcome_text(outcome, options_.version), DialogKind::info);
  });
}

}  // namespace tally_agent::tray
