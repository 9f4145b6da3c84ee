/*
 * Exercises the bridge's read commands end to end: a command type and JSON payload go in, and the
 * tests check the result, the requests that reached the fake Tally and, in one case, what reached
 * the cloud. ReadRig scripts one open company and its ledgers, builds the bridge and offers run()
 * as the short way in. A test changes the fake's state between commands on the same rig, so the
 * order of the steps within a test matters. Several tests prove a refusal by counting requests,
 * because an error code alone would not show that Tally was left alone.
 */
#include "tally_agent/bridge/read_commands.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_tally_books.hpp"
#include "tally_agent/bridge/bridge_harness.hpp"

namespace tally_agent::testing {
namespace {

using nlohmann::ordered_json;

// Ledgers with an even index go under Sundry Debtors and odd ones under Sales Accounts, so a test
// can work out the group from the position: index 499 is odd and belongs to Sales Accounts. With n
// = 0 the result is an empty string.
std::string ledgers_xml(int n) {
  std::string xml;
  for (int i = 0; i < n; ++i) {
    xml += "<LEDGER><NAME>Ledger " + std::to_string(i) + "</NAME><PARENT>" +
           (i % 2 == 0 ? "Sundry Debtors" : "Sales Accounts") + "</PARENT><GUID>l" + std::to_string(i) +
           "</GUID></LEDGER>";
  }
  return xml;
}

// The report carries its own period, April 2024, which differs from the period the period guard is
// later found holding. The company is pasted in without XML escaping, so pass only names free of
// markup characters.
std::string dated_report(const std::string& company) {
  return "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Data</TYPE><ID>Raw Day "
         "Book</ID></HEADER><BODY><DESC><STATICVARIABLES><SVCURRENTCOMPANY>" +
         company +
         "</SVCURRENTCOMPANY><SVFROMDATE TYPE=\"Date\">20240401</SVFROMDATE><SVTODATE "
         "TYPE=\"Date\">20240430</SVTODATE></STATICVARIABLES></DESC></BODY></ENVELOPE>";
}

struct ReadRig {
  ReadRig() {
    // The tax number is set before set_companies hands the company over; the fingerprint test
    // expects to read this same value back.
    BookCompany acme{kAcme.name, kAcme.guid};
    acme.gstin = "27ABCDE1234F1Z5";
    books.set_companies({acme});
    books.set_active_probes(kAcme.name, kAcme.name);
    books.set_master_xml("HVRLedgers", ledgers_xml(3));
    h.tally.on_id("Raw Day Book", [](const TallyEnvelope&) {
      return FakeAnswer{200, "<ENVELOPE><DATA>day book</DATA></ENVELOPE>"};
    });
    // The bridge is built last, once the books and the day book answer are in place, so whatever
    // it asks while starting meets a complete fake.
    h.make();
  }
  CommandResult run(const std::string& type, const ordered_json& payload = ordered_json::object()) {
    return h.bridge->execute_command(type, payload);
  }
  std::size_t requests_with(const std::string& id) const { return h.tally.requests_with_id(id).size(); }

