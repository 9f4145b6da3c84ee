/*
 * Ties a test to the processes it starts through one environment variable. connector_environment
 * names the data directory in WEXEL_APP_DATA_DIR, start_child hands that to the program, and the
 * /proc scans later find the processes that carry it, whoever their parent is. program_processes
 * narrows such a scan by command line, and kill_processes_of_data_dir repeats it while it still
 * finds something. No list of pids is kept, so an answer is a snapshot that can be outdated as
 * soon as it is returned. Reaping a child from start_child is left to the caller.
 */
#include "support/connector_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/fake_cloud.hpp"

namespace tally_agent::testing {

namespace fs = std::filesystem;
using nlohmann::json;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> nul_separated(const std::string& text) {
  std::vector<std::string> words;
  // A closing NUL adds no empty word, but two NULs in a row do: "a\0\0b\0" gives "a", "" and "b".
  // Text without a closing NUL still yields its last word.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\0', at);
    words.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return words;
}

std::optional<char> process_state(int pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  // The program's name stands in parentheses and may itself hold spaces or ")", so the search runs
  // from the end. In "7 (sh) S 1" the last ")" is at index 5 and the state at index 7. A process
  // that is gone reads as empty text and gives nothing.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

bool running(int pid) {
  const auto state = process_state(pid);
  return state && *state != 'Z' && *state != 'X' && *state != 'T';
}

void write_connector_settings(const fs::path& data, const std::string& cloud_url, int tally_port, int sync_interval) {
  // The stream is a temporary, so the file is flushed and closed when this statement ends, and a
  // child started afterwards can read the whole JSON. The folder must already exist, since the
  // stream creates none.
  std::ofstream(data / "config.json") << json{{"cloud_url", cloud_url},    {"tenant_id", "Acme-Firm"},
                                              {"tally_host", "127.0.0.1"}, {"tally_port", tally_port},
                                              {"sync_interval", sync_interval}}
                                             .dump();
}

std::map<std::string, std::string> connector_environment(const ConnectorPlace& place,
                                                         const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env = {{"WEXEL_APP_DATA_DIR", place.data.string()},
                                            {"HOME", place.home.string()},
                                            {"XDG_CONFIG_HOME", place.xdg_config.string()},
                                            {"WEXEL_TALLY_GATEKEEPER", "0"},
                                            {"WEXEL_PROXY_PORT", "0"},
                                            {"WEXEL_ENTRY_MUTEX_NAME", place.mutex_name},
                                            {"WEXEL_REGISTRATION_RETRY_S", "0.5"},
                                            {"WEXEL_RESTART_PAUSE_S", "0.2"}};
  // Assignment lets `extra` replace a default as well as add a name. Replacing WEXEL_APP_DATA_DIR
  // would hide the process from scans for place.data.
  for (const auto& [key, value] : extra) env[key] = value;
  return env;
}

std::map<std::string, std::string> watchdog_every_second() {
  return {{"WEXEL_SUPERVISOR", "1"}, {"WEXEL_SUPERVISOR_POLL_S", "1"}};
}

pid_t start_child(const std::string& program, const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env, const ChildStart& how) {
  // `args` points into these copies, so `words` must not change between here and execv.
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  for (auto& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (how.own_group) ::setpgid(0, 0);
    // The removals come before the additions, so `env` can give any of these names a value again.
    for (const char* name : {"XDG_DATA_HOME", "TALLY_XML_PORT", "TALLY_HOST", "WEXEL_CLOUD_URL", "WEXEL_API_URL",
                             "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "WEXEL_SELFTEST_OUT"}) {
      ::unsetenv(name);
    }
    for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(how.out_fd >= 0 ? how.out_fd : quiet, STDOUT_FILENO);
    ::dup2(quiet, STDERR_FILENO);
    // The limit and the ignored signal both survive execv and are inherited by further children,
    // so they bind the program and what it starts.
    if (how.no_file_growth) {
      const rlimit none{0, 0};
      ::setrlimit(RLIMIT_FSIZE, &none);
      ::signal(SIGXFSZ, SIG_IGN);  // a refused write fails instead of ending the process
    }
    ::execv(program.c_str(), args.data());
    ::_exit(127);
  }
  // Also here, so that the group stands before the parent signals it.
  if (how.own_group && pid > 0) ::setpgid(pid, pid);
  // A failed fork gives -1. A program that could not be executed still gives a valid pid, and its
  // exit code is 127.
  return pid;
}

std::vector<int> processes_of_data_dir(const fs::path& data) {
  std::vector<int> out;
  // The marker is compared with whole entries, so a scan for /tmp/a does not pick up /tmp/ab. The
  // path must be spelled exactly as it was when the process started.
  const std::string marker = "WEXEL_APP_DATA_DIR=" + data.string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) {
      continue;
    }
    const int pid = std::stoi(name);
    // The test process may carry the same variable, and listing it would make
    // kill_processes_of_data_dir end the test itself.
    if (pid == ::getpid()) continue;
    // An environment that cannot be read, because the process ended or belongs to another user,
    // comes back empty and so does not match.
    const auto env = nul_separated(slurp(entry.path() / "environ"));
    if (std::find(env.begin(), env.end(), marker) == env.end()) continue;
    const auto state = process_state(pid);
    if (state && *state != 'Z') out.push_back(pid);
  }
  return out;
}

std::vector<int> program_processes(const fs::path& data, const std::string& role) {
  std::vector<int> out;
  for (const int pid : processes_of_data_dir(data)) {
    const auto words = nul_separated(slurp("/proc/" + std::to_string(pid) + "/cmdline"));
    // The role must be the whole first argument. A program started without arguments has one word
    // here and is not listed under any role.
    if (words.size() >= 2 && words[0].find("wexel_connector_tray") != std::string::npos && words[1] == role) {
      out.push_back(pid);
    }
  }
  return out;
}

void kill_processes_of_data_dir(const fs::path& data) {
  // The rounds are bounded: 50 pauses of 10 ms make about half a second of waiting. Zombies are
  // not listed, so a killed child that the test has yet to reap does not keep the loop going.
  for (int round = 0; round < 50; ++round) {
    const std::vector<int> left = processes_of_data_dir(data);
    if (left.empty()) return;
    for (const int pid : left) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<json> supervisor_beats(const FakeCloud& cloud) {
  std::vector<json> out;
  for (const auto& request : cloud.requests()) {
    if (request.path != "/api/connector/supervisor/heartbeat" && request.path != recovery_routes::kSignedHeartbeat) {
      continue;
    }
    // A request whose body yields no JSON adds no beat.
    if (const auto body = FakeCloud::json_body(request)) out.push_back(json::parse(body->dump()));
  }
  return out;
}

bool saw_connector_healthy(const json& beat) {
  const auto age = beat.find("connector_freshness_age_s");
  // The identity is read as json and compared with true, so both a missing key and a null count as
  // unverified; a bool default would throw on null. The age must be a number, but its size is not
  // judged.
  return beat.value("connector_process_running", false) && beat.value("connector_identity_verified", json()) == true &&
         age != beat.end() && age->is_number();
}

}  // namespace tally_agent::testing
