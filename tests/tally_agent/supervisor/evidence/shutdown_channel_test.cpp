// The shutdown channel's pieces in one process: the event name, the listener woken by the
// event or by the file alone, a stale request deleted at start, two installations apart, the
// stop sequence's details when steps fail, and the proof rule's edges.
#include "tally_agent/supervisor/evidence/shutdown_channel.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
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
