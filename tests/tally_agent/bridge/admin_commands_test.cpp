#include "tally_agent/bridge/admin_commands.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/secret_lines.hpp"
#include "tally_agent/bridge/bridge_harness.hpp"
#include "tally_agent/bridge/connector_diagnostics.hpp"

namespace tally_agent::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

ordered_json run_through_cloud(BridgeHarness& h, const std::string& id, const std::string& type,
                               ordered_json payload = ordered_json::object()) {
  h.cloud.queue_command(id, type, std::move(payload));
  EXPECT_TRUE(h.bridge->poll_commands());
  EXPECT_TRUE(h.cloud.wait_for_results(id, 1, std::chrono::seconds(30))) << id;
  const auto all = h.cloud.results_for(id);
  return all.empty() ? ordered_json(nullptr) : all.back();
}

CommandResult run(BridgeHarness& h, const std::string& type, const ordered_json& payload = ordered_json::object()) {
  return h.bridge->execute_command(type, payload);
}

void add_row(BridgeHarness& h, const std::string& id, const std::string& target = "Ravi Traders") {
  CommandIntent intent;
  intent.command_id = id;
  intent.idempotency_key = "key-" + id;
  intent.operation_type = "POST_VOUCHER";
  intent.company_name = kAcme.name;
  intent.payload_hash = "hash-" + id;
  intent.payload_json = R"({"xml":"<SECRET-PAYLOAD/>"})";
  intent.target_type = "voucher";
  intent.target_name = target;
  ASSERT_TRUE(h.db->create_or_get_command(intent));
}

TEST(AdminCommands, PauseRefusesTallyWorkWithNothingSentAndResumeStillRuns) {
  BridgeHarness h;
  h.make();
  const ordered_json paused = run_through_cloud(h, "a-1", "PAUSE_TALLY_WORK", {{"actor", "ops@wexel"}});
  EXPECT_EQ(paused["result"]["paused"], true);
  EXPECT_EQ(paused["result"]["reason"], "ADMIN_PAUSE");
  EXPECT_TRUE(h.bridge->tally_work_paused());

  const ordered_json post = run_through_cloud(h, "p-1", "POST_VOUCHER", BridgeHarness::post_payload(kAcme, "p-1"));
  EXPECT_EQ(post["error_code"], "TALLY_WORK_PAUSED");
  EXPECT_EQ(post["error_message"], "ADMIN_PAUSE");
  EXPECT_EQ(h.tally.import_count(), 0u);

  const ordered_json resumed = run_through_cloud(h, "a-2", "RESUME_TALLY_WORK", {{"actor", "ops@wexel"}});
  EXPECT_EQ(resumed["result"]["paused"], false);
  EXPECT_FALSE(h.bridge->tally_work_paused());
  EXPECT_TRUE(run(h, "PAUSE_TALLY_WORK", {{"reason", "window"}}).success());
  EXPECT_EQ(h.bridge->pause_reason(), "window");
}

TEST(AdminCommands, CircuitIsForcedOpenAndResetWithTheJournalUntouched) {
  BridgeHarness h;
  h.make();
  add_row(h, "j-1");
  const auto before = h.row("j-1");
  const CommandResult opened = run(h, "OPEN_CIRCUIT", {{"actor", "ops"}, {"reason", "Tally rebuild"}});
  EXPECT_TRUE(opened.success());
  EXPECT_EQ(opened.get("circuit"), "OPEN");
  EXPECT_EQ(opened.get("audited"), true);
  EXPECT_EQ(h.runtime->circuit.snapshot().last_failure_code, "ADMIN_OPEN_CIRCUIT");
  // Forced open, no probe is admitted.
  EXPECT_FALSE(h.runtime->circuit.allow_request(true));

  const CommandResult reset = run(h, "RESET_CIRCUIT", {{"actor", "ops"}});
  EXPECT_EQ(reset.get("circuit"), "CLOSED");
  EXPECT_EQ(reset.get("journals_preserved"), true);
  EXPECT_EQ(h.runtime->circuit.snapshot().consecutive_failures, 0);
  EXPECT_EQ(h.row("j-1"), before);
}

