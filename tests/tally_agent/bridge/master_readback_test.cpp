/*
 * Checks the engine that reads one master back from Tally and judges it against the wanted fields.
 * A read goes through fixed stages: the identity is checked, then the open company, then one
 * collection export is sent, the company is checked again, and the candidates found are counted
 * and compared. The tests cut in at each stage with prepared answers or faults and look at the
 * status, the reason code and the number of requests. The rule behind most of them is that absence
 * may be claimed only from a healthy, empty answer. The last test covers the comparison of single
 * values by kind.
 */
#include "tally_agent/bridge/master_readback.hpp"

#include <deque>
#include <mutex>

#include <gtest/gtest.h>

#include "fakes/fake_tally_books.hpp"
#include "tally_agent/bridge/bridge_harness.hpp"

namespace tally_agent::testing {
namespace {

using nlohmann::ordered_json;
using Kind = MasterFieldKind;

// Must equal the ID the engine sends: the fake picks its answer by it, and the tests count the
// read-back requests by it, apart from the company checks.
constexpr const char* kMasterReadbackId = "Wexel Master Readback";

// Acme open and active; the master read-back answered with the collection elements given.
struct MasterBooks {
  // The handler keeps a pointer to this object, so the object has to stay where it was built while
  // requests can arrive.
  MasterBooks() {
    books.set_companies({BookCompany(kAcme.name, kAcme.guid)});
    books.set_active_probes(kAcme.name, kAcme.name);
    h.tally.on_id(kMasterReadbackId, [this](const TallyEnvelope&) {
      std::lock_guard lock(mu);
      // With nothing queued the answer is a healthy empty collection, which means "no such
      // master". A test that wants anything else has to queue it before the read.
      if (answers.empty()) return FakeAnswer{200, FakeTallyBooks::wrap_collection("")};
      FakeAnswer a = answers.front();
      answers.pop_front();
      return a;
    });
  }
  void holds(const std::string& elements) { answer(FakeAnswer{200, FakeTallyBooks::wrap_collection(elements)}); }
  // Answers are handed out in the order they were queued, one for each read-back request.
  void answer(FakeAnswer a) {
    std::lock_guard lock(mu);
    answers.push_back(std::move(a));
  }
  // Leaves out the registered GUID, so only the company's name is checked. Leaving it out is not
  // the same as passing an empty optional, which the engine refuses.
  MasterReadbackResult read(const std::string& type, const std::string& name, const ordered_json& expected) {
    return MasterReadbackEngine(*h.client).readback(kAcme.name, type, name, expected);
  }
  std::size_t readback_requests() const { return h.tally.requests_with_id(kMasterReadbackId).size(); }

  BridgeHarness h;
  // Declared after h because it is built from h.tally, and members are built in the order of their
  // declaration.
  FakeTallyBooks books{h.tally};
  std::mutex mu;
  std::deque<FakeAnswer> answers;
};

// The parent has two blanks and a small d, and the balance a thousands separator, so a match has
// to come from the comparison rules and not from equal text.
const std::string kLedger =
    "<LEDGER NAME=\"Cash Customer\"><NAME>Cash Customer</NAME><PARENT>Sundry  debtors</PARENT><GUID>lg-1</GUID>"
    "<MASTERID>55</MASTERID><ALTERID>9</ALTERID><GSTIN>27AAAAA0000A1Z5</GSTIN><ISBILLWISEON>Yes</ISBILLWISEON>"
    "<OPENINGBALANCE>-1,000.00</OPENINGBALANCE></LEDGER>";

// A result without a reason code reads as an empty string, so a comparison fails cleanly instead
// of reading an empty optional.
std::string reason(const MasterReadbackResult& r) { return r.reason_code.value_or(""); }

// Compared character by character. The name loses its outer blanks and has its & escaped inside
// the formula. The FETCH list is the same for a ledger as for a unit or a stock item, which is why
// it holds fields a ledger does not have. The engine can compare only what is on this list.
TEST(MasterReadbackRequest, IsTheExactCollectionExport) {
  MasterBooks b;
  b.read("Ledger", " Cash & Carry ", ordered_json::object());
  const auto sent = b.h.tally.requests_with_id(kMasterReadbackId);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].envelope.raw,
            "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</TYPE>"
            "<ID>Wexel Master Readback</ID></HEADER><BODY><DESC><STATICVARIABLES>"
            "<SVCURRENTCOMPANY>Acme Traders</SVCURRENTCOMPANY></STATICVARIABLES><TDL><TDLMESSAGE>"
            "<SYSTEM TYPE=\"Formulae\" NAME=\"WexelMasterFilter\">$Name = \"Cash &amp; Carry\"</SYSTEM>"
            "<COLLECTION NAME=\"Wexel Master Readback\"><TYPE>Ledger</TYPE><FILTER>WexelMasterFilter</FILTER>"
            "<FETCH>NAME, PARENT, GUID, MASTERID, ALTERID, GSTIN, INCOMETAXNUMBER, LEDSTATENAME, ISBILLWISEON, "
            "OPENINGBALANCE, BASEUNITS, DECIMALPLACES, ORIGINALNAME, ISSIMPLEUNIT</FETCH></COLLECTION>"
            "</TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>");
}

