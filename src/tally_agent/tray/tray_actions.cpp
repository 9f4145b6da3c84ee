/*
 * Carries out the file and process side of the tray's items and reports failures as return values.
 * The connector is observed by polling its beacon phase, and the supervisor is reached through
 * callbacks that may be empty or may throw. A repair request is left behind whether or not a
 * supervisor could be started.
 */
#include "tally_agent/tray/tray_actions.hpp"

#include "platform/desktop_launch.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/tray/state/supervisor_safe_mode.hpp"
#include "tally_agent/tray/tray_settings.hpp"

namespace tally_agent::tray {
namespace fs = std::filesystem;

std::optional<std::string> open_log(const fs::path& path, const FileOpener& editor, const FileOpener& association) {
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined is reported like a
  // missing file.
  if (!fs::exists(path, ec)) return "the log file does not exist yet (" + path.string() + ")";
  const auto first = editor ? editor(path) : platform::open_with_desktop(path);
  if (!first) return std::nullopt;
  if (!association) return "the desktop could not open it (" + *first + ")";
  const auto second = association(path);
  if (!second) return std::nullopt;
  return "the desktop could not open it (" + *first + "), and no program opens .log files (" + *second + ")";
}

// An unreadable phase counts as idle, so a broken beacon cannot block callers that wait for
// idleness.
bool connector_busy(const fs::path& data_dir, const BeaconPhaseReader& phase) {
  if (!phase) return false;
  try {
    return phase(data_dir) == "COMMAND";
  } catch (const std::exception&) {
    return false;
  }
}

bool wait_until_idle(const fs::path& data_dir, const BeaconPhaseReader& phase, const Clocks& clocks, double timeout_s,
                     double poll_s) {
  const double until = clocks.monotonic->now() + timeout_s;
  for (;;) {
    // The phase is read before the deadline is tested, so a timeout of 0 still gets one look and
    // the last sleep is followed by a fresh one.
    if (!connector_busy(data_dir, phase)) return true;
    if (clocks.monotonic->now() >= until) return false;
    clocks.sleeper->sleep_for(poll_s);
  }
}

nlohmann::ordered_json unlink_firm(const nlohmann::ordered_json& settings) {
  nlohmann::ordered_json copy = settings.is_object() ? settings : nlohmann::ordered_json::object();
  copy.erase("firm_id");
  copy.erase("tenant_id");
  return copy;
}

bool ask_supervisor_to_repair(const fs::path& data_dir, std::string_view kind, const SupervisorLink& supervisor,
                              double now, int pid) {
  bool running = false;
  try {
    running = supervisor.running && supervisor.running();
  } catch (const std::exception&) {
    running = false;
  }
  if (!running) {
    // Preset for the case without an `ensure` callback. When there is one, its answer replaces
    // this text, and an empty answer clears it, which means success.
    std::optional<std::string> error = std::string("the tray has no way to start a supervisor");
    try {
      if (supervisor.ensure) error = supervisor.ensure();
    } catch (const std::exception& e) {
      error = std::string(e.what());
    }
    if (error) tray_logger().warning("TRAY: could not start the supervisor for %s: %s", kind, *error);
  }
  return supervisor_safe_mode::request_repair(data_dir, now, pid, kind);
}

}  // namespace tally_agent::tray