TEST(AdminCommands, QuarantineAndReleaseOfJournalRows) {
  BridgeHarness h;
  h.make();
  add_row(h, "never-sent");
  add_row(h, "sent");
  ASSERT_TRUE(h.db->claim_command_for_dispatch("sent"));

  struct Refusal {
    std::string type;
    ordered_json payload;
    std::string code;
  };
  const Refusal refusals[] = {
      {"QUARANTINE_COMMAND", ordered_json::object(), "MISSING_COMMAND_ID"},
      {"QUARANTINE_COMMAND", {{"command_id", "nope"}}, "COMMAND_NOT_FOUND"},
      {"RELEASE_QUARANTINED_COMMAND", {{"actor", "ops"}}, "MISSING_COMMAND_ID"},
      {"RELEASE_QUARANTINED_COMMAND", {{"command_id", "sent"}}, "ADMIN_ACTOR_REQUIRED"},
      {"RELEASE_QUARANTINED_COMMAND", {{"command_id", "sent"}, {"actor", "   "}}, "ADMIN_ACTOR_REQUIRED"},
      {"RELEASE_QUARANTINED_COMMAND", {{"command_id", "nope"}, {"actor", "ops"}}, "COMMAND_NOT_FOUND"},
  };
  for (const auto& r : refusals) {
    const CommandResult result = run(h, r.type, r.payload);
    EXPECT_FALSE(result.success()) << r.type << r.payload.dump();
    EXPECT_EQ(result.error_code(), r.code) << r.type << r.payload.dump();
    EXPECT_EQ(result.has("error_message"), r.code == "ADMIN_ACTOR_REQUIRED");
  }

  const CommandResult first = run(h, "QUARANTINE_COMMAND", {{"command_id", "never-sent"}, {"actor", "ops"}});
  ASSERT_TRUE(first.success());
  EXPECT_EQ(first.get("audited"), true);
  EXPECT_TRUE(first.get("quarantined_at").is_string());
  EXPECT_EQ(h.row("never-sent")->text("quarantine_reason"), "ADMIN_QUARANTINE");
  const CommandResult again =
      run(h, "QUARANTINE_COMMAND", {{"command_id", "never-sent"}, {"reason", "LATER"}, {"actor", "ops"}});
  EXPECT_EQ(again.get("quarantined_at"), first.get("quarantined_at"));
  EXPECT_EQ(h.row("never-sent")->text("quarantine_reason"), "ADMIN_QUARANTINE");

  const CommandResult released =
      run(h, "RELEASE_QUARANTINED_COMMAND", {{"command_id", "never-sent"}, {"actor", " ops "}});
  EXPECT_EQ(released.get("state"), "PREPARED");
  EXPECT_EQ(released.get("retriable"), true);
  EXPECT_EQ(released.get("actor"), "ops");

  ASSERT_TRUE(run(h, "QUARANTINE_COMMAND", {{"command_id", "sent"}}).success());
  const CommandResult kept = run(h, "RELEASE_QUARANTINED_COMMAND", {{"command_id", "sent"}, {"actor", "ops"}});
  EXPECT_EQ(kept.get("state"), "DISPATCHED");
  EXPECT_EQ(kept.get("retriable"), false);
}

TEST(AdminCommands, JournalCommandsWithoutAJournalAnswerMissingCommandId) {
  BridgeHarness h(BridgeHarnessOptions{.with_db = false});
  h.make();
  EXPECT_EQ(run(h, "QUARANTINE_COMMAND", {{"command_id", "x"}}).error_code(), "MISSING_COMMAND_ID");
  EXPECT_EQ(run(h, "RELEASE_QUARANTINED_COMMAND", {{"command_id", "x"}, {"actor", "a"}}).error_code(),
            "MISSING_COMMAND_ID");
}