  // The harness must be declared before the books, because members are initialised in declaration
  // order and the books are constructed from h.tally.
  BridgeHarness h;
  FakeTallyBooks books{h.tally};
};

TEST(ReadCommands, ConnectionStatusAndActiveCompanyAgainstTheBooks) {
  ReadRig r;
  const CommandResult test = r.run("TEST_CONNECTION");
  EXPECT_TRUE(test.success());
  EXPECT_EQ(test.get("reachable"), true);
  EXPECT_TRUE(test.get("latency_ms").is_number_integer());
  EXPECT_EQ(test.get("active_company"), kAcme.name);
  EXPECT_EQ(r.run("FETCH_ACTIVE_COMPANY").get("active_company"), kAcme.name);
  const CommandResult status = r.run("REFRESH_TALLY_STATUS");
  EXPECT_EQ(status.get("reachable"), true);
  EXPECT_EQ(status.get("active_company"), kAcme.name);

  // Both the company list and the active probes are emptied, so neither source can still supply a
  // name. Tally keeps answering here, which separates "no company open" from "not reachable"
  // below.
  r.books.set_companies({});
  r.books.set_active_probes(std::nullopt, std::nullopt);
  EXPECT_TRUE(r.run("FETCH_ACTIVE_COMPANY").get("active_company").is_null());
  EXPECT_EQ(r.run("FETCH_COMPANY_FINGERPRINT").error_code(), "NO_COMPANY");

  // With the port closed, TEST_CONNECTION fails with a code but still reports reachable and an
  // integer latency. REFRESH_TALLY_STATUS is checked only for its fields: reachable is false and
  // the company is null, not the name seen earlier.
  r.h.tally.stop_listening();
  const CommandResult closed = r.run("TEST_CONNECTION");
  EXPECT_FALSE(closed.success());
  EXPECT_EQ(closed.error_code(), "TALLY_NOT_RUNNING");
  EXPECT_EQ(closed.get("reachable"), false);
  EXPECT_TRUE(closed.get("latency_ms").is_number_integer());
  const CommandResult down = r.run("REFRESH_TALLY_STATUS");
  EXPECT_EQ(down.get("reachable"), false);
  EXPECT_TRUE(down.get("active_company").is_null());
  r.h.tally.resume_listening();
}

TEST(ReadCommands, FingerprintKeysFromTheCompanyListAndProfile) {
  ReadRig r;
  const CommandResult fp = r.run("FETCH_COMPANY_FINGERPRINT");
  ASSERT_TRUE(fp.success()) << fp.json().dump();
  EXPECT_EQ(fp.get("tally_company_name"), kAcme.name);
  EXPECT_EQ(fp.get("tally_company_guid"), kAcme.guid);
  EXPECT_EQ(fp.get("gstin"), "27ABCDE1234F1Z5");
  EXPECT_EQ(fp.get("books_from"), "2025-04-01");
  EXPECT_EQ(fp.get("base_currency"), "INR");
  EXPECT_TRUE(fp.get("server_machine").is_string());
  // These two keys are checked for presence only, so a fingerprint that has no value for them must
  // still carry the keys.
  for (const char* key : {"pan", "financial_year_from"}) EXPECT_TRUE(fp.has(key)) << key;
}

TEST(ReadCommands, LedgerCommandsReadTheActiveCompanysLedgersWithTheirGroups) {
  ReadRig r;
  // 800 ledgers exceed the 500 rows that FETCH_LEDGER_MASTERS returns, so the test sees both the
  // full count from SYNC_MASTERS and the cut list.
  r.books.set_master_xml("HVRLedgers", ledgers_xml(800));
  const CommandResult synced = r.run("SYNC_MASTERS");
  ASSERT_TRUE(synced.success()) << synced.json().dump();
  EXPECT_EQ(synced.get("ledger_count"), 800);
  // One request for all 800 ledgers, naming the active company, shows that the sync neither reads
  // twice nor leaves the choice of company to Tally.
  const auto reads = r.h.tally.requests_with_id("HVRLedgers");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].envelope.current_companies, std::vector<std::string>{kAcme.name});

  const CommandResult listed = r.run("FETCH_LEDGER_MASTERS");
  const ordered_json ledgers = listed.get("ledgers");
  ASSERT_EQ(ledgers.size(), 500u);
  EXPECT_EQ(ledgers[0], ordered_json({{"name", "Ledger 0"}, {"group", "Sundry Debtors"}}));
  // The last row kept is index 499, so the cut takes the first 500 in Tally's order.
  EXPECT_EQ(ledgers[499], ordered_json({{"name", "Ledger 499"}, {"group", "Sales Accounts"}}));

  // A failed read is a failure, never a company without ledgers.
  r.h.tally.on_id("HVRLedgers", [](const TallyEnvelope&) { return FakeAnswer{500, "down"}; });
  EXPECT_EQ(r.run("SYNC_MASTERS").error_code(), "SYNC_ERROR");
  EXPECT_EQ(r.run("FETCH_LEDGER_MASTERS").error_code(), "FETCH_ERROR");
  r.books.set_master_xml("HVRLedgers", ledgers_xml(3));
  r.books.set_companies({});
  r.books.set_active_probes(std::nullopt, std::nullopt);
  EXPECT_EQ(r.run("SYNC_MASTERS").error_code(), "SYNC_ERROR");
}

