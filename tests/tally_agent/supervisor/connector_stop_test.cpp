// The requester's road against real child processes: a listening connector stops gracefully
// with its marker and exit 0; one that ignores the request and SIGTERM is forced once after
// the grace; one without a listener that dies on SIGTERM is reported without a marker; an old
// marker of the same pid proves nothing; no valid pid is NOT_RUNNING.
#include "tally_agent/supervisor/connector_stop.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/supervisor/evidence/shutdown_channel.hpp"

extern char** environ;

namespace tally_agent::supervisor {
namespace {

struct Child {
  int pid = -1;
  int status = -1;
  bool reaped = false;
  // The child is ours, so a dead one lingers as a zombie until reaped: reap before asking.
  bool alive() {
    if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
    return !reaped;
  }
  ~Child() {
    if (!reaped && pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
};

void spawn(Child& child, const std::filesystem::path& dir, const std::string& mode) {
  std::string program = FAKE_CONNECTOR_CHILD, data = dir.string();
  char* argv[] = {program.data(), data.data(), const_cast<char*>(mode.c_str()), nullptr};
  ASSERT_EQ(::posix_spawn(&child.pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(dir / ("ready." + std::to_string(child.pid))); }));
}

StopOutcome stop(Child& child, const std::filesystem::path& dir, double wait_s) {
  StopRequest request;
  request.data_dir = dir;
  request.device_id = "dev-1";
  request.agent_id = "agent-1";
  request.pid = child.pid;
  request.wait_s = wait_s;
  request.step_s = 0.02;
  ProcessControl control = real_process_control();
  control.alive = [&](int) { return child.alive(); };
  return stop_connector(request, control, Clocks{});
}

TEST(ConnectorStop, ListeningConnectorStopsGracefully) {
  testing::TempDir dir;
  Child child;
  spawn(child, dir.path(), "obey");
  const auto out = stop(child, dir.path(), 20);
  EXPECT_EQ(out.code, "STOPPED_GRACEFULLY");
  EXPECT_TRUE(out.listener_reached);
  EXPECT_FALSE(out.forced);
  ASSERT_TRUE(child.reaped);
  EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0);
  const auto marker = read_stopped_marker(dir.path());
  ASSERT_TRUE(marker);
  EXPECT_EQ((*marker)["pid"], child.pid);
  EXPECT_EQ((*marker)["start_nonce"], "nonce-1");
  EXPECT_EQ((*marker)["details"],
            nlohmann::ordered_json::parse(
                R"({"stop_flag": true, "bridge_stopped": true, "outbox_flushed": true, "mutex_released": false, "connector_stopped": true})"));
  std::ifstream flag(dir / "stop.flag");
  std::string text((std::istreambuf_iterator<char>(flag)), {});
  EXPECT_EQ(text, "shutdown requested");
}

TEST(ConnectorStop, IgnoringConnectorIsForcedOnce) {
  testing::TempDir dir;
  Child child;
  spawn(child, dir.path(), "ignore");
  int forced = 0;
  StopRequest request;
  request.data_dir = dir.path();
  request.pid = child.pid;
  request.wait_s = 0.5;
  request.step_s = 0.02;
  ProcessControl control = real_process_control();
  control.alive = [&](int) { return child.alive(); };
  const auto real_force = control.force_stop;
  control.force_stop = [&](int pid) { ++forced; return real_force(pid); };
  const auto out = stop_connector(request, control, Clocks{});
  EXPECT_EQ(out.code, "FORCED_NO_LISTENER");
  EXPECT_EQ(forced, 1);
  ASSERT_TRUE(testing::eventually([&] { return !child.alive(); }));
  EXPECT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGKILL);
}

TEST(ConnectorStop, PlainExitAndOldMarkerProveNothing) {
  testing::TempDir dir;
  Child child;
  spawn(child, dir.path(), "plain");
  // A marker of this pid from long before the request.
  ASSERT_TRUE(write_stopped_marker(dir.path(), child.pid, std::nullopt, "SUPERVISOR_REQUEST",
                                   nlohmann::ordered_json::object(), 1000.0));
  const auto out = stop(child, dir.path(), 20);
  EXPECT_EQ(out.code, "EXITED_WITHOUT_MARKER");
  EXPECT_FALSE(out.listener_reached);

  StopRequest none;
  none.data_dir = dir.path();
  EXPECT_EQ(stop_connector(none, real_process_control(), Clocks{}).code, "NOT_RUNNING");
  none.pid = platform::current_pid();  // never our own process
  EXPECT_EQ(stop_connector(none, real_process_control(), Clocks{}).code, "NOT_RUNNING");
}

// Each road of the stop leaves its own line at its own level in the executor's log, and a
// signal that cannot be sent is logged, never raised.
TEST(ConnectorStop, EachRoadLogsItsExecutorLine) {
  struct Row {
    const char* mode;
    double wait_s;
    const char* line;  // after "EXECUTOR: pid=<pid> "
    log::Level level;
  };
  for (const Row& row : {Row{"obey", 20, "stopped gracefully", log::Level::Info},
                         Row{"plain", 20, "exited without a STOPPED_GRACEFULLY marker", log::Level::Warning},
                         Row{"ignore", 1, "did not stop within 1s (listener=False) - forcing once", log::Level::Error}}) {
    SCOPED_TRACE(row.mode);
    testing::TempDir dir;
    Child child;
    spawn(child, dir.path(), row.mode);
    log::ScopedCapture capture;
    stop(child, dir.path(), row.wait_s);
    const std::string expected = "EXECUTOR: pid=" + std::to_string(child.pid) + " " + row.line;
    bool found = false;
    for (const auto& record : capture->records()) {
      if (record.message != expected) continue;
      found = true;
      EXPECT_EQ(record.level, row.level);
      EXPECT_EQ(record.logger, "VedivUvavevizaSupervisor.executor");
    }
    EXPECT_TRUE(found) << expected;
  }
  log::ScopedCapture capture;
  ProcessControl control;
  control.alive = [](int) { return true; };
  control.polite_stop = [](int) {
    errno = EPERM;
    return false;
  };
  control.force_stop = control.polite_stop;
  EXPECT_FALSE(stop_plainly(4242, 0.05, control, Clocks{}, 0.01));
  std::vector<log::Level> levels;
  for (const auto& record : capture->records()) {
    if (record.message.rfind("EXECUTOR: kill pid=4242 force=", 0) == 0) levels.push_back(record.level);
  }
  EXPECT_TRUE(capture->contains("EXECUTOR: kill pid=4242 force=False failed: Operation not permitted"));
  EXPECT_TRUE(capture->contains("EXECUTOR: kill pid=4242 force=True failed: Operation not permitted"));
  EXPECT_EQ(levels, (std::vector<log::Level>{log::Level::Warning, log::Level::Warning}));
}

// A killed process holds the connector's single-instance lock and mutex until the kernel has
// torn it down, so a forced stop returns only once the process is gone (or after a short
// bound), never while a replacement would still find the locks held.
TEST(ConnectorStop, ForcedStopReturnsOnceTheKilledProcessIsGone) {
  for (const int checks_until_gone : {4, -1}) {
    SCOPED_TRACE(checks_until_gone);
    testing::TempDir dir;
    bool killed = false;
    int checks_after_kill = 0;
    ProcessControl control;
    control.alive = [&](int) {
      if (!killed) return true;
      ++checks_after_kill;
      return checks_until_gone < 0 || checks_after_kill < checks_until_gone;
    };
    control.polite_stop = [](int) { return true; };
    control.force_stop = [&](int) {
      killed = true;
      return true;
    };
    StopRequest request;
    request.data_dir = dir.path();
    request.pid = 4242;
    request.wait_s = 0.05;
    request.step_s = 0.01;
    request.forced_exit_wait_s = 0.3;
    const auto out = stop_connector(request, control, Clocks{});
    EXPECT_EQ(out.code, "FORCED_NO_LISTENER");
    EXPECT_TRUE(out.forced);
    if (checks_until_gone > 0) {
      EXPECT_TRUE(out.gone_after_force);
      EXPECT_EQ(checks_after_kill, checks_until_gone);  // it returned as soon as the process was gone
    } else {
      EXPECT_FALSE(out.gone_after_force);  // bounded: a process that never goes does not hold the stop
    }
  }
}

// The plain stop (a supervisor has no shutdown channel): SIGTERM ends a process that honours it
// within the grace, and one that ignores it is killed once; nothing is ever written.
TEST(ConnectorStop, PlainStopSignalsThenForcesOnce) {
  for (const char* mode : {"plain", "ignore"}) {
    SCOPED_TRACE(mode);
    testing::TempDir dir;
    Child child;
    spawn(child, dir.path(), mode);
    int forced = 0;
    ProcessControl control = real_process_control();
    control.alive = [&](int) { return child.alive(); };
    const auto real_force = control.force_stop;
    control.force_stop = [&](int pid) { ++forced; return real_force(pid); };
    const bool graceful = std::string(mode) == "plain";
    EXPECT_EQ(stop_plainly(child.pid, graceful ? 20 : 0.5, control, Clocks{}, 0.02), graceful);
    EXPECT_EQ(forced, graceful ? 0 : 1);
    ASSERT_TRUE(testing::eventually([&] { return !child.alive(); }));
    EXPECT_EQ(WTERMSIG(child.status), graceful ? SIGTERM : SIGKILL);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "shutdown.request"));
  }
  EXPECT_TRUE(stop_plainly(platform::current_pid(), 0.1, real_process_control(), Clocks{}));
}

}  // namespace
}  // namespace tally_agent::supervisor
