// The child process of the voucher sync's kill test: one connector's voucher sync run over the
// data folder, fake Tally and fake cloud named on its command line, as the connector itself
// would run it. The test kills it with SIGKILL in the middle of an upload.
//   voucher_sync_child <data folder> <fake Tally port> <fake cloud URL>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tally_agent/sync/voucher_sync_rig.hpp"

int main(int argc, char** argv) {
  namespace ta = tally_agent;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <data folder> <tally port> <cloud url>\n", argv[0]);
    return 2;
  }
  ta::testing::SyncEnv env;
  auto clock = std::make_shared<ta::ManualClock>(ta::testing::kToday);
  ta::testing::SyncServices services(argv[1], std::atoi(argv[2]), argv[3], clock, ta::Config{});
  services.sync.trigger_sync(true);
  while (!services.sync.wait_idle(60)) {
  }
  return services.sync.last_sync_status() == "success" ? 0 : 1;
}
