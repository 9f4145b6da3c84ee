/*
 * Covers two guards against commands that keep failing. One lives in memory: it counts hard
 * failures per key of command type and identity, refuses the key for a cooldown at the threshold,
 * then allows a trial. The other counts failures on the journal row and quarantines it at the
 * third deterministic one. The unit tests pass times in as plain numbers, while the bridge tests
 * move the harness clock, and in the bridge one environment switch turns both guards on.
 */
#include "tally_agent/bridge/command_quarantine.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "tally_agent/bridge/bridge_harness.hpp"
#include "tally_agent/bridge/command_journal.hpp"

namespace tally_agent::testing {
namespace {

using nlohmann::ordered_json;
namespace cj = command_journal;

// Builds a failed result with just the two fields these tests need, the success flag and the error
// code.
CommandResult failure(const std::string& code) {
  CommandResult r;
  return r.set("success", false).set("error_code", code);
}

TEST(PoisonKey, TypeAndTheFirstPresentIdentity) {
  struct Case {
    ordered_json payload;
    std::string want;
  };
  // The order of the identity fields matters: voucher_id wins over source_id, batch_id and
  // ledger_name win over name, and item_name wins over the command id. A number is written as
  // text, so 42 works as an identity. A payload without any identity, or a null one, leaves only
  // the type and the colon, so all such commands of one type share a key.
  const Case cases[] = {
      {{{"voucher_id", "V-1"}, {"source_id", "S-1"}}, "POST_VOUCHER:V-1"},
      {{{"voucher_id", ""}, {"source_id", "S-1"}}, "POST_VOUCHER:S-1"},
      {{{"batch_id", 42}, {"name", "Cash"}}, "POST_VOUCHER:42"},
      {{{"ledger_name", "Sales"}, {"name", "Cash"}}, "POST_VOUCHER:Sales"},
      {{{"item_name", "Bolt"}, {"_connector_command_id", "c-9"}}, "POST_VOUCHER:Bolt"},
      {{{"_connector_command_id", "c-9"}}, "POST_VOUCHER:c-9"},
      {ordered_json::object(), "POST_VOUCHER:"},
      {nullptr, "POST_VOUCHER:"},
  };
  for (const Case& c : cases) EXPECT_EQ(poison_key("POST_VOUCHER", c.payload), c.want) << c.payload.dump();
}

TEST(PoisonQuarantine, OnlyHardFailuresCount) {
  // These codes report a crash, a timeout or an executor error, where the command itself broke
  // down.
  for (const char* code : {"COMMAND_ERROR", "COMMAND_HARD_TIMEOUT", "COMMAND_EXECUTION_ERROR",
                           "CREATE_LEDGER_EXECUTOR_ERROR", "MASTER_CREATE_EXECUTOR_ERROR"}) {
    EXPECT_TRUE(is_poison_failure(failure(code))) << code;
  }
  // These are failures too, but they report a refusal, a full queue or a result that needs
  // checking, so repeating them says nothing about a broken command.
  for (const char* code : {"COMPANY_GUARD_FAILED", "POSTED_NEEDS_REVIEW", "POST_OUTCOME_UNKNOWN", "TALLY_QUEUE_FULL"}) {
    EXPECT_FALSE(is_poison_failure(failure(code))) << code;
  }
  CommandResult ok;
  // The success flag is decisive: a hard code left on a successful result does not count.
  ok.set("success", true).set("error_code", "COMMAND_ERROR");
  EXPECT_FALSE(is_poison_failure(ok));

  PoisonQuarantine q;
  // Ten refusals are well past the default threshold of 3, yet the key is not even tracked.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(q.record_result("k", failure("COMPANY_GUARD_FAILED"), 100));
  EXPECT_EQ(q.snapshot(true, 100).tracked_keys, 0u) << "business refusals never count";
}

// untracked -> failing -> cooling -> on trial; a hard failure on trial cools again at once, a
// success forgets the key.
TEST(PoisonQuarantine, CooldownThenASingleTrial) {
  // The defaults apply: three failures start a cooldown of 300 seconds.
  PoisonQuarantine q;
  const std::string key = "FETCH_TALLY_DATA:V-1";
  EXPECT_FALSE(q.record_failure(key, 1000));
  EXPECT_FALSE(q.record_failure(key, 1001));
  EXPECT_FALSE(q.is_quarantined(key, 1001));
  // The third failure is the one that starts the cooldown, and the return value reports exactly
  // that; the first two returned false.
  EXPECT_TRUE(q.record_failure(key, 1002));
  EXPECT_TRUE(q.is_quarantined(key, 1002));
  // The cooldown runs from 1002 to 1302, so 1301.9 is still inside it and 1302 is not.
  EXPECT_TRUE(q.is_quarantined(key, 1301.9));
  QuarantineSnapshot s = q.snapshot(true, 1100);
  EXPECT_EQ(s.quarantined_keys, 1u);
  EXPECT_EQ(s.total_quarantined, 1);
  // At time 0 the end at 1302 still lies ahead, so the key is reported as cooling.
  EXPECT_EQ(q.snapshot(true, std::nullopt).quarantined_keys, 1u) << "a missing time counts as 0";

  EXPECT_FALSE(q.is_quarantined(key, 1302)) << "the cooldown ran out: one trial";
  EXPECT_EQ(q.snapshot(true, 1302).quarantined_keys, 0u);
  // One failure is enough here, where an untracked key would need three. The new cooldown starts
  // at 1303 and ends at 1603.
  EXPECT_TRUE(q.record_failure(key, 1303)) << "a hard failure on trial cools again at once";
  EXPECT_TRUE(q.is_quarantined(key, 1304));
  // This total counts cooldowns started, not keys: one key has now caused two.
  EXPECT_EQ(q.snapshot(true, 1304).total_quarantined, 2);

  // 1604 is past the second end at 1603, so the key is on trial again and the success below can
  // clear it.
  EXPECT_FALSE(q.is_quarantined(key, 1604));
  q.record_success(key);
  EXPECT_EQ(q.snapshot(true, 1604).tracked_keys, 0u);
  EXPECT_FALSE(q.record_failure(key, 1605)) << "after a success the key starts from zero";
}

TEST(PoisonQuarantine, TheLeastRecentlyFailingKeyIsDroppedFirst) {
  PoisonQuarantine q;
  // Fills the default limit of 500 keys, each with one failure and k-0 the oldest.
  for (int i = 0; i < 500; ++i) q.record_failure("k-" + std::to_string(i), i);
  q.record_failure("k-0", 600);  // k-0 fails again: k-1 is now the oldest
  EXPECT_EQ(q.snapshot(true, 600).tracked_keys, 500u);
  // This would be key number 501, so the one that failed longest ago has to go.
  q.record_failure("k-new", 601);
  EXPECT_EQ(q.snapshot(true, 601).tracked_keys, 500u);
  // k-0 kept its count of 2; k-1 was dropped and starts from zero.
  EXPECT_TRUE(q.record_failure("k-0", 602));
  // Had k-1 kept its old failure, the one at 604 would be its third and return true. It takes
  // until 605, which proves the count was lost.
  EXPECT_FALSE(q.record_failure("k-1", 603));
  EXPECT_FALSE(q.record_failure("k-1", 604));
  EXPECT_TRUE(q.record_failure("k-1", 605));

  PoisonQuarantine small(1, 10, 3);
  EXPECT_EQ(small.max_keys(), 16u) << "never fewer than 16 keys";
}

TEST(PoisonQuarantine, SettingsFromTheEnvironment) {
  struct Case {
    std::optional<std::string> threshold, cooldown;
    int want_threshold;
    double want_cooldown;
  };
  // Both settings accept whole numbers only, so 12.5 falls back to 300 just as abc does. A
  // threshold below 1 is raised to 1, but a cooldown of 0 is kept as it is.
  const Case cases[] = {{std::nullopt, std::nullopt, 3, 300}, {"0", "60", 1, 60},   {"x", "12.5", 3, 300},
                        {"5", "abc", 5, 300},                  {" 2 ", " 0 ", 2, 0}, {"-1", "", 1, 300}};
  for (const Case& c : cases) {
    env::ScopedEnv a("POISON_QUARANTINE_THRESHOLD", c.threshold);
    env::ScopedEnv b("POISON_QUARANTINE_COOLDOWN_S", c.cooldown);
    const auto q = PoisonQuarantine::from_env();
    EXPECT_EQ(q->threshold(), c.want_threshold) << c.threshold.value_or("<unset>");
    EXPECT_EQ(q->cooldown_s(), c.want_cooldown) << c.cooldown.value_or("<unset>");
  }
  auto config = std::make_shared<Config>();
  // The object is built once and the variable changes afterwards, so enabled() has to read the
  // switch on each call.
  const auto q = PoisonQuarantine::from_env(config);
  {
    env::ScopedEnv unset("POISON_QUARANTINE_ENABLED", std::nullopt);
    EXPECT_FALSE(q->enabled()) << "the settings record has no such field: off";
  }
  for (const char* on : {"1", " on", "YES", "True"}) {
    env::ScopedEnv v("POISON_QUARANTINE_ENABLED", std::string(on));
    EXPECT_TRUE(q->enabled()) << on;
  }
  env::ScopedEnv off("POISON_QUARANTINE_ENABLED", std::string("2"));
  EXPECT_FALSE(q->enabled());
}

// Three hard failures of one key: the next delivery of that key is refused without running;
// after the cooldown (on the bridge's monotonic clock) one trial runs.
TEST(BridgeQuarantine, ThreeHardFailuresRefuseTheKeyUntilTheCooldownEnds) {
  BridgeHarness h;
  // The guard is off unless this is set, as the test after this one shows.
  env::ScopedEnv poison("POISON_QUARANTINE_ENABLED", std::string("1"));
  auto bridge = h.make();
  std::atomic<int> runs{0};
  std::atomic<bool> succeed{false};
  // One handler serves both phases: it throws until succeed is set. The bridge turns the exception
  // into COMMAND_EXECUTION_ERROR, which counts as a hard failure.
  bridge->add_handler("FLAKY", [&](const CommandPayload&) -> CommandResult {
    ++runs;
    if (succeed) {
      CommandResult r;
      return r.set("success", true);
    }
    throw std::runtime_error("reader crashed");
  });
  // The command ids differ from delivery to delivery, but the shared voucher id gives them all the
  // key FLAKY:V-7.
  const ordered_json payload = {{"voucher_id", "V-7"}};
  for (int i = 1; i <= 3; ++i) {
    h.cloud.queue_command("f-" + std::to_string(i), "FLAKY", payload);
    ASSERT_TRUE(bridge->poll_commands());
    // The third delivery still ran and reports its own error; refusal begins with the next one.
    EXPECT_EQ(last_result_for(h.cloud, "f-" + std::to_string(i))["error_code"], "COMMAND_EXECUTION_ERROR");
  }
  log::ScopedCapture capture;
  h.cloud.queue_command("f-4", "FLAKY", payload);
  // A refused delivery is claimed and answered, so the poll returns true and the command does not
  // stay in the queue.
  ASSERT_TRUE(bridge->poll_commands());
  const ordered_json refused = last_result_for(h.cloud, "f-4");
  EXPECT_EQ(refused["error_code"], "COMMAND_QUARANTINED");
  EXPECT_EQ(refused["error_message"], "Command quarantined after repeated hard failures; retry after cooldown.");
  EXPECT_TRUE(capture->contains("COMMAND_QUARANTINED | id=f-4 key=FLAKY:V-7 — skipping during poison cooldown"));
  EXPECT_EQ(runs, 3);

  // Another identity of the same type is not affected.
  h.cloud.queue_command("g-1", "FLAKY", ordered_json{{"voucher_id", "V-8"}});
  ASSERT_TRUE(bridge->poll_commands());
  EXPECT_EQ(runs, 4);

  // Exactly the default cooldown: the key is free again from the moment it ends, so no extra
  // second is needed.
  h.clock->advance(300);
  succeed = true;
  h.cloud.queue_command("f-5", "FLAKY", payload);
  ASSERT_TRUE(bridge->poll_commands());
  EXPECT_EQ(last_result_for(h.cloud, "f-5")["success"], true);
  EXPECT_EQ(runs, 5);
  EXPECT_EQ(bridge->poison_quarantine().snapshot(true, h.clock->now()).tracked_keys, 1u)
      << "the success forgot V-7; V-8 keeps its one failure";
}

TEST(BridgeQuarantine, OffByDefaultNothingIsRefused) {
  BridgeHarness h;
  auto bridge = h.make();
  bridge->add_handler("FLAKY", [](const CommandPayload&) -> CommandResult { throw std::runtime_error("boom"); });
  // Four failures go one past the default threshold, so the last would be refused if the guard
  // were on.
  for (int i = 1; i <= 4; ++i) {
    h.cloud.queue_command("f-" + std::to_string(i), "FLAKY", ordered_json{{"voucher_id", "V-7"}});
    ASSERT_TRUE(bridge->poll_commands());
    EXPECT_EQ(last_result_for(h.cloud, "f-" + std::to_string(i))["error_code"], "COMMAND_EXECUTION_ERROR");
  }
}

// The durable rule: the third deterministic failure quarantines the journal row; business
// codes count on the row but never quarantine it; with the switch off nothing is recorded.
TEST(BridgeQuarantine, DeterministicFailuresQuarantineTheJournalRow) {
  BridgeHarness h;
  auto bridge = h.make();
  for (const char* id : {"d-1", "d-2", "d-3"}) {
    // Failures are counted on existing rows, so these come first; separate keys and hashes keep
    // them from being taken for the same command.
    ASSERT_TRUE(h.db->create_or_get_command(
        CommandIntent{id, std::string("key-") + id, "POST_VOUCHER", kAcme.name, std::string("hash-") + id}));
  }
  bridge->record_deterministic_failure("d-1", cj::PAYLOAD_HASH_MISMATCH);
  EXPECT_EQ(h.row("d-1")->integer("failure_count").value_or(0), 0) << "off: nothing recorded";

  env::ScopedEnv poison("POISON_QUARANTINE_ENABLED", std::string("on"));
  log::ScopedCapture capture;
  // The call made while the switch was off left no count, so three more are needed from here.
  bridge->record_deterministic_failure("d-1", cj::PAYLOAD_HASH_MISMATCH);
  bridge->record_deterministic_failure("d-1", cj::PAYLOAD_HASH_MISMATCH);
  EXPECT_FALSE(h.db->is_command_quarantined("d-1"));
  bridge->record_deterministic_failure("d-1", cj::PAYLOAD_HASH_MISMATCH);
  EXPECT_TRUE(h.db->is_command_quarantined("d-1"));
  // The stored reason is the word DETERMINISTIC joined to the failure code.
  EXPECT_EQ(h.row("d-1")->text("quarantine_reason"), "DETERMINISTIC:PAYLOAD_HASH_MISMATCH");
  EXPECT_TRUE(capture->contains("JOURNAL_AUTO_QUARANTINED command_id=d-1 code=PAYLOAD_HASH_MISMATCH count=3"));

  // Four is past the limit that stopped d-1, so it is the kind of code, not the count alone, that
  // decides.
  for (int i = 0; i < 4; ++i) bridge->record_deterministic_failure("d-2", "COMPANY_GUARD_FAILED");
  EXPECT_EQ(h.row("d-2")->integer("failure_count"), 4);
  EXPECT_FALSE(h.db->is_command_quarantined("d-2"));

  // A row already quarantined keeps its first reason.
  bridge->record_deterministic_failure("d-1", "INVALID_XML");
  EXPECT_EQ(h.row("d-1")->text("quarantine_reason"), "DETERMINISTIC:PAYLOAD_HASH_MISMATCH");

  // The decision needs only the last failure code and the count, so a row built by hand with those
  // two columns is enough.
  DbRow row;
  row.add("last_failure_code", std::string("MISSING_NAME"));
  row.add("failure_count", std::int64_t{2});
  EXPECT_FALSE(should_quarantine(row));
  // With the limit lowered to 2 the same row qualifies, because reaching the limit counts and it
  // need not be exceeded.
  EXPECT_TRUE(should_quarantine(row, 2));
}

}  // namespace
}  // namespace tally_agent::testing
