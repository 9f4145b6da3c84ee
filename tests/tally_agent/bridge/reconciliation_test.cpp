/*
 * Checks how journal rows whose Tally outcome is open get settled by reading back from Tally. Each
 * test leaves rows in an unresolved state, runs the voucher or master pass, then compares the
 * row's state, outcome code and stored evidence with the pass's counts. Most tests replace the
 * read-back with a callback or an engine that returns a fixed verdict; the later ones use the
 * bridge's own engines against the fake Tally. A pass leases a row, asks, records the verdict and
 * gives the lease back, and the tests cover what happens when a step is refused, fails or runs out
 * of time. The last two drive the same work through the bridge loop.
 */
#include "tally_agent/bridge/reconciliation.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_tally_books.hpp"
#include "fakes/fake_tally_voucher_readback.hpp"
#include "tally_agent/bridge/bridge_harness.hpp"
#include "tally_agent/bridge/command_journal.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/common/time_format.hpp"

namespace tally_agent::testing {
namespace {

using nlohmann::ordered_json;
namespace cj = command_journal;

// A row that may have reached Tally: claimed, then left in `state`.
void unresolved_row(Database& db, const std::string& id, const std::string& op, const ordered_json& identity,
                    const std::string& state = "OUTCOME_UNKNOWN", const std::string& created_at = "") {
  CommandIntent intent = acme_intent(id, op, created_at);
  // Master rows need a target and a desired state, since the master read-back is built from them.
  // For id m-1 the name is "Ravi m-1" in both places. The type is Ledger for any operation that is
  // not a voucher post, CREATE_GROUP included.
  if (op != "POST_VOUCHER") {
    intent.target_type = "Ledger";
    intent.target_name = "Ravi " + id;
    intent.desired_state_json = R"({"name":"Ravi )" + id + R"(","parent":"Sundry Debtors"})";
  }
  ASSERT_TRUE(db.create_or_get_command(intent));
  ASSERT_TRUE(db.claim_command_for_dispatch(id));
  db.set_command_identity(id, cj::canonical_json(identity));
  // VERIFYING is reached by way of RESPONSE_RECEIVED, so this line runs for both states and the
  // next one only adds the second step.
  if (state == "RESPONSE_RECEIVED" || state == "VERIFYING") db.mark_command_response_received(id, "{}");
  if (state == "VERIFYING") db.mark_command_verifying(id);
  if (state == "OUTCOME_UNKNOWN") db.mark_command_outcome_unknown(id, cj::POST_OUTCOME_UNKNOWN);
  // Guards the tests against a misspelt state or a refused transition, which would otherwise leave
  // them working on the wrong kind of row.
  ASSERT_EQ(db.get_command(id)->text("state"), state);
}

ReadbackVerdict verdict(std::string status, std::string master_id = "", std::string guid = "") {
  ReadbackVerdict v;
  v.status = status;
  v.master_id = std::move(master_id);
  v.guid = std::move(guid);
  // The record is the evidence the pass stores with the row. Tests read its status back from
  // result_json when the row was settled and from reconciliation_json when it stayed open.
  v.record = {{"status", status}, {"proof", "test"}};
  return v;
}

ordered_json stored(const DbRow& row, const char* key) {
  // An empty column becomes JSON null, so a lookup of a key in the result gives a failed
  // comparison and not a parse error.
  return ordered_json::parse(row.text(key).value_or("null"));
}

TEST(VoucherReconciliation, EachReadbackStatusSettlesTheRowAsItProves) {
  struct Case {
    std::string status;
    std::string state;
    std::optional<std::string> outcome;
    int retry;
  };
  // Only proof closes a row: the first three statuses complete it, and only proven absence allows
  // a retry. The other four say nothing certain about the books, so the row stays OUTCOME_UNKNOWN
  // with retry off and can be taken up again.
  const std::vector<Case> cases = {
      {"CONFIRMED", "COMPLETED", "POSTED_CONFIRMED", 0},
      {"NEEDS_REVIEW", "COMPLETED", "POSTED_NEEDS_REVIEW", 0},
      {"ABSENT_PROVEN", "COMPLETED", "FAILED_SAFE_TO_RETRY", 1},
      {"UNAVAILABLE", "OUTCOME_UNKNOWN", "POST_OUTCOME_UNKNOWN", 0},
      {"AMBIGUOUS", "OUTCOME_UNKNOWN", "POST_OUTCOME_UNKNOWN", 0},
      {"WRONG_COMPANY", "OUTCOME_UNKNOWN", "POST_OUTCOME_UNKNOWN", 0},
      {"INVALID_IDENTITY", "OUTCOME_UNKNOWN", "POST_OUTCOME_UNKNOWN", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case gets its own harness and database, so the counts below refer to one row.
    BridgeHarness h;
    auto bridge = h.make();
    unresolved_row(*h.db, "v-1", "POST_VOUCHER", {{"company", kAcme.name}, {"expected_company_guid", kAcme.guid}});
    ordered_json seen_identity;
    log::ScopedCapture capture;
    const ReconcileCounts counts = bridge->reconcile_unresolved_post_commands([&](const DbRow&, const ordered_json& id) {
      seen_identity = id;
      return verdict(c.status, "4711", "guid-4711");
    });
    const auto row = h.row("v-1");
    EXPECT_EQ(row->text("state"), c.state);
    EXPECT_EQ(row->text("outcome_code"), c.outcome);
    EXPECT_EQ(row->integer("retry_allowed"), c.retry);
    EXPECT_EQ(counts.loaded, 1);
    // Together with loaded = 1 this shows that the row lands in exactly one of the four buckets.
    EXPECT_EQ(counts.confirmed + counts.needs_review + counts.safe_retry + counts.unresolved, 1);
    EXPECT_FALSE(counts.deferred);
    EXPECT_FALSE(row->text("reconcile_owner")) << "the lease is given back";
    EXPECT_EQ(seen_identity["company"], kAcme.name);
    if (c.state == "COMPLETED") {
      EXPECT_EQ(stored(*row, "result_json")["status"], c.status);
      // A completed row keeps its evidence as the result; the reconciliation column is filled for
      // rows that remain open.
      EXPECT_FALSE(row->text("reconciliation_json"));
    } else {
      EXPECT_EQ(stored(*row, "reconciliation_json")["status"], c.status);
      EXPECT_EQ(counts.unresolved, 1);
    }
    if (c.status == "CONFIRMED") {
      EXPECT_EQ(counts.confirmed, 1);
      EXPECT_EQ(row->text("tally_master_id"), "4711");
      EXPECT_EQ(row->text("tally_guid"), "guid-4711");
    }
    if (c.status == "ABSENT_PROVEN") {
      EXPECT_EQ(counts.safe_retry, 1);
      // The reason code records why a retry is allowed: absence was proven, which is different
      // from Tally merely not answering.
      EXPECT_EQ(stored(*row, "error_json")["reason_code"], "AUTHORITATIVE_ABSENCE_PROVEN");
    }
    EXPECT_EQ(lines_containing(*capture, "RECONCILE_POST loaded=1"), 1u);
    EXPECT_EQ(h.tally.import_count(), 0u) << "reconciliation never writes";
  }
}

TEST(VoucherReconciliation, TheEngineIsAskedWithTheRowsIdentityAndARaisedReadbackCostsOnlyItsRow) {
  BridgeHarness h;
  auto bridge = h.make();
  // An identity without ids takes the row's own; the company falls back to the row's.
  unresolved_row(*h.db, "v-1", "POST_VOUCHER", {{"voucher_number", "S/1"}}, "DISPATCHED", "2026-01-01T00:00:01+00:00");
  // The ids are written straight into the row's columns and left out of its identity, to show that
  // the query is filled from the columns.
  h.db->execute("UPDATE command_journal SET tally_guid = 'g-9', tally_master_id = '99' WHERE command_id = 'v-1'");
  unresolved_row(*h.db, "v-2", "POST_VOUCHER", {{"company", "Other"}, {"expected_company_guid", "guid-x"}},
                 "VERIFYING", "2026-01-01T00:00:02+00:00");
  std::vector<VoucherReadbackQuery> queries;
  bridge->reconciliation().set_voucher_engine([&](const VoucherReadbackQuery& q) {
    // The query is recorded before the throw, so the failed row's question can be checked as well.
    queries.push_back(q);
    if (queries.size() == 1) throw std::runtime_error("Tally went away");
    return verdict("CONFIRMED", "7", "g-7");
  });
  log::ScopedCapture capture;
  const ReconcileCounts counts = bridge->reconcile_unresolved_post_commands();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].company, kAcme.name);
  EXPECT_EQ(queries[0].expected_intent["guid"], "g-9");
  EXPECT_EQ(queries[0].expected_intent["master_id"], "99");
  EXPECT_EQ(queries[0].expected_intent["voucher_number"], "S/1");
  EXPECT_FALSE(queries[0].expected_company_guid) << "none recorded: the engine answers WRONG_COMPANY";
  EXPECT_EQ(queries[1].company, "Other");
  EXPECT_EQ(queries[1].expected_company_guid, "guid-x");
  // The row whose read-back threw is counted as unresolved, not dropped. The expected object lists
  // just five counts, so a further key in to_json() would fail the comparison.
  EXPECT_EQ(counts.to_json(),
            (ordered_json{{"loaded", 2}, {"confirmed", 1}, {"needs_review", 0}, {"safe_retry", 0}, {"unresolved", 1}}));
  // A raised read-back proves nothing, so v-1 keeps the state it had before the pass. Its lease is
  // released too, otherwise the next pass would have to wait for it to expire.
  EXPECT_EQ(h.row("v-1")->text("state"), "DISPATCHED");
  EXPECT_FALSE(h.row("v-1")->text("reconcile_owner"));
  EXPECT_EQ(h.row("v-2")->text("outcome_code"), "POSTED_CONFIRMED");
  EXPECT_EQ(lines_containing(*capture, "RECONCILE_READBACK_FAILED command_id=v-1 error=Tally went away"), 1u);
}

TEST(VoucherReconciliation, WhileTallyStrugglesThePassSendsNothing) {
  BridgeHarness h;
  // The setting is changed before make(), so the bridge is built with the circuit enabled.
  h.config->tally_adaptive_circuit_enabled = true;
  auto bridge = h.make();
  unresolved_row(*h.db, "v-1", "POST_VOUCHER", {{"company", kAcme.name}});
  unresolved_row(*h.db, "v-2", "POST_VOUCHER", {{"company", kAcme.name}});
  int asked = 0;
  bridge->reconciliation().set_voucher_engine([&](const VoucherReadbackQuery&) {
    ++asked;
    return verdict("CONFIRMED");
  });
  // The circuit is opened by hand, and the requests are cleared afterwards so that the empty list
  // below speaks for the pass alone.
  h.runtime->circuit.force_open("TEST");
  h.tally.clear_requests();
  log::ScopedCapture capture;
  const ReconcileCounts counts = bridge->reconcile_unresolved_post_commands();
  EXPECT_EQ(counts.loaded, 2);
  // Deferred rows are counted but not leased: v-1 has no owner after the pass, so a later pass can
  // take it at once.
  EXPECT_EQ(counts.deferred, 2);
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(h.tally.requests().empty());
  EXPECT_EQ(lines_containing(*capture, "POST_RECONCILE_SKIPPED | 2 unresolved - Tally is not answering well"), 1u);
  EXPECT_FALSE(h.row("v-1")->text("reconcile_owner"));
  // A caller's own read-back skips the trouble test.
  EXPECT_EQ(bridge->reconcile_unresolved_post_commands([](const DbRow&, const ordered_json&) {
              return verdict("CONFIRMED");
            }).confirmed,
            2);
}

TEST(VoucherReconciliation, ThePassStopsTakingRowsAfterItsBudget) {
  BridgeHarness h;
  auto bridge = h.make();
  // Creation times run from second 1 to second 4, which fixes the order in which the rows are
  // taken and lets the test name the two that were read.
  for (int i = 1; i <= 4; ++i) {
    unresolved_row(*h.db, "v-" + std::to_string(i), "POST_VOUCHER", {{"company", kAcme.name}}, "OUTCOME_UNKNOWN",
                   "2026-01-01T00:00:0" + std::to_string(i) + "+00:00");
  }
  std::vector<std::string> read;
  log::ScopedCapture capture;
  const ReconcileCounts counts = bridge->reconcile_unresolved_post_commands([&](const DbRow& row, const ordered_json&) {
    read.push_back(row.text("command_id").value_or(""));
    // The harness clock moves, so no real time passes. After v-1 the pass has used 11 seconds and
    // goes on; after v-2 it has used 22 and stops. The budget is checked between rows, so a
    // read-back that has started is allowed to finish.
    h.clock->advance(11);  // a slow read-back
    return verdict("CONFIRMED");
  });
  EXPECT_EQ(read, (std::vector<std::string>{"v-1", "v-2"}));
  EXPECT_EQ(counts.confirmed, 2);
  // The two rows left over are reported as deferred and stay unresolved for the next pass, as the
  // state of v-3 shows.
  EXPECT_EQ(counts.deferred, 2);
  EXPECT_EQ(lines_containing(*capture, "POST_RECONCILE_BUDGET | 2 left for the next round"), 1u);
  EXPECT_EQ(h.row("v-3")->text("state"), "OUTCOME_UNKNOWN");
}

TEST(VoucherReconciliation, ARowLeasedByAnotherLiveOwnerIsSkippedUntilTheLeaseExpires) {
  BridgeHarness h;
  auto bridge = h.make();
  unresolved_row(*h.db, "v-1", "POST_VOUCHER", {{"company", kAcme.name}});
  // Another owner holds the row with an hour left on its lease. The assertion makes sure the lease
  // was granted, as the test would otherwise show nothing about skipping.
  ASSERT_TRUE(h.db->claim_command_for_reconciliation("v-1", "other-agent:7",
                                                     time_format::utc_isoformat(time_format::now_epoch() + 3600)));
  int asked = 0;
  const auto readback = [&](const DbRow&, const ordered_json&) {
    ++asked;
    return verdict("CONFIRMED");
  };
  const ReconcileCounts counts = bridge->reconcile_unresolved_post_commands(readback);
  EXPECT_EQ(asked, 0);
  // The row is loaded, then passed over because the lease cannot be taken. Loaded can therefore be
  // larger than the sum of the outcome counts.
  EXPECT_EQ(counts.loaded, 1);
  EXPECT_EQ(counts.confirmed + counts.unresolved, 0) << "a skipped row is not counted";
  EXPECT_EQ(h.row("v-1")->text("reconcile_owner"), "other-agent:7");

  // The holder died: its lease lapses and the next pass settles the row.
  h.db->execute("UPDATE command_journal SET reconcile_lease_until = '2000-01-01T00:00:00+00:00'");
  EXPECT_EQ(bridge->reconcile_unresolved_post_commands(readback).confirmed, 1);
  // A search from the end limited to position 0 finds the text only at the start, so this checks
  // the prefix. The part after the colon is left open.
  EXPECT_EQ(bridge->reconciliation().lease_owner().rfind("agent-1:", 0), 0u);
}

TEST(MasterReconciliation, EachReadbackStatusSettlesAMasterRow) {
  struct Case {
    std::string status;
    std::string state;
    std::string outcome;
  };
  // The table differs from the voucher one in AMBIGUOUS: for a master it closes the row for
  // review, while a voucher row stays OUTCOME_UNKNOWN. Partial matches and conflicts also go to
  // review, and again only proven absence leads to a retry.
  const std::vector<Case> cases = {
      {"MATCHED", "COMPLETED", "MASTER_CONFIRMED"},
      {"PARTIAL_MATCH", "COMPLETED", "MASTER_NEEDS_REVIEW"},
      {"CONFLICT", "COMPLETED", "MASTER_NEEDS_REVIEW"},
      {"AMBIGUOUS", "COMPLETED", "MASTER_NEEDS_REVIEW"},
      {"ABSENT_PROVEN", "COMPLETED", "MASTER_ABSENT_SAFE_TO_RETRY"},
      {"UNAVAILABLE", "OUTCOME_UNKNOWN", "POST_OUTCOME_UNKNOWN"},
      {"WRONG_COMPANY", "OUTCOME_UNKNOWN", "POST_OUTCOME_UNKNOWN"},
      {"INVALID_IDENTITY", "OUTCOME_UNKNOWN", "POST_OUTCOME_UNKNOWN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    BridgeHarness h;
    auto bridge = h.make();
    unresolved_row(*h.db, "m-1", "CREATE_LEDGER", {{"company", kAcme.name}, {"expected_company_guid", kAcme.guid}});
    // A voucher row stands beside the master row so that the test can show the master pass neither
    // asks about it nor changes its state.
    unresolved_row(*h.db, "v-1", "POST_VOUCHER", {{"company", kAcme.name}});
    std::vector<MasterReadbackQuery> queries;
    bridge->reconciliation().set_master_engine([&](const MasterReadbackQuery& q) {
      queries.push_back(q);
      return verdict(c.status, "55", "g-55");
    });
    log::ScopedCapture capture;
    const ReconcileCounts counts = bridge->reconcile_unresolved_master_commands();
    ASSERT_EQ(queries.size(), 1u) << "voucher rows are not the master pass's";
    EXPECT_EQ(queries[0].company, kAcme.name);
    EXPECT_EQ(queries[0].master_type, "Ledger");
    // Type, name and parent come from the target columns and the desired state that unresolved_row
    // stored; the identity supplies the company and its GUID.
    EXPECT_EQ(queries[0].name, "Ravi m-1");
    EXPECT_EQ(queries[0].expected_state["parent"], "Sundry Debtors");
    EXPECT_EQ(queries[0].expected_company_guid, kAcme.guid);
    const auto row = h.row("m-1");
    EXPECT_EQ(row->text("state"), c.state);
    EXPECT_EQ(row->text("outcome_code"), c.outcome);
    EXPECT_EQ(counts.loaded, 1);
    if (c.outcome == "MASTER_CONFIRMED") {
      EXPECT_EQ(row->text("tally_guid"), "g-55");
    }
    if (c.outcome == "MASTER_NEEDS_REVIEW") {
      // A row sent to review still records the id that was found, so whoever looks into it knows
      // which master in Tally is meant.
      EXPECT_EQ(row->text("tally_master_id"), "55");
    }
    if (c.outcome == "MASTER_ABSENT_SAFE_TO_RETRY") {
      EXPECT_EQ(row->integer("retry_allowed"), 1);
      EXPECT_EQ(stored(*row, "error_json")["reason_code"], "MASTER_ABSENCE_PROVEN");
    }
    if (c.state != "COMPLETED") {
      EXPECT_EQ(stored(*row, "reconciliation_json")["status"], c.status);
    }
    EXPECT_EQ(lines_containing(*capture, "RECONCILE_MASTER loaded=1"), 1u);
    EXPECT_EQ(h.row("v-1")->text("state"), "OUTCOME_UNKNOWN");
  }
}

TEST(MasterReconciliation, WithoutAWiredEngineARowStaysUnresolved) {
  BridgeHarness h;
  auto bridge = h.make();
  // An empty engine replaces whatever make() wired. The pass must treat it like a failed
  // read-back: it logs the row, counts it as unresolved and leaves its state alone.
  bridge->reconciliation().set_master_engine({});
  unresolved_row(*h.db, "m-1", "CREATE_GROUP", {{"company", kAcme.name}});
  log::ScopedCapture capture;
  const ReconcileCounts counts = bridge->reconcile_unresolved_master_commands();
  EXPECT_EQ(counts.unresolved, 1);
  EXPECT_EQ(h.row("m-1")->text("state"), "OUTCOME_UNKNOWN");
  EXPECT_EQ(lines_containing(*capture, "MASTER_RECONCILE_READBACK_FAILED command_id=m-1"), 1u);
}

TEST(MasterReconciliation, TheBridgesOwnEngineAsksTallyAndAnAbsentMasterBecomesSafeToRetry) {
  BridgeHarness h;
  auto bridge = h.make();
  unresolved_row(*h.db, "m-1", "CREATE_LEDGER", {{"company", kAcme.name}});
  // Requests sent while the bridge was being built are dropped, so the search below covers only
  // what the pass sent.
  h.tally.clear_requests();
  bridge->reconcile_unresolved_master_commands();
  bool asked = false;
  // The name is searched in the raw request text, so the test does not depend on which element
  // carries it.
  for (const auto& r : h.tally.requests()) asked = asked || r.envelope.raw.find("Ravi m-1") != std::string::npos;
  EXPECT_TRUE(asked) << "the read-back names the master it looks for";
  EXPECT_EQ(h.row("m-1")->text("outcome_code"), "MASTER_ABSENT_SAFE_TO_RETRY");
}

// The bridge's own voucher read-back over books the fake Tally keeps.
struct VoucherBooks {
  VoucherBooks() {
    books.set_companies({BookCompany(kAcme.name, kAcme.guid)});
    books.set_active_probes(kAcme.name, kAcme.name);
    bridge = h.make();
  }
  // A post whose Import Tally never named a voucher for (the answer was lost, or it was a
  // rejection), stored as the journaled post stores it.
  void unnamed_post(const std::string& id, const std::string& xml) {
    const ordered_json hashed = {{"company", kAcme.name}, {"xml", xml}};
    CommandIntent intent = acme_intent(id, "POST_VOUCHER");
    // The hash and the stored payload are made from the same JSON object, so the row stays
    // consistent with itself.
    intent.payload_hash = cj::canonical_payload_hash(hashed);
    intent.payload_json = cj::canonical_json(hashed);
    ASSERT_TRUE(h.db->create_or_get_command(intent));
    ASSERT_TRUE(h.db->claim_command_for_dispatch(id));
    h.db->set_command_identity(id, cj::canonical_json(ordered_json{
                                       {"company", kAcme.name}, {"expected_company_guid", kAcme.guid}, {"master_id", ""}}));
    h.db->mark_command_outcome_unknown(id, cj::POST_OUTCOME_UNKNOWN);
  }
  // The GUID follows from the number: "S-41" gives "guid-S-41", which the tests use both as the
  // REMOTEID to search for and as the GUID they expect in the row. The two ledger amounts, -100
  // and 100, balance.
  static BookVoucher sale(const std::string& number, const std::string& date = "2025-04-01") {
    BookVoucher v(kAcme.name, "guid-" + number, date, "Sales", number, 3, 500);
    v.ledgers = {{"Cash", -100.0}, {"Sales", 100.0}};
    return v;
  }

  BridgeHarness h;
  FakeTallyBooks books{h.tally};
  FakeVoucherReadback readback{h.tally, books};
  std::shared_ptr<PlatformBridge> bridge;
};

// Puts the attribute directly after the first VOUCHER tag name, ahead of the attributes already
// there. The space at the end of the search text keeps longer tags such as VOUCHERTYPENAME from
// matching. XML without such a tag makes replace() throw std::out_of_range, which fails the test.
std::string with_remote_id(std::string xml, const std::string& remote_id) {
  const std::string at = "<VOUCHER ";
  return xml.replace(xml.find(at), at.size(), at + "REMOTEID=\"" + remote_id + "\" ");
}

TEST(VoucherReconciliation, APostTallyNeverNamedIsLookedUpByTheVoucherItsImportCarried) {
  struct Case {
    const char* name;
    std::string xml;
    std::vector<BookVoucher> in_books;
    std::optional<FakeAnswer> answer;
    std::string state;
    std::optional<std::string> outcome;
    std::string evidence_reason;  // of the read-back left in the row
  };
  const auto sale = [](const std::string& number, const std::string& date = "2025-04-01") {
    return VoucherBooks::sale(number, date);
  };
  const std::string plain = sales_voucher(kAcme.name, true, "S-41");
  // A voucher that is found closes the row for review and not as confirmed. In the second case the
  // books hold S-41 one day later and S-42 on the right day; each differs in one term, so absence
  // is proven. In the third the XML says S-9 while the books hold S-41, so only the REMOTEID can
  // lead to it.
  const std::vector<Case> cases = {
      {"found by type, number and date", plain, {sale("S-41")}, std::nullopt, "COMPLETED", "POSTED_NEEDS_REVIEW",
       ""},
      {"absent on its date", plain, {sale("S-41", "2025-04-02"), sale("S-42")}, std::nullopt, "COMPLETED",
       "FAILED_SAFE_TO_RETRY", ""},
      {"found by its REMOTEID", with_remote_id(sales_voucher(kAcme.name, true, "S-9"), "guid-S-41"),
       {sale("S-41")}, std::nullopt, "COMPLETED", "POSTED_NEEDS_REVIEW", ""},
      {"an answer holding another voucher proves nothing", plain, {},
       FakeAnswer{200, FakeTallyBooks::wrap_collection(FakeTallyBooks::voucher_xml(sale("S-99")))},
       "OUTCOME_UNKNOWN", "POST_OUTCOME_UNKNOWN", "READBACK_ANSWER_OUTSIDE_LOOKUP"},
      {"an Import naming neither", sales_voucher(kAcme.name, true, ""), {sale("S-41")}, std::nullopt,
       "OUTCOME_UNKNOWN", "POST_OUTCOME_UNKNOWN", "NO_AUTHORITATIVE_POST_IDENTITY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VoucherBooks b;
    b.books.add_vouchers(c.in_books);
    // A queued answer takes the place of what the books would give, which is how a reply about
    // voucher S-99 reaches a lookup for S-41. Without one, the read-back answers from the books.
    if (c.answer) b.readback.queue_answer(*c.answer);
    b.unnamed_post("v-1", c.xml);
    b.bridge->reconcile_unresolved_post_commands();
    const auto row = b.h.row("v-1");
    EXPECT_EQ(row->text("state"), c.state) << row->text("reconciliation_json").value_or("");
    EXPECT_EQ(row->text("outcome_code"), c.outcome);
    // The reason is checked only where the case names one, which is for the rows that stay open
    // and keep their evidence.
    if (!c.evidence_reason.empty()) {
      EXPECT_EQ(stored(*row, "reconciliation_json")["reason_code"], c.evidence_reason);
    }
    // The row started without any Tally id, so this GUID can only have come from the voucher found
    // in the books.
    if (c.outcome == "POSTED_NEEDS_REVIEW") {
      EXPECT_EQ(row->text("tally_guid"), "guid-S-41");
    }
    EXPECT_EQ(b.h.tally.import_count(), 0u) << "reconciliation never writes";
  }
}

TEST(VoucherReconciliation, AnAnswerThatIsNoExportNeverSettlesAPostedVoucherSafeToRetry) {
  VoucherBooks b;
  // The voucher is in the books throughout, so settling the row as safe to retry on any of these
  // answers would lead to a duplicate.
  b.books.add_voucher(VoucherBooks::sale("S-41"));
  b.unnamed_post("v-1", sales_voucher(kAcme.name, true, "S-41"));
  // All three answers arrive with status 200 and none holds a voucher: a web page, an error
  // element and an empty envelope. The status code and the lack of vouchers must not be taken as
  // proof of absence. The same row goes through all of them, since each pass leaves it unresolved.
  for (const FakeAnswer& answer : {FakeAnswer{200, "<html><body>Tally is restarting</body></html>"},
                                   FakeAnswer{200, "<ERROR>Company not loaded</ERROR>"},
                                   FakeAnswer{200, "<ENVELOPE></ENVELOPE>"}}) {
    SCOPED_TRACE(answer.body);
    b.readback.queue_answer(answer);
    EXPECT_EQ(b.bridge->reconcile_unresolved_post_commands().unresolved, 1);
    EXPECT_EQ(b.h.row("v-1")->text("state"), "OUTCOME_UNKNOWN");
    EXPECT_EQ(stored(*b.h.row("v-1"), "reconciliation_json")["status"], "UNAVAILABLE");
  }
  // Tally's own export then proves the voucher is in the books.
  EXPECT_EQ(b.bridge->reconcile_unresolved_post_commands().needs_review, 1);
  EXPECT_EQ(b.h.row("v-1")->text("outcome_code"), "POSTED_NEEDS_REVIEW");
}

TEST(LoopReconciliation, AnUnknownOutcomeLeftByARunningLoopIsSettledOnThePeriodicPass) {
  BridgeHarness h;
  auto bridge = h.make();
  int asked = 0;
  bridge->reconciliation().set_voucher_engine([&](const VoucherReadbackQuery&) {
    ++asked;
    return verdict("CONFIRMED", "1", "g-1");
  });
  // The loop starts and makes a pass while the journal is still empty, so the reconciliation at
  // the start cannot be what settles the row added next.
  bridge->loop_start();
  bridge->loop_pass();
  // The loop is running when a post ends with its outcome unknown.
  unresolved_row(*h.db, "v-1", "POST_VOUCHER", {{"company", kAcme.name}});
  bridge->loop_pass();
  EXPECT_EQ(asked, 0) << "not before the period";
  // The clock is moved one second past the interval, so the next pass is due without the test
  // having to wait.
  h.clock->advance(PlatformBridge::RECONCILE_INTERVAL_S + 1);
  bridge->loop_pass();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(h.row("v-1")->text("outcome_code"), "POSTED_CONFIRMED");
}

TEST(LoopReconciliation, TheLoopStartSettlesRowsLeftByAnEarlierRunUnlessSwitchedOff) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on);
    BridgeHarness h;
    // The switch is set before make() and lasts for one round of the loop, so the two settings do
    // not affect each other.
    env::ScopedEnv sw("DURABLE_POST_RECONCILIATION_ENABLED", on ? "1" : "0");
    auto bridge = h.make();
    unresolved_row(*h.db, "v-1", "POST_VOUCHER", {{"company", kAcme.name}});
    bridge->reconciliation().set_voucher_engine([](const VoucherReadbackQuery&) { return verdict("ABSENT_PROVEN"); });
    // No loop_pass() follows, so a settled row can only be the work of loop_start(). With the
    // switch off, the row keeps the outcome it was left with.
    bridge->loop_start();
    EXPECT_EQ(h.row("v-1")->text("outcome_code"), on ? "FAILED_SAFE_TO_RETRY" : "POST_OUTCOME_UNKNOWN");
  }
}

}  // namespace
}  // namespace tally_agent::testing