// A read that failed must end as UNAVAILABLE and not as ABSENT_PROVEN, because a caller could take
// the latter as leave to create the master.
TEST(MasterReadback, AFailedOrUnhealthyReadIsNeverProofOfAbsence) {
  struct Case {
    const char* name;
    std::optional<FakeAnswer> answer;
    std::optional<Fault> fault;
    // Empty where the error text is not fixed by this test; that some error is given is still
    // checked.
    std::string error;
  };
  // The answers come with status 200, so the content has to decide. The line error is found even
  // with blanks inside its tag, and a bare envelope or a body without data is an error too,
  // although neither holds an error text.
  const std::vector<Case> cases = {
      {"no answer", std::nullopt, Fault{FaultKind::CloseNoAnswer}, ""},
      {"empty", FakeAnswer{200, " "}, std::nullopt, "EMPTY_RESPONSE"},
      {"line error", FakeAnswer{200, "<ENVELOPE><BODY><DATA>< LINEERROR >No company</LINEERROR></DATA></BODY></ENVELOPE>"},
       std::nullopt, "TALLY_ERROR_RESPONSE"},
      {"status 0", FakeAnswer{200, "<ENVELOPE><HEADER><STATUS>0</STATUS></HEADER><BODY/></ENVELOPE>"}, std::nullopt,
       "TALLY_ERROR_RESPONSE"},
      {"unknown request", FakeAnswer{200, "<RESPONSE>Unknown Request, cannot be processed</RESPONSE>"}, std::nullopt,
       "TALLY_ERROR_RESPONSE"},
      {"unparseable", FakeAnswer{200, "<ENVELOPE><BODY><LEDGER>"}, std::nullopt, ""},
      // Answers of 200 that are no export at all.
      {"an error page", FakeAnswer{200, "<html><body><h1>Service unavailable</h1></body></html>"}, std::nullopt,
       "TALLY_ERROR_RESPONSE"},
      {"an error element", FakeAnswer{200, "<ERROR>Company not loaded</ERROR>"}, std::nullopt, "TALLY_ERROR_RESPONSE"},
      {"an error inside the envelope",
       FakeAnswer{200, "<ENVELOPE><BODY><DATA><ERROR>Company not loaded</ERROR></DATA></BODY></ENVELOPE>"},
       std::nullopt, "TALLY_ERROR_RESPONSE"},
      {"a bare envelope", FakeAnswer{200, "<ENVELOPE></ENVELOPE>"}, std::nullopt, "TALLY_ERROR_RESPONSE"},
      {"a body without data", FakeAnswer{200, "<ENVELOPE><HEADER><STATUS>1</STATUS></HEADER><BODY><DESC/></BODY></ENVELOPE>"},
       std::nullopt, "TALLY_ERROR_RESPONSE"},
  };
  for (const auto& c : cases) {
    MasterBooks b;
    if (c.answer) b.answer(*c.answer);
    // The fault is tied to the read-back's ID, so the company check before it still gets its
    // proper answer.
    if (c.fault) b.h.tally.inject(*c.fault, 1, kMasterReadbackId);
    const auto r = b.read("Ledger", "Cash Customer", ordered_json{{"parent", "Sundry Debtors"}});
    EXPECT_EQ(r.status, MasterReadbackStatus::UNAVAILABLE) << c.name;
    EXPECT_EQ(reason(r), "MASTER_READBACK_FAILED") << c.name;
    EXPECT_TRUE(r.actual.contains("error")) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(r.actual["error"], c.error) << c.name;
    }
    // A second read would find the queue empty, get the healthy empty collection and turn the
    // failure into a proof of absence.
    EXPECT_EQ(b.readback_requests(), 1u) << c.name << ": sent once, never retried";
  }
}

