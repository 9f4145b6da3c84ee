// The installed program as the update tests run it: started through the program folder's
// `wexel_connector_tray` launcher with the program folder and the data directory, it does
// what the tray and run roles do for updates at start (the settle, then the start-up check)
// through the real UpdateRunner, with the platform's installer tools, exit and process probes.
// The test steers one start through `child-control.json` in the data directory: the cloud's
// URL and CA, the wall time, the machine's boot time, and how the connector's own loop
// behaves during probation ("healthy": its beacon and health file advance at every wait of
// the sampler on the injected clock; "stuck": they never advance; "hang": real waits, so the
// start can be cut off in probation). Each start appends "start <pid> <version>", "settle
// <pid> <outcome>" and "end <pid>" to `child-runs.log`; texts for the person go to
// `child-told.log`.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tally_agent/common/clock.hpp"
#include "tally_agent/update/live_connector.hpp"
#include "tally_agent/update/update_probation.hpp"
#include "tally_agent/update/update_runner.hpp"

namespace fs = std::filesystem;
using namespace tally_agent;

namespace {

void append(const fs::path& file, const std::string& line) {
  std::ofstream(file, std::ios::app) << line << "\n" << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: update_program_child <program-dir> <data-dir>\n";
    return 2;
  }
  const fs::path program_dir = argv[1];
  const fs::path data_dir = argv[2];
  const fs::path runs = data_dir / "child-runs.log";
  const auto control = nlohmann::json::parse(std::ifstream(data_dir / "child-control.json"));
  const std::string behaviour = control.value("behaviour", "healthy");
  const InstalledBuild build = read_installed_build(program_dir);
  const std::string pid = std::to_string(::getpid());
  append(runs, "start " + pid + " " + build.version);

  auto clock = std::make_shared<ManualClock>(control.at("now").get<double>());
  UpdateRunnerSettings settings;
  settings.data_dir = data_dir;
  settings.program_dir = program_dir;
  settings.terms_revision = "2026-01";
  settings.running_version = build.version;
  settings.logon_entry = "WexelTallyConnector";
  settings.identity = [cloud = control.at("cloud").get<std::string>()] {
    return UpdateIdentity{cloud, "agent-1", "wxa_secret_token", "device-1"};
  };
  settings.notify = [data_dir](const std::string& text) { append(data_dir / "child-told.log", text); };
  settings.record_stop_reason = [runs, pid](const std::string& reason) { append(runs, "stop " + pid + " " + reason); };

  UpdateRunnerHooks hooks = UpdateRunnerHooks::of_this_platform();
  hooks.runtime.packaged = [] { return true; };
  hooks.runtime.trusted_keys_path = program_dir / "_internal" / "tally_agent" / "release_keys.json";
  hooks.runtime.ca_bundle = control.at("ca").get<std::string>();
  hooks.runtime.build_id = build.build_id;
  hooks.runtime.client_timeout_s = 5;
  hooks.runtime.wall = clock;
  // The idle admission has its own tests; here the connector is idle and its claims paused.
  hooks.runtime.hand_over.idle_refusal = [] { return std::optional<std::string>(); };
  hooks.runtime.hand_over.claim_paused = [](double) { return true; };
  hooks.runtime.hand_over.wall = clock;
  hooks.settle.tools.wall = clock;
  hooks.settle.clocks = Clocks::manual(clock);
  if (behaviour == "hang") {
    hooks.settle.clocks.sleeper = std::make_shared<InterruptibleSleeper>();
  } else {
    hooks.settle.clocks.sleeper = std::make_shared<testing::LiveConnector>(clock, data_dir, behaviour == "healthy",
                                                                        "nonce-" + pid);
  }
  const double booted = control.value("boot_epoch", 0.0);
  hooks.settle.boot_epoch = [booted] { return booted; };
  hooks.settle.online_probe = [] { return false; };

  UpdateRunner runner(settings, hooks);
  const std::string outcome = runner.settle_at_start();
  append(runs, "settle " + pid + " " + outcome);
  if (outcome != "PROBATION") runner.start_background_check();
  // The probation (or the check) ends by itself; one that hands over ends the process.
  runner.join();
  append(runs, "end " + pid);
  return 0;
}
