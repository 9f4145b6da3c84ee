// Process entry of the connector: resolves the data directory and the role's log, then
// dispatches on the first argument. `run` runs the connector service on the main thread; the
// default (tray) road runs the same service on a `connector` thread that restarts it, without
// an icon until the tray application is part of this build. Both first take the machine-wide
// named mutex, so a second launch ends at once. The supervisor role, the self-test and the
// update hand-over are not part of this build: their arguments say so and end the process.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/named_mutex.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/exception_text.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/common/thread_name.hpp"
#include "tally_agent/foundation/build_metadata.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/foundation/utils.hpp"
#include "tally_agent/service/connector_service.hpp"

namespace {

using namespace tally_agent;

constexpr std::string_view kEntryMutexName = "Global\\VedivUvavevizaGmailLinked";
constexpr double kConnectorRestartS = 10;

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

struct TraySettings {
  std::optional<std::string> wexel_url;
  std::optional<std::string> node_label;
};

std::optional<std::string> text_setting(const nlohmann::json& settings, const char* key) {
  const auto it = settings.find(key);
  if (it == settings.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The tray settings (config.json in the log folder) and the environment they export for the
// service and the processes it starts.
TraySettings export_tray_settings() {
  TraySettings settings;
  if (const auto folder = log_folder()) {
    if (const auto file = read_json_object_file(*folder / "config.json")) {
      settings.wexel_url = text_setting(*file, "wexel_url");
      settings.node_label = text_setting(*file, "node_label");
    }
  }
  if (settings.wexel_url) {
    ::setenv("WEXEL_API_URL", settings.wexel_url->c_str(), 1);
    ::setenv("WEXEL_CLOUD_URL", settings.wexel_url->c_str(), 1);
  }
  if (settings.node_label) ::setenv("NODE_LABEL", settings.node_label->c_str(), 1);
  return settings;
}

int run_headless() {
  const TraySettings settings = export_tray_settings();
  entry_log().info("HEADLESS: Wexel Connector starting (service mode) | PC=%s | Server=%s",
                   settings.node_label.value_or("?"), settings.wexel_url.value_or("?"));
  try {
    const int rc = run_connector_service(service_options_from_environment());
    entry_log().info("HEADLESS: run_connector_service() exited rc=%s", rc);
    return 0;
  } catch (...) {
    entry_log().critical("HEADLESS: Fatal error: %s", exception_text(std::current_exception()));
    return 1;
  }
}

// The tray road's `connector` thread: the service again and again, 10 s apart, until the
// process is asked to shut down.
void run_connector_loop() {
  entry_log().info("TRAY: Starting connector loop");
  while (!utils::is_shutting_down()) {
    entry_log().info("TRAY: run_connector_service() starting");
    try {
      const int rc = run_connector_service(service_options_from_environment());
      if (utils::is_shutting_down()) break;
      entry_log().warning("TRAY: run_connector_service() returned rc=%s — restarting in 10s", rc);
    } catch (...) {
      entry_log().error("TRAY: Connector crashed: %s — restarting in 10s", exception_text(std::current_exception()));
    }
    utils::wait_for_shutdown(kConnectorRestartS);
  }
}

int run_tray() {
  const TraySettings settings = export_tray_settings();
  entry_log().info("TRAY: Wexel Connector v%s starting | PC=%s | Server=%s", (build_version().empty() ? std::string("0.0.0") : build_version()),
                   settings.node_label.value_or("?"), settings.wexel_url.value_or("?"));
  std::thread connector = start_named_thread("connector", run_connector_loop);
  entry_log().warning("TRAY: Could not start system tray: %s — running headless",
                      std::string("the tray icon is not part of this build"));
  connector.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<std::string_view> first_arg =
      argc > 1 ? std::optional<std::string_view>(argv[1]) : std::nullopt;
  const std::string command = first_arg ? ascii_lower(*first_arg) : std::string();

  if (command == "--self-test" || command == "self-test" || command == "--selftest") {
    std::fprintf(stderr, "The self-test is not part of this build.\n");
    return 1;
  }
  if (command == "update-helper") return 0;
  if (command == "supervisor") {
    std::fprintf(stderr, "The supervisor role is not part of this build.\n");
    return 2;
  }

  bootstrap_process(first_arg);
  if (!acquire_single_instance()) return 0;
  const int code = command == "run" ? run_headless() : run_tray();
  // Workers of the syncs and refreshes that outlive their pass may still be running; the
  // process ends without running static destructors under them (every log line is written
  // already, the store and state files are closed by their owners).
  std::fflush(nullptr);
  std::_Exit(code);
}
