// The shutdown channel's pieces in one process: the event name, the listener woken by the
// event or by the file alone, a stale request deleted at start, two installations apart, the
// stop sequence's details when steps fail, the proof rule's edges, and the listener asleep
// until a request arrives (woken by the file's arrival, still looking where it cannot watch).
#include "tally_agent/supervisor/evidence/shutdown_channel.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_wakeups.hpp"
#include "tally_agent/common/digest.hpp"

namespace tally_agent::supervisor {
namespace {

using nlohmann::ordered_json;

TEST(ShutdownChannel, EventNameAndListenerRoads) {
  EXPECT_EQ(event_name("d", std::nullopt), "Local\\VedivUvavevizaShutdown-" + sha256_hex("d|").substr(0, 16));
  testing::TempDir dir;
  std::ofstream(dir / "shutdown.request") << "left from before";
  ShutdownListener listener(dir.path(), "dev-a", "agent-a");
  EXPECT_FALSE(std::filesystem::exists(dir / "shutdown.request"));
  EXPECT_TRUE(listener.has_event());
  EXPECT_FALSE(listener.requested(0));
  // Another installation's request never reaches this listener's event.
  testing::TempDir other;
  EXPECT_FALSE(request_shutdown(other.path(), "dev-b", "agent-a", 1'800'000'000.0));
  EXPECT_FALSE(listener.requested(0.05));
  EXPECT_TRUE(request_shutdown(other.path(), "dev-a", "agent-a", 1'800'000'000.0));
  EXPECT_TRUE(listener.requested(5));
  std::ifstream request(other / "shutdown.request");
  std::string text((std::istreambuf_iterator<char>(request)), {});
  EXPECT_EQ(text, "2027-01-15T08:00:00+00:00");

  // Without the event (another holds the name) the file alone carries the request.
  ShutdownListener second(dir.path(), "dev-a", "agent-a");
  EXPECT_FALSE(second.has_event());
  EXPECT_FALSE(second.requested(0.05));
  std::ofstream(dir / "shutdown.request") << "now";
  EXPECT_TRUE(second.requested(5));
}

// Ids of this test process only: the event names are machine-wide.
std::string own(const char* id) { return std::string(id) + "-" + std::to_string(::getpid()); }

// Seconds a listener waiting without the event took to see a request written while it waited.
double seconds_to_see_request(ShutdownListener& listener, const std::filesystem::path& data_dir,
                              const std::function<void()>& before_write = {}) {
  const auto started = std::chrono::steady_clock::now();
  auto seen = std::async(std::launch::async, [&] { return listener.requested(30); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the listener is in its wait
  if (before_write) before_write();
  request_shutdown(data_dir, own("dev-w"), "agent-w", 1'800'000'000.0);
  EXPECT_TRUE(seen.get());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

TEST(ShutdownChannel, TheRequestFilesArrivalWakesAListenerWithoutTheEvent) {
  testing::TempDir dir;
  ShutdownListener holder(dir.path(), own("dev-w"), "agent-w");  // holds the event's name
  struct Case {
    const char* name;
    bool watchable;
  };
  for (const Case c : {Case{"watched data directory", true}, Case{"directory missing at start", false}}) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path data_dir = c.watchable ? dir.path() : dir / "later";
    std::filesystem::remove(data_dir / "shutdown.request");
    ShutdownListener listener(data_dir, own("dev-w"), "agent-w");
    EXPECT_FALSE(listener.has_event());
    EXPECT_EQ(listener.watches_directory(), c.watchable);
    // Well inside the slow re-check: only the watch (or, unwatched, the quarter-second look)
    // can have seen it.
    const double took = seconds_to_see_request(listener, data_dir, [&] { std::filesystem::create_directories(data_dir); });
    EXPECT_LT(took, REQUEST_RECHECK_S / 2);
  }
}

TEST(ShutdownChannel, TheListenerThreadSleepsUntilARequestAndItsEndIsPrompt) {
  testing::TempDir dir;
  std::atomic<int> exits{0};
  ShutdownCoordinatorOptions options;
  options.stop_flag = dir / "stop.flag";
  options.exit_process = [&](int) { ++exits; };
  for (const bool requested : {true, false}) {
    SCOPED_TRACE(requested ? "a request arrives" : "the owner ends");
    std::filesystem::remove(dir / "stop.flag");
    auto coordinator = start_listener_thread(dir.path(), own("dev-s"), "agent-s", options);
    ASSERT_TRUE(coordinator);
    ASSERT_TRUE(testing::eventually([] { return testing::voluntary_switches("ShutdownListene").has_value(); }));
    const long long before = *testing::voluntary_switches("ShutdownListene");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_LE(*testing::voluntary_switches("ShutdownListene") - before, 1) << "the listener polled while idle";
    const auto ending = std::chrono::steady_clock::now();
    if (requested) {
      std::ofstream(dir / "shutdown.request") << "now";  // the file alone, as another id's request
      ASSERT_TRUE(testing::eventually([&] { return coordinator->result().has_value(); }));
      EXPECT_TRUE(std::filesystem::exists(dir / "stop.flag"));
    }
    coordinator.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::duration<double>(REQUEST_RECHECK_S / 2));
    // A joined thread may stay listed in /proc for a moment while the kernel releases it.
    EXPECT_TRUE(testing::eventually([] { return !testing::voluntary_switches("ShutdownListene").has_value(); },
                                    std::chrono::seconds(1)))
        << "the thread was joined";
  }
  EXPECT_EQ(exits.load(), 1);
}

TEST(ShutdownChannel, SequenceRecordsFailedStepsAndStillWritesMarker) {
  testing::TempDir dir;
  int exit_code = -1;
  ShutdownCoordinatorOptions options;
  options.stop_flag = dir / "stop.flag";
  options.pid = 4321;
  options.exit_process = [&](int code) { exit_code = code; };
  options.targets = [] {
    std::optional<ShutdownTargets> t(std::in_place);
    t->bridge_stop = [](double) -> std::optional<ordered_json> { throw std::runtime_error("lane busy"); };
    t->connector_stop = [] { throw std::logic_error("x"); };
    return t;
  };
  ShutdownCoordinator coordinator(nullptr, dir.path(), options);
  const auto details = coordinator.run_sequence();
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(details, ordered_json::parse(R"({"stop_flag": true, "bridge_error": "runtime_error",
                                               "connector_error": "logic_error", "marker_written": true})"));
  const auto marker = read_stopped_marker(dir.path());
  ASSERT_TRUE(marker);
  EXPECT_FALSE((*marker)["details"].contains("marker_written"));
  EXPECT_EQ((*marker)["reason"], "SUPERVISOR_REQUEST");

  // A bridge stop that answers nothing; no orchestrator yet skips both steps.
  testing::TempDir dir2;
  options.targets = [] {
    std::optional<ShutdownTargets> t(std::in_place);
    t->bridge_stop = [](double) { return std::optional<ordered_json>(); };
    return t;
  };
  ShutdownCoordinator c2(nullptr, dir2.path(), options);
  EXPECT_EQ(c2.run_sequence(), ordered_json::parse(R"({"stop_flag": true, "bridge_stopped": true,
      "outbox_flushed": false, "mutex_released": false, "marker_written": true})"));
  options.targets = nullptr;
  ShutdownCoordinator c3(nullptr, dir2.path(), options);
  EXPECT_EQ(c3.run_sequence(), ordered_json::parse(R"({"stop_flag": true, "marker_written": true})"));
}

TEST(ShutdownChannel, ProofRule) {
  const double request = 1000.0;
  auto marker = [](ordered_json pid, std::string status, std::optional<double> at) {
    ordered_json m{{"status", status}, {"pid", pid}};
    if (at) m["stopped_at_epoch"] = *at;
    return std::optional<ordered_json>(m);
  };
  EXPECT_TRUE(marker_proves_graceful_stop(marker(7, "STOPPED_GRACEFULLY", 999.1), 7, request));
  EXPECT_FALSE(marker_proves_graceful_stop(marker(7, "STOPPED_GRACEFULLY", 998.9), 7, request));
  EXPECT_FALSE(marker_proves_graceful_stop(marker(8, "STOPPED_GRACEFULLY", 1001.0), 7, request));
  EXPECT_FALSE(marker_proves_graceful_stop(marker(7, "STOPPED", 1001.0), 7, request));
  EXPECT_FALSE(marker_proves_graceful_stop(marker(7, "STOPPED_GRACEFULLY", std::nullopt), 7, request));
  EXPECT_FALSE(marker_proves_graceful_stop(marker("7", "STOPPED_GRACEFULLY", 1001.0), 7, request));
  EXPECT_FALSE(marker_proves_graceful_stop(std::nullopt, 7, request));
}

}  // namespace
}  // namespace tally_agent::supervisor
