// The executor's guards and its fixed order (limiter gate, kill guard, intent, stop, the
// pre-start bookkeeping, start, outcome), with a real ignoring child for the forced kill.
#include "tally_agent/supervisor/guarded_executor.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/supervisor/connector_stop.hpp"

// Handed to posix_spawn so that the child inherits this process's environment; POSIX leaves the
// declaration to the program.
extern char** environ;

namespace tally_agent::supervisor {
namespace {

TEST(GuardedExecutor, KillRefusalTable) {
  struct Row {
    std::optional<int> pid;
    Identity identity;
    std::optional<double> known, current;
    std::optional<std::string> refusal;
  };
  // With no pid there is nothing to kill, hence no refusal. Otherwise the identity must be kTrue,
  // and equal creation times do not make up for an unknown or false one. Then the times are
  // compared: 100.0 against 101.5 means the pid now belongs to another process, 100.0 against
  // 101.0 is close enough, and a missing known time leaves the decision to the identity.
  const std::vector<Row> rows = {
      {std::nullopt, Identity::kUnknown, std::nullopt, std::nullopt, std::nullopt},
      {42, Identity::kUnknown, 100.0, 100.0, "KILL_SKIPPED_IDENTITY_UNKNOWN"},
      {42, Identity::kFalse, 100.0, 100.0, "KILL_SKIPPED_UNVERIFIED_IDENTITY"},
      {42, Identity::kTrue, 100.0, 101.5, "KILL_SKIPPED_PID_REUSED"},
      {42, Identity::kTrue, 100.0, 101.0, std::nullopt},
      {42, Identity::kTrue, std::nullopt, 101.0, std::nullopt},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kill_refusal(KillTarget{rows[i].pid, rows[i].identity, rows[i].known, rows[i].current}),
              rows[i].refusal);
  }
}

// Writes the callbacks into one list, so a test can check their order across the parts as well as
// the calls themselves. The parts capture this and point at limiter, so a Recorder must outlive
// its executor and stay where it is once parts() has been called.
struct Recorder {
  std::vector<std::string> steps;
  RestartLimiter limiter;
  GuardedExecutor::Parts parts(std::optional<int> launched = 77) {
    GuardedExecutor::Parts p;
    p.stop = [this](int pid) { steps.push_back("stop:" + std::to_string(pid)); };
    p.start = [this, launched] {
      steps.push_back("start");
      return launched;
    };
    p.limiter = &limiter;
    // Reads the limiter at the moment of the call, which shows whether the attempt was already
    // counted by then.
    p.before_start = [this](std::optional<int> stopped, double) {
      steps.push_back("before_start:" + std::to_string(stopped.value_or(0)) +
                      ":attempts=" + std::to_string(limiter.consecutive()));
    };
    p.record_outcome = [this](std::string_view action, std::string_view outcome, const std::optional<std::string>&,
                              std::optional<int>, double) {
      steps.push_back("outcome:" + std::string(action) + ":" + std::string(outcome));
    };
    return p;
  }
};

TEST(GuardedExecutor, RestartStepsInOrderWithTheAttemptCountedBeforeTheStart) {
  Recorder r;
  GuardedExecutor executor(r.parts());
  const auto result = executor.execute("RESTART", 1000, KillTarget{42, Identity::kTrue, 5.0, 5.0});
  EXPECT_EQ(result.outcome, "RESTART_LAUNCHED");
  EXPECT_EQ(result.launch_pid, 77);
  // attempts=1 ahead of "start" is the point of this list: the attempt is on the books before the
  // launch is tried, so it stands however the launch turns out.
  EXPECT_EQ(r.steps, (std::vector<std::string>{"stop:42", "before_start:42:attempts=1", "start",
                                               "outcome:RESTART:RESTART_LAUNCHED"}));
}

TEST(GuardedExecutor, RefusalsTouchNothing) {
  Recorder r;
  GuardedExecutor executor(r.parts());
  // An unknown identity ends the restart before the stop, and the start is not tried either; the
  // refusal itself is still recorded as an outcome.
  auto result = executor.execute("RESTART", 1000, KillTarget{42, Identity::kUnknown, std::nullopt, std::nullopt});
  EXPECT_EQ(result.outcome, "KILL_SKIPPED_IDENTITY_UNKNOWN");
  EXPECT_TRUE(result.kill_refused());
  EXPECT_EQ(result.detail["pid"], 42);
  EXPECT_EQ(r.steps, (std::vector<std::string>{"outcome:RESTART:KILL_SKIPPED_IDENTITY_UNKNOWN"}));
  // The limiter's minimum gap after one attempt: suppressed, nothing recorded at all.
  r.steps.clear();
  // An attempt at 900 and a start at 1000 are 100 s apart, which is inside the limiter's minimum
  // gap.
  r.limiter.record(900);
  result = executor.execute("START", 1000, std::nullopt);
  EXPECT_EQ(result.outcome, "SUPPRESSED");
  ASSERT_TRUE(result.suppression);
  EXPECT_EQ(result.suppression->code, "MIN_GAP");
  EXPECT_TRUE(r.steps.empty());
  // An intent that cannot be recorded stops everything.
  auto parts = r.parts();
  // The limiter is removed because the attempt at 900 would otherwise suppress this start before
  // the intent is tried. A string returned from record_intent is its error.
  parts.limiter = nullptr;
  parts.record_intent = [](std::string_view, const std::optional<std::string>&, const std::vector<std::string>&,
                           double, std::optional<int>) { return std::optional<std::string>("disk full"); };
  GuardedExecutor unrecordable(parts);
  result = unrecordable.execute("START", 1000, std::nullopt);
  EXPECT_EQ(result.outcome, "REFUSED_UNRECORDABLE");
  EXPECT_EQ(result.detail["error"], "disk full");
  EXPECT_TRUE(r.steps.empty());
  // This executor still has the limiter that suppressed START at the same time, yet OK is answered
  // as needing no action.
  EXPECT_EQ(executor.execute("OK", 1000, std::nullopt).outcome, "NO_ACTION_REQUIRED");
}

TEST(GuardedExecutor, FailedLaunchIsCountedLikeASuccess) {
  Recorder r;
  GuardedExecutor executor(r.parts(std::nullopt));
  // The start part returns no pid here. The attempt still counts, so a connector that cannot be
  // launched runs into the same limits as one that keeps being restarted.
  const auto result = executor.execute("START", 1000, std::nullopt);
  EXPECT_EQ(result.outcome, "START_FAILED");
  EXPECT_FALSE(result.launched());
  EXPECT_EQ(r.limiter.consecutive(), 1);
}

TEST(GuardedExecutor, StopOnlyKeepsTheGuards) {
  Recorder r;
  GuardedExecutor executor(r.parts());
  EXPECT_EQ(executor.stop_only(KillTarget{42, Identity::kFalse, std::nullopt, std::nullopt}, 1).outcome,
            "KILL_SKIPPED_UNVERIFIED_IDENTITY");
  // Missing creation times do not block a stop once the identity is kTrue. A stop that goes
  // through leaves only "stop:42" in the list, whereas the refusal above recorded an outcome.
  const auto ok = executor.stop_only(KillTarget{42, Identity::kTrue, std::nullopt, std::nullopt}, 1);
  EXPECT_EQ(ok.outcome, "NO_ACTION_REQUIRED");
  EXPECT_EQ(ok.detail["stopped"], 42);
  EXPECT_EQ(r.steps, (std::vector<std::string>{"outcome:STOP:KILL_SKIPPED_UNVERIFIED_IDENTITY", "stop:42"}));
}

TEST(GuardedExecutor, IgnoringChildIsStoppedPolitelyThenForcedOnce) {
  testing::TempDir dir;
  std::string program = FAKE_CONNECTOR_CHILD, data = dir.path().string(), mode = "ignore";
  char* argv[] = {program.data(), data.data(), mode.data(), nullptr};
  int pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  // The child writes this file only after it has set SIGTERM to be ignored. Without the wait, an
  // early SIGTERM could end it and the forced stop would not be exercised.
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(dir.path() / ("ready." + std::to_string(pid))); }));
  int status = 0;
  bool reaped = false;
  int polite = 0, forced = 0;
  ProcessControl control = real_process_control();
  // The child is this test's own, so once killed it stays a zombie until reaped and a plain pid
  // check could still find it. WNOHANG polls without blocking, and reaped remembers the result
  // because a pid can be collected only once.
  control.alive = [&](int) {
    if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
    return !reaped;
  };
  // Copied before the members are replaced: the wrappers count a call and pass it on to these, and
  // going through control instead would make them call themselves.
  const auto real_polite = control.polite_stop;
  const auto real_force = control.force_stop;
  control.polite_stop = [&](int p) { ++polite; return real_polite(p); };
  control.force_stop = [&](int p) { ++forced; return real_force(p); };
  GuardedExecutor::Parts parts;
  parts.stop = [&](int p) {
    StopRequest request;
    request.data_dir = dir.path();
    request.pid = p;
    request.wait_s = 0.5;
    request.step_s = 0.05;
    EXPECT_EQ(stop_connector(request, control, Clocks{}).code, "FORCED_NO_LISTENER");
  };
  parts.start = [] { return std::optional<int>(); };
  GuardedExecutor executor(parts);
  EXPECT_EQ(executor.execute("RESTART", 1, KillTarget{pid, Identity::kTrue, std::nullopt, std::nullopt}).outcome,
            "RESTART_FAILED");
  EXPECT_EQ(polite, 1);
  EXPECT_EQ(forced, 1);
  // status is filled by whichever waitpid collected the child, the one in alive or this one.
  // SIGKILL as the ending signal shows that the polite stop did not end it.
  if (!reaped) ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
}  // namespace tally_agent::supervisor