TEST(ReadCommands, RawTallyDataRunsUnderThePeriodGuardAndChecksTheCompany) {
  ReadRig r;
  EXPECT_EQ(r.run("FETCH_TALLY_DATA").error_code(), "MISSING_XML");
  // A timeout that is not a number is reported as a command error; it is not replaced by a
  // default.
  EXPECT_EQ(r.run("FETCH_TALLY_DATA", {{"xml", dated_report(kAcme.name)}, {"timeout", "soon"}}).error_code(),
            "FETCH_TALLY_DATA_ERROR");

  // The XML and the company argument agree with each other but not with the open company. The
  // refusal has to come before the report is sent, hence the zero count below.
  const CommandResult other = r.run("FETCH_TALLY_DATA", {{"xml", dated_report("Other Books")}, {"company", "Other Books"}});
  EXPECT_EQ(other.error_code(), "COMPANY_CHANGED");
  EXPECT_EQ(other.error_message(), "Company changed: expected 'Other Books', Tally has 'Acme Traders' open.");
  EXPECT_EQ(r.requests_with("Raw Day Book"), 0u);

  // The company is spelled in another case than the open one and must still match; the held period
  // is looked up under that spelling too.
  const CommandResult got =
      r.run("FETCH_TALLY_DATA", {{"xml", dated_report(kAcme.name)}, {"company", "acme TRADERS"}, {"timeout", 30}});
  ASSERT_TRUE(got.success()) << got.json().dump();
  EXPECT_EQ(got.get("response_xml"), "<ENVELOPE><DATA>day book</DATA></ENVELOPE>");
  // The length counts the whole body: 10 for the opening ENVELOPE tag, 6 for DATA, 8 for the text,
  // 7 and 11 for the closing tags, 42 in all.
  EXPECT_EQ(got.get("response_len"), 42);
  EXPECT_EQ(r.requests_with("Raw Day Book"), 1u);
  // The guard read the person's period before the report and holds it to put back.
  const auto held = r.h.runtime->period_guard.held_period("acme TRADERS");
  ASSERT_TRUE(held);
  // This is the start of the person's period. The report asked for 20240401, so a guard that had
  // recorded the report's dates would fail here.
  EXPECT_EQ(held->from, "20250401");
  const auto all = r.h.tally.requests();
  // Both positions start one past the end. If the period was not read at all, period_at stays at
  // all.size() and the comparison below fails. The first period read is kept, since the guard may
  // ask again later.
  std::size_t period_at = all.size(), report_at = all.size();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].envelope.id == "WexelCurrentPeriod" && period_at == all.size()) period_at = i;
    if (all[i].envelope.id == "Raw Day Book") report_at = i;
  }
  EXPECT_LT(period_at, report_at);

  // A 200 with no body is a failure for a read. The import test below gives the same kind of
  // answer a different meaning.
  r.h.tally.on_id("Raw Day Book", [](const TallyEnvelope&) { return FakeAnswer{200, ""}; });
  EXPECT_EQ(r.run("FETCH_TALLY_DATA", {{"xml", dated_report(kAcme.name)}}).error_code(), "EMPTY_RESPONSE");
}

