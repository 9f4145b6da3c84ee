// The connector's side of the shutdown channel in one process, before any orchestrator runs:
// the supervisor's request (file or event) runs the sequence once with its marker and asks
// the process to shut down; a service that returns in time ends the process itself, one that
// does not is ended at once; the shutdown flag's road writes the same marker with its own
// reason; a request left by an earlier run does not stop a fresh connector; both watching
// threads sleep while nothing happens and end at once with their owner.
#include "tally_agent/service/connector_shutdown.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/thread_wakeups.hpp"
#include "tally_agent/supervisor/evidence/shutdown_channel.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Ids of this test process only: the event names are machine-wide.
std::string unique_id(const char* what) {
  static std::atomic<int> counter{0};
  return std::string(what) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

template <typename Ready>
bool eventually(Ready ready) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Rig {
  ConnectorShutdownOptions options(double exit_wait_s = 60) {
    ConnectorShutdownOptions o;
    o.data_dir = dir.path();
    o.device_id = device;
    o.agent_id = agent;
    o.start_nonce = "nonce-7";
    o.watch_flag = false;  // the process's flag is one-way: tests call the flag's road directly
    o.exit_wait_s = exit_wait_s;
    o.raise_shutdown = [this] { ++raised; };
    o.end_now = [this](int code) {
      ended_with = code;
      ++ended;
    };
    return o;
  }
  testing::TempDir dir;
  std::string device = unique_id("dev");
  std::string agent = unique_id("agent");
  std::atomic<int> raised{0};
  std::atomic<int> ended{0};
  std::atomic<int> ended_with{-1};
};

TEST(ConnectorShutdown, TheSupervisorsRequestRunsTheSequenceOnceAndTheReturningServiceEndsTheProcess) {
  struct Road {
    const char* name;
    bool by_event;
  };
  for (const Road road : {Road{"event", true}, Road{"file", false}}) {
    SCOPED_TRACE(road.name);
    Rig rig;
    std::ofstream(rig.dir / "shutdown.request") << "left by an earlier run";
    auto shutdown = std::make_unique<ConnectorShutdown>(rig.options());
    EXPECT_TRUE(shutdown->listening());
    EXPECT_FALSE(fs::exists(rig.dir / "shutdown.request")) << "a fresh connector does not stop itself";
    EXPECT_FALSE(shutdown->fired());

    const double asked_at = 1'800'000'000.0;
    if (road.by_event) {
      EXPECT_TRUE(supervisor::request_shutdown(rig.dir.path(), rig.device, rig.agent, asked_at));
    } else {
      std::ofstream(rig.dir / "shutdown.request") << "2027-01-15T08:00:00+00:00";
    }
    ASSERT_TRUE(eventually([&] { return rig.raised.load() == 1; }));
    EXPECT_TRUE(shutdown->fired());
    const auto marker = supervisor::read_stopped_marker(rig.dir.path());
    ASSERT_TRUE(marker);
    EXPECT_EQ((*marker)["status"], "STOPPED_GRACEFULLY");
    EXPECT_EQ((*marker)["pid"], ::getpid());
    EXPECT_EQ((*marker)["start_nonce"], "nonce-7");
    EXPECT_EQ((*marker)["reason"], "SUPERVISOR_REQUEST");
    EXPECT_EQ((*marker)["details"].dump(), R"({"stop_flag":true})") << "no orchestrator ran yet";
    EXPECT_TRUE(supervisor::marker_proves_graceful_stop(marker, ::getpid(), (*marker)["stopped_at_epoch"].get<double>()));
    EXPECT_TRUE(fs::exists(rig.dir / "stop.flag"));

    // The flag's road after the request changes nothing: one sequence per process.
    shutdown->run_sequence(std::string(PROCESS_SHUTDOWN));
    EXPECT_EQ(supervisor::read_stopped_marker(rig.dir.path())->value("reason", ""), "SUPERVISOR_REQUEST");

    shutdown.reset();  // the service returns: the waiting exit lets it end the process
    EXPECT_EQ(rig.ended.load(), 0);
    EXPECT_EQ(rig.raised.load(), 1);
  }
}

TEST(ConnectorShutdown, BothWatchesSleepWhileIdleAndEndAtOnceWithTheirOwner) {
  Rig rig;
  ConnectorShutdownOptions options = rig.options();
  options.watch_flag = true;  // nothing raises the process's flag here: only its watch runs
  auto shutdown = std::make_unique<ConnectorShutdown>(std::move(options));
  ASSERT_TRUE(shutdown->listening());
  const auto watches = {"ShutdownListene", "ShutdownWatch"};
  ASSERT_TRUE(eventually([&] {
    for (const char* name : watches) {
      if (!testing::voluntary_switches(name)) return false;
    }
    return true;
  }));
  std::map<std::string, long long> before;
  for (const char* name : watches) before[name] = *testing::voluntary_switches(name);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (const char* name : watches) {
    EXPECT_LE(*testing::voluntary_switches(name) - before[name], 1) << name << " polled while idle";
  }
  const auto ending = std::chrono::steady_clock::now();
  shutdown.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::seconds(2)) << "woken by the end, not a re-check";
  for (const char* name : watches) EXPECT_FALSE(testing::voluntary_switches(name)) << name << " was joined";
  EXPECT_EQ(rig.raised.load(), 0);
  EXPECT_FALSE(supervisor::read_stopped_marker(rig.dir.path()));
}

TEST(ConnectorShutdown, AServiceThatDoesNotReturnInTimeIsEndedWithZero) {
  Rig rig;
  ConnectorShutdown shutdown(rig.options(0.05));
  std::ofstream(rig.dir / "shutdown.request") << "now";
  ASSERT_TRUE(eventually([&] { return rig.ended.load() == 1; }));
  EXPECT_EQ(rig.ended_with.load(), 0);
  EXPECT_TRUE(supervisor::read_stopped_marker(rig.dir.path()));
}

TEST(ConnectorShutdown, TheShutdownFlagsRoadWritesTheMarkerWithItsOwnReasonAlsoWithoutAListener) {
  Rig rig;
  ConnectorShutdownOptions options = rig.options(0.05);
  options.listen = false;
  ConnectorShutdown shutdown(std::move(options));
  EXPECT_FALSE(shutdown.listening());
  shutdown.run_sequence(std::string(PROCESS_SHUTDOWN));  // returns once the exit wait ran out
  EXPECT_EQ(rig.raised.load(), 1);
  EXPECT_EQ(rig.ended.load(), 1);
  const auto marker = supervisor::read_stopped_marker(rig.dir.path());
  ASSERT_TRUE(marker);
  EXPECT_EQ((*marker)["reason"], "PROCESS_SHUTDOWN");
  ASSERT_TRUE(shutdown.result());
  EXPECT_EQ(shutdown.result()->value("marker_written", false), true);
  EXPECT_TRUE(shutdown.fired());
}

}  // namespace
}  // namespace tally_agent