TEST(MasterReadback, CandidatesDecideAbsentAmbiguousOrCompared) {
  {
    MasterBooks b;
    // An element whose name is blank in both places is no candidate, so the count stays 0 and the
    // absence counts as proved.
    b.holds("<LEDGER NAME=\"\"><NAME> </NAME></LEDGER>");
    const auto r = b.read("Ledger", "Cash Customer", ordered_json{{"parent", "Sundry Debtors"}});
    EXPECT_EQ(r.status, MasterReadbackStatus::ABSENT_PROVEN);
    EXPECT_EQ(reason(r), "MASTER_NOT_FOUND");
    EXPECT_EQ(r.candidate_count, 0);
    EXPECT_EQ(r.expected, (ordered_json{{"parent", "Sundry Debtors"}}));
  }
  {
    MasterBooks b;
    // The first group has its name in the attribute, the second in the child element. Both count,
    // and with two candidates no comparison is tried.
    b.holds("<GROUP NAME=\"Debtors\"><PARENT>Primary</PARENT></GROUP><GROUP><NAME>Debtors</NAME></GROUP>");
    const auto r = b.read("Group", "Debtors", ordered_json::object());
    EXPECT_EQ(r.status, MasterReadbackStatus::AMBIGUOUS);
    EXPECT_EQ(reason(r), "MULTIPLE_EXACT_MASTER_MATCHES");
    EXPECT_EQ(r.candidate_count, 2);
  }
  {
    MasterBooks b;
    b.holds(kLedger);
    // Each wanted value differs from the stored text but means the same: letter case and double
    // blanks in the parent, case in the GSTIN, "1" for Yes, and the number -1000 for "-1,000.00".
    const auto r = b.read("Ledger", "Cash Customer",
                          ordered_json{{"parent", "sundry debtors"},
                                       {"gstin", "27aaaaa0000a1z5"},
                                       {"is_billwise_on", "1"},
                                       {"opening_balance", -1000},
                                       {"pan", ""}});
    EXPECT_EQ(r.status, MasterReadbackStatus::MATCHED) << r.to_json().dump();
    EXPECT_EQ(reason(r), "MASTER_MATCHED");
    EXPECT_EQ(r.master_id, "55");
    EXPECT_EQ(r.guid, "lg-1");
    EXPECT_EQ(r.alter_id, "9");
    EXPECT_EQ(r.candidate_count, 1);
    EXPECT_FALSE(r.comparison.contains("pan"));  // an empty desired value is not compared
    // The record keeps both values as they were given; the folding of case and blanks serves the
    // comparison alone.
    EXPECT_EQ(r.comparison["parent"],
              (ordered_json{{"expected", "sundry debtors"}, {"actual", "Sundry  debtors"}, {"matched", true}}));
    std::vector<std::string> keys;
    // Held in a variable because items() only refers to the object; looping over the items of a
    // temporary would leave them pointing at nothing.
    const ordered_json record = r.to_json();
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    // ordered_json keeps the order of insertion, so this fixes the order of the keys as well as
    // their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "master_type", "master_name", "master_id", "guid", "alter_id",
                                              "reason_code", "candidate_count", "expected", "actual", "comparison"}));
  }
  {
    MasterBooks b;
    b.holds(kLedger);
    // The parent matches and the bill-wise flag does not (No against Yes). One match among the
    // differences makes it partial; without any match it is a conflict, as in the next case.
    const auto r = b.read("Ledger", "Cash Customer", ordered_json{{"parent", "Sundry Debtors"}, {"is_billwise_on", "No"}});
    EXPECT_EQ(r.status, MasterReadbackStatus::PARTIAL_MATCH);
    EXPECT_EQ(reason(r), "MASTER_PARTIAL_MATCH");
  }
  {
    MasterBooks b;
    b.holds(kLedger);
    const auto r = b.read("Ledger", "Cash Customer", ordered_json{{"parent", "Capital Account"}});
    EXPECT_EQ(r.status, MasterReadbackStatus::CONFLICT);
    EXPECT_EQ(reason(r), "MASTER_CONFLICT");
    EXPECT_EQ(r.comparison["parent"]["matched"], false);
  }
}

