// The items that ask the supervisor for something (Repair, Re-pair, Exit) and the repair
// answer after a restart.
#include "platform/process.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/tray/state/firm_rules.hpp"
#include "tally_agent/tray/state/supervisor_safe_mode.hpp"
#include "tally_agent/tray/state/tray_texts.hpp"
#include "tally_agent/tray/tray_app.hpp"
#include "tally_agent/tray/tray_autostart.hpp"

namespace tally_agent::tray {
namespace fs = std::filesystem;

namespace {

// For log lines only: a missing or null outcome is written as "None", so the line still shows that
// an answer came.
std::string outcome_of(const ordered_json& result) {
  const auto it = result.find("outcome");
  if (it == result.end() || it->is_null()) return "None";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// The copy keeps the firm token that config.json holds: it is created owner-only.
std::optional<std::string> back_up_config(const fs::path& config, double now) {
  const auto text = read_file_text(config);
  if (!text) return "cannot read " + config.string();
  // The copy lies beside the original, its name extended by the local date and time to the second,
  // so backups from different moments do not replace each other.
  const fs::path backup =
      config.parent_path() / (config.filename().string() + ".before-repair-" + time_format::local_strftime("%Y%m%d-%H%M%S", now));
  AtomicWriteOptions options;
  // The caller goes on to remove the firm from the original, so the copy is flushed to disk first.
  options.fsync = true;
  options.owner_only = true;
  std::string error;
  if (!atomic_write_text(backup, *text, options, &error)) return error;
  return std::nullopt;
}

}  // namespace

// Asks first, then leaves two requests, to resume and to repair, both with the same time and
// process id. The request calls' results are not examined here; if nothing comes of them,
// wait_for_repair_answer ends with its own warning.
void TrayApp::repair() {
  if (!dialogs_.show("Wexel Connector - Repair", repair_confirm_text(status_report()), DialogKind::ask_yes)) {
    tray_logger().info("TRAY: Repair cancelled");
    return;
  }
  const fs::path& dir = options_.place.data_dir;
  const double now = options_.clocks.wall->now();
  const int pid = platform::current_pid();
  supervisor_safe_mode::request_resume(dir, now, pid);
  ask_supervisor_to_repair(dir, "REPAIR", options_.hooks.supervisor, now, pid);
  tray_logger().warning("TRAY: Repair requested - the supervisor restarts the connector within 30 s");
  wait_for_repair_answer();
}

void TrayApp::re_pair() {
  // Read before the change below, because the question and the later log line both name the firm
  // that is being removed.
  const std::string firm = settings_firm(load_config(options_.place));
  if (!dialogs_.show("Wexel Connector - Re-pair this PC", repair_pairing_confirm_text(firm), DialogKind::ask)) {
    tray_logger().info("TRAY: Re-pair cancelled");
    return;
  }
  const fs::path& dir = options_.place.data_dir;
  // Waits on the calling thread for up to 60 seconds, looking once a second. It comes before the
  // backup and the unlinking, so giving up here leaves the configuration as it was, as the busy
  // text says.
  if (!wait_until_idle(dir, options_.hooks.beacon_phase, options_.clocks, 60.0, 1.0)) {
    dialogs_.show("Wexel Connector - Re-pair", std::string(BUSY_TEXT), DialogKind::info);
    return;
  }
  // The backup has to precede save_config, which removes the firm. Its failure is logged but does
  // not stop the Re-pair.
  if (const auto error = back_up_config(options_.place.config_path(), options_.clocks.wall->now())) {
    tray_logger().warning("TRAY: could not back up config before Re-pair: %s", *error);
  }
  SettingsChange change;
  change.remove = {"firm_id", "tenant_id"};
  std::string error;
  if (!save_config(options_.place, change, &error)) {
    tray_logger().warning("TRAY: Re-pair could not unlink this PC in config.json: %s", error);
  }
  tray_logger().warning("TRAY: Re-pair - this PC was unlinked from %s; restarting to pair again",
                        firm.empty() ? std::string("(no firm)") : firm);
  ask_supervisor_to_repair(dir, "REPAIR_PAIRING", options_.hooks.supervisor, options_.clocks.wall->now(),
                           platform::current_pid());
  wait_for_repair_answer();
}

// Shows an answer that arrives while this process is still alive, such as a refusal because the
// connector is busy. When the repair restarts this process, the wait ends with it and
// show_repair_result_after_restart in the new process takes over.
void TrayApp::wait_for_repair_answer() {
  const double until = options_.clocks.monotonic->now() + options_.repair_wait_s;
  for (;;) {
    // Looked for before the deadline is tested, so an answer that arrives during the last sleep is
    // still found.
    if (auto result = supervisor_safe_mode::take_recent_repair_result(options_.place.data_dir,
                                                                      options_.clocks.wall->now())) {
      tray_logger().info("TRAY: repair answer %s", outcome_of(*result));
      // No text means that the result was not asked for at this PC; the wait then ends without a
      // window.
      if (const auto text = repair_result_text(result)) {
        dialogs_.show("Wexel Connector - Repair", *text, DialogKind::info);
      }
      return;
    }
    if (stopping_.load() || options_.clocks.monotonic->now() >= until) break;
    if (options_.clocks.sleeper->sleep_for(options_.repair_poll_s) && stopping_.load()) return;
  }
  tray_logger().warning("TRAY: no repair answer within 200 s");
  dialogs_.show("Wexel Connector - Repair",
                "The watchdog has not answered yet. If the icon does not disappear and come back within a minute, "
                "restart the PC.",
                DialogKind::warn);
}

// Nothing is changed until the person agrees. The stand-down request and the stop reason have to
// be written before exit_process, because with its default nothing after it runs.
void TrayApp::exit_tray() {
  const std::string question = exit_confirm_text(autostart_registered(), options_.program.string());
  if (!dialogs_.show("Wexel Connector - Exit", question, DialogKind::ask)) {
    tray_logger().info("TRAY: Exit cancelled");
    return;
  }
  supervisor_safe_mode::request_stand_down(options_.place.data_dir, options_.clocks.wall->now(),
                                           platform::current_pid());
  // Recording the reason is optional: a hook that throws must not keep the person from leaving.
  try {
    if (options_.hooks.record_stop_reason) options_.hooks.record_stop_reason("USER_EXIT");
  } catch (const std::exception&) {
  }
  tray_logger().info("TRAY: User quit");
  {
    // The inner block releases the lock before exit_process is called, so a replacement hook that
    // returns, or that calls attach, does not meet a held mutex.
    std::lock_guard<std::mutex> lock(view_mu_);
    if (view_ != nullptr) view_->stop();
  }
  options_.hooks.exit_process(0);
}

// Runs as a thread's body, hence the try block around all of it. It polls for result_look_s
// seconds and then ends without a word, since an ordinary start has no repair to report.
void TrayApp::show_repair_result_after_restart() {
  try {
    const fs::path& dir = options_.place.data_dir;
    const double until = options_.clocks.monotonic->now() + options_.result_look_s;
    for (;;) {
      // Looks before taking, in each round, so that a remote repair's result is left in place and
      // no window opens for it.
      if (const auto last = supervisor_safe_mode::peek_repair_result(dir);
          last && settings_text(*last, "kind") == "REMOTE") {
        return;
      }
      if (auto result = supervisor_safe_mode::take_recent_repair_result(dir, options_.clocks.wall->now())) {
        tray_logger().info("TRAY: repair result %s", outcome_of(*result));
        if (const auto text = repair_result_text(result)) {
          dialogs_.show("Wexel Connector - Repair", *text, DialogKind::info);
        }
        return;
      }
      if (stopping_.load() || options_.clocks.monotonic->now() >= until) return;
      // A wake-up alone does not end the search; it ends only when the stop flag is set as well.
      if (options_.clocks.sleeper->sleep_for(options_.result_poll_s) && stopping_.load()) return;
    }
  } catch (const std::exception& e) {
    tray_logger().warning("TRAY: could not show the repair result: %s", e.what());
  }
}

// Starting a thread can throw when the system has no resources left; the caller gets false and, if
// it passed a string, the reason.
bool TrayApp::start_repair_result_thread(std::string* error) {
  try {
    spawn("repair-result", [this] { show_repair_result_after_restart(); });
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

}  // namespace tally_agent::tray