TEST(AdminDiagnostics, BundleWrittenRedactedIntoItsOwnFolder) {
  BridgeHarness h;
  h.make();
  add_row(h, "stuck-1", "Ravi 27ABCDE1234F1Z5");
  ASSERT_TRUE(h.db->claim_command_for_dispatch("stuck-1"));
  ASSERT_TRUE(h.db->quarantine_command("stuck-1", "ADMIN_QUARANTINE"));
  // The headless role's log is found when the service's log is absent.
  ASSERT_TRUE(atomic_write_text(h.dir.path() / "connector-run.log",
                                "boot\nPOST Authorization: Bearer eyJ.abc-def\nlogin password=hunter2 pan ABCDE1234F\n"));
  const std::size_t tally_requests = h.tally.requests().size();

  const CommandResult result = run(h, "COLLECT_DIAGNOSTICS", {{"target_dir", "case-9"}});
  ASSERT_TRUE(result.success()) << result.json().dump();
  const fs::path folder = fs::weakly_canonical(h.dir.path()) / "diagnostics" / "case-9";
  const ordered_json names = result.get("file_names");
  EXPECT_EQ(names, ordered_json::array({"circuit.json", "config.json", "connector.log", "health.json",
                                        "journal_summary.json", "manifest.json", "outbox.json", "process.json",
                                        "quarantined.json", "scheduler.json", "unresolved.json"}));
  EXPECT_EQ(result.get("files_written").size(), 11u);
  for (const auto& name : names) EXPECT_TRUE(fs::exists(folder / name.get<std::string>())) << name;
  EXPECT_EQ(result.get("manifest")["secret_scan_findings"], 0);
  EXPECT_EQ(result.get("manifest")["device_id"],
            connector_diagnostics::hash_device_id(h.security->device_id()));

  const std::string log = read_file_text(folder / "connector.log").value_or("");
  EXPECT_EQ(log, "boot\nPOST Authorization: Bearer ***REDACTED***\nlogin password=***REDACTED*** pan [PAN-REDACTED]");
  const auto unresolved = ordered_json::parse(read_file_text(folder / "unresolved.json").value_or("[]"));
  ASSERT_EQ(unresolved.size(), 1u);
  EXPECT_EQ(unresolved[0]["target_name"], "Ravi [GSTIN-REDACTED]");
  const auto quarantined = ordered_json::parse(read_file_text(folder / "quarantined.json").value_or("[]"));
  ASSERT_EQ(quarantined.size(), 1u);
  EXPECT_EQ(quarantined[0]["quarantine_reason"], "ADMIN_QUARANTINE");
  for (const auto& name : names) {
    const std::string text = read_file_text(folder / name.get<std::string>()).value_or("");
    EXPECT_EQ(text.find("SECRET-PAYLOAD"), std::string::npos) << name;
    EXPECT_EQ(text.find("wxa-token-1"), std::string::npos) << name;
  }
  const auto config = ordered_json::parse(read_file_text(folder / "config.json").value_or("{}"));
  EXPECT_EQ(config, ordered_json({{"tenant_id", "firm-1"}, {"workspace_id", "ws-1"}, {"connector_version",
                                                                                      config["connector_version"]}}));
  const auto process = ordered_json::parse(read_file_text(folder / "process.json").value_or("{}"));
  EXPECT_EQ(process["tally_reachability_source"], "circuit_state");
  EXPECT_EQ(process["tally_circuit_state"], "CLOSED");
  // Read-only: no Tally request, the journal row as it was.
  EXPECT_EQ(h.tally.requests().size(), tally_requests);
  EXPECT_EQ(h.row("stuck-1")->text("state"), "DISPATCHED");
}

TEST(AdminDiagnostics, NoSecretShapeNorAnyValueTheConnectorHoldsReachesTheWrittenBundle) {
  BridgeHarness h;
  h.config->firm_token = "Firm-Plain-Token-5521";
  h.config->api_key = "apikey.Plain.0042";
  h.make();
  // Secrets in every shape the log has carried, and the connector's own credentials in lines
  // older than this process.
  std::vector<SecretLine> planted = secret_lines();
  const std::vector<SecretLine> more = {
      {"-----BEGIN PRIVATE KEY-----", KEY_BLOCK_LINE},
      {KEY_BLOCK_LINE, KEY_BLOCK_LINE.substr(0, 12)},
      {"Mq9==", "Mq9=="},
      {"-----END PRIVATE KEY-----", KEY_BLOCK_LINE.substr(0, 12)},
      {"2025-12-01 09:00:00,000 INFO registered as agent-1 with wxa-token-1", "wxa-token-1"},
      {"2025-12-01 09:00:01,000 INFO firm Firm-Plain-Token-5521 key apikey.Plain.0042", "Firm-Plain-Token-5521"},
      {"2025-12-01 09:00:02,000 INFO COMMAND_RECEIVED | id=c-17 type=POST_VOUCHER", "apikey.Plain.0042"},
  };
  planted.insert(planted.end(), more.begin(), more.end());
  std::string log;
  for (const auto& [line, secret] : planted) log += line + "\n";
  ASSERT_TRUE(atomic_write_text(h.dir.path() / "connector-run.log", log));

  const CommandResult result = run(h, "COLLECT_DIAGNOSTICS", {{"target_dir", "leaks"}});
  ASSERT_TRUE(result.success()) << result.json().dump();
  EXPECT_EQ(result.get("manifest")["secret_scan_findings"], 0);
  EXPECT_EQ(result.get("manifest")["log_lines_included"], planted.size());
  const fs::path folder = fs::weakly_canonical(h.dir.path()) / "diagnostics" / "leaks";
  std::string all;
  for (const auto& name : result.get("file_names")) {
    all += read_file_text(folder / name.get<std::string>()).value_or("") + "\n";
  }
  for (const auto& [line, secret] : planted) EXPECT_EQ(all.find(secret), std::string::npos) << line;
  EXPECT_TRUE(connector_diagnostics::scan_for_secrets(all).empty());
  // What each line was about stays readable.
  const std::string bundled_log = read_file_text(folder / "connector.log").value_or("");
  for (const char* kept : {"Authorization: Basic ***REDACTED***", R"(password="***REDACTED***")",
                           "Cookie: ***REDACTED***", "-----BEGIN PRIVATE KEY-----", "registered as agent-1 with",
                           "COMMAND_RECEIVED | id=c-17 type=POST_VOUCHER"}) {
    EXPECT_NE(bundled_log.find(kept), std::string::npos) << kept << "\n" << bundled_log;
  }
}

