/*
 * Checks how commands are let in, put off or turned away before they reach Tally. The pure
 * function admit decides from a class, the counts in flight, the configuration and the state of
 * the connector, so a table can cover its rules without threads. ReservationAdmissionController
 * wraps the same rules with live counts: an accepted try_admit takes a place that a matching
 * release has to give back. The remaining tests cover the limits read from the environment, the
 * mapping of command types to classes, and the on/off switch.
 */
#include "tally_agent/tally/governance/command_admission.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tally_agent/common/env_switch.hpp"

namespace tally_agent {
namespace {

const ReservationConfig kDefaults = [] {
  ReservationConfig c;
  return c;
}();

int sum(const ClassCounts& c) {
  int n = 0;
  for (const auto& [k, v] : c) n += v;
  return n;
}

TEST(CommandAdmissionTest, RuleTable) {
  struct Case {
    const char* name;
    std::string cls;
    ClassCounts usage;
    // Lets a row claim a total that its usage does not add up to, such as 500 commands in flight
    // with no counts per class.
    std::optional<int> total;  // default: the sum of usage
    AdmitArgs args;
    AdmissionDecision decision;
    const char* reason;
    std::optional<int> retry;
  };
  // With the defaults, 50 places are reserved for foreground writes and 30 for foreground reads. A
  // count of 49 writes still draws on the reserve, and 50 moves on to the shared pool. The rows
  // with 420 writes use exactly 50 reserved plus 370 shared places. A read past its 30 is then
  // rejected and a background sync deferred, while a read at 29 still gets in on its reserve.
  const Case cases[] = {
      {"pause wins over open circuit", "FOREGROUND_WRITE", {}, {}, {"OPEN", true, 0}, AdmissionDecision::DEFER,
       "CONNECTOR_PAUSED", 30},
      {"open circuit", "FOREGROUND_WRITE", {}, {}, {"OPEN", false, 0}, AdmissionDecision::DEFER, "TALLY_CIRCUIT_OPEN", 30},
      {"half-open passes", "FOREGROUND_WRITE", {}, {}, {"HALF_OPEN", false, 0}, AdmissionDecision::ACCEPT,
       "ADMITTED_RESERVE", std::nullopt},
      {"full before reserve", "FOREGROUND_WRITE", {}, 500, {}, AdmissionDecision::REJECT, "TALLY_QUEUE_FULL", 60},
      {"sixth background sync", "BACKGROUND_SYNC", {{"BACKGROUND_SYNC", 5}}, {}, {}, AdmissionDecision::DEFER,
       "BACKGROUND_SYNC_WINDOW_LIMIT", 30},
      {"fifth background sync", "BACKGROUND_SYNC", {{"BACKGROUND_SYNC", 4}}, {}, {}, AdmissionDecision::ACCEPT,
       "ADMITTED_SHARED", std::nullopt},
      {"eleventh log collection", "MAINTENANCE", {{"MAINTENANCE", 10}}, {}, {}, AdmissionDecision::DEFER,
       "MAINTENANCE_WINDOW_LIMIT", 30},
      {"batch window", "BATCH_ITEM", {}, {}, {"CLOSED", false, 25}, AdmissionDecision::DEFER, "BATCH_WINDOW_LIMIT", 15},
      {"batch under window", "BATCH_ITEM", {}, {}, {"CLOSED", false, 24}, AdmissionDecision::ACCEPT, "ADMITTED_SHARED",
       std::nullopt},
      {"50th write from reserve", "FOREGROUND_WRITE", {{"FOREGROUND_WRITE", 49}}, {}, {}, AdmissionDecision::ACCEPT,
       "ADMITTED_RESERVE", std::nullopt},
      {"51st write shared", "FOREGROUND_WRITE", {{"FOREGROUND_WRITE", 50}}, {}, {}, AdmissionDecision::ACCEPT,
       "ADMITTED_SHARED", std::nullopt},
      {"read past reserve, pool used", "FOREGROUND_READ", {{"FOREGROUND_READ", 30}, {"FOREGROUND_WRITE", 420}}, {}, {},
       AdmissionDecision::REJECT, "TALLY_QUEUE_FULL", 60},
      {"sync, pool used", "BACKGROUND_SYNC", {{"FOREGROUND_WRITE", 420}}, {}, {}, AdmissionDecision::DEFER,
       "SHARED_POOL_FULL", 30},
      {"read inside reserve, pool used", "FOREGROUND_READ", {{"FOREGROUND_READ", 29}, {"FOREGROUND_WRITE", 420}}, {},
       {}, AdmissionDecision::ACCEPT, "ADMITTED_RESERVE", std::nullopt},
      {"unreserved classes under their own counts", "RECONCILIATION", {{"FOREGROUND_WRITE", 10}}, {}, {},
       AdmissionDecision::ACCEPT, "ADMITTED_RESERVE", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The total is worked out from the usage unless the row sets its own.
    const AdmissionResult r = admit(c.cls, c.usage, c.total.value_or(sum(c.usage)), kDefaults, c.args);
    EXPECT_EQ(admission_decision_name(r.decision), admission_decision_name(c.decision));
    EXPECT_EQ(r.reason_code, c.reason);
    EXPECT_EQ(r.retry_after_seconds, c.retry);
  }
  EXPECT_EQ(kDefaults.total_reserved(), 130);
  // The shared pool is what the reserves leave over: 500 - 130 = 370.
  EXPECT_EQ(kDefaults.unreserved_pool(), 370);
}

TEST(CommandAdmissionTest, CapacityFromEnvironment) {
  {
    // A capacity of 100 is below the 130 reserved places, so the pool must stop at 0 instead of
    // becoming -30. The blanks around the number are accepted, and the negative batch window below
    // is raised to 0.
    env::ScopedEnv cap("TALLY_ADMISSION_GLOBAL_CAPACITY", " 100 ");
    env::ScopedEnv win("TALLY_ADMISSION_BATCH_WINDOW", "-4");
    const ReservationConfig c = ReservationConfig::from_env();
    EXPECT_EQ(c.global_capacity, 100);
    EXPECT_EQ(c.unreserved_pool(), 0);
    EXPECT_EQ(c.batch_active_window, 0);
    // The 50 writes have used up their reserve and the pool is 0, so the next one is rejected
    // although only 50 of 100 places are taken.
    EXPECT_EQ(admit("FOREGROUND_WRITE", {{"FOREGROUND_WRITE", 50}}, 50, c).reason_code, "TALLY_QUEUE_FULL");
    for (const char* cls : {"FOREGROUND_WRITE", "FOREGROUND_READ", "MAINTENANCE"}) {
      // At full capacity even MAINTENANCE is rejected, whereas its own window limit would just
      // defer it. The total therefore wins over reserves and windows.
      EXPECT_EQ(admit(cls, {{"FOREGROUND_READ", 100}}, 100, c).decision, AdmissionDecision::REJECT) << cls;
    }
  }
  // Text, a fraction and an empty value are not whole numbers, so the default of 500 applies
  // instead of a partly read number such as 2.
  for (const char* bad : {"lots", "2.5", ""}) {
    env::ScopedEnv cap("TALLY_ADMISSION_GLOBAL_CAPACITY", bad);
    EXPECT_EQ(ReservationConfig::from_env().global_capacity, 500) << bad;
  }
}

TEST(CommandAdmissionTest, ClassifyCommandTypes) {
  // A type that is not known, the empty one included, falls to FOREGROUND_READ, so a new command
  // is still admitted under some class.
  const std::pair<const char*, const char*> rows[] = {
      {"POST_VOUCHER", "FOREGROUND_WRITE"},   {"POST_VOUCHER_BATCH", "FOREGROUND_WRITE"},
      {"ALTER_LEDGER", "FOREGROUND_WRITE"},   {"VERIFY_VOUCHER", "FOREGROUND_READ"},
      {"FETCH_TALLY_DATA", "FOREGROUND_READ"}, {"RESYNC_VOUCHERS", "BACKGROUND_SYNC"},
      {"SYNC_MASTERS", "BACKGROUND_SYNC"},    {"COLLECT_LOGS", "MAINTENANCE"},
      {"SOMETHING_NEW", "FOREGROUND_READ"},   {"", "FOREGROUND_READ"},
  };
  for (const auto& [type, cls] : rows) EXPECT_EQ(classify_command_priority(type), cls) << type;
}

TEST(CommandAdmissionTest, ControllerCountsAndReleases) {
  ReservationAdmissionController ctl(kDefaults);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ctl.try_admit("BACKGROUND_SYNC").decision, AdmissionDecision::ACCEPT);
  const AdmissionResult sixth = ctl.try_admit("BACKGROUND_SYNC");
  EXPECT_EQ(sixth.reason_code, "BACKGROUND_SYNC_WINDOW_LIMIT");
  // The refused write takes no place, but it does count as deferred in the snapshot below.
  EXPECT_EQ(ctl.try_admit("FOREGROUND_WRITE", "OPEN").reason_code, "TALLY_CIRCUIT_OPEN");
  ctl.release("BACKGROUND_SYNC");
  EXPECT_EQ(ctl.try_admit("BACKGROUND_SYNC").decision, AdmissionDecision::ACCEPT);
  ctl.release("MAINTENANCE");  // nothing in flight: stays at 0
  AdmissionReservationSnapshot s = ctl.snapshot(true);
  EXPECT_TRUE(s.enabled);
  // Five syncs were admitted, one was released and one more admitted: 5 in flight and 6 admitted
  // in all. The two deferrals are the sixth sync and the write under the open circuit.
  EXPECT_EQ(s.total, 5);
  EXPECT_EQ(s.by_class["BACKGROUND_SYNC"], 5);
  EXPECT_EQ(s.by_class.count("MAINTENANCE"), 0u);
  EXPECT_EQ(s.total_admitted, 6);
  EXPECT_EQ(s.total_deferred, 2);
  EXPECT_EQ(s.total_rejected, 0);

  ReservationConfig tight = kDefaults;
  // A window of 2 makes the limit quick to reach. It applies to each batch id separately, so b1
  // being full does not hold up b2.
  tight.batch_active_window = 2;
  ReservationAdmissionController batches(tight);
  EXPECT_EQ(batches.try_admit("BATCH_ITEM", "CLOSED", false, "b1").decision, AdmissionDecision::ACCEPT);
  EXPECT_EQ(batches.try_admit("BATCH_ITEM", "CLOSED", false, "b1").decision, AdmissionDecision::ACCEPT);
  EXPECT_EQ(batches.try_admit("BATCH_ITEM", "CLOSED", false, "b1").reason_code, "BATCH_WINDOW_LIMIT");
  EXPECT_EQ(batches.try_admit("BATCH_ITEM", "CLOSED", false, "b2").decision, AdmissionDecision::ACCEPT);
  batches.release("BATCH_ITEM", "b1");
  EXPECT_EQ(batches.try_admit("BATCH_ITEM", "CLOSED", false, "b1").decision, AdmissionDecision::ACCEPT);
  // Three batch items are in flight here, so five releases are more than were admitted. The count
  // must stop at 0, because a negative one would later let in too many.
  for (int i = 0; i < 5; ++i) batches.release("BATCH_ITEM", "b1");
  EXPECT_EQ(batches.snapshot(false).by_class["BATCH_ITEM"], 0);
}

TEST(CommandAdmissionTest, ConcurrentAdmissionNeverPassesTheWindow) {
  ReservationAdmissionController ctl(kDefaults);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Nothing is released, so of the 400 attempts exactly 10 can be accepted and 390 are
      // deferred. If checking and counting were two separate steps, two threads could both see 9
      // and both get in.
      for (int i = 0; i < 50; ++i) {
        if (ctl.try_admit("MAINTENANCE").decision == AdmissionDecision::ACCEPT) ++accepted;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 10);
  EXPECT_EQ(ctl.snapshot(true).total_deferred, 8 * 50 - 10);
}

TEST(CommandAdmissionTest, ControlSwitch) {
  {
    env::ScopedEnv e("TALLY_ADMISSION_CONTROL_ENABLED", std::nullopt);
    // With the variable unset the argument decides, and it defaults to off.
    EXPECT_TRUE(tally_admission_control_enabled(true));
    EXPECT_FALSE(tally_admission_control_enabled());
  }
  env::ScopedEnv e("TALLY_ADMISSION_CONTROL_ENABLED", "off");
  // A value in the environment wins over the argument, so admission control can be switched off
  // from outside.
  EXPECT_FALSE(tally_admission_control_enabled(true));
}

}  // namespace
}  // namespace tally_agent