// An Import the cloud sent as raw XML went to Tally and no answer came back: it may be in the
// books, so the answer says so and never invites a resend.
TEST(ReadCommands, AnUnansweredRawImportIsAnUnknownOutcomeNeverAnEmptyResponse) {
  struct Case {
    const char* name;
    Fault fault;
    int timeout;
  };
  const std::vector<Case> cases = {
      {"the wire time-out", Fault{FaultKind::Hang}, 1},
      {"the connection closed without a byte", Fault{FaultKind::CloseNoAnswer}, 30},
      {"an empty answer", Fault{FaultKind::EmptyOk}, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadRig r;
    r.h.tally.inject(c.fault, 1, "Vouchers");
    const CommandResult answer = r.h.bridge->execute_with_deadline(
        "FETCH_TALLY_DATA", {{"xml", sales_voucher(kAcme.name)},
                             {"company", kAcme.name},
                             {"expected_company_guid", kAcme.guid},
                             {"timeout", c.timeout}});
    EXPECT_FALSE(answer.success());
    EXPECT_EQ(answer.error_code(), "POST_OUTCOME_UNKNOWN") << answer.json().dump();
    EXPECT_NE(answer.error_message().value_or("").find("Do not resend."), std::string::npos);
    // The result must not claim that nothing was sent, as that would tell the caller a resend is
    // harmless.
    EXPECT_NE(answer.get("nothing_sent"), true);
    EXPECT_EQ(r.h.tally.import_count(), 1u) << "sent once, never again";
  }
}

TEST(ReadCommands, BackgroundRawReadIsDeferredWhileTallyCoolsAndNothingIsSent) {
  ReadRig r;
  // One slow day book read is noted by hand to start the cooling. The assertion after it matters:
  // without cooling, the command would not be deferred and the checks would test nothing.
  r.h.runtime->pressure.note("Raw Day Book", 200000, true);
  ASSERT_TRUE(r.h.runtime->pressure.cooling());
  r.h.tally.clear_requests();
  const CommandResult deferred =
      r.run("FETCH_TALLY_DATA", {{"xml", dated_report(kAcme.name)}, {"company", kAcme.name}, {"background", true}});
  EXPECT_EQ(deferred.error_code(), "TALLY_SLOW_BACKGROUND_DEFERRED");
  EXPECT_GE(deferred.get("retry_after_seconds").get<long long>(), 1);
  EXPECT_TRUE(r.h.tally.requests().empty());
  // A foreground read still goes to Tally.
  EXPECT_TRUE(r.run("FETCH_TALLY_DATA", {{"xml", dated_report(kAcme.name)}}).success());
}

TEST(ReadCommands, MasterFetchesCheckArgumentsAndCompanyBeforeReading) {
  ReadRig r;
  struct Case {
    std::string type;
    ordered_json payload;
    std::string code;
  };
  const Case cases[] = {
      {"FETCH_MASTER_IDENTITY_SET", ordered_json::object(), "MISSING_MASTER_TYPE"},
      {"FETCH_MASTER_IDENTITY_SET", {{"master_type", "ledger"}}, "UNSUPPORTED_MASTER_TYPE"},
      {"FETCH_MASTER_IDENTITY_SET", {{"master_type", "Ledger"}, {"company", "Other Books"}}, "WRONG_COMPANY"},
      {"FETCH_MASTER_DETAIL", {{"master_type", "Ledger"}}, "MISSING_MASTER_ARGS"},
      {"FETCH_MASTER_DETAIL", {{"master_type", "Ledger"}, {"master_name", "Cash"}, {"company", "Other Books"}},
       "WRONG_COMPANY"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.run(c.type, c.payload).error_code(), c.code) << c.payload.dump();
  EXPECT_EQ(r.run("FETCH_MASTER_IDENTITY_SET", {{"master_type", "Ledger"}, {"company", "Other Books"}}).error_message(),
            "expected 'Other Books' but 'Acme Traders' is open in Tally");
  EXPECT_EQ(r.requests_with("HVRLedgers"), 0u);
  // An empty read is never submitted.
  r.books.set_master_xml("HVRLedgers", "");
  EXPECT_EQ(r.run("FETCH_MASTER_IDENTITY_SET", {{"master_type", "Ledger"}, {"company", kAcme.name}}).error_code(),
            "EMPTY_READ");
  EXPECT_EQ(r.h.cloud.count(cloud_routes::kMasterIdentity), 0u);
}

TEST(ReadCommands, VoucherVerificationSwitchedOffNeverTouchesTallyNorVerifies) {
  ReadRig r;
  r.h.tally.clear_requests();
  // The GUID is given as voucher_guid and comes back as tally_guid, so the caller can tell which
  // voucher the refusal concerns.
  const CommandResult off = r.run("VERIFY_VOUCHER", {{"voucher_guid", "g-1"}, {"company", kAcme.name}});
  EXPECT_FALSE(off.success());
  EXPECT_EQ(off.error_code(), "VERIFICATION_NOT_IMPLEMENTED");
  EXPECT_EQ(off.get("verified"), false);
  EXPECT_EQ(off.get("status"), "UNAVAILABLE");
  EXPECT_EQ(off.get("tally_guid"), "g-1");
  EXPECT_TRUE(r.h.tally.requests().empty());

  env::ScopedEnv on("AUTHORITATIVE_VOUCHER_READBACK_ENABLED", " Yes ");
  // Even with the switch set, a GUID without a company does not lead to a verified result.
  const CommandResult unresolved = r.run("VERIFY_VOUCHER", {{"tally_guid", "g-1"}});
  EXPECT_FALSE(unresolved.success());
  EXPECT_EQ(unresolved.get("verified"), false);
}

}  // namespace
}  // namespace tally_agent::testing
