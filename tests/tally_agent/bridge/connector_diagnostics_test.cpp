#include "tally_agent/bridge/connector_diagnostics.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/digest.hpp"
#include "tally_agent/common/log.hpp"

namespace tally_agent::connector_diagnostics {
namespace {

namespace fs = std::filesystem;
using tally_agent::testing::TempDir;

TEST(DiagnosticRedaction, EachShapeLosesItsSecretAndKeepsItsContext) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"GET /x Authorization: Bearer eyJhbGciOi.J9-x_y", "GET /x Authorization: Bearer ***REDACTED***"},
      {"header bearer abc.def", "header Bearer ***REDACTED***"},
      {"db postgresql://admin:s3cret@db.local/x", "db postgresql://***REDACTED***@db.local/x"},
      {"REDIS://u:p@host", "REDIS://***REDACTED***@host"},
      {"login password=hunter2 user=x", "login password=***REDACTED*** user=x"},
      {"cfg api-key: \"k-123\", next", "cfg api-key: \"***REDACTED***\", next"},
      {"Token : abc,def", "Token : ***REDACTED***,def"},
      {"firm 27ABCDE1234F1Z5 billed", "firm [GSTIN-REDACTED] billed"},
      {"pan ABCDE1234F here", "pan [PAN-REDACTED] here"},
      // A key with a prefix loses its value; tax ids that are no whole words, or in the wrong
      // letter case, stay.
      {"agent_token=abc XABCDE1234F abcde1234f", "agent_token=***REDACTED*** XABCDE1234F abcde1234f"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

TEST(DiagnosticRedaction, ConfigMembersWithSecretKeysAreReplacedAtEveryDepth) {
  const Json config = {{"tenant_id", "firm-1"},
                       {"agent_token", "wxa-abc"},
                       {" Password ", "x"},
                       {"nested", {{"client_secret", 7}, {"note", "Bearer abcdefghij"}}},
                       {"list", Json::array({Json{{"dsn", "pg"}}, "pan ABCDE1234F"})},
                       {"count", 3}};
  const Json out = redact_config(config);
  EXPECT_EQ(out["tenant_id"], "firm-1");
  EXPECT_EQ(out["agent_token"], "***REDACTED***");
  EXPECT_EQ(out[" Password "], "***REDACTED***");
  EXPECT_EQ(out["nested"]["client_secret"], "***REDACTED***");
  EXPECT_EQ(out["nested"]["note"], "Bearer ***REDACTED***");
  EXPECT_EQ(out["list"][0]["dsn"], "***REDACTED***");
  EXPECT_EQ(out["list"][1], "pan [PAN-REDACTED]");
  EXPECT_EQ(out["count"], 3);
}

TEST(DiagnosticRedaction, DeviceIdHashAndSafeFileNames) {
  EXPECT_EQ(hash_device_id("  device-42 "), "dev-" + sha256_hex("device-42").substr(0, 16));
  EXPECT_EQ(hash_device_id("   "), "unknown");
  EXPECT_EQ(sanitize_filename("..\\..\\Windows\\win.ini"), "win.ini");
  EXPECT_EQ(sanitize_filename("../../etc/passwd"), "passwd");
  EXPECT_EQ(sanitize_filename("..hidden name.txt"), "hidden_name.txt");
  EXPECT_EQ(sanitize_filename(".."), "file.txt");
  EXPECT_EQ(sanitize_filename(""), "file.txt");
  EXPECT_EQ(sanitize_filename(std::string(300, 'a')).size(), 128u);
}

TEST(DiagnosticScan, FindsEachKindInOrderAndNotRedactedValues) {
  const auto findings = scan_for_secrets(
      "Bearer abcdefgh123 pwd=\"longsecret1\" mysql://u:p@h 27ABCDE1234F1Z5 ABCDE1234F password=short");
  ASSERT_EQ(findings.size(), 5u);
  EXPECT_EQ(findings[0].type, "pan");
  EXPECT_EQ(findings[1].type, "gstin");
  EXPECT_EQ(findings[2].type, "bearer_token");
  EXPECT_EQ(findings[3].type, "conn_creds");
  EXPECT_EQ(findings[4].type, "secret_value");
  EXPECT_EQ(findings[4].sample, "pwd=\"longsecret1");
  EXPECT_TRUE(scan_for_secrets(redact_secrets("Bearer abcdefgh123 pwd=longsecret1 27ABCDE1234F1Z5")).empty());
}

BundleInputs inputs_with_log(std::vector<std::string> lines) {
  BundleInputs in;
  in.generated_at = "2026-01-05T10:00:00";
  in.connector_version = "9.9.9";
  in.device_id = "dev-0123456789abcdef";
  in.health_snapshot = {{"health", "DEGRADED"},
                        {"reason_codes", {"TALLY_CIRCUIT_OPEN"}},
                        {"tally_circuit", {{"state", "OPEN"}}},
                        {"tally_lane", {{"busy", false}}}};
  in.journal_summary = {{"unresolved", 1}};
  in.log_lines = std::move(lines);
  return in;
}

TEST(DiagnosticBundle, FilesInOrderRedactedAndDescribedByTheManifest) {
  BundleInputs in = inputs_with_log({"start", "Authorization: Bearer abc.def.ghi", "password=hunter2"});
  in.config = redact_config({{"tenant_id", "firm-1"}, {"agent_token", "wxa"}});
  in.unresolved = Json::array({safe_journal_row({{"command_id", "c1"},
                                                 {"state", "DISPATCHED"},
                                                 {"target_name", "Ravi 27ABCDE1234F1Z5"},
                                                 {"payload_json", "<xml/>"},
                                                 {"retry_allowed", 0}})});
  in.outbox = Json{{"unacknowledged", 2}};
  in.process = Json{{"pid", 1}};
  const Bundle bundle = build_diagnostic_bundle(in);
  std::vector<std::string> order;
  for (const auto& [name, text] : bundle.files) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"health.json", "circuit.json", "scheduler.json", "journal_summary.json",
                                             "unresolved.json", "quarantined.json", "config.json", "outbox.json",
                                             "process.json", "connector.log", "manifest.json"}));
  const std::string log = bundle.files[9].second;
  EXPECT_EQ(log, "start\nAuthorization: Bearer ***REDACTED***\npassword=***REDACTED***");
  const Json unresolved = Json::parse(bundle.files[4].second);
  EXPECT_EQ(unresolved[0]["target_name"], "Ravi [GSTIN-REDACTED]");
  EXPECT_EQ(unresolved[0]["retry_allowed"], false);
  EXPECT_FALSE(unresolved[0].contains("payload_json"));
  EXPECT_EQ(Json::parse(bundle.files[1].second)["state"], "OPEN");
  EXPECT_EQ(Json::parse(bundle.files[6].second)["agent_token"], "***REDACTED***");

  EXPECT_EQ(bundle.manifest["health"], "DEGRADED");
  EXPECT_EQ(bundle.manifest["reason_codes"], Json::array({"TALLY_CIRCUIT_OPEN"}));
  EXPECT_EQ(bundle.manifest["log_lines_included"], 3);
  EXPECT_EQ(bundle.manifest["files"].size(), 10u);
  std::size_t size = 0;
  for (std::size_t i = 0; i + 1 < bundle.files.size(); ++i) size += bundle.files[i].second.size();
  EXPECT_EQ(bundle.manifest["size_bytes"], size);
  EXPECT_EQ(Json::parse(bundle.files.back().second), bundle.manifest);
  EXPECT_TRUE(scan_for_secrets(bundle.joined()).empty());
}