TEST(MasterReadback, ADesiredFieldTheReadDoesNotFetchNeverMatches) {
  MasterBooks b;
  // Even a node that happens to carry such elements: the read asks Tally for none of them.
  b.holds("<STOCKITEM NAME=\"Widget\"><PARENT>Primary</PARENT><BASEUNITS>Nos</BASEUNITS><HSNCODE>8471</HSNCODE>"
          "</STOCKITEM>");
  const auto r = b.read("StockItem", "Widget",
                        ordered_json{{"parent", "Primary"}, {"base_unit", "nos"}, {"hsn_code", "8471"}, {"gst_rate", 18}});
  EXPECT_EQ(r.status, MasterReadbackStatus::PARTIAL_MATCH) << r.to_json().dump();
  EXPECT_EQ(reason(r), "MASTER_PARTIAL_MATCH");
  std::vector<std::string> compared;
  for (const auto& [key, value] : r.comparison.items()) compared.push_back(key);
  EXPECT_EQ(compared, (std::vector<std::string>{"parent", "base_unit", "hsn_code", "gst_rate"}));
  EXPECT_EQ(r.comparison["hsn_code"], (ordered_json{{"expected", "8471"}, {"actual", nullptr}, {"matched", false}}));
  EXPECT_EQ(r.comparison["gst_rate"]["matched"], false);
  // With nothing else desired there is no match at all.
  MasterBooks c;
  c.holds("<STOCKITEM NAME=\"Widget\"><PARENT>Primary</PARENT></STOCKITEM>");
  // The one wanted field cannot be read, so nothing matches and the result is a conflict. A field
  // left out in silence would have looked like a match.
  EXPECT_EQ(reason(c.read("StockItem", "Widget", ordered_json{{"hsn_code", "8471"}})), "MASTER_CONFLICT");
}

TEST(MasterReadback, AUnitComparesItsFormalNameWithTheNameElement) {
  MasterBooks b;
  b.holds("<UNIT NAME=\"Nos\"><NAME>Nos</NAME><ORIGINALNAME>Numbers</ORIGINALNAME><DECIMALPLACES>0</DECIMALPLACES></UNIT>");
  // The fields go crosswise: formal_name is compared with NAME ("Nos") and symbol with
  // ORIGINALNAME ("Numbers"). Compared the other way round, both would differ.
  const auto r = b.read("Unit", "Nos", ordered_json{{"formal_name", "nos"}, {"symbol", "Numbers"}, {"decimal_places", "0"}});
  EXPECT_EQ(r.status, MasterReadbackStatus::MATCHED) << r.to_json().dump();
  MasterBooks c;
  c.holds("<UNIT NAME=\"Nos\"><NAME>Nos</NAME></UNIT>");
  const auto none = c.read("Unit", "Nos", ordered_json::object());
  EXPECT_EQ(none.status, MasterReadbackStatus::MATCHED);
  // With nothing wanted the status is still MATCHED, because the master exists. Only the reason
  // code tells that no field was compared, so a caller that needs proof of the fields has to look
  // at it.
  EXPECT_EQ(reason(none), "MASTER_INSUFFICIENT_EVIDENCE");
}

TEST(MasterReadback, RefusedIdentitiesSendNothingToTally) {
  struct Case {
    std::string company, type, name, reason;
  };
  // The type is compared exactly, so "ledger" in small letters is as unsupported as "Currency".
  // Blanks alone count as no company or no name.
  const std::vector<Case> cases = {
      {" ", "Ledger", "Cash", "MISSING_COMPANY"},
      {kAcme.name, "Currency", "Cash", "MISSING_OR_UNSUPPORTED_MASTER_IDENTITY"},
      {kAcme.name, "ledger", "Cash", "MISSING_OR_UNSUPPORTED_MASTER_IDENTITY"},
      {kAcme.name, "Ledger", "  ", "MISSING_OR_UNSUPPORTED_MASTER_IDENTITY"},
      // A quote would end the formula's string; the rest could make it match nothing.
      {kAcme.name, "Ledger", "Cash\" AND $Name = \"nothing", "INVALID_MASTER_NAME"},
      // A character no escaping can make well-formed XML.
      {kAcme.name, "Ledger", "Ca\x04sh", "INVALID_MASTER_NAME"},
      {kAcme.name, "Ledger", "Cash\xEF\xBF\xBE", "INVALID_MASTER_NAME"},
  };
  for (const auto& c : cases) {
    MasterBooks b;
    const auto r = MasterReadbackEngine(*b.h.client).readback(c.company, c.type, c.name, ordered_json::object());
    EXPECT_EQ(r.status, MasterReadbackStatus::INVALID_IDENTITY) << c.name;
    EXPECT_EQ(reason(r), c.reason) << c.name;
    // Not even the company check is sent, so the identity is judged before Tally is asked
    // anything.
    EXPECT_TRUE(b.h.tally.requests().empty()) << c.name;
  }
}

