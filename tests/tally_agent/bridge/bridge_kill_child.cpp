// A connector process cut down to its command bridge, for the tests that kill it: it runs the
// bridge against the Tally and cloud named on its command line, in the data directory named
// there, until it is killed (or asked to stop with SIGTERM).
//
//   bridge_kill_child <data dir> <Tally port> <cloud URL>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tally_agent/bridge/platform_bridge.hpp"
#include "tally_agent/cloud/cloud_client_security.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/stop_event.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/role_health.hpp"
#include "tally_agent/foundation/runtime_protocol.hpp"
#include "tally_agent/foundation/security.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/tally/tally_client.hpp"
#include "tally_agent/tally/tally_posting.hpp"

using namespace tally_agent;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <data dir> <Tally port> <cloud URL>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const int tally_port = std::atoi(argv[2]);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  log::set_root_level(log::Level::Debug);
  log::add_handler(log::make_rotating_file_handler(dir / "child.log", 0, 0, std::string(log::kConnectorLineFormat)));

  auto config = std::make_shared<Config>();
  config->cloud_url = argv[3];
  config->tenant_id = "firm-1";
  config->data_dir = dir;
  role_health::RoleHealth health("run");
  SecurityOptions so;
  so.data_dir = dir;
  so.home = dir / "home";
  so.health = &health;
  auto security = std::make_shared<Security>(so);
  if (!security->credentials().agent_token) security->save_server_identity("agent-1", "wxa-token-1");
  auto db = std::make_shared<Database>(dir / "sync.db");
  auto cloud = std::make_shared<ConnectorCloudClient>(*config, *security, db.get(), dir);
  TallyRuntime runtime(dir, TallyRuntimeOptions{Clocks{}, std::string("127.0.0.1")});
  runtime.port_manager.set_port(tally_port);
  TallyClientOptions to;
  GovernorSettings governor;
  governor.min_interval_s = 0;
  to.governor = governor;
  to.dump_xml = false;
  auto client = std::make_shared<TallyClient>("127.0.0.1", tally_port, db.get(), runtime, to);
  RuntimeProtocol protocol(dir / "connector_generation.json");

  BridgeInputs in;
  in.cloud_client = cloud;
  in.tally_client = client;
  in.security = security;
  in.config = config;
  in.stop_event = std::make_shared<StopEvent>();
  in.db = db;
  in.protocol = &protocol;
  in.data_dir = dir;
  in.tuning.poll_interval_idle_s = 0.05;
  in.tuning.poll_interval_active_s = 0.02;
  auto bridge = PlatformBridge::create(std::move(in));
  bridge->start();

  int signal_number = 0;
  sigwait(&term, &signal_number);
  bridge->stop(1);
  bridge->wait_for_loop_exit(30);
  return 0;
}
