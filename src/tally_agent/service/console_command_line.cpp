#include "tally_agent/service/console_command_line.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <iomanip>
#include <iostream>
#include <system_error>
#include <thread>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/clock.hpp"
#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/text.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/foundation/security.hpp"
#include "tally_agent/foundation/single_instance.hpp"
#include "tally_agent/foundation/utils.hpp"
#include "tally_agent/service/connector_service.hpp"
#include "tally_agent/supervisor/evidence/shutdown_channel.hpp"
#include "tally_agent/tally/governance/tally_port_manager.hpp"
#include "tally_agent/tally/governance/tally_runtime.hpp"
#include "tally_agent/tally/tally_client.hpp"
#include "tally_agent/tally/tally_companies.hpp"

namespace tally_agent::console {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

std::ostream& out(ConsoleContext& c) { return c.out ? *c.out : std::cout; }
std::istream& in(ConsoleContext& c) { return c.in ? *c.in : std::cin; }

fs::path file_in(const ConsoleContext& c, std::string_view name) { return c.data_dir / std::string(name); }

// A snapshot value as the status lines show it: texts bare, flags True/False, null None.
std::string shown(const ordered_json& snapshot, const char* key) {
  const auto it = snapshot.find(key);
  if (it == snapshot.end()) return "N/A";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
  if (it->is_null()) return "None";
  return it->dump();
}

std::string padded(std::string_view label) {
  std::string text(label);
  if (text.size() < 13) text.append(13 - text.size(), ' ');
  return text;
}

void print_snapshot(ConsoleContext& c, bool running) {
  const fs::path path = file_in(c, HEALTH_SNAPSHOT_FILE);
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    out(c) << "\nHealth: No snapshot found (never run or fresh start).\n";
    return;
  }
  std::string error;
  const auto snapshot = read_json_object_file(path, &error);
  if (!snapshot) {
    out(c) << "\nCould not read health snapshot: " << error << "\n";
    return;
  }
  const ordered_json snap = ordered_json::parse(snapshot->dump());
  std::string fingerprint = shown(snap, "fingerprint");
  if (snap.contains("fingerprint")) fingerprint = fingerprint.substr(0, 12) + "...";
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"Last Hb:", shown(snap, "last_heartbeat_at")},  {"Backend:", shown(snap, "backend_status")},
      {"Tally OK:", shown(snap, "tally_reachable")},   {"Company:", shown(snap, "active_company")},
      {"Truth State:", shown(snap, "truth_state")},    {"Can Post:", shown(snap, "posting_capability")},
      {"Identity:", shown(snap, "identity_mode")},     {"Fingerprint:", fingerprint}};
  out(c) << "\nHealth Snapshot:\n";
  for (const auto& [label, value] : rows) out(c) << "  " << padded(label) << value << "\n";
  if (!running) out(c) << "\n[!] Warning: Process is not running but health snapshot exists.\n";
}

// The database files that go together: the store and its write-ahead log and shared memory.
std::vector<fs::path> store_files(const ConsoleContext& c) {
  return {file_in(c, DB_FILE), file_in(c, DB_WAL_FILE), file_in(c, DB_SHM_FILE)};
}

}  // namespace

int console_main(const std::vector<std::string>& args, ConsoleContext& c) {
  const std::string verb = args.empty() ? "run" : ascii_lower(args.front());
  if (verb == "run") return cmd_run(c);
  if (verb == "status") return cmd_status(c);
  if (verb == "stop") return cmd_stop(c);
  if (verb == "companies") return cmd_companies(c);
  if (verb == "reset") return cmd_reset(c);
  if (verb == "help" || verb == "--help" || verb == "-h") {
    print_help(c);
    return 0;
  }
  out(c) << "Unknown command: " << args.front() << "\n";
  print_help(c);
  return 1;
}

int cmd_run(ConsoleContext& c) {
  log::Logger* logger = utils::setup_logging(c.data_dir, "run");
  log::Logger& main_logger = logger ? *logger : log::get_logger(utils::kMainLoggerName);
  ConfigLoadOptions options;
  options.data_dir = c.data_dir;
  const Config config = Config::load(options);
  if (config.server_mode) {
    // A console interrupt must not stop a connector serving others from this console.
    std::signal(SIGINT, SIG_IGN);
    main_logger.info("SIGNAL_HARDENED: Running in server_mode.");
  } else {
    main_logger.info("FOREGROUND_MODE: SIGINT (Ctrl+C) will trigger graceful shutdown.");
  }
  if (c.run_service) return c.run_service();
  // SIGINT and SIGTERM (SIGINT stays ignored in server mode) end the service through its
  // graceful stop; it answers once the pass has stopped.
  return run_connector_service(service_options_from_environment());
}

int cmd_status(ConsoleContext& c) {
  const auto pid = SingleInstanceLock::read_existing_pid(file_in(c, LOCK_FILE));
  const bool running = pid && SingleInstanceLock::is_pid_running(pid);
  out(c) << "Wexel Connector Status\n" << std::string(22, '-') << "\n";
  out(c) << "Process: " << (running ? "[RUNNING]" : "[STOPPED]") << "\n";
  if (pid) out(c) << "PID:     " << *pid << "\n";
  out(c) << "Data Dir: " << c.data_dir.string() << "\n";
  print_snapshot(c, running);
  return running ? 0 : 1;
}

