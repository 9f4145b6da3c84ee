/*
 * Sends heartbeats through the harness to a fake cloud and compares what comes out: the request
 * body the cloud received, the local health_snapshot.json and the returned result. Tests prepare
 * the input by changing a ready status record, harness fields or the cloud's scripted answer
 * before the send. Others call the payload functions directly with small hand-written truth
 * objects, to reach single rules without a cloud. The harness clock stands still, so times can be
 * compared exactly.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tally_agent/common/log.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/sync/company_fingerprint.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/service/heartbeat_harness.hpp"
#include "tally_agent/service/heartbeat_payload.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;
using testing::FakeCloud;
using testing::HeartbeatHarness;
using testing::ScriptedResponse;
namespace routes = testing::cloud_routes;

// ordered_json keeps keys in the order of insertion, so comparing these lists checks the order of
// the fields as well as their presence.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(ConnectorHeartbeat, BodyKeysGroupsAndProtocolFields) {
  HeartbeatHarness h;
  // One watermark and one waiting result, so that sync_health has something to report further
  // down.
  h.db->set_voucher_watermark("Shree Traders", "Sales", "2026-01-04", 77);
  h.db->enqueue_result_outbox("req-1", "key-1", ordered_json{{"success", true}});
  const HeartbeatResult result = h.heartbeat->send_heartbeat(HeartbeatHarness::ready_status());
  ASSERT_TRUE(result.accepted) << result.reason;
  EXPECT_EQ(result.answer, (ordered_json{{"ok", true}}));

  const auto sent = h.beats();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // The signature is checked with the key file from the agent's own data directory. If the file
  // cannot be read, the empty key stands in and the check fails here instead of throwing.
  EXPECT_TRUE(FakeCloud::verify_legacy_signature(sent[0], read_file_text(h.dir() / "master.key").value_or("")));
  EXPECT_FALSE(sent[0].has_header("X-Idempotency-Key"));
  EXPECT_EQ(sent[0].header("X-Agent-Id"), std::optional<std::string>("agent-fake-0001"));
  const ordered_json body = FakeCloud::json_body(sent[0]).value();
  // This is the full body of a first heartbeat without a loaded profile. The log tail is last and
  // not in each body, and a loaded profile adds identity fields at the front, as later tests show.
  EXPECT_EQ(keys_of(body),
            (std::vector<std::string>{"firm_id", "workspace_id", "agent_id", "device_id", "device_fingerprint", "agent",
                                      "startup", "sync_health", "timestamp", "sequence", "company_state",
                                      "connector_generation", "runtime_session_id", "active_company",
                                      "company_state_at", "voucher_sync", "can_import_vouchers", "tally",
                                      "tally_probe", "tally_reachable", "companies", "truth", "tally_summary",
                                      "company_profile", "errors", "log_tail"}));
  EXPECT_EQ(body["firm_id"], "Acme-Firm");
  EXPECT_EQ(body["workspace_id"], "default");
  EXPECT_EQ(body["agent_id"], "agent-fake-0001");
  EXPECT_EQ(body["device_id"], h.security->device_id());
  EXPECT_EQ(body["device_fingerprint"], h.security->get_fingerprint());
  // The base of 5000 plus one: the number is raised before it is sent.
  EXPECT_EQ(body["sequence"], 5001);
  EXPECT_EQ(body["timestamp"], body["truth"]["updated_at"]);
  EXPECT_EQ(body["timestamp"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(body["company_state"], "OPEN");
  EXPECT_EQ(body["active_company"], "Shree Traders");
  EXPECT_EQ(body["company_state_at"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(body["connector_generation"], h.protocol.generation());
  EXPECT_EQ(body["runtime_session_id"], h.protocol.session_id());
  EXPECT_EQ(keys_of(body["agent"]), (std::vector<std::string>{"agent_version", "build_id", "build_commit", "built_at",
                                                               "installed_at", "last_updated_at", "mode", "hostname",
                                                               "node_label"}));
  EXPECT_EQ(body["agent"]["mode"], "PC");
  EXPECT_EQ(body["agent"]["node_label"], "Front Desk");
  // The clock has not moved since the start-up state was built, so none of the 60 grace seconds
  // have passed and the grace is still active. The sync flags come from the harness, where none is
  // set yet.
  EXPECT_EQ(body["startup"],
            (ordered_json{{"boot_started_at_epoch", 1'800'000'000.0},
                          {"startup_grace_seconds", 60},
                          {"startup_grace_active", true},
                          {"context_resolved", false},
                          {"initial_sync_complete", false},
                          {"sync_status", {{"profile", false}, {"master", false}, {"vouchers", false}}}}));
  ASSERT_EQ(body["sync_health"]["watermarks"].size(), 1u);
  EXPECT_EQ(body["sync_health"]["watermarks"][0]["company"], "Shree Traders");
  EXPECT_EQ(body["sync_health"]["watermarks"][0]["last_alter_id"], 77);
  EXPECT_EQ(body["sync_health"]["outbox_pending"], 1);
  // Without voucher sync information the field is an empty object, not null and not left out.
  EXPECT_EQ(body["voucher_sync"], ordered_json::object());
  EXPECT_EQ(body["tally"]["host"], "localhost");
  EXPECT_EQ(body["tally"]["port"], 9123);
  EXPECT_EQ(body["tally"]["latency_ms"], 12);
  EXPECT_EQ(body["tally"]["context_status"], "CONTEXT_OK");
  EXPECT_EQ(body["tally"]["active_company"], "Shree Traders");
  EXPECT_EQ(body["tally_probe"]["reachable"], true);
  EXPECT_EQ(body["tally_reachable"], true);
  EXPECT_EQ(body["truth"]["state"], "CONTEXT_OK");
  // The two caches show their empty state differently: the summary is null, while the profile is
  // an empty object.
  EXPECT_TRUE(body["tally_summary"].is_null());
  EXPECT_EQ(body["company_profile"], ordered_json::object());
  EXPECT_EQ(body["errors"], ordered_json::array());
  EXPECT_EQ(body["log_tail"], "line one\nline two");
  // Sending also publishes the company state to the runtime protocol, so its other readers agree
  // with the body.
  EXPECT_EQ(h.protocol.company_state(), "OPEN");
}

TEST(ConnectorHeartbeat, TheSnapshotFollowsEveryHeartbeat) {
  HeartbeatHarness h;
  h.gatekeeper = ordered_json{{"state", "OFF"}, {"guard_port", 9000}};
  ASSERT_TRUE(h.heartbeat->send_heartbeat(HeartbeatHarness::ready_status()).accepted);
  auto snapshot = h.snapshot();
  ASSERT_TRUE(snapshot.has_value());
  // The gatekeeper entry is here because the hook returned a value; the next test shows the key
  // left out when it returns none.
  EXPECT_EQ(keys_of(*snapshot),
            (std::vector<std::string>{"updated_at", "pid", "agent_id", "backend_status", "tally_reachable",
                                      "active_company", "truth_state", "posting_capability", "identity_mode",
                                      "fingerprint", "last_error", "tally_gatekeeper", "version",
                                      "last_heartbeat_at"}));
  EXPECT_EQ((*snapshot)["backend_status"], "OK");
  EXPECT_TRUE((*snapshot)["last_error"].is_null());
  EXPECT_EQ((*snapshot)["pid"], ::getpid());
  EXPECT_EQ((*snapshot)["agent_id"], "agent-fake-0001");
  EXPECT_EQ((*snapshot)["tally_reachable"], true);
  EXPECT_EQ((*snapshot)["active_company"], "Shree Traders");
  EXPECT_EQ((*snapshot)["truth_state"], "CONTEXT_OK");
  EXPECT_EQ((*snapshot)["posting_capability"], true);
  EXPECT_EQ((*snapshot)["identity_mode"], "SaaS (Registered)");
  EXPECT_EQ((*snapshot)["tally_gatekeeper"]["state"], "OFF");
  EXPECT_EQ((*snapshot)["updated_at"], time_format::local_iso_micros(1'800'000'000.0));
  EXPECT_EQ((*snapshot)["last_heartbeat_at"], time_format::local_iso_micros(1'800'000'000.0));

  // The answer is longer than the 300 characters kept of it, so both the result and the snapshot
  // must show the cut text.
  h.cloud.set_answer(routes::kHeartbeat, ScriptedResponse::json(500, std::string(400, 'e')));
  const HeartbeatResult failed = h.heartbeat->send_heartbeat(HeartbeatHarness::ready_status());
  EXPECT_FALSE(failed.accepted);
  EXPECT_EQ(failed.reason, "HTTP 500: " + std::string(300, 'e'));
  snapshot = h.snapshot();
  // The status field holds just the code, and the answer's text goes to last_error.
  EXPECT_EQ((*snapshot)["backend_status"], "HTTP 500");
  EXPECT_EQ((*snapshot)["last_error"], "HTTP 500: " + std::string(300, 'e'));
  // Both heartbeats happen at the same clock time, so this shows that the field keeps a value
  // after a failure, not which heartbeat set it.
  EXPECT_EQ((*snapshot)["last_heartbeat_at"], time_format::local_iso_micros(1'800'000'000.0));
}

TEST(ConnectorHeartbeat, BeforeTheFirstTickTheSnapshotSaysInitializing) {
  HeartbeatHarness h(false);
  // Written without any heartbeat or Tally status before it. The values passed in appear as given,
  // and the remaining fields fall back to their offline defaults.
  h.heartbeat->update_status_snapshot(
      ordered_json{{"backend_status", "REGISTRATION_PENDING"}, {"last_error", "Handshake failed (backend likely offline)"}});
  const auto snapshot = h.snapshot();
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ((*snapshot)["backend_status"], "REGISTRATION_PENDING");
  EXPECT_EQ((*snapshot)["last_error"], "Handshake failed (backend likely offline)");
  EXPECT_EQ((*snapshot)["tally_reachable"], false);
  EXPECT_TRUE((*snapshot)["active_company"].is_null());
  EXPECT_EQ((*snapshot)["truth_state"], "OFFLINE");
  EXPECT_EQ((*snapshot)["identity_mode"], "Legacy (Local)");
  // No agent id has been assigned before registration, so the device id takes its place.
  EXPECT_EQ((*snapshot)["agent_id"], h.security->device_id());
  EXPECT_FALSE(snapshot->contains("tally_gatekeeper"));
  EXPECT_TRUE((*snapshot)["last_heartbeat_at"].is_null());
  EXPECT_EQ(h.protocol.company_state(), "UNKNOWN");  // published: no company, Tally not reached
}

TEST(ConnectorHeartbeat, ReadersNeverSeeAHalfWrittenSnapshot) {
  HeartbeatHarness h;
  // Gives the snapshot a Tally status without sending a heartbeat.
  h.heartbeat->set_last_status(HeartbeatHarness::ready_status());
  // Creates the file before the reader starts, so the reader has a complete document to find from
  // its first pass.
  h.heartbeat->update_status_snapshot(ordered_json{{"backend_status", "OK"}});
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> broken{0};
  std::thread reader([&] {
    while (!stop) {
      const auto text = read_file_text(h.dir() / "health_snapshot.json");
      // A failed read is skipped and not counted as broken; the test is about the content of what
      // could be read.
      if (!text) continue;
      ++reads;
      // Exceptions are turned off here, so a cut-off text yields a discarded value that can be
      // counted instead of ending the reader thread.
      const auto parsed = nlohmann::json::parse(*text, nullptr, false);
      if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("last_error")) ++broken;
    }
  });
  for (int i = 0; i < 300; ++i) {
    // The text grows by 7 characters each round, from 0 to 2093, so the file changes its length
    // every time and a partly written one would not parse.
    h.heartbeat->update_status_snapshot(ordered_json{{"backend_status", "OK"}, {"last_error", std::string(i * 7, 'x')}});
  }
  stop = true;
  reader.join();
  // Makes sure the reader really read something; otherwise zero broken files would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(broken.load(), 0);
  for (const auto& entry : std::filesystem::directory_iterator(h.dir())) {
    // The trailing dot matches names that add a suffix to the snapshot's name, but not the
    // snapshot itself.
    EXPECT_EQ(entry.path().filename().string().find("health_snapshot.json."), std::string::npos)
        << "temporary file left: " << entry.path();
  }
}

TEST(ConnectorHeartbeat, IdentityFieldsFromTheProfileWhileTallyReportsNoCompany) {
  HeartbeatHarness h;
  // The company id, books date and tax number checked below come from this profile, since the
  // status is about to lose its company.
  h.load_profile();
  TallyStatusRecord status = HeartbeatHarness::ready_status();
  status.active_company.reset();  // Tally answers, but no company is open
  log::ScopedCapture capture;
  ASSERT_TRUE(h.heartbeat->send_heartbeat(status).accepted);
  const ordered_json body = h.last_body();
  // An ordered object keeps a key at the place where it was first inserted, and a later assignment
  // changes only its value. The identity block puts active_company first, and the protocol field
  // then overwrites it with null in that place.
  EXPECT_EQ(keys_of(body).front(), "active_company");  // the identity block leads
  EXPECT_TRUE(body["active_company"].is_null());       // but the protocol field decides its value
  EXPECT_EQ(body["company_guid"], "{GUID-SHREE}");
  EXPECT_EQ(body["books_from"], "2025-04-01");
  EXPECT_EQ(body["gstin"], "27ABCDE1234F1Z5");
  const std::string fingerprint = body["active_tally_company_fingerprint"].get<std::string>();
  // The fingerprint is 64 lowercase hexadecimal digits. The status below exposes just the first 12
  // of them.
  EXPECT_EQ(fingerprint.size(), 64u);
  EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  const HeartbeatIdentityStatus identity = h.heartbeat->identity_status();
  EXPECT_EQ(identity.status, "EMITTED");
  EXPECT_EQ(identity.company_guid, std::optional<std::string>("{GUID-SHREE}"));
  EXPECT_EQ(identity.fingerprint12, std::optional<std::string>(fingerprint.substr(0, 12)));
  EXPECT_TRUE(capture->contains("HB_IDENTITY_FP emitted company='Shree Traders' books_from='2025-04-01'"));
  // The log shows the first two characters of the tax number and masks the rest, while the body
  // sent to the cloud carries it in full.
  EXPECT_TRUE(capture->contains("gstin='27*************'"));
  EXPECT_FALSE(capture->contains("27ABCDE1234F1Z5"));
}

TEST(ConnectorHeartbeat, IdentityStatusTellsWhyNothingWasEmitted) {
  struct Case {
    const char* name;
    ordered_json profile;
    bool reachable;
    const char* status;
  };
  // The one complete profile. Each other case takes away a single condition: the id, the exact
  // match, the connection or the books date.
  const ordered_json matched = {{"name", "Shree Traders"}, {"books_from", "2025-04-01"}, {"company_guid", "{G}"},
                                {"identity_status", "MATCHED_EXACT"}};
  ordered_json no_guid = matched;
  no_guid.erase("company_guid");
  ordered_json fallback = matched;
  fallback["identity_status"] = "FALLBACK";
  ordered_json no_books = matched;
  // Set to null instead of erased, so a date that is present but null must count as missing.
  no_books["books_from"] = nullptr;
  // A fallback profile and an unreachable Tally share one status, although in both cases the id
  // and the books date are there.
  const Case cases[] = {{"emitted", matched, true, "EMITTED"},
                        {"no guid", no_guid, true, "NO_GUID"},
                        {"fallback profile", fallback, true, "INCOMPLETE_PROFILE"},
                        {"Tally unreachable", matched, false, "INCOMPLETE_PROFILE"},
                        {"no books date", no_books, true, "NO_BOOKS_DATE"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ordered_json truth = {{"company", {{"active_in_tally", "Shree Traders"}}},
                                {"connector", {{"reachable", c.reachable}}}};
    const ordered_json request = heartbeat_identity_request(truth, c.profile);
    // The status is derived from the fields together with the request: the fields tell whether
    // something was emitted, and the request tells why not.
    EXPECT_EQ(heartbeat_identity_status(heartbeat_identity_fields(request), request), c.status);
  }
}

TEST(ConnectorHeartbeat, CompanyRowsCarryCapabilitiesOnlyOnTheActiveOne) {
  TallyStatusRecord status = HeartbeatHarness::ready_status();
  // The active company is placed second, so the code has to find it by name and not by position.
  // The blank name must give no row, which leaves three of the four.
  status.all_companies = {{"Other Books", "g1"}, {"Shree Traders", "g2"}, {"  ", "g3"}, {"Third Co", "g4"}};
  const ordered_json truth = {{"connector", {{"reachable", true}}}};
  const ordered_json rows = heartbeat_company_rows(status, truth);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (ordered_json{{"name", "Other Books"}, {"status", "READY"}, {"caps", {{"can_import_vouchers", false}}}}));
  EXPECT_EQ(rows[1]["caps"]["financial_year"], "2025-26");
  // The truth object here says nothing about posting, so even the active company, with its full
  // capabilities, is reported as unable to import.
  EXPECT_EQ(rows[1]["caps"]["can_import_vouchers"], false);
  EXPECT_EQ(rows[2]["name"], "Third Co");

  // With no company list the active company alone forms the single row, and an unreachable
  // connector turns its status into ERROR.
  status.all_companies.clear();
  const ordered_json one = heartbeat_company_rows(status, ordered_json{{"connector", {{"reachable", false}}}});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["status"], "ERROR");
  // With neither a list nor an active company the result is an empty array, not null.
  status.active_company.reset();
  EXPECT_EQ(heartbeat_company_rows(status, truth), ordered_json::array());
}

TEST(ConnectorHeartbeat, TheErrorEntry) {
  TallyStatusRecord status = HeartbeatHarness::ready_status();
  // Longer than the 500 characters the message keeps, so the cut is visible.
  status.error = std::string(600, 'q');
  status.last_request_id = "REQ-9";
  status.last_request_type = "IMPORT";
  HeartbeatHarness h;
  ASSERT_TRUE(h.heartbeat->send_heartbeat(status).accepted);
  const ordered_json errors = h.last_body()["errors"];
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["code"], "TALLY_XML_ERROR");
  EXPECT_EQ(errors[0]["kind"], "TALLY");
  EXPECT_EQ(errors[0]["retryable"], true);
  EXPECT_EQ(errors[0]["next_action"], "RESTART_TALLY");
  EXPECT_EQ(errors[0]["message"], std::string(500, 'q'));
  // The detail is JSON text inside a string, so the key order and the spaces after colons and
  // commas are compared too. Its state is OFFLINE although the status says reachable, because the
  // status carries an error.
  EXPECT_EQ(errors[0]["detail"], R"({"active_company": "Shree Traders", "state": "OFFLINE", "last_request_id": "REQ-9", "last_request_type": "IMPORT"})");

  // The first four codes are not worth a retry until something changes in Tally, so they report
  // false; any code outside that list, here OTHER, reports true.
  for (const char* code : {"PERIOD_LOCKED", "NO_ACTIVE_COMPANY", "COMPANY_MISMATCH", "POSTING_NOT_ALLOWED", "OTHER"}) {
    const ordered_json truth = {{"connector", {{"last_error_message", "x"}}},
                                {"reason", {{"code", code}, {"next_action", "WAIT"}}}};
    // The status has no error of its own here, so the entry is built from the message in the truth
    // object.
    EXPECT_EQ((*heartbeat_error_entry(HeartbeatHarness::ready_status(), truth))["retryable"],
              std::string(code) == "OTHER")
        << code;
  }
  // An empty message counts as no error, and no entry is made.
  EXPECT_FALSE(heartbeat_error_entry(HeartbeatHarness::ready_status(), ordered_json{{"connector", {{"last_error_message", ""}}}}));
}

TEST(ConnectorHeartbeat, LogTailOnTheFirstAndEverySixthHeartbeatWhenThereIsOne) {
  HeartbeatHarness h;
  std::vector<bool> carried;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(h.heartbeat->send_heartbeat(HeartbeatHarness::ready_status()).accepted);
    carried.push_back(h.last_body().contains("log_tail"));
  }
  // Counting from zero, heartbeats 0 and 6 carry the tail, which are the first and the seventh.
  EXPECT_EQ(carried, (std::vector<bool>{true, false, false, false, false, false, true, false}));
  // Eight heartbeats on a base of 5000. The getter returns the number last sent, not the next one.
  EXPECT_EQ(h.heartbeat->sequence(), 5008);
  EXPECT_EQ(h.last_body()["sequence"], 5008);

  // A separate harness, so that its first heartbeat is one that would carry a tail; the empty text
  // alone must keep the key out.
  HeartbeatHarness quiet;
  quiet.log_tail.clear();
  ASSERT_TRUE(quiet.heartbeat->send_heartbeat(HeartbeatHarness::ready_status()).accepted);
  EXPECT_FALSE(quiet.last_body().contains("log_tail"));
}

TEST(ConnectorHeartbeat, AnUnknownFirmFailsTheHeartbeatAndClearsTheFirm) {
  HeartbeatHarness h;
  const std::string answer = R"({"detail": {"code": "AGENT_FIRM_UNKNOWN"}})";
  // The code inside the answer is what clears the firm: the cloud no longer knows the tenant the
  // connector was set up with.
  h.cloud.set_answer(routes::kHeartbeat, ScriptedResponse::json(409, answer));
  const HeartbeatResult result = h.heartbeat->send_heartbeat(HeartbeatHarness::ready_status());
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.reason, "HTTP 409: " + answer);
  // The reset happens during the call, in the live configuration, and is also saved to config.json
  // as checked below.
  EXPECT_EQ(h.config.tenant_id.get(), "default");
  EXPECT_EQ((*h.snapshot())["backend_status"], "HTTP 409");
  const auto saved = read_json_object_file(h.dir() / "config.json");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ((*saved)["tenant_id"], "default");
}

TEST(ConnectorHeartbeat, TheCloudsPeriodReachesTheVoucherSync) {
  struct Case {
    const char* answer;
    std::pair<std::string, std::string> period;
  };
  // The second answer holds both period objects and both spellings of the start date. The selected
  // period must win over company_period, and period_from over from, whose "x" would show up if it
  // were used.
  const Case cases[] = {
      {R"({"company_period": {"from": "2025-04-01", "to": "2026-03-31"}})", {"2025-04-01", "2026-03-31"}},
      {R"({"selected_company_period": {"period_from": "2024-04-01", "from": "x", "period_to": "2025-03-31"},
           "company_period": {"from": "2025-04-01", "to": "2026-03-31"}})",
       {"2024-04-01", "2025-03-31"}},
  };
  for (const auto& c : cases) {
    // A new harness for each case, so the count of recorded periods starts from zero.
    HeartbeatHarness h;
    h.cloud.set_answer(routes::kHeartbeat, ScriptedResponse::json(200, c.answer));
    ASSERT_TRUE(h.heartbeat->send_heartbeat(HeartbeatHarness::ready_status()).accepted);
    ASSERT_EQ(h.backend_periods.size(), 1u);
    EXPECT_EQ(h.backend_periods[0], c.period);
  }
  // The fake cloud's standard answer has no period, and then the hook is not called at all, so an
  // earlier period would not be overwritten with empty dates.
  HeartbeatHarness none;
  ASSERT_TRUE(none.heartbeat->send_heartbeat(HeartbeatHarness::ready_status()).accepted);
  EXPECT_TRUE(none.backend_periods.empty());
}

TEST(ConnectorHeartbeat, AnAnswerThatIsNotJsonFailsAfterTheSnapshotSaidOk) {
  HeartbeatHarness h;
  h.cloud.set_answer(routes::kHeartbeat, ScriptedResponse::text(200, "<html>gateway</html>", "text/html"));
  log::ScopedCapture capture;
  const HeartbeatResult result = h.heartbeat->send_heartbeat(HeartbeatHarness::ready_status());
  EXPECT_FALSE(result.accepted);
  EXPECT_FALSE(result.reason.empty());
  // The snapshot is written from the HTTP status before the body is parsed, so it says OK although
  // the heartbeat as a whole fails.
  EXPECT_EQ((*h.snapshot())["backend_status"], "OK");
  EXPECT_TRUE(capture->contains("HB_SEND_ERROR: "));
}

TEST(ConnectorHeartbeat, NoAnswerInTimeIsOfflineWithTheFailureText) {
  HeartbeatOptions options;
  // A short limit, so the test does not wait long for an answer that never comes.
  options.answer_timeout_s = 0.3;
  HeartbeatHarness h(true, options);
  h.cloud.set_answer(routes::kHeartbeat, ScriptedResponse::hanging());
  log::ScopedCapture capture;
  const HeartbeatResult result = h.heartbeat->send_heartbeat(HeartbeatHarness::ready_status());
  // Lets the fake server finish the request it is still holding, now that the result is known.
  h.cloud.server().release_hangs();
  EXPECT_FALSE(result.accepted);
  // Only the start is compared, because the rest of the text is the transport's own wording.
  EXPECT_EQ(result.reason.rfind("Timeout: ", 0), 0u) << result.reason;
  const auto snapshot = h.snapshot();
  EXPECT_EQ((*snapshot)["backend_status"], "Offline/Error");
  // The snapshot and the caller get the same failure text, so the local file explains the failure
  // as fully as the result does.
  EXPECT_EQ((*snapshot)["last_error"], result.reason);
  EXPECT_TRUE(capture->contains("HB_POST_EXCEPTION url=" + h.cloud.url() + "/api/agent/heartbeat error_type=Timeout"));
}

TEST(ConnectorHeartbeat, VoucherSyncProgressAndSyncFlagsAreSent) {
  HeartbeatHarness h;
  // All three syncs are reported done, and the next line marks the initial sync complete; the
  // start-up fields below depend on this.
  h.done = SyncDoneFlags{true, true, true};
  h.startup.mark_initial_sync_complete();
  HeartbeatVoucherStatus vouchers;
  vouchers.last_sync_status = "running";
  vouchers.last_sync_at = "2027-01-15T13:20:00";
  // These fields go out unchanged as voucher_sync, and the voucher count appears a second time in
  // truth as synced_count.
  vouchers.progress = {{"status", "running"}, {"vouchers_synced", 250}, {"is_backfill", true}};
  h.voucher_sync = vouchers;
  ASSERT_TRUE(h.heartbeat->send_heartbeat(HeartbeatHarness::ready_status()).accepted);
  const ordered_json body = h.last_body();
  EXPECT_EQ(body["voucher_sync"], vouchers.progress);
  EXPECT_EQ(body["startup"]["initial_sync_complete"], true);
  EXPECT_EQ(body["startup"]["context_resolved"], true);
  // The clock still stands at the boot time, so the grace ended through the sync state set above
  // and not because 60 seconds passed.
  EXPECT_EQ(body["startup"]["startup_grace_active"], false);
  EXPECT_EQ(body["truth"]["sync"]["status"], "running");
  EXPECT_EQ(body["truth"]["sync"]["last_sync_at"], "2027-01-15T13:20:00");
  EXPECT_EQ(body["truth"]["sync"]["vouchers"]["synced_count"], 250);
}

}  // namespace
}  // namespace tally_agent