TEST(AdminDiagnostics, TargetsOutsideItsFolderAreRefusedAndNothingIsWritten) {
  BridgeHarness h;
  h.make();
  const auto config_before = read_file_text(h.dir.path() / "config.json");
  for (const std::string& target : {std::string("/etc"), std::string("../.."), h.dir.path().string(),
                                    std::string("."), std::string("x/../../..")}) {
    const CommandResult refused = run(h, "COLLECT_DIAGNOSTICS", {{"target_dir", target}});
    EXPECT_FALSE(refused.success()) << target;
    EXPECT_EQ(refused.error_code(), "DIAGNOSTIC_TARGET_REFUSED") << target;
  }
  EXPECT_FALSE(fs::exists("/etc/manifest.json"));
  EXPECT_FALSE(fs::exists(h.dir.path() / "manifest.json"));
  EXPECT_FALSE(fs::exists(h.dir.path() / "diagnostics"));
  EXPECT_EQ(read_file_text(h.dir.path() / "config.json"), config_before);
  // Without a folder the bundle is answered and nothing is written.
  const CommandResult answered = run(h, "COLLECT_DIAGNOSTICS");
  EXPECT_TRUE(answered.success());
  EXPECT_EQ(answered.get("files_written"), ordered_json::array());
  EXPECT_FALSE(fs::exists(h.dir.path() / "diagnostics"));
}

TEST(AdminDiagnostics, ABundleWhoseScanStillFindsASecretIsRefusedWhole) {
  BridgeHarness h;
  h.make();
  DiagnosticRequest request;
  request.target_dir = "leak";
  // The manifest is not redacted, so a secret in the generation time given reaches the scan.
  request.generated_at = "token=abcdefghijkl";
  request.log_lines = std::vector<std::string>{"fine"};
  const CommandResult refused = h.bridge->collect_diagnostic_bundle(request);
  EXPECT_FALSE(refused.success());
  EXPECT_EQ(refused.error_code(), "DIAGNOSTIC_SECRET_LEAK");
  EXPECT_EQ(refused.get("findings"), 1);
  EXPECT_FALSE(refused.has("error_message"));
  EXPECT_FALSE(fs::exists(h.dir.path() / "diagnostics"));

  // A value the connector holds is found by the scan wherever the redaction could not reach
  // it, whatever its shape.
  request.generated_at = "2026-01-05T10:00:00 wxa-token-1";
  const CommandResult held = h.bridge->collect_diagnostic_bundle(request);
  EXPECT_EQ(held.error_code(), "DIAGNOSTIC_SECRET_LEAK");
  EXPECT_EQ(held.get("findings"), 1);
  EXPECT_FALSE(fs::exists(h.dir.path() / "diagnostics"));

  request.generated_at = "2026-01-05T10:00:00";
  const CommandResult ok = h.bridge->collect_diagnostic_bundle(request);
  EXPECT_TRUE(ok.success());
  EXPECT_EQ(ok.get("manifest")["generated_at"], "2026-01-05T10:00:00");
  EXPECT_EQ(ok.get("manifest")["log_lines_included"], 1);
}

}  // namespace
}  // namespace tally_agent::testing