TEST(DiagnosticBundle, LogKeepsTheLastLinesAndIsCutFromTheOldestEndToFit) {
  std::vector<std::string> lines;
  for (int i = 0; i < 6000; ++i) lines.push_back("line " + std::to_string(i));
  const Bundle many = build_diagnostic_bundle(inputs_with_log(lines));
  EXPECT_EQ(many.manifest["log_lines_included"], 5000);
  EXPECT_EQ(many.files[7].first, "connector.log");
  EXPECT_EQ(many.files[7].second.substr(0, 9), "line 1000");

  BundleInputs big = inputs_with_log(std::vector<std::string>(100, std::string(1000, 'x')));
  big.max_bytes = 50'000;
  const Bundle cut = build_diagnostic_bundle(big);
  const std::size_t kept = cut.manifest["log_lines_included"].get<std::size_t>();
  EXPECT_LT(kept, 50u);
  EXPECT_GT(kept, 30u);
  EXPECT_LE(cut.manifest["size_bytes"].get<std::size_t>(), 50'000u);
}

TEST(DiagnosticWrite, NamesStayInsideTheFolder) {
  TempDir dir("diag-write");
  const auto written =
      write_diagnostic_bundle(dir.path() / "out", {{"..\\..\\evil.txt", "a"}, {"health.json", "{}"}});
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].filename(), "evil.txt");
  EXPECT_EQ(fs::weakly_canonical(written[0].parent_path()), fs::weakly_canonical(dir.path() / "out"));
  EXPECT_EQ(read_file_text(dir.path() / "out" / "evil.txt").value_or(""), "a");
  EXPECT_FALSE(fs::exists(dir.path() / "evil.txt"));
}

