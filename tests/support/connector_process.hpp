// What the process tests need around the built connector: its settings and environment in a
// test's data directory, starting it (or another program) as a child, finding the processes it
// and its watchdog started through /proc, ending them all, and reading the watchdog's heartbeats
// at the fake cloud. Stateless functions; a test's own thread calls them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tally_agent::testing {

class FakeCloud;

// A file's whole text; empty when it cannot be read.
std::string slurp(const std::filesystem::path& path);

// The words of a NUL-separated text (/proc/<pid>/cmdline, /proc/<pid>/environ).
std::vector<std::string> nul_separated(const std::string& text);

// The state letter of /proc/<pid>/stat ('R', 'S', 'T' for stopped, 'Z'), or nothing.
std::optional<char> process_state(int pid);
// Alive and neither stopped nor a zombie.
bool running(int pid);

// config.json of a connector that a test starts: the fake cloud's URL, the firm "Acme-Firm",
// the fake Tally on loopback and a heartbeat every `sync_interval` seconds.
void write_connector_settings(const std::filesystem::path& data, const std::string& cloud_url, int tally_port,
                              int sync_interval);

// Where a connector started by a test lives: its data directory, a home and a logon-entry
// folder of the test's own, and a machine-wide mutex name no other test uses.
struct ConnectorPlace {
  std::filesystem::path data;
  std::filesystem::path home;
  std::filesystem::path xdg_config;
  std::string mutex_name;
};

// The environment of such a connector (no gatekeeper, a free proxy port, short registration
// and restart pauses), with `extra` on top.
std::map<std::string, std::string> connector_environment(const ConnectorPlace& place,
                                                         const std::map<std::string, std::string>& extra = {});
// What turns its watchdog on, ticking every second.
std::map<std::string, std::string> watchdog_every_second();

struct ChildStart {
  int out_fd = -1;              // standard output there, else nowhere
  bool no_file_growth = false;  // no file of the process can grow (pipes still work)
  bool own_group = false;       // a process group of its own, which kill(-pid) ends whole
};

// Starts `program` with `argv` (argv[0] included) as a child whose environment is the test's
// without a desktop, a Tally host or port or a cloud URL of its own, plus `env`.
pid_t start_child(const std::string& program, const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env, const ChildStart& how = {});

// Every live process (not a zombie) whose environment names `data` as its data directory:
// those a test started, and those they started in turn, detached or not.
std::vector<int> processes_of_data_dir(const std::filesystem::path& data);
// Those of the built program in `role` ("supervisor", or "run" for connectors).
std::vector<int> program_processes(const std::filesystem::path& data, const std::string& role);
// Kills every such process, again until none is left (one may start another as it goes).
void kill_processes_of_data_dir(const std::filesystem::path& data);

// The supervisors' heartbeats in the order they reached the cloud, signed or (while the
// signed one cannot be delivered) unsigned: both carry the same record.
std::vector<nlohmann::json> supervisor_beats(const FakeCloud& cloud);
// The beat of a supervisor that saw a connector running, identified, with a beacon it took.
bool saw_connector_healthy(const nlohmann::json& beat);

}  // namespace tally_agent::testing
