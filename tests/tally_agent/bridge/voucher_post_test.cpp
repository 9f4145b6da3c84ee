/*
 * Checks the posting of a single voucher to a fake Tally, above all that an intent is not sent
 * twice and that a failure says truthfully whether anything was sent. Each test sets up a
 * BridgeHarness with scripted answers, faults or open companies, runs POST_VOUCHER, and compares
 * the result with the import count and the journal row. A row starts as PREPARED and ends as
 * COMPLETED, FAILED_BEFORE_DISPATCH or OUTCOME_UNKNOWN, and a re-delivery is answered according to
 * that state. The last tests cover posting with the journal off and posting after a timed-out
 * Import has left Tally unsettled.
 */
#include "tally_agent/bridge/voucher_post.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tally_agent/bridge/bridge_harness.hpp"
#include "tally_agent/bridge/command_journal.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/tally/company/write_company_guard.hpp"
#include "tally_agent/tally/tally_companies.hpp"

namespace tally_agent::testing {
namespace {

using nlohmann::ordered_json;
namespace cj = command_journal;

// The row must exist, because the lookup is dereferenced unchecked; a row without a state gives an
// empty string.
std::string state_of(BridgeHarness& h, const std::string& id) { return h.row(id)->text("state").value_or(""); }

ImportAnswer import_answer(int created, std::string id) {
  ImportAnswer a;
  a.created = created;
  a.last_voucher_id = std::move(id);
  return a;
}

// Nothing created, one error and a reason: the combination that the journaled post accepts as
// proof that Tally wrote nothing. Tests alter single fields of it to find where that proof ends.
ImportAnswer rejected_answer(std::string line_error) {
  ImportAnswer a;
  a.created = 0;
  a.errors = 1;
  a.line_error = std::move(line_error);
  return a;
}

// A post pinned by the company its XML names, without a `company` of its own: no active-company
// check runs before it, so nothing but other traffic can prove Tally settled.
ordered_json pinned_by_xml(const std::string& command_id) {
  auto p = BridgeHarness::post_payload(kAcme, command_id);
  p.erase("company");
  return p;
}

// Follows one voucher through three kinds of repeat: the same command again (replayed), the same
// voucher under a new command without a voucher id (sent), and under a new command with a voucher
// id (replayed). The import count goes 1, 1, 2, 3, 3 along the way.
TEST(JournaledPost, PostsOnceIntoThePinnedCompanyAndReplaysARedelivery) {
  BridgeHarness h;
  h.tally.set_import_answer(import_answer(1, "4711"));
  auto bridge = h.make();
  log::ScopedCapture capture;

  const CommandResult first = bridge->execute_with_deadline("POST_VOUCHER", BridgeHarness::post_payload(kAcme, "c-1"));
  EXPECT_TRUE(first.success()) << first.json().dump();
  EXPECT_EQ(first.get("tally_voucher_id"), "4711");
  EXPECT_EQ(first.get("command_id"), "c-1");
  ASSERT_EQ(h.tally.import_count(), 1u);
  // The one Import names the company and carries this process's checked-write token.
  const auto imports = [&] {
    // The fake also records the company reads made around the write, so the Imports have to be
    // picked out before the first one can be inspected.
    std::vector<TallyRecordedRequest> out;
    for (const auto& r : h.tally.requests()) {
      if (r.envelope.is_import()) out.push_back(r);
    }
    return out;
  }();
  EXPECT_EQ(imports[0].envelope.current_companies, std::vector<std::string>{kAcme.name});
  EXPECT_TRUE(is_process_write_token(imports[0].headers.at("x-wexel-checked-write")));
  // The company was proven the same around the write.
  ASSERT_TRUE(first.get("write_company_proof").is_array());
  EXPECT_EQ(first.get("write_company_proof")[0]["after"], "SAME");

  const auto row = h.row("c-1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text("state"), "COMPLETED");
  // A created count and a voucher id from Tally complete the row but do not confirm the voucher,
  // so the outcome still asks for review.
  EXPECT_EQ(row->text("outcome_code"), "POSTED_NEEDS_REVIEW");
  EXPECT_EQ(row->text("tally_master_id"), "4711");
  EXPECT_TRUE(row->text("dispatched_at").has_value());
  EXPECT_EQ(row->text("company_name"), kAcme.name);
  const auto identity = ordered_json::parse(row->text("identity_json").value_or("{}"));
  EXPECT_EQ(identity["expected_company_guid"], kAcme.guid);
  // Tally answered only the new voucher's master id; the GUID is left for the read-back to learn.
  EXPECT_EQ(identity["master_id"], "4711");
  EXPECT_FALSE(identity.contains("guid"));
  EXPECT_TRUE(capture->contains("COMPANY_WRITE_PROOF"));

  // The same delivery again is answered from the journal, with nothing sent.
  const CommandResult replay = bridge->execute_with_deadline("POST_VOUCHER", BridgeHarness::post_payload(kAcme, "c-1"));
  EXPECT_TRUE(replay.success());
  EXPECT_EQ(replay.get("replayed"), true);
  EXPECT_EQ(replay.get("tally_voucher_id"), "4711");
  EXPECT_EQ(h.tally.import_count(), 1u);

  // A voucher without its own id is keyed by its command id: another command is another intent.
  const CommandResult other = bridge->execute_with_deadline("POST_VOUCHER", BridgeHarness::post_payload(kAcme, "c-2"));
  EXPECT_TRUE(other.success());
  EXPECT_FALSE(other.has("replayed"));
  EXPECT_EQ(h.tally.import_count(), 2u);

  // With its own id, the same voucher under another command id is the same intent: the first
  // row answers and Tally gets nothing.

  auto keyed = BridgeHarness::post_payload(kAcme, "c-3", "V-9");
  ASSERT_TRUE(bridge->execute_with_deadline("POST_VOUCHER", keyed).success());
  EXPECT_EQ(h.tally.import_count(), 3u);
  // Only the command id changes. The voucher id and the payload stay the same, so the answer names
  // c-3, the command that owns the row, and not c-4.
  keyed["_connector_command_id"] = "c-4";
  const CommandResult replayed = bridge->execute_with_deadline("POST_VOUCHER", keyed);
  EXPECT_EQ(replayed.get("replayed"), true);
  EXPECT_EQ(replayed.get("command_id"), "c-3");
  EXPECT_EQ(h.tally.import_count(), 3u);
  EXPECT_TRUE(capture->contains("JOURNAL_REPLAY_COMPLETED command_id=c-3 outcome=POSTED_NEEDS_REVIEW"));
}

// Each case breaks one part of the company check, and all of them must be refused with the same
// error code and a reason of their own.
TEST(JournaledPost, CompanyRefusalsSendNothing) {
  struct Case {
    const char* name;
    std::vector<FakeCompany> open;
    ordered_json payload;
    std::string reason;
  };
  // A missing GUID leaves the key out of the payload, which is what the case for
  // EXPECTED_IDENTITY_MISSING needs.
  auto payload = [](const FakeCompany& c, std::optional<std::string> guid) {
    ordered_json p = {{"company", c.name}, {"xml", sales_voucher(c.name)}, {"_connector_command_id", "c-x"}};
    if (guid) p["expected_company_guid"] = *guid;
    return p;
  };
  // Same name as Acme but another GUID. Opened alone it shows that a matching name is not enough;
  // opened beside Acme it shows that two companies of one name are refused even though one of them
  // has the expected GUID.
  const FakeCompany twin{kAcme.name, "guid-acme-twin"};
  const std::vector<Case> cases = {
      {"another company is open", {kOtherBooks}, payload(kAcme, kAcme.guid), "TARGET_COMPANY_NOT_OPEN"},
      {"no expected GUID", {kAcme}, payload(kAcme, std::nullopt), "EXPECTED_IDENTITY_MISSING"},
      {"two open companies of one name", {kAcme, twin}, payload(kAcme, kAcme.guid), "SAME_NAME_COMPANIES_OPEN"},
      {"same name, other books", {twin}, payload(kAcme, kAcme.guid), "COMPANY_GUID_CHANGED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeHarness h;
    h.tally.set_companies(c.open);
    auto bridge = h.make();
    const CommandResult r = bridge->execute_with_deadline("POST_VOUCHER", c.payload);
    EXPECT_FALSE(r.success());
    EXPECT_EQ(r.error_code(), "COMPANY_GUARD_FAILED");
    EXPECT_EQ(r.get("guard_reason"), c.reason);
    EXPECT_EQ(r.get("nothing_sent"), true);
    EXPECT_EQ(h.tally.import_count(), 0u);
    EXPECT_FALSE(h.row("c-x")) << "a write refused at the claim makes no journal row";
  }
}

TEST(JournaledPost, ACompanySwitchedDuringTheWriteIsNeverASuccess) {
  BridgeHarness h;
  // The switch happens after the Import has been taken, so the checks before the write pass and
  // only the one after it sees another company. The voucher may be in either set of books, which
  // is why the result is uncertain and not a plain failure.
  h.tally.switch_companies_after_next_import({kOtherBooks});
  auto bridge = h.make();
  const CommandResult r = bridge->execute_with_deadline("POST_VOUCHER", BridgeHarness::post_payload(kAcme, "c-1"));
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.error_code(), "COMPANY_IDENTITY_CHANGED_DURING_WRITE");
  EXPECT_EQ(r.get("outcome"), "UNCERTAIN");
  EXPECT_EQ(h.tally.import_count(), 1u);
  EXPECT_EQ(state_of(h, "c-1"), "OUTCOME_UNKNOWN");
  const auto error = ordered_json::parse(h.row("c-1")->text("error_json").value_or("{}"));
  EXPECT_EQ(error["reason"], "COMPANY_IDENTITY_UNPROVEN_AFTER_WRITE");

  // Whatever happens next, the intent is never sent again.
  h.tally.set_companies({kAcme});
  // Acme is open again, so the company checks can no longer be what refuses this delivery; the
  // stored OUTCOME_UNKNOWN row is.
  const CommandResult again = bridge->execute_with_deadline("POST_VOUCHER", BridgeHarness::post_payload(kAcme, "c-1"));
  EXPECT_EQ(again.error_code(), "POST_OUTCOME_UNKNOWN");
  EXPECT_EQ(again.error_message(), "Previous attempt unresolved; awaiting reconciliation.");
  EXPECT_EQ(h.tally.import_count(), 1u);
}

// A timeout leaves it open whether Tally took the voucher. That doubt is kept in the journal and
// not in the bridge object, so a fresh bridge has to hold back as well.
TEST(JournaledPost, AnImportThatTimesOutIsNeverSentAgainEvenByANewBridge) {
  BridgeHarness h({.post_timeout_s = 1});
  // The hang applies to one request only. A second Import would therefore be answered normally,
  // and the unchanged count below shows that none was made.
  h.tally.inject(Fault{FaultKind::Hang}, 1, "Vouchers");
  {
    auto bridge = h.make();
    const CommandResult r = bridge->execute_with_deadline("POST_VOUCHER", BridgeHarness::post_payload(kAcme, "c-1"));
    EXPECT_FALSE(r.success());
    EXPECT_EQ(r.error_code(), "POST_OUTCOME_UNKNOWN") << r.json().dump();
    EXPECT_EQ(h.tally.import_count(), 1u);
    EXPECT_EQ(state_of(h, "c-1"), "OUTCOME_UNKNOWN");
  }
  // A new bridge (a restart of the run) on the same journal: the re-delivery sends nothing.
  h.bridge.reset();
  auto restarted = h.make();
  const CommandResult again = restarted->execute_with_deadline("POST_VOUCHER", BridgeHarness::post_payload(kAcme, "c-1"));
  EXPECT_EQ(again.error_code(), "POST_OUTCOME_UNKNOWN");
  EXPECT_EQ(h.tally.import_count(), 1u);
  EXPECT_EQ(state_of(h, "c-1"), "OUTCOME_UNKNOWN");
}

// A rejection is final only when Tally's own answer shows that nothing was created. The row is
// then COMPLETED with FAILED_SAFE_TO_RETRY, unlike a post whose fate is unknown.
TEST(JournaledPost, AnImportTallyRejectedWithNothingCreatedIsSettledSafeToRetry) {
  struct Case {
    const char* name;
    ImportAnswer answer;
    std::string tally_error;
  };
  ImportAnswer counted = rejected_answer("");
  // The helper was given an empty text, so the field is cleared to leave the error count as the
  // only evidence. With no text to quote, the reported error is built from the count: 2 errors
  // give "ERRORS=2".
  counted.line_error.reset();
  counted.errors = 2;
  ImportAnswer enveloped = rejected_answer("Voucher date is outside the period");
  enveloped.envelope_form = true;
  const std::vector<Case> cases = {
      {"a line error", rejected_answer("Ledger 'Cash' does not exist!"), "Ledger 'Cash' does not exist!"},
      {"an error count alone", counted, "ERRORS=2"},
      {"the envelope form", enveloped, "Voucher date is outside the period"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeHarness h;
    h.tally.queue_import_answer(c.answer);
    auto bridge = h.make();
    const auto payload = BridgeHarness::post_payload(kAcme, "c-1", "V-7");
    const CommandResult r = bridge->execute_with_deadline("POST_VOUCHER", payload);
    EXPECT_FALSE(r.success());
    EXPECT_EQ(r.error_code(), "TALLY_REJECTED") << r.json().dump();
    EXPECT_EQ(r.error_message(), "Tally rejected the voucher and created nothing: " + c.tally_error);
    EXPECT_EQ(r.get("outcome_code"), "FAILED_SAFE_TO_RETRY");
    EXPECT_NE(r.text("response_xml").value_or("").find("<ERRORS>"), std::string::npos);
    const auto row = h.row("c-1");
    EXPECT_EQ(row->text("state"), "COMPLETED");
    EXPECT_EQ(row->text("outcome_code"), "FAILED_SAFE_TO_RETRY");
    // The row allows a retry, yet the same payload is only replayed below. It takes a corrected
    // voucher to cause another Import.
    EXPECT_EQ(row->integer("retry_allowed"), 1);
    EXPECT_TRUE(row->text("dispatched_at")) << "it was sent; Tally's answer proves it wrote nothing";
    EXPECT_EQ(ordered_json::parse(row->text("result_json").value_or("{}"))["tally_error"], c.tally_error);
    EXPECT_NE(row->text("error_json").value_or("").find("TALLY_REJECTED_NOTHING_WRITTEN"), std::string::npos);

    // The same intent again is the settled row, never a second Import; the corrected
    // voucher under a new command is a new intent and posts.
    const CommandResult again = bridge->execute_with_deadline("POST_VOUCHER", payload);
    EXPECT_EQ(again.get("replayed"), true) << again.json().dump();
    EXPECT_FALSE(again.success());
    EXPECT_EQ(h.tally.import_count(), 1u);
    // The voucher id V-7 stays the same but the content differs, so the payload hash and with it
    // the idempotency key are new, and the rejected row does not stand in the way.
    const CommandResult corrected =
        bridge->execute_with_deadline("POST_VOUCHER", BridgeHarness::post_payload(kAcme, "c-2", "V-7", "2"));
    EXPECT_TRUE(corrected.success()) << corrected.json().dump();
    EXPECT_EQ(h.tally.import_count(), 2u);
  }
}

// Counterpart of the test above: each answer looks like a refusal but lacks part of the proof that
// nothing was written. Treating one of them as settled could lead to a retry that posts the
// voucher twice.
TEST(JournaledPost, ARefusalTallysAnswerDoesNotProveHarmlessStaysUnknown) {
  struct Case {
    const char* name;
    std::optional<ImportAnswer> answer;
    std::optional<FakeAnswer> raw;
  };
  ImportAnswer half = rejected_answer("Voucher totals do not match");
  half.created = 1;  // one voucher of the Import went in
  ImportAnswer exception;
  exception.created = 0;
  exception.exceptions = 1;
  // Each case sets either a structured answer or a raw one. The last raw text does say 0 created
  // and 1 error, but its RESPONSE element is not closed, so the counts must not be believed.
  const std::vector<Case> cases = {
      {"something was created", half, std::nullopt},
      {"an exception without an error", exception, std::nullopt},
      {"a line error without counts", std::nullopt,
       FakeAnswer{200, "<RESPONSE><LINEERROR>Could not find company</LINEERROR></RESPONSE>"}},
      {"an answer that does not parse", std::nullopt,
       FakeAnswer{200, "<RESPONSE><CREATED>0</CREATED><ERRORS>1</ERRORS><LINEERROR>x</LINEERROR>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeHarness h;
    if (c.answer) h.tally.queue_import_answer(*c.answer);
    if (c.raw) h.tally.queue_import_raw(*c.raw);
    auto bridge = h.make();
    const CommandResult r = bridge->execute_with_deadline("POST_VOUCHER", BridgeHarness::post_payload(kAcme, "c-1"));
    EXPECT_FALSE(r.success());
    EXPECT_NE(r.error_code(), "TALLY_REJECTED") << r.json().dump();
    EXPECT_EQ(state_of(h, "c-1"), "OUTCOME_UNKNOWN");
    EXPECT_TRUE(h.row("c-1")->text("error_json"));
  }
}

// An open circuit is noticed after the row is made but before it is claimed. The row therefore
// exists, has no dispatched_at and is marked as safe to retry.
TEST(JournaledPost, WithTheCircuitOpenNothingIsClaimed) {
  BridgeHarness h;
  h.runtime->circuit.force_open("TEST");
  auto bridge = h.make();
  const CommandResult r = bridge->execute_with_deadline("POST_VOUCHER", BridgeHarness::post_payload(kAcme, "c-1"));
  EXPECT_EQ(r.error_code(), "TALLY_CIRCUIT_OPEN_PRE_DISPATCH");
  EXPECT_EQ(r.get("nothing_sent"), true);
  EXPECT_EQ(r.get("retryable"), true);
  const auto row = h.row("c-1");
  EXPECT_EQ(row->text("state"), "FAILED_BEFORE_DISPATCH");
  EXPECT_EQ(row->text("outcome_code"), "FAILED_SAFE_TO_RETRY");
  EXPECT_FALSE(row->text("dispatched_at"));
  EXPECT_EQ(h.tally.import_count(), 0u);

  // A re-delivery after the circuit closed runs every check again and posts once.
  h.runtime->circuit.reset();
  // The command id and payload are unchanged, so this reuses the row that failed before dispatch
  // and takes it to COMPLETED.
  const CommandResult retry = bridge->execute_with_deadline("POST_VOUCHER", BridgeHarness::post_payload(kAcme, "c-1"));
  EXPECT_TRUE(retry.success()) << retry.json().dump();
  EXPECT_EQ(h.tally.import_count(), 1u);
  EXPECT_EQ(state_of(h, "c-1"), "COMPLETED");
  EXPECT_EQ(h.row("c-1")->integer("cloud_acknowledged"), 0);
}

// Here the failure comes after the claim, when the row already counts as being sent. Because the
// client can tell that the Import did not leave, the row goes back to FAILED_BEFORE_DISPATCH
// instead of becoming OUTCOME_UNKNOWN.
TEST(JournaledPost, ARefusalInsideTheClientAfterTheClaimIsTruthfullyNotSent) {
  BridgeHarness h;
  // The fourth company-list read is the guarded write's own check just before the Import
  // (after the pinning, the active-company check and the in-lane check): it fails, with its
  // retry, so the Import never leaves.
  h.tally.inject(Fault{FaultKind::Status, 500}, 2, "CompanyList", 3);
  auto bridge = h.make();
  log::ScopedCapture capture;
  const CommandResult r = bridge->execute_with_deadline("POST_VOUCHER", BridgeHarness::post_payload(kAcme, "c-1"));
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.error_code(), "COMPANY_GUARD_FAILED");
  EXPECT_EQ(r.get("guard_reason"), "IDENTITY_UNREADABLE");
  EXPECT_EQ(r.get("nothing_sent"), true);
  EXPECT_EQ(r.get("command_id"), "c-1");
  EXPECT_EQ(h.tally.import_count(), 0u);
  const auto row = h.row("c-1");
  EXPECT_EQ(row->text("state"), "FAILED_BEFORE_DISPATCH");
  EXPECT_EQ(row->text("outcome_code"), "IDENTITY_DRIFT_PRE_WRITE");
  EXPECT_EQ(row->integer("retry_allowed"), 1);
  // The claim must leave no dispatch time behind, or the row would contradict the nothing_sent
  // flag in the answer.
  EXPECT_FALSE(row->text("dispatched_at"));
  EXPECT_NE(row->text("error_json").value_or("").find("REFUSED_BEFORE_WIRE"), std::string::npos);
  EXPECT_TRUE(capture->contains("COMPANY_WRITE_REFUSED reason=IDENTITY_UNREADABLE"));
  // The in-lane check logs a message of its own. Its absence proves that the refusal came from the
  // later check, so a change in the number of company reads would show up here.
  EXPECT_FALSE(capture->contains("COMPANY_WRITE_REFUSED_IN_LANE"));

  // The re-delivery is re-armed and posts once.
  const CommandResult retry = bridge->execute_with_deadline("POST_VOUCHER", BridgeHarness::post_payload(kAcme, "c-1"));
  EXPECT_TRUE(retry.success()) << retry.json().dump();
  EXPECT_EQ(h.tally.import_count(), 1u);
}

// Not every row that failed before dispatch can be armed again: one closed with retry false keeps
// refusing, and the answer repeats the stored reason.
TEST(JournaledPost, ARowThatMayNotBeRetriedAnswersTruthfully) {
  BridgeHarness h;
  auto bridge = h.make();
  const auto payload = BridgeHarness::post_payload(kAcme, "c-1");
  // An intent stored earlier and closed before dispatch without a retry.
  const ordered_json hashed = {{"company", kAcme.name}, {"xml", payload["xml"]}};
  // The payload has no voucher id, so the command id takes its place in the idempotency key. Key
  // and hash must match what the handler computes, or the delivery would be treated as a changed
  // payload and not as this stored intent.
  CommandIntent intent{"c-1", cj::build_post_idempotency_key(kAcme.name, "c-1", cj::canonical_payload_hash(hashed)),
                       "POST_VOUCHER", kAcme.name, cj::canonical_payload_hash(hashed)};
  ASSERT_TRUE(h.db->create_or_get_command(intent));
  h.db->mark_command_failed_before_dispatch("c-1", "PAYLOAD_HASH_MISMATCH", false);
  const CommandResult r = bridge->execute_with_deadline("POST_VOUCHER", payload);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.error_code(), "PAYLOAD_HASH_MISMATCH");
  EXPECT_EQ(r.get("nothing_sent"), true);
  EXPECT_EQ(r.get("retryable"), false);
  // The error code alone proves little, since a freshly detected mismatch has the same one. That
  // case says "Payload changed after intent.", so this wording shows that the answer came from the
  // stored row.
  EXPECT_NE(r.error_message()->find("Nothing was sent"), std::string::npos);
  EXPECT_EQ(h.tally.import_count(), 0u);
}

// A command id is bound to the first payload stored under it. Later payloads are refused without
// touching the outcome, but each refusal is counted on the row.
TEST(JournaledPost, TheSameCommandIdWithAnotherPayloadIsAPayloadMismatch) {
  BridgeHarness h;
  env::ScopedEnv poison("POISON_QUARANTINE_ENABLED", std::string("1"));
  auto bridge = h.make();
  ASSERT_TRUE(bridge->execute_with_deadline("POST_VOUCHER", BridgeHarness::post_payload(kAcme, "c-1")).success());
  // The contents "2", "3" and "4" all differ from the stored voucher, so each pass is a mismatch.
  // After these three the row has a failure_count of 3 and a quarantine reason.
  for (int i = 0; i < 3; ++i) {
    auto changed = BridgeHarness::post_payload(kAcme, "c-1", "", std::to_string(2 + i));
    const CommandResult r = bridge->execute_with_deadline("POST_VOUCHER", changed);
    EXPECT_EQ(r.error_code(), "PAYLOAD_HASH_MISMATCH");
    EXPECT_EQ(r.error_message(), "Payload changed after intent.");
    EXPECT_EQ(r.get("nothing_sent"), true);
  }
  EXPECT_EQ(h.tally.import_count(), 1u);
  const auto row = h.row("c-1");
  EXPECT_EQ(row->text("state"), "COMPLETED") << "the stored intent keeps its own outcome";
  EXPECT_EQ(row->integer("failure_count"), 3);
  EXPECT_EQ(row->text("quarantine_reason"), "DETERMINISTIC:PAYLOAD_HASH_MISMATCH");
}

TEST(JournaledPost, MissingXmlOrCommandIdMakesNoRow) {
  BridgeHarness h;
  auto bridge = h.make();
  auto no_xml = BridgeHarness::post_payload(kAcme, "c-1");
  no_xml.erase("xml");
  EXPECT_EQ(bridge->execute_command_unguarded("POST_VOUCHER", no_xml).error_code(), "MISSING_XML");
  auto no_id = BridgeHarness::post_payload(kAcme, "");
  EXPECT_EQ(bridge->execute_command_unguarded("POST_VOUCHER", no_id).error_code(), "MISSING_COMMAND_ID");
  auto bad_lane = BridgeHarness::post_payload(kAcme, "c-2");
  // Text where a timeout is expected makes the command fail after its row was stored but before
  // the claim. The row is left in PREPARED, a state that makes no claim of a send.
  bad_lane["lane_timeout"] = "soon";
  EXPECT_EQ(bridge->execute_with_deadline("POST_VOUCHER", bad_lane).error_code(), "COMMAND_EXECUTION_ERROR");
  EXPECT_EQ(state_of(h, "c-2"), "PREPARED") << "a row made before the error stays PREPARED";
  EXPECT_EQ(h.tally.import_count(), 0u);
}

// Both companies are open, so finding Acme by name and GUID succeeds. Only the question of which
// company is active reveals the mismatch, and the voucher must not go out on the strength of the
// pin alone.
TEST(JournaledPost, TheActiveCompanyGuardRefusesAnotherOpenCompany) {
  BridgeHarness h;
  auto bridge = h.make();
  // Pinned to Acme by GUID, but the payload's company is not what Tally has active.
  auto payload = BridgeHarness::post_payload(kAcme, "c-1");
  h.tally.set_companies({kAcme, kOtherBooks});
  const FakeAnswer active{200, "<ENVELOPE><RESULT>" + kOtherBooks.name + "</RESULT></ENVELOPE>"};
  h.tally.on_id("$$CurrentCompany", [active](const TallyEnvelope&) { return active; });
  const CommandResult r = bridge->execute_with_deadline("POST_VOUCHER", payload);
  EXPECT_EQ(r.error_code(), "COMPANY_CHANGED") << r.json().dump();
  EXPECT_EQ(r.error_message(), "Company changed: expected 'Acme Traders', but Tally has 'Other Books' open. Open "
                               "'Acme Traders' in Tally and retry.");
  EXPECT_EQ(r.get("nothing_sent"), true);
  EXPECT_EQ(h.row("c-1")->text("outcome_code"), "IDENTITY_DRIFT_PRE_WRITE");
  EXPECT_EQ(h.tally.import_count(), 0u);
}

// Without the journal there is no row to replay from and no outcome code. A rejection is a plain
// failure whose reason can be read only from the response_xml.
TEST(DirectPost, WithTheJournalOffThePostIsOneSendWithoutARow) {
  BridgeHarness h;
  env::ScopedEnv off("DURABLE_POST_JOURNAL_ENABLED", std::string("0"));
  // The queued answers are used in order: the first post gets voucher id 77, the second the
  // rejection.
  h.tally.queue_import_answer(import_answer(1, "77"));
  h.tally.queue_import_answer(rejected_answer("Voucher date is missing"));
  auto bridge = h.make();
  const CommandResult ok = bridge->execute_with_deadline("POST_VOUCHER", BridgeHarness::post_payload(kAcme, "c-1"));
  EXPECT_TRUE(ok.success());
  EXPECT_EQ(ok.get("tally_voucher_id"), "77");
  EXPECT_FALSE(h.row("c-1"));
  const CommandResult rejected =
      bridge->execute_with_deadline("POST_VOUCHER", BridgeHarness::post_payload(kAcme, "c-2"));
  EXPECT_FALSE(rejected.success());
  EXPECT_FALSE(rejected.has("error_code"));
  EXPECT_NE(rejected.text("response_xml").value_or("").find("Voucher date is missing"), std::string::npos);
  EXPECT_EQ(h.tally.import_count(), 2u);
}

// Even without a journal, a timeout must not be reported as a clean failure. The absence of
// nothing_sent is part of the contract, since that flag would tell the caller that sending again
// is harmless.
TEST(DirectPost, AnUnansweredDirectPostSaysItMayHaveBeenPosted) {
  BridgeHarness h({.post_timeout_s = 1});
  env::ScopedEnv off("DURABLE_POST_JOURNAL_ENABLED", std::string("0"));
  h.tally.inject(Fault{FaultKind::Hang}, 1, "Vouchers");
  auto bridge = h.make();
  const CommandResult r = bridge->execute_with_deadline("POST_VOUCHER", BridgeHarness::post_payload(kAcme, "c-1"));
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.error_code(), "POST_OUTCOME_UNKNOWN");
  EXPECT_FALSE(r.has("nothing_sent"));
}

// The hung Import blocks later writes until Tally is seen to answer again. The second post has to
// wait for that and then go out once, which makes two Imports with the hung one.
TEST(PostAfterATimedOutImport, WaitsForTheSettleProofThenPostsOnce) {
  BridgeHarness h({.post_timeout_s = 1});
  h.tally.inject(Fault{FaultKind::Hang}, 1, "Vouchers");
  auto bridge = h.make();
  ASSERT_EQ(bridge->execute_with_deadline("POST_VOUCHER", BridgeHarness::post_payload(kAcme, "c-1")).error_code(),
            "POST_OUTCOME_UNKNOWN");
  ASSERT_TRUE(h.runtime->pressure.heavy_held()) << "the timed-out Import left Tally unsettled";

  // Quick small reads, as the status collector makes every few seconds, prove Tally settled.
  std::atomic<bool> done{false};
  // The reads run on a second thread because the post below blocks this one while it waits for the
  // proof they provide.
  std::thread reads([&] {
    TallyCompanies companies(*h.client);
    while (!done && h.runtime->pressure.heavy_held()) {
      companies.get_active_company(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const CommandResult r = bridge->execute_with_deadline("POST_VOUCHER", pinned_by_xml("c-2"));
  done = true;
  // Joined before the checks, so the thread has stopped using the harness's client and runtime
  // before they are destroyed.
  reads.join();
  EXPECT_TRUE(r.success()) << r.json().dump();
  EXPECT_EQ(h.tally.import_count(), 2u);
}

// The same start, but nothing makes small reads, so the proof does not come and the wait for the
// lane runs out. As the Import was not sent, the row ends as FAILED_BEFORE_DISPATCH and the answer
// is retryable.
TEST(PostAfterATimedOutImport, WithoutSettleProofItFailsBeforeDispatchWithNothingSent) {
  BridgeHarness h({.manual_tally_clock = true, .post_timeout_s = 1});
  h.tally.inject(Fault{FaultKind::Hang}, 1, "Vouchers");
  auto bridge = h.make();
  ASSERT_EQ(bridge->execute_with_deadline("POST_VOUCHER", BridgeHarness::post_payload(kAcme, "c-1")).error_code(),
            "POST_OUTCOME_UNKNOWN");
  ASSERT_TRUE(h.runtime->pressure.heavy_held());
  log::ScopedCapture capture;
  // The payload must have no company of its own, because the check of the active company would
  // itself be a read that could prove Tally settled.
  const CommandResult r = bridge->execute_with_deadline("POST_VOUCHER", pinned_by_xml("c-2"));
  EXPECT_EQ(r.error_code(), "TALLY_LANE_TIMEOUT_PRE_DISPATCH") << r.json().dump();
  EXPECT_EQ(r.get("nothing_sent"), true);
  EXPECT_EQ(r.get("retryable"), true);
  // This one Import is the hung one from c-1; c-2 added none.
  EXPECT_EQ(h.tally.import_count(), 1u);
  EXPECT_EQ(state_of(h, "c-2"), "FAILED_BEFORE_DISPATCH");
  EXPECT_TRUE(capture->contains("WRITE_NOT_SENT_TALLY_UNSETTLED command_id=c-2 operation=POST_VOUCHER"));
}

}  // namespace
}  // namespace tally_agent::testing