int cmd_stop(ConsoleContext& c) {
  const fs::path lock = file_in(c, LOCK_FILE);
  // A connector holds the lock as long as it runs. A lock this verb can take means none runs
  // (the file of one that crashed names a pid that may be any process by now).
  bool held_elsewhere = true;
  {
    SingleInstanceLock probe(lock, std::vector<std::string>{});
    held_elsewhere = !probe.acquire();
  }
  const auto pid = held_elsewhere ? SingleInstanceLock::read_existing_pid(lock) : std::nullopt;
  if (!SingleInstanceLock::is_pid_running(pid)) {
    out(c) << "No running instance found; nothing to stop.\n";
    return 0;
  }
  // The same graceful stop as the supervisor's request and SIGTERM: the connector's listener
  // watches the request file and the event named from its identity.
  SecurityOptions security_options;
  security_options.data_dir = c.data_dir;
  const Security identity(security_options);
  const auto wall = system_wall_clock();
  const double asked_at = wall->now();
  supervisor::request_shutdown(c.data_dir, identity.device_id(), identity.agent_id(), asked_at);
  const double wait = std::max(0.0, env::number("WEXEL_STOP_WAIT_S", STOP_WAIT_S));
  const int wait_s = static_cast<int>(std::ceil(wait));
  out(c) << "Stop signal sent to running instance (PID " << *pid << "); waiting up to " << wait_s
         << "s for it to stop.\n"
         << std::flush;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
  while (SingleInstanceLock::is_pid_running(pid)) {
    if (std::chrono::steady_clock::now() >= until) {
      out(c) << "The connector did not stop within " << wait_s << "s; it is still running (PID " << *pid << ").\n";
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!supervisor::marker_proves_graceful_stop(supervisor::read_stopped_marker(c.data_dir), *pid, asked_at)) {
    out(c) << "The connector ended (PID " << *pid << ") without recording a graceful stop.\n";
    return 1;
  }
  out(c) << "Connector stopped (PID " << *pid << ").\n";
  return 0;
}

int cmd_companies(ConsoleContext& c) {
  ConfigLoadOptions options;
  options.data_dir = c.data_dir;
  const Config config = Config::load(options);
  TallyRuntime runtime(c.data_dir);
  // Tally is looked for where the connector looks first: TALLY_XML_PORT, the port found
  // before, else the settings' port.
  adopt_settings_port(runtime.port_manager, config.tally_port);
  TallyClient client(config.tally_host, static_cast<int>(config.tally_port), nullptr, runtime);
  if (!client.is_running()) {
    out(c) << "Tally is not reachable (is it running?)\n";
    if (!client.auto_detect_port()) {
      out(c) << "Could not auto-detect Tally port.\n";
      return 1;
    }
  }
  TallyCompanies companies(client, c.data_dir);
  std::vector<CompanyListEntry> list;
  try {
    list = companies.get_companies();
  } catch (const std::exception&) {
    // An answer that cannot be decoded lists nothing.
  }
  if (list.empty()) {
    out(c) << "No companies found open in Tally.\n";
    return 0;
  }
  out(c) << "Found " << list.size() << " companies:\n";
  for (const auto& company : list) out(c) << " - " << company.name << "\n";
  return 0;
}

int cmd_reset(ConsoleContext& c) {
  const fs::path db = file_in(c, DB_FILE);
  std::error_code ec;
  if (!fs::exists(db, ec)) {
    out(c) << "No database found.\n";
    return 0;
  }
  // Deleting the store under a running connector would lose what it holds and leave it
  // writing into a file that is gone: the verb takes the connector's own lock for as long as
  // it works, so no connector runs now and none starts until it is done.
  SingleInstanceLock lock(file_in(c, LOCK_FILE), std::vector<std::string>{});
  if (!lock.acquire()) {
    const auto pid = SingleInstanceLock::read_existing_pid(file_in(c, LOCK_FILE));
    out(c) << "The connector is running" << (pid ? " (PID " + std::to_string(*pid) + ")" : std::string())
           << "; stop it before resetting the database.\n";
    return 1;
  }
  out(c) << "Delete database " << db.string() << "? [y/N] " << std::flush;
  std::string answer;
  std::getline(in(c), answer);
  if (ascii_lower(trim_view(answer)) != "y") return 0;
  // The store first: a write-ahead log left without its store holds nothing a new store
  // could mistake for its own, while a store left without its log would lose the log's
  // last commits.
  std::string failure;
  for (const fs::path& file : store_files(c)) {
    std::error_code remove_error;
    fs::remove(file, remove_error);
    if (remove_error && failure.empty()) failure = file.filename().string() + ": " + remove_error.message();
  }
  if (!failure.empty()) {
    out(c) << "Error resetting DB: " << failure << "\n";
    return 0;
  }
  out(c) << "Database reset.\n";
  return 0;
}

void print_help(ConsoleContext& c) {
  out(c) << "Wexel Tally Agent (Modular)\n"
         << std::string(27, '-') << "\n"
         << "Usage: " << c.program << " [command]\n"
         << "\n"
         << "Commands:\n"
         << "  run        Start the connector (Default)\n"
         << "  status     Check if running\n"
         << "  stop       Stop the running instance\n"
         << "  companies  List companies in Tally\n"
         << "  reset      Reset local database\n"
         << "  help       Show this help\n";
}

}  // namespace tally_agent::console
