// A stand-in connector process for the stop tests: "obey" runs the shutdown listener and its
// stop sequence (marker, exit 0), "ignore" ignores SIGTERM and listens to nothing, "plain"
// listens to nothing and dies on SIGTERM. It writes "ready.<pid>" in the data directory once
// set up, then waits to be stopped (at most a minute, so a failed test leaves nothing behind).
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tally_agent/supervisor/evidence/shutdown_channel.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::filesystem::path data_dir = argv[1];
  const std::string mode = argv[2];
  std::shared_ptr<tally_agent::supervisor::ShutdownCoordinator> coordinator;
  if (mode == "obey") {
    tally_agent::supervisor::ShutdownCoordinatorOptions options;
    options.stop_flag = data_dir / "stop.flag";
    options.start_nonce = "nonce-1";
    options.targets = [] {
      std::optional<tally_agent::supervisor::ShutdownTargets> t(std::in_place);
      t->bridge_stop = [](double) { return nlohmann::ordered_json{{"success", true}, {"outbox_flushed", true}}; };
      t->connector_stop = [] {};
      return t;
    };
    coordinator = tally_agent::supervisor::start_listener_thread(data_dir, "dev-1", "agent-1", options);
    if (!coordinator) return 3;
  } else if (mode == "ignore") {
    ::signal(SIGTERM, SIG_IGN);
  }
  std::ofstream(data_dir / ("ready." + std::to_string(::getpid()))) << "ready";
  for (int i = 0; i < 600; ++i) ::usleep(100'000);
  return 4;
}