TEST(DiagnosticWrite, TargetFolderIsALeafUnderTheDiagnosticsFolder) {
  TempDir dir("diag-target");
  std::string problem;
  const auto ok = bundle_folder(dir.path(), "case-17", &problem);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, fs::weakly_canonical(dir.path()) / "diagnostics" / "case-17");
  for (const std::string& bad : std::vector<std::string>{"/etc", "../..", "..", "a/../../x", ".", "", "C:\\Windows", dir.path().string()}) {
    problem.clear();
    EXPECT_FALSE(bundle_folder(dir.path(), bad, &problem)) << bad;
    EXPECT_FALSE(problem.empty()) << bad;
  }
  // A diagnostics folder that is a link out of the data directory is refused too.
  TempDir outside("diag-outside");
  fs::create_directory_symlink(outside.path(), dir.path() / "diagnostics");
  EXPECT_FALSE(bundle_folder(dir.path(), "case-17", &problem));
}

TEST(DiagnosticLogTail, FirstLogFoundAlsoTheHeadlessRolesLog) {
  TempDir dir("diag-tail");
  EXPECT_TRUE(read_log_tail(dir.path()).empty());
  ASSERT_TRUE(atomic_write_text(dir.path() / "agent.log", "old\n"));
  ASSERT_TRUE(atomic_write_text(dir.path() / "connector-run.log", "a\r\nb\xff\nc\n"));
  EXPECT_EQ(read_log_tail(dir.path()), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(atomic_write_text(dir.path() / "connector.log", "1\n2\n3\n"));
  EXPECT_EQ(read_log_tail(dir.path(), 2), (std::vector<std::string>{"2", "3"}));
}

TEST(DiagnosticLogTail, TheLogOfTheRoleThatRunsTheBridgeComesFirst) {
  TempDir dir("diag-own-log");
  // The headless role writes connector-run.log; a tray's connector.log from an earlier run is
  // there too, and newer.
  const fs::path own = dir.path() / "connector-run.log";
  auto handler = log::make_rotating_file_handler(own, 0, 0, "%(message)s");
  log::add_handler(handler);
  log::get_logger("VedivUvaveviza").warning("this run's line");
  ASSERT_TRUE(atomic_write_text(dir.path() / "connector.log", "the tray's old line\n"));
  const auto from_own = read_log_tail(dir.path());
  const auto found = process_log_file(dir.path());
  log::remove_handler(handler);
  ASSERT_TRUE(found);
  EXPECT_EQ(fs::weakly_canonical(*found), fs::weakly_canonical(own));
  EXPECT_EQ(from_own, (std::vector<std::string>{"this run's line"}));
  // A log outside the data directory is never taken.
  TempDir elsewhere("diag-own-elsewhere");
  auto outside = log::make_rotating_file_handler(elsewhere.path() / "connector-run.log", 0, 0, "%(message)s");
  log::add_handler(outside);
  const auto not_found = process_log_file(dir.path());
  log::remove_handler(outside);
  EXPECT_FALSE(not_found);
}

}  // namespace
}  // namespace tally_agent::connector_diagnostics
