#include "tally_agent/bridge/connector_health.hpp"

#include <gtest/gtest.h>

#include "tally_agent/bridge/bridge_harness.hpp"

namespace tally_agent::testing {
namespace {

using nlohmann::ordered_json;
using Codes = std::vector<std::string>;

std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(ConnectorHealth, StatusAndReasonsInTableOrder) {
  struct Case {
    const char* name;
    HealthInputs in;
    ConnectorHealth status;
    Codes codes;
  };
  auto with = [](auto set) {
    HealthInputs in;
    set(in);
    return in;
  };
  const Case cases[] = {
      {"nothing wrong", HealthInputs{}, ConnectorHealth::HEALTHY, {}},
      {"open circuit and 25 unresolved", with([](HealthInputs& i) {
         i.circuit_state = "OPEN";
         i.journal_unresolved = 25;
       }),
       ConnectorHealth::BLOCKED, {"TALLY_CIRCUIT_OPEN", "UNRESOLVED_ELEVATED"}},
      {"lane held exactly 300 s", with([](HealthInputs& i) { i.lane_held_seconds = 300; }), ConnectorHealth::DEGRADED,
       {"TALLY_LANE_HELD_LONG"}},
      {"lane held 300.5 s", with([](HealthInputs& i) { i.lane_held_seconds = 300.5; }), ConnectorHealth::BLOCKED,
       {"TALLY_LANE_HELD_CRITICAL"}},
      {"lane held exactly 90 s", with([](HealthInputs& i) { i.lane_held_seconds = 90; }), ConnectorHealth::HEALTHY, {}},
      {"exactly 20 unresolved", with([](HealthInputs& i) { i.journal_unresolved = 20; }), ConnectorHealth::HEALTHY, {}},
      {"21 unresolved", with([](HealthInputs& i) { i.journal_unresolved = 21; }), ConnectorHealth::DEGRADED,
       {"UNRESOLVED_ELEVATED"}},
      {"two cloud failures", with([](HealthInputs& i) { i.cloud_consecutive_failures = 2; }), ConnectorHealth::HEALTHY,
       {}},
      {"every degrading signal", with([](HealthInputs& i) {
         i.circuit_state = "HALF_OPEN";
         i.admission_at_capacity = true;
         i.lane_held_seconds = 91;
         i.journal_unresolved = 30;
         i.journal_unacknowledged = 1;
         i.quarantined_keys = 2;
         i.cloud_consecutive_failures = 3;
       }),
       ConnectorHealth::DEGRADED,
       {"TALLY_CIRCUIT_HALF_OPEN", "QUEUE_AT_CAPACITY", "TALLY_LANE_HELD_LONG", "UNRESOLVED_ELEVATED", "OUTBOX_PENDING",
        "POISON_QUARANTINED", "CLOUD_DEGRADED"}},
      {"blocking and degrading mixed in table order", with([](HealthInputs& i) {
         i.journal_available = false;
         i.single_instance_conflict = true;
         i.wrong_company_lock = true;
         i.lane_held_seconds = 400;
         i.quarantined_keys = 1;
       }),
       ConnectorHealth::BLOCKED,
       {"JOURNAL_DB_UNAVAILABLE", "SINGLE_INSTANCE_CONFLICT", "WRONG_COMPANY_LOCK", "TALLY_LANE_HELD_CRITICAL",
        "POISON_QUARANTINED"}},
      {"own thresholds", with([](HealthInputs& i) {
         i.journal_unresolved = 6;
         i.lane_held_seconds = 11;
         i.thresholds.unresolved_warning = 5;
         i.thresholds.lane_warning_s = 10;
       }),
       ConnectorHealth::DEGRADED, {"TALLY_LANE_HELD_LONG", "UNRESOLVED_ELEVATED"}},
  };
  for (const Case& c : cases) {
    const HealthVerdict v = derive_connector_health(c.in);
    EXPECT_EQ(v.status, c.status) << c.name;
    EXPECT_EQ(v.reason_codes, c.codes) << c.name;
  }
  EXPECT_EQ(connector_health_name(ConnectorHealth::OFFLINE), "OFFLINE");
}

// Journal rows in `state`, `n` of them, with ids prefixed `prefix`.
void add_rows(BridgeHarness& h, const std::string& prefix, int n, const std::string& state, bool acknowledged = false) {
  for (int i = 0; i < n; ++i) {
    const std::string id = prefix + std::to_string(i);
    ASSERT_TRUE(h.db->create_or_get_command(CommandIntent{id, "key-" + id, "POST_VOUCHER", kAcme.name, "h-" + id}));
    h.db->execute("UPDATE command_journal SET state = ?, cloud_acknowledged = ? WHERE command_id = ?",
                  {state, acknowledged ? 1 : 0, id});
  }
}

TEST(BridgeHealth, TheSnapshotFollowsTheStoreCircuitAdmissionAndJournal) {
  BridgeHarness h;
  auto bridge = h.make();
  ordered_json s = bridge->build_connector_health_snapshot();
  EXPECT_EQ(keys_of(s), (Codes{"connector_version", "health", "reason_codes", "tally_lane", "tally_circuit",
                                "admission", "quarantine", "journal"}));
  EXPECT_EQ(keys_of(s["tally_lane"]), (Codes{"busy", "operation", "held_seconds", "waiting_count", "total_timeouts"}));
  EXPECT_EQ(keys_of(s["tally_circuit"]),
            (Codes{"state", "retry_in_seconds", "consecutive_failures", "last_failure_code"}));
  EXPECT_EQ(keys_of(s["admission"]), (Codes{"inflight", "at_capacity", "total_rejected"}));
  EXPECT_EQ(keys_of(s["quarantine"]), (Codes{"quarantined_keys", "total_quarantined"}));
  EXPECT_EQ(keys_of(s["journal"]), (Codes{"available", "unresolved", "verifying", "outcome_unknown",
                                          "completed_unacknowledged", "needs_review", "completed_ack_refused"}));
  EXPECT_EQ(s["health"], "HEALTHY");
  EXPECT_EQ(s["reason_codes"], ordered_json::array());

  add_rows(h, "u-", 25, "DISPATCHED");
  add_rows(h, "done-", 1, "COMPLETED");
  add_rows(h, "acked-", 3, "COMPLETED", true);
  h.runtime->circuit.force_open("TEST");
  s = bridge->build_connector_health_snapshot();
  EXPECT_EQ(s["health"], "BLOCKED");
  EXPECT_EQ(s["reason_codes"], (ordered_json{"TALLY_CIRCUIT_OPEN", "UNRESOLVED_ELEVATED", "OUTBOX_PENDING"}));
  EXPECT_EQ(s["tally_circuit"]["state"], "OPEN");
  EXPECT_EQ(s["journal"]["unresolved"], 25);
  EXPECT_EQ(s["journal"]["completed_unacknowledged"], 1);

  h.runtime->circuit.reset();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(bridge->admission().try_admit(false));
  s = bridge->build_connector_health_snapshot();
  EXPECT_EQ(s["health"], "DEGRADED");
  EXPECT_EQ(s["reason_codes"], (ordered_json{"QUEUE_AT_CAPACITY", "UNRESOLVED_ELEVATED", "OUTBOX_PENDING"}));
  EXPECT_EQ(s["admission"]["inflight"], 3);
  EXPECT_EQ(s["admission"]["at_capacity"], true);

  // A store that cannot be read blocks, and the journal record says so.
  h.db->close();
  s = bridge->build_connector_health_snapshot();
  EXPECT_EQ(s["health"], "BLOCKED");
  EXPECT_EQ(s["reason_codes"].front(), "JOURNAL_DB_UNAVAILABLE");
  EXPECT_EQ(s["journal"], (ordered_json{{"available", false}, {"unresolved", 0}, {"completed_unacknowledged", 0}}));
}

TEST(BridgeHealth, WithoutAJournalTheDefaultsStand) {
  BridgeHarness h(BridgeHarnessOptions{.with_db = false});
  auto bridge = h.make();
  const ordered_json s = bridge->build_connector_health_snapshot();
  EXPECT_EQ(s["journal"], (ordered_json{{"available", true}, {"unresolved", 0}, {"completed_unacknowledged", 0}}));
  EXPECT_EQ(s["health"], "HEALTHY");
}

TEST(BridgeHealth, TheHeartbeatCarriesTheBlocksInOrder) {
  BridgeHarness h;
  env::ScopedEnv poison("POISON_QUARANTINE_ENABLED", std::string("1"));
  auto bridge = h.make();
  add_rows(h, "u-", 2, "OUTCOME_UNKNOWN");
  add_rows(h, "done-", 1, "COMPLETED");
  for (int i = 0; i < 3; ++i) bridge->poison_quarantine().record_result("FLAKY:V-1", [] {
    CommandResult r;
    return r.set("success", false).set("error_code", "COMMAND_HARD_TIMEOUT");
  }(), h.clock->now());
  ASSERT_TRUE(bridge->send_agent_heartbeat());
  const ordered_json body = *FakeCloud::json_body(h.cloud.requests_to(cloud_routes::kBridgeHeartbeat).back());
  const Codes keys = keys_of(body);
  const auto at = [&](const std::string& key) { return std::find(keys.begin(), keys.end(), key) - keys.begin(); };
  const Codes blocks = {"tally_lane",        "tally_lane_timeout_count", "command_admission", "tally_scheduler",
                        "tally_circuit",     "command_quarantine",       "operational_health", "durable_commands"};
  for (std::size_t i = 0; i + 1 < blocks.size(); ++i) {
    ASSERT_LT(at(blocks[i]), at(blocks[i + 1])) << blocks[i] << " before " << blocks[i + 1];
  }
  ASSERT_LT(at("durable_commands"), static_cast<long>(keys.size()));
  EXPECT_EQ(body["command_admission"],
            (ordered_json{{"enabled", true}, {"inflight", 0}, {"local_inflight", 0}, {"max_inflight", 3},
                          {"max_local_inflight", 1}, {"total_admitted", 0}, {"total_rejected", 0},
                          {"at_capacity", false}}));
  EXPECT_EQ(body["command_quarantine"],
            (ordered_json{{"enabled", true}, {"tracked_keys", 1}, {"quarantined_keys", 1}, {"total_quarantined", 1}}));
  EXPECT_EQ(body["operational_health"],
            (ordered_json{{"status", "DEGRADED"}, {"reason_codes", {"OUTBOX_PENDING", "POISON_QUARANTINED"}}}));
  EXPECT_EQ(body["durable_commands"], (ordered_json{{"unresolved", 2}, {"unacknowledged", 1}, {"quarantined", 1}, {"ack_refused", 0}}));
  EXPECT_EQ(body["last_resume_detected_at"], nullptr);
  EXPECT_EQ(body["watchdog_enabled"], false) << "no watchdog thread runs before start";
}

}  // namespace
}  // namespace tally_agent::testing