TEST(MasterReadback, ChecksTheCompanyBeforeAndAfterTheRead) {
  {
    MasterBooks b;
    // Another company is active from the start, so the read-back itself is not sent and the result
    // names both companies.
    b.books.set_active_probes(kOtherBooks.name, kOtherBooks.name);
    const auto r = b.read("Ledger", "Cash Customer", ordered_json::object());
    EXPECT_EQ(r.status, MasterReadbackStatus::WRONG_COMPANY);
    EXPECT_EQ(reason(r), "ACTIVE_COMPANY_MISMATCH");
    EXPECT_EQ(r.actual, (ordered_json{{"expected_company", kAcme.name}, {"active_company", kOtherBooks.name}}));
    EXPECT_EQ(b.readback_requests(), 0u);
  }
  {
    MasterBooks b;
    const auto r = MasterReadbackEngine(*b.h.client)
                       .readback(kAcme.name, "Ledger", "Cash", ordered_json::object(), std::optional<std::string>());
    EXPECT_EQ(reason(r), "REGISTERED_BOOKS_EXPECTED_IDENTITY_MISSING");
    EXPECT_EQ(b.readback_requests(), 0u);
  }
  {
    MasterBooks b;
    b.holds(kLedger);
    // The hook swaps the GUID just as the read-back arrives, so the check before the read has
    // passed and only the one after it can notice. The name stays the same, which a check by name
    // would not catch.
    b.h.tally.on_request([&](const TallyEnvelope& e) {
      if (e.id == kMasterReadbackId) b.h.tally.set_companies({{kAcme.name, "guid-swapped"}});
    });
    const auto r = MasterReadbackEngine(*b.h.client)
                       .readback(kAcme.name, "Ledger", "Cash Customer", ordered_json::object(),
                                 std::optional<std::string>(kAcme.guid));
    EXPECT_EQ(r.status, MasterReadbackStatus::WRONG_COMPANY);
    EXPECT_EQ(reason(r), "REGISTERED_BOOKS_AFTER_READ_COMPANY_GUID_CHANGED");
  }
}

TEST(MasterValuesMatch, ByKind) {
  struct Case {
    ordered_json expected, actual;
    Kind kind;
    bool matched;
  };
  // The kind decides how far two values may differ. Numbers may have separators and a small
  // tolerance: 100.00 and 100.01 are equal as DECIMAL, 100.00 and 100.02 differ as MONEY. A null
  // and an empty text both mean no value and are equal, while a number against an empty text is
  // not. INTEGER takes whole numbers only, so "2.0" is left to the text comparison and differs
  // from "2".
  const std::vector<Case> cases = {
      {"Yes", "1", Kind::BOOLEAN, true},
      {true, "yes", Kind::BOOLEAN, true},
      {"Yes", "No", Kind::BOOLEAN, false},
      {"maybe", "", Kind::BOOLEAN, true},  // two unknown readings are equal
      {"2", 2, Kind::INTEGER, true},
      {"2.0", "2", Kind::INTEGER, false},  // no whole number: compared as text
      {" 2 ", "2", Kind::INTEGER, true},
      {"1,000.00", -1000 * -1, Kind::MONEY, true},
      {"100.00", "100.02", Kind::MONEY, false},
      {"100.00", "100.01", Kind::DECIMAL, true},
      {nullptr, "", Kind::DECIMAL, true},
      {"18", "", Kind::DECIMAL, false},
      {"Sundry  Debtors ", "sundry debtors", Kind::TEXT, true},
      {"Sundry Debtors", "Sundry Creditors", Kind::TEXT, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(values_match(c.expected, c.actual, c.kind), c.matched) << c.expected.dump() << " vs " << c.actual.dump();
  }
  // The verdict rests on the "matched" flags alone: no fields at all, some of them true, none
  // true, or all true.
  EXPECT_EQ(classify_comparison(ordered_json::object()), "INSUFFICIENT_EVIDENCE");
  EXPECT_EQ(classify_comparison(ordered_json{{"a", {{"matched", true}}}, {"b", {{"matched", false}}}}), "PARTIAL_MATCH");
  EXPECT_EQ(classify_comparison(ordered_json{{"a", {{"matched", false}}}}), "CONFLICT");
  EXPECT_EQ(classify_comparison(ordered_json{{"a", {{"matched", true}}}}), "MATCHED");
}

}  // namespace
}  // namespace tally_agent::testing
