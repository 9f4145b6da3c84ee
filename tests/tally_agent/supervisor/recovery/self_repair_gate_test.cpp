/*
 * Checks the settings that decide whether a self-repair may run, and the report on local state.
 * The gate tests turn JSON settings into a GateConfig and evaluate it: an empty result means the
 * repair may go ahead, otherwise the result is the code of a refusal. evaluate_dual_gate adds the
 * cloud's mode on top of the local answer. The diagnostics tests write files into a temporary
 * folder and compare the report collected from it.
 */
#include "tally_agent/supervisor/recovery/self_repair_gate.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "tally_agent/supervisor/recovery/repair_diagnostics.hpp"

namespace tally_agent::recovery {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

// Passes in manual mode with the default arguments of gate(). The manual-mode tests change one
// setting or argument at a time, so the code returned points to that one rule.
const json kManual = {{"auth_only_self_repair_state", "MANUAL_TEST_ONLY"},
                      {"auth_only_allowed_devices", {"dev-1", "dev-2"}},
                      {"auth_only_approved_repair_id", "R-1"},
                      {"auth_only_no_posting_confirmed", true}};

std::optional<std::string> gate(const json& settings, bool person = true, const char* trigger = "manual",
                                const char* device = "dev-1", const char* repair = "R-1") {
  return evaluate_gate(load_gate_config(settings), device, repair, person, trigger);
}

TEST(SelfRepairGate, MissingOrUnknownSettingsAreDisabled) {
  TempDir dir;
  EXPECT_FALSE(read_gate_file(dir.path()));
  EXPECT_EQ(evaluate_gate(load_gate_config(read_gate_file(dir.path())), "dev-1", "R-1", true, "manual"),
            "SELF_REPAIR_DISABLED");
  // Valid JSON that is not an object counts as no settings, just like a missing file.
  std::ofstream(dir / "self_repair_gate.json") << "[1]";
  EXPECT_FALSE(read_gate_file(dir.path()));
  // The state must match exactly: the lower-case spelling, an empty text and values of other types
  // all leave repair disabled.
  for (const json& state : {json("ON"), json("manual_test_only"), json(""), json(1), json(nullptr)}) {
    EXPECT_EQ(gate(json{{"auth_only_self_repair_state", state}}), "SELF_REPAIR_DISABLED") << state;
  }
}

TEST(SelfRepairGate, ManualTestRules) {
  EXPECT_EQ(gate(kManual), std::nullopt);
  EXPECT_EQ(gate(kManual, true, "automatic"), "AUTOMATIC_TRIGGER_NOT_ALLOWED");
  EXPECT_EQ(gate(kManual, true, "manual", "dev-3"), "DEVICE_NOT_ALLOWLISTED");
  EXPECT_EQ(gate(kManual, true, "manual", "dev-1", "R-2"), "REPAIR_ID_NOT_APPROVED");
  EXPECT_EQ(gate(kManual, false), "PROMOTER_NOT_PRESENT");
  json no_confirm = kManual;
  no_confirm.erase("auth_only_no_posting_confirmed");
  EXPECT_EQ(gate(no_confirm), "NO_POSTING_CONFIRMATION_MISSING");
  json no_id = kManual;
  no_id["auth_only_approved_repair_id"] = "";
  EXPECT_EQ(gate(no_id), "REPAIR_ID_NOT_APPROVED");
  json devices_as_text = kManual;
  devices_as_text["auth_only_allowed_devices"] = "dev-1";  // not a list: no device is listed
  EXPECT_EQ(gate(devices_as_text), "DEVICE_NOT_ALLOWLISTED");
}

TEST(SelfRepairGate, EnablingKeysTakeOnlyJsonTrue) {
  // The texts "true" and "yes", the number 1 and [true] would pass a loose check for truth. Here
  // they are refused like false, so a mistyped setting cannot enable a repair in either mode.
  for (const json& value : {json("false"), json("true"), json(1), json("yes"), json::array({true}), json(false)}) {
    json manual = kManual;
    manual["auth_only_no_posting_confirmed"] = value;
    EXPECT_EQ(gate(manual), "NO_POSTING_CONFIRMATION_MISSING") << value;
    const json automatic = {{"auth_only_self_repair_state", "AUTOMATIC"}, {"auth_only_certified_for_automatic", value}};
    EXPECT_EQ(gate(automatic, false, "automatic"), "NOT_CERTIFIED_FOR_AUTOMATIC") << value;
  }
  const json certified = {{"auth_only_self_repair_state", "AUTOMATIC"}, {"auth_only_certified_for_automatic", true}};
  // Once certified, automatic mode needs no person, device list or approved repair id; the
  // settings here hold none of them.
  EXPECT_EQ(gate(certified, false, "automatic"), std::nullopt);
}

// The kill switch is read the other way round from the enabling keys: true, 1 and non-empty values
// stop repair, even the texts "false" and "0", while false, 0, empty text, null and an empty array
// leave it off. A doubtful value therefore leans towards refusal. The calls use the default manual
// trigger, which automatic mode accepts too.
TEST(SelfRepairGate, TheKillSwitchWinsEvenWithTextThatReadsFalse) {
  json certified = {{"auth_only_self_repair_state", "AUTOMATIC"}, {"auth_only_certified_for_automatic", true}};
  for (const json& value : {json(true), json(1), json("false"), json("0"), json::object({{"a", 1}})}) {
    certified["disable_auth_only_repair"] = value;
    EXPECT_EQ(gate(certified), "SELF_REPAIR_KILL_SWITCH_ACTIVE") << value;
  }
  for (const json& value : {json(false), json(0), json(""), json(nullptr), json::array()}) {
    certified["disable_auth_only_repair"] = value;
    EXPECT_EQ(gate(certified), std::nullopt) << value;
  }
}

TEST(SelfRepairGate, TheCloudModeCanOnlyRefuse) {
  const GateConfig manual = load_gate_config(kManual);
  // The local gate would pass in these first three calls, so the refusal comes from the cloud's
  // mode. No mode at all and a lower-case spelling count as disabled.
  EXPECT_EQ(evaluate_dual_gate(manual, std::string("DISABLED"), "dev-1", "R-1", true, "manual"),
            "BACKEND_GATE_DISABLED");
  EXPECT_EQ(evaluate_dual_gate(manual, std::nullopt, "dev-1", "R-1", true, "manual"), "BACKEND_GATE_DISABLED");
  EXPECT_EQ(evaluate_dual_gate(manual, std::string("automatic"), "dev-1", "R-1", true, "manual"),
            "BACKEND_GATE_DISABLED");
  EXPECT_EQ(evaluate_dual_gate(manual, std::string("MANUAL_TEST_ONLY"), "dev-1", "R-1", true, "manual"), std::nullopt);
  // The local refusal comes first, as it is.
  EXPECT_EQ(evaluate_dual_gate(manual, std::string("AUTOMATIC"), "dev-9", "R-1", true, "manual"),
            "DEVICE_NOT_ALLOWLISTED");
  const GateConfig certified =
      load_gate_config(json{{"auth_only_self_repair_state", "AUTOMATIC"}, {"auth_only_certified_for_automatic", true}});
  EXPECT_EQ(evaluate_dual_gate(certified, std::string("AUTOMATIC"), "d", "r", false, "automatic"), std::nullopt);
}

struct Files {
  TempDir dir;
  void write(const std::string& name, const std::string& text) {
    fs::create_directories((dir / name).parent_path());
    std::ofstream(dir / name) << text;
  }
};

TEST(LocalStateDiagnostics, ReportsBooleansOnly) {
  Files f;
  f.write("identity.json", R"({"device_id":"dev-1","agent_id":"agent-1","agent_token":"wxa_secret_token"})");
  f.write("config.json", R"({"cloud_url":"https://api.wexel.app"})");
  f.write("recovery/recovery_meta.json", "{}");
  f.write("config.json.bak.2026-03-01", "{}");
  f.write("sync.db", "");
  const json report = collect_local_state_diagnostics(f.dir.path());
  // No status was passed in, so the last HTTP status is null and a present token counts as valid.
  // An empty sync.db is enough for cache_healthy, and a config.json.bak file with a suffix counts
  // as the last good configuration.
  EXPECT_EQ(report["selector_input"], (json{{"device_identity_valid", true},
                                            {"recovery_identity_valid", true},
                                            {"operational_credential_valid", true},
                                            {"operational_last_http_status", nullptr},
                                            {"pairing_checksum_valid", true},
                                            {"configuration_valid", true},
                                            {"last_good_config_available", true},
                                            {"cache_healthy", true}}));
  EXPECT_EQ(report["device_identity"], (json{{"present", true}, {"checksum_valid", true}}));
  EXPECT_EQ(report["operational_auth"],
            (json{{"credential_present", true}, {"credential_valid", true}, {"last_http_status", nullptr}}));
  // The report may say that a credential is present but must not carry its text in any field, so
  // the whole dump is searched.
  EXPECT_EQ(report.dump().find("wxa_secret_token"), std::string::npos);
  // A 401 makes the same stored token invalid in the report, while 200 leaves it valid. The caller
  // supplies the status; the files are unchanged.
  const json after_401 = collect_local_state_diagnostics(f.dir.path(), 401);
  EXPECT_EQ(after_401["operational_auth"]["credential_valid"], false);
  EXPECT_EQ(after_401["selector_input"]["operational_last_http_status"], 401);
  EXPECT_EQ(collect_local_state_diagnostics(f.dir.path(), 200)["operational_auth"]["credential_valid"], true);
}

TEST(LocalStateDiagnostics, AbsentAndDamagedState) {
  Files f;
  const json empty = collect_local_state_diagnostics(f.dir.path());
  for (const auto& [key, value] : empty["selector_input"].items()) {
    if (key != "operational_last_http_status") {
      EXPECT_EQ(value, false) << key;
    }
  }
  // A token made of spaces counts as absent. The device identity still counts as valid while the
  // pairing does not, so the two are judged separately.
  f.write("identity.json", R"({"device_id":"dev-1","agent_id":"agent-1","agent_token":"   "})");
  f.write("config.json", R"({"cloud_url":"","node_label":null,"tally_port":9000})");
  const json blank = collect_local_state_diagnostics(f.dir.path());
  EXPECT_EQ(blank["operational_auth"]["credential_present"], false);
  EXPECT_EQ(blank["pairing"], (json{{"state_present", false}, {"checksum_valid", false}}));
  EXPECT_EQ(blank["device_identity"]["checksum_valid"], true);
  EXPECT_EQ(blank["configuration"]["valid"], false);
  // Text that does not parse reads as an absent identity, with no exception out of the collector.
  f.write("identity.json", "{garbled");
  EXPECT_EQ(collect_local_state_diagnostics(f.dir.path())["device_identity"]["present"], false);
}

}  // namespace
}  // namespace tally_agent::recovery
