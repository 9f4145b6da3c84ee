/*
 * Drives the admission controller first alone, with fixed caps and with caps and a switch taken
 * from the environment, and then inside a bridge built by the harness. In the bridge tests a
 * command is queued at the harness's cloud, poll_commands() claims it, and the answer is read back
 * from that cloud. Two limits are in play there: the in-flight slots, with a smaller share for
 * local commands, and a separate reservation capacity. Some tests take slots by hand to fill a
 * limit without running anything, so later counts include those slots.
 */
#include "tally_agent/bridge/command_admission.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tally_agent/bridge/bridge_harness.hpp"

namespace tally_agent::testing {
namespace {

using nlohmann::ordered_json;

CommandResult ok_result() {
  CommandResult r;
  return r.set("success", true);
}

TEST(AdmissionController, CapsOverallAndOnTheLocalLaneAndCountsOutcomes) {
  // Two slots overall, of which local commands may hold at most one.
  AdmissionController a(2, 1);
  EXPECT_TRUE(a.try_admit(true));
  EXPECT_FALSE(a.try_admit(true)) << "the local lane is full";
  EXPECT_TRUE(a.has_capacity());
  // The refused local try above took no slot, so one of the two is still free for the other lane.
  EXPECT_TRUE(a.try_admit(false));
  EXPECT_FALSE(a.has_capacity());
  EXPECT_FALSE(a.try_admit(false)) << "the global cap counts local commands too";
  AdmissionSnapshot s = a.snapshot(true);
  EXPECT_EQ(s.inflight, 2);
  EXPECT_EQ(s.local_inflight, 1);
  EXPECT_EQ(s.total_admitted, 2);
  // One refusal came from the local cap and one from the global cap; both go into the same total.
  // Asking has_capacity() counts as neither.
  EXPECT_EQ(s.total_rejected, 2);
  EXPECT_TRUE(s.at_capacity);
  a.release(true);
  a.release(false);
  a.release(false);  // never below 0
  s = a.snapshot(false);
  EXPECT_EQ(s.inflight, 0);
  EXPECT_EQ(s.local_inflight, 0);
  EXPECT_FALSE(s.enabled);
  EXPECT_FALSE(s.at_capacity);
  // The totals survive the releases while the two in-flight numbers fall back to 0. Comparing the
  // dumped text also fixes the order of the fields.
  EXPECT_EQ(s.to_json().dump(),
            R"({"enabled":false,"inflight":0,"local_inflight":0,"max_inflight":2,"max_local_inflight":1,)"
            R"("total_admitted":2,"total_rejected":2,"at_capacity":false})");
  // An overall cap of 0 is raised to 1, so the controller can still admit something.
  EXPECT_EQ(AdmissionController(0, -3).max_inflight(), 1);
  // The constructor's own local default is 2, whereas the environment route tested below defaults
  // to 1.
  EXPECT_EQ(AdmissionController().max_local_inflight(), 2);
}

TEST(AdmissionController, CapsFromTheEnvironment) {
  struct Case {
    std::optional<std::string> inflight, local;
    int want_inflight, want_local;
  };
  // Whole numbers are accepted with spaces around them and raised to at least 1, so 0 and -4 both
  // give 1. Text that is not a whole number, such as abc, 2.5 or even 1.0, falls back to the
  // defaults of 3 and 1.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 3, 1}, {"0", "0", 1, 1},     {"-4", "2", 1, 2},
      {"abc", "x", 3, 1},                 {" 5 ", "3", 5, 3},    {"2.5", "1.0", 3, 1},
      {"", " ", 3, 1},
  };
  for (const Case& c : cases) {
    env::ScopedEnv a("COMMAND_ADMISSION_MAX_INFLIGHT", c.inflight);
    env::ScopedEnv b("COMMAND_ADMISSION_MAX_LOCAL", c.local);
    const auto controller = AdmissionController::from_env();
    EXPECT_EQ(controller->max_inflight(), c.want_inflight) << c.inflight.value_or("<unset>");
    EXPECT_EQ(controller->max_local_inflight(), c.want_local) << c.local.value_or("<unset>");
  }
}

TEST(AdmissionController, TheSwitchIsReadAtEveryUse) {
  auto config = std::make_shared<Config>();
  // One controller serves all the cases, so a changed variable or field has to take effect without
  // building a new one.
  const auto controller = AdmissionController::from_env(config);
  struct Case {
    std::optional<std::string> value;
    bool config_field;
    bool want;
  };
  // The field decides only while the variable is unset. A set variable wins over it, trimmed and
  // without regard to case: 1, on, yes and true switch on, while a word like enabled switches off
  // even with the field true.
  const Case cases[] = {{std::nullopt, true, true}, {std::nullopt, false, false}, {"1", false, true},
                        {" On ", false, true},      {"YES", false, true},         {"true", false, true},
                        {"0", true, false},         {"off", true, false},         {"enabled", true, false},
                        {"", true, false}};
  for (const Case& c : cases) {
    env::ScopedEnv v("COMMAND_ADMISSION_CONTROL_ENABLED", c.value);
    config->command_admission_control_enabled = c.config_field;
    EXPECT_EQ(controller->enabled(), c.want) << c.value.value_or("<unset>") << " field=" << c.config_field;
  }
  env::ScopedEnv unset("COMMAND_ADMISSION_CONTROL_ENABLED", std::nullopt);
  EXPECT_TRUE(command_admission_enabled(nullptr)) << "the field's default stands in for a missing record";
}

// With the defaults from the environment (3 overall, 1 local) a second local command claimed
// while one runs is deferred without any answer, and a Tally-lane command still runs beside it.
TEST(BridgeAdmission, ASecondLocalCommandIsDeferredWithNoResult) {
  BridgeHarness h;
  std::atomic<bool> release{false};
  std::atomic<int> restarts{0};
  // The handler stays inside its loop until release is set, which keeps the only local slot taken
  // during the polls that follow.
  h.support["restart"] = [&](const CommandPayload&) {
    ++restarts;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return ok_result();
  };
  auto bridge = h.make();
  bridge->add_handler("PROBE", [](const CommandPayload&) { return ok_result(); });
  log::ScopedCapture capture;

  h.cloud.queue_command("local-1", "RESTART_CONNECTOR");
  // This returns while the handler is still waiting for release, so a local command must not run
  // on the polling thread.
  ASSERT_TRUE(bridge->poll_commands());
  h.cloud.queue_command("local-2", "RESTART_CONNECTOR");
  // A deferred command still makes the poll return true, because it was claimed.
  ASSERT_TRUE(bridge->poll_commands());
  EXPECT_TRUE(capture->contains("LOCAL_CMD_DEFERRED_ADMISSION | id=local-2 type=RESTART_CONNECTOR — local lane saturated"));

  h.cloud.queue_command("lane-1", "PROBE");
  ASSERT_TRUE(bridge->poll_commands());
  EXPECT_EQ(last_result_for(h.cloud, "lane-1")["success"], true) << "the Tally lane is not held up by the local lane";

  release = true;
  ASSERT_TRUE(h.cloud.wait_for_results("local-1", 1));
  EXPECT_TRUE(h.cloud.results_for("local-2").empty()) << "a deferred command stays claimed at the cloud";
  EXPECT_EQ(restarts, 1);
  // The slot is given back once the local report is done.
  for (int i = 0; i < 500 && bridge->admission().inflight() > 0; ++i) {
    // The result can reach the cloud slightly before the slot is returned, so the count is polled
    // for about a second (500 waits of 2 ms) instead of being read once.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(bridge->admission().inflight(), 0);
}

// At the global cap the loop does not ask the queue at all.
TEST(BridgeAdmission, NoClaimWithoutGlobalCapacity) {
  BridgeHarness h;
  auto bridge = h.make();
  // Takes all three default slots directly, with no command behind them.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(bridge->admission().try_admit(false));
  log::ScopedCapture capture;
  h.cloud.queue_command("c-1", "PROBE");
  EXPECT_FALSE(bridge->poll_commands());
  EXPECT_EQ(h.cloud.count(cloud_routes::kCommandsNext), 0u);
  EXPECT_EQ(h.cloud.queued_commands(), 1u);
  // Going from 3 to 2 leaves room for one command; it takes the third slot and returns it, so the
  // count ends at 2 again.
  bridge->admission().release(false);
  bridge->add_handler("PROBE", [](const CommandPayload&) { return ok_result(); });
  EXPECT_TRUE(bridge->poll_commands());
  EXPECT_EQ(last_result_for(h.cloud, "c-1")["success"], true);
  EXPECT_EQ(bridge->admission().inflight(), 2) << "the command gave back the slot it took";
}

// Three commands hold reservations of a capacity of three: the fourth is answered with the
// reservation code and its retry delay, and the handler never runs.
TEST(BridgeAdmission, TheFourthCommandWhileThreeRunGetsTheReservationCode) {
  BridgeHarness h;
  env::ScopedEnv capacity("TALLY_ADMISSION_GLOBAL_CAPACITY", "3");
  // With room for 6 in flight, the three slots taken below do not stop the claim, and only the
  // reservation can refuse the command.
  env::ScopedEnv inflight("COMMAND_ADMISSION_MAX_INFLIGHT", "6");
  auto bridge = h.make();
  std::atomic<int> runs{0};
  bridge->add_handler("PROBE", [&](const CommandPayload&) {
    ++runs;
    return ok_result();
  });
  for (int i = 0; i < 3; ++i) {
    // Each round stands for one running command, which holds both a reservation and an in-flight
    // slot.
    ASSERT_EQ(bridge->reservation().try_admit("FOREGROUND_READ").decision, AdmissionDecision::ACCEPT);
    ASSERT_TRUE(bridge->admission().try_admit(false));
  }
  h.cloud.queue_command("c-4", "PROBE");
  ASSERT_TRUE(bridge->poll_commands());
  const ordered_json answer = last_result_for(h.cloud, "c-4");
  // Unlike a deferred local command, a refused one is answered. The code sits at the top level and
  // the retry hints sit under result.
  EXPECT_EQ(answer["success"], false);
  EXPECT_EQ(answer["error_code"], "TALLY_QUEUE_FULL");
  EXPECT_EQ(answer["result"]["retry_after_seconds"], 60);
  EXPECT_EQ(answer["result"]["retryable"], true);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(bridge->admission().inflight(), 3) << "a refused command takes no in-flight slot";

  // Reservations drop from 3 to 2, c-5 takes the third, and the total is back at 2 when it
  // finishes.
  bridge->reservation().release("FOREGROUND_READ");
  h.cloud.queue_command("c-5", "PROBE");
  ASSERT_TRUE(bridge->poll_commands());
  EXPECT_EQ(last_result_for(h.cloud, "c-5")["success"], true);
  EXPECT_EQ(bridge->reservation().snapshot(true).total, 2) << "the finished command released its reservation";
}

}  // namespace
}  // namespace tally_agent::testing
