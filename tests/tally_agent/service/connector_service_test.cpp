// The service loop on an injected clock: the pause after each pass (10 s, and 300 s after the
// fifth quick return in a row), stop.flag ending the loop only after a pass, a stale flag
// removed before a pass, and the single-instance lock refusing a second call.
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/clock.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/foundation/role_health.hpp"
#include "tally_agent/foundation/single_instance.hpp"
#include "tally_agent/service/connector_service.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;

// A manual clock whose sleeps are recorded.
class RecordingSleeper : public Sleeper {
 public:
  explicit RecordingSleeper(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
  bool sleep_for(double seconds) override {
    std::lock_guard lock(mu_);
    pauses.push_back(seconds);
    clock_->advance(seconds);
    return false;
  }
  void wake() override {}
  std::vector<double> pauses;

 private:
  std::shared_ptr<ManualClock> clock_;
  std::mutex mu_;
};

struct ServiceRig {
  ServiceRig() {
    options.data_dir = dir.path();
    options.clocks = Clocks::manual(clock);
    options.clocks.sleeper = sleeper;
    options.watch_shutdown_signal = false;
    options.orchestrator.health = &health;
    options.load_config = [this] {
      Config config;
      config.data_dir = dir.path();
      return config;
    };
  }
  fs::path stop_flag() const { return dir.path() / "stop.flag"; }

  testing::TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>(clock);
  role_health::RoleHealth health{"run"};
  ServiceLoopOptions options;
};

TEST(ConnectorServiceLoop, QuickReturnsPauseTenSecondsFiveTimesThenThreeHundredAndTheCountStartsAgain) {
  ServiceRig rig;
  int passes = 0;
  rig.options.run_pass = [&](const std::shared_ptr<Config>&, ConnectorHolder&) {
    // Each pass returns at once (a cloud answering 404); the eighth leaves the stop flag.
    if (++passes == 8) std::ofstream(rig.stop_flag()) << "1800000000";
  };
  EXPECT_EQ(run_connector_service(rig.options), 0);
  EXPECT_EQ(passes, 8);
  EXPECT_EQ(rig.sleeper->pauses, (std::vector<double>{10, 10, 10, 10, 10, 300, 10}));
}

TEST(ConnectorServiceLoop, PacerTableOfReturnTimes) {
  struct Row {
    std::vector<double> returns;  // monotonic seconds of each return
    std::vector<double> pauses;
  };
  const std::vector<Row> rows = {
      {{0}, {10}},                                          // the first return is never quick
      {{0, 40, 80}, {10, 10, 10}},                          // slow returns keep the count at 0
      {{0, 10, 20, 30, 40, 50}, {10, 10, 10, 10, 10, 300}},  // the fifth quick return in a row
      {{0, 10, 20, 30, 40, 50, 350}, {10, 10, 10, 10, 10, 300, 10}},
  };
  for (const Row& row : rows) {
    ServiceLoopOptions options;
    RestartPacer pacer(options);
    std::vector<double> pauses;
    for (const double at : row.returns) pauses.push_back(pacer.next_pause(at));
    EXPECT_EQ(pauses, row.pauses);
  }
}

TEST(ConnectorServiceLoop, AStaleStopFlagIsRemovedBeforeThePassAndDoesNotEndIt) {
  ServiceRig rig;
  std::ofstream(rig.stop_flag()) << "left from before";
  int passes = 0;
  rig.options.run_pass = [&](const std::shared_ptr<Config>&, ConnectorHolder&) {
    EXPECT_FALSE(fs::exists(rig.stop_flag()));
    if (++passes == 2) std::ofstream(rig.stop_flag()) << "1800000000";
  };
  EXPECT_EQ(run_connector_service(rig.options), 0);
  EXPECT_EQ(passes, 2);
}

TEST(ConnectorServiceLoop, APassThatThrowsIsRebuiltAfterThePause) {
  ServiceRig rig;
  int passes = 0;
  rig.options.run_pass = [&](const std::shared_ptr<Config>&, ConnectorHolder&) {
    if (++passes == 1) throw std::runtime_error("store cannot be opened");
    std::ofstream(rig.stop_flag()) << "1800000000";
  };
  EXPECT_EQ(run_connector_service(rig.options), 0);
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(rig.sleeper->pauses, (std::vector<double>{10}));
}

TEST(ConnectorServiceLoop, ALockHeldElsewhereAnswersOneAndBuildsNothing) {
  ServiceRig rig;
  SingleInstanceLock other(rig.dir.path() / "connector.lock");
  // flock locks belong to the open file, so a second open in this process is refused too.
  ASSERT_TRUE(other.acquire());
  int passes = 0;
  rig.options.run_pass = [&](const std::shared_ptr<Config>&, ConnectorHolder&) { ++passes; };
  EXPECT_EQ(run_connector_service(rig.options), 1);
  EXPECT_EQ(passes, 0);
  EXPECT_TRUE(rig.sleeper->pauses.empty());
  EXPECT_TRUE(other.locked());
}

}  // namespace
}  // namespace tally_agent
