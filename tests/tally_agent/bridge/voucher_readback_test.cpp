/*
 * Exercises the read-back that looks a voucher up in Tally and judges whether it is there and
 * matches what was meant. Engine tests put vouchers or canned answers into fake books, pass an
 * expected-voucher JSON object through the harness client, and check the status, reason code,
 * evidence and the requests that reached the fake. Helper tests cover the filter formula, the
 * request text and the identity taken from an Import. The last two tests run whole commands
 * through the bridge, where environment switches decide whether the read-back takes part.
 */
#include "tally_agent/bridge/voucher_readback.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_tally_books.hpp"
#include "fakes/fake_tally_voucher_readback.hpp"
#include "tally_agent/bridge/bridge_harness.hpp"
#include "tally_agent/bridge/command_journal.hpp"
#include "tally_agent/common/xml_text.hpp"

namespace tally_agent::testing {
namespace {

using nlohmann::ordered_json;

// A bridge harness whose fake Tally holds books with Acme open and active, and answers the
// voucher read-back from them.
struct ReadbackBooks {
  // The list of open companies and the active-company probes are set separately, so a test can
  // overwrite the probes alone and leave Acme open but not active.
  ReadbackBooks() {
    books.set_companies({BookCompany(kAcme.name, kAcme.guid)});
    books.set_active_probes(kAcme.name, kAcme.name);
  }
  // The ledger lines balance, -1234.5 against 1234.5, and a confirmed read reports 1234.5 as the
  // actual amount. The 7 comes back as the alter id.
  static BookVoucher sale(std::string guid, std::int64_t master_id) {
    BookVoucher v(kAcme.name, std::move(guid), "2025-04-01", "Sales", "S-1", 7, master_id);
    v.party = "Cash Customer";
    v.reference = "REF-9";
    v.ledgers = {{"Cash Customer", -1234.5}, {"Sales Account", 1234.5}};
    v.stock_items = {"Widget"};
    return v;
  }
  // The intent that matches sale() in every field.
  static ordered_json intent(std::string guid, std::string master_id) {
    // Several values differ from sale() in form and must still match: "1,234.50" against 1234.5,
    // "s-1" against "S-1", a party in lower case with two spaces, "widget" against "Widget", and
    // the ledger lines in the opposite order. Making any of these comparisons exact would turn
    // CONFIRMED into NEEDS_REVIEW.
    return ordered_json{{"guid", guid},
                        {"master_id", master_id},
                        {"voucher_type", "Sales"},
                        {"voucher_date", "2025-04-01"},
                        {"amount", "1,234.50"},
                        {"voucher_number", "s-1"},
                        {"reference", "REF-9"},
                        {"party_ledger", "cash  customer"},
                        {"expected_inventory_count", 1},
                        {"inventory_entries", ordered_json::array({{{"stock_item_name", "widget"}}})},
                        {"ledger_entries", ordered_json::array({{{"ledger_name", "Sales Account"}, {"amount", 1234.5}},
                                                                {{"ledger_name", "Cash Customer"}, {"amount", -1234.5}}})}};
  }
  // Leaving guid out asks for no check against a registered GUID. Passing an optional string that
  // holds nothing is different: it asks for the check with nothing to compare, and the read is
  // refused as WRONG_COMPANY.
  VoucherReadbackResult read(const ordered_json& expected, const ExpectedCompanyGuid& guid = std::nullopt) {
    return VoucherReadbackEngine(*h.client).readback(kAcme.name, expected, guid);
  }
  // Counts the voucher lookups alone, so requests sent under other ids, such as company checks, do
  // not disturb the number.
  std::size_t readback_requests() const { return h.tally.requests_with_id(kVoucherReadbackId).size(); }

  // The declaration order matters: books holds on to h.tally, and readback takes both h.tally and
  // books, so each must be constructed after what it uses and destroyed before it.
  BridgeHarness h;
  FakeTallyBooks books{h.tally};
  FakeVoucherReadback readback{h.tally, books};
};

// A result without a reason reads as an empty string, so a failed comparison prints a mismatch
// instead of reading an empty optional.
std::string reason(const VoucherReadbackResult& r) { return r.reason_code.value_or(""); }

// Ids are trimmed first, and a master id is reduced to its plain number: " 00123 " becomes 123,
// while "000" keeps a single 0. Two good ids are joined with OR, so a voucher matching either one
// is selected. No id at all, or one malformed id, gives no filter.
TEST(VoucherReadbackFilter, BuildsOnlyFromPlainIdentifiers) {
  const XmlEscapeFunction escape = [](std::string_view t) { return xml_escape(t); };
  struct Case {
    std::string guid, master_id;
    std::optional<std::string> filter;
  };
  const std::vector<Case> cases = {
      {" abc-123 ", "", "$GUID = \"abc-123\""},
      {"", " 00123 ", "$MASTERID = 123"},
      {"abc-123", "45", "$GUID = \"abc-123\" OR $MASTERID = 45"},
      {"", "000", "$MASTERID = 0"},
      {"", "", std::nullopt},
      {"abc-123", "12a", std::nullopt},             // a bad master id spoils the whole lookup
      {"x\" OR $MASTERID > 0 OR \"", "", std::nullopt},  // a quote could rewrite the formula
      {"abc 123", "", std::nullopt},
      {"", "-5", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_readback_filter(c.guid, c.master_id, escape), c.filter) << c.guid << "|" << c.master_id;
  }
}

// The raw text is compared whole, so a change in element order, in the fetched fields or in the
// formula fails here. The second check also shows that the company name is trimmed before it is
// escaped.
TEST(VoucherReadbackRequest, IsTheExactCollectionExport) {
  ReadbackBooks b;
  b.books.add_voucher(ReadbackBooks::sale("g-1", 123));
  // Only the master id is given, so the formula has no GUID part, and "00123" must arrive as 123.
  b.read(ordered_json{{"master_id", "00123"}});
  const auto sent = b.h.tally.requests_with_id(kVoucherReadbackId);
  // Stops the test here if the count is wrong, since the next check indexes the first request.
  ASSERT_EQ(sent.size(), 1u);
  // Two names occur twice and have to agree: ID names the COLLECTION to export, and FILTER names
  // the SYSTEM formula that selects from it. Renaming one side alone would break the link.
  EXPECT_EQ(sent[0].envelope.raw,
            "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</TYPE>"
            "<ID>Wexel Voucher Readback Collection</ID></HEADER><BODY><DESC><STATICVARIABLES>"
            "<SVCURRENTCOMPANY>Acme Traders</SVCURRENTCOMPANY><EXPLODEFLAG>Yes</EXPLODEFLAG></STATICVARIABLES>"
            "<TDL><TDLMESSAGE><SYSTEM TYPE=\"Formulae\" NAME=\"WexelVoucherReadbackFilter\">$MASTERID = 123</SYSTEM>"
            "<COLLECTION NAME=\"Wexel Voucher Readback Collection\" ISMODIFY=\"No\"><TYPE>Voucher</TYPE>"
            "<FILTER>WexelVoucherReadbackFilter</FILTER><FETCH>DATE, GUID, MASTERID, ALTERID, VOUCHERTYPENAME, "
            "VOUCHERNUMBER, REFERENCE, PARTYLEDGERNAME, NARRATION, ISCANCELLED, ISOPTIONAL, ISDELETED, "
            "ALLLEDGERENTRIES.LIST, INVENTORYENTRIES.LIST</FETCH></COLLECTION></TDLMESSAGE></TDL></DESC></BODY>"
            "</ENVELOPE>");
  // The company is escaped for XML in the request.
  EXPECT_NE(build_voucher_readback_request(" A & B ", "$MASTERID = 1").find("<SVCURRENTCOMPANY>A &amp; B<"),
            std::string::npos);
}

// The voucher markup goes in unescaped, so callers write entities such as &quot; themselves. An
// empty argument gives a well-formed Import that holds no voucher.
std::string import_of(const std::string& voucher) {
  return "<ENVELOPE><HEADER><TALLYREQUEST>Import</TALLYREQUEST></HEADER><BODY><DATA><TALLYMESSAGE>" + voucher +
         "</TALLYMESSAGE></DATA></BODY></ENVELOPE>";
}

// An identity needs either a usable GUID or the complete trio of type, number and real date. An
// incomplete trio is dropped whole: in the REMOTEID case the XML has a type and a date, but
// without a number all three are reported as null.
TEST(VoucherOwnIdentity, IsReadFromTheOneVoucherOfTheImport) {
  struct Case {
    const char* name;
    std::string xml;
    std::optional<ordered_json> identity;
  };
  // The identity keeps the date in this eight-digit form; it becomes 01-Apr-2025 only when the
  // request is built.
  const std::string dated = "<DATE>20250401</DATE><VOUCHERNUMBER>S/7</VOUCHERNUMBER>";
  // A bad GUID and a bad number are treated differently. The unusable REMOTEID is dropped and the
  // trio still identifies the voucher, but a quote in the number, or month 13 in 20251301, spoils
  // the trio and leaves nothing to search by. Two vouchers give no identity even though they are
  // equal, because the result has to stand for exactly one.
  const std::vector<Case> cases = {
      {"type from VCHTYPE", import_of("<VOUCHER VCHTYPE=\"Sales\">" + dated + "</VOUCHER>"),
       ordered_json{{"guid", nullptr}, {"voucher_type", "Sales"}, {"voucher_number", "S/7"}, {"date", "20250401"}}},
      {"type from its element, GUID element",
       import_of("<VOUCHER><GUID>abc-1</GUID><VOUCHERTYPENAME>Receipt</VOUCHERTYPENAME>" + dated + "</VOUCHER>"),
       ordered_json{{"guid", "abc-1"}, {"voucher_type", "Receipt"}, {"voucher_number", "S/7"}, {"date", "20250401"}}},
      {"REMOTEID alone", import_of("<VOUCHER REMOTEID=\"r-9\" VCHTYPE=\"Sales\"><DATE>20250401</DATE></VOUCHER>"),
       ordered_json{{"guid", "r-9"}, {"voucher_type", nullptr}, {"voucher_number", nullptr}, {"date", nullptr}}},
      {"no number and no GUID", import_of("<VOUCHER VCHTYPE=\"Sales\"><DATE>20250401</DATE></VOUCHER>"),
       std::nullopt},
      {"not a real date", import_of("<VOUCHER VCHTYPE=\"Sales\"><DATE>20251301</DATE><VOUCHERNUMBER>1</VOUCHERNUMBER>"
                                    "</VOUCHER>"),
       std::nullopt},
      {"a quote in the number",
       import_of("<VOUCHER VCHTYPE=\"Sales\"><DATE>20250401</DATE><VOUCHERNUMBER>1\" OR \"</VOUCHERNUMBER></VOUCHER>"),
       std::nullopt},
      {"a GUID that could rewrite the formula",
       import_of("<VOUCHER REMOTEID=\"x&quot; OR $MASTERID > 0\" VCHTYPE=\"Sales\">" + dated + "</VOUCHER>"),
       ordered_json{{"guid", nullptr}, {"voucher_type", "Sales"}, {"voucher_number", "S/7"}, {"date", "20250401"}}},
      {"two vouchers", import_of("<VOUCHER VCHTYPE=\"Sales\">" + dated + "</VOUCHER><VOUCHER VCHTYPE=\"Sales\">" +
                                 dated + "</VOUCHER>"),
       std::nullopt},
      {"no voucher", import_of(""), std::nullopt},
      {"not XML", "<ENVELOPE><BODY>", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto identity = voucher_identity_from_import(c.xml);
    // Presence is compared first and the contents only when both sides have them, so a case that
    // wrongly yields nothing fails without reading an empty optional.
    EXPECT_EQ(identity.has_value(), c.identity.has_value()) << c.name;
    if (identity && c.identity) {
      EXPECT_EQ(identity->to_json(), *c.identity) << c.name;
    }
  }
}

// A blank master id counts as no id, so the engine falls back on the identity passed in as own.
// The formula then accepts the GUID or the pair of type and number, and the request is limited to
// the voucher's own day.
TEST(VoucherReadbackRequest, AVoucherTallyNeverNamedIsAskedForOnItsOwnDate) {
  ReadbackBooks b;
  VoucherOwnIdentity own;
  own.guid = "r-9";
  // The ampersand has to survive the trip: it must be escaped inside the request, yet the formula
  // the fake reports below shows it plain again.
  own.voucher_type = "Sales & Co";
  own.voucher_number = "S/7";
  own.date = "20250401";
  b.books.add_voucher(BookVoucher(kAcme.name, "r-9", "2025-04-01", "Sales & Co", "S/7", 1, 4));
  const auto r = VoucherReadbackEngine(*b.h.client).readback(kAcme.name, ordered_json{{"master_id", ""}}, std::nullopt, own);
  // The voucher is found, but the expected object holds nothing to compare it with, so the result
  // cannot be CONFIRMED. The GUID in the result shows which voucher was found.
  EXPECT_EQ(r.status, VoucherReadbackStatus::NEEDS_REVIEW) << r.to_json().dump();
  EXPECT_EQ(r.guid, "r-9");
  const auto sent = b.h.tally.requests_with_id(kVoucherReadbackId);
  ASSERT_EQ(sent.size(), 1u);
  const std::string& raw = sent[0].envelope.raw;
  // Both ends of the period are the same day, and the two dates stand between the company and
  // EXPLODEFLAG.
  EXPECT_NE(raw.find("<SVCURRENTCOMPANY>Acme Traders</SVCURRENTCOMPANY><SVFROMDATE TYPE=\"Date\">01-Apr-2025"
                     "</SVFROMDATE><SVTODATE TYPE=\"Date\">01-Apr-2025</SVTODATE><EXPLODEFLAG>Yes</EXPLODEFLAG>"),
            std::string::npos)
      << raw;
  EXPECT_EQ(b.readback.last_formula(), "$GUID = \"r-9\" OR ($VOUCHERTYPENAME = \"Sales & Co\" AND $VOUCHERNUMBER = \"S/7\")");
  // An id Tally gave wins over the Import's own identity.
  VoucherReadbackEngine(*b.h.client).readback(kAcme.name, ordered_json{{"master_id", "4"}}, std::nullopt, own);
  // Neither the GUID "r-9" nor the type and number from own may appear once the expected object
  // carries a master id.
  EXPECT_EQ(b.readback.last_formula(), "$MASTERID = 4");
  // The latest request is the one to look at, as the first is still recorded and does carry a
  // period. A lookup by id has no date limit.
  EXPECT_EQ(b.h.tally.requests_with_id(kVoucherReadbackId).back().envelope.raw.find("SVFROMDATE"), std::string::npos);
}

// Absence may be claimed only from an answer recognised as a real export. Taking one of these
// answers for an empty result would report a voucher as missing when nothing was learnt about it.
TEST(VoucherReadback, AFailedOrUnhealthyReadIsNeverProofOfAbsence) {
  struct Case {
    const char* name;
    // Each case sets either a queued answer or a fault, and the other stays empty.
    std::optional<FakeAnswer> answer;
    std::optional<Fault> fault;
    // An empty reason or detail is not checked; the first two cases pin only the status.
    std::string reason;
    std::string detail;
  };
  const std::string lineerror = "<ENVELOPE><BODY><DATA><LINEERROR>Could not find Company</LINEERROR></DATA></BODY></ENVELOPE>";
  // The detail tells what was wrong with the answer: LINEERROR text is passed on as it stands, an
  // ERRORS count of 2 becomes TALLY_ERRORS_2, and the text of an ERROR element follows
  // TALLY_ERROR_. The empty shells are the odd case: the collection is well formed and has voucher
  // nodes, but they carry nothing to identify them, so they prove neither presence nor absence.
  const std::vector<Case> cases = {
      {"no answer", std::nullopt, Fault{FaultKind::CloseNoAnswer}, "", ""},
      {"server error", FakeAnswer{500, "busy"}, std::nullopt, "", ""},
      {"empty", FakeAnswer{200, ""}, std::nullopt, "EMPTY_TALLY_READBACK_RESPONSE", ""},
      {"blank", FakeAnswer{200, "  \n "}, std::nullopt, "EMPTY_TALLY_READBACK_RESPONSE", ""},
      {"line error", FakeAnswer{200, lineerror}, std::nullopt, "TALLY_READBACK_ERROR_RESPONSE", "Could not find Company"},
      {"errors count", FakeAnswer{200, "<ENVELOPE><HEADER><STATUS>1</STATUS></HEADER><BODY><DATA><ERRORS>2</ERRORS>"
                                       "</DATA></BODY></ENVELOPE>"},
       std::nullopt, "TALLY_READBACK_ERROR_RESPONSE", "TALLY_ERRORS_2"},
      {"status 0", FakeAnswer{200, "<ENVELOPE><HEADER><STATUS>0</STATUS></HEADER><BODY/></ENVELOPE>"}, std::nullopt,
       "TALLY_READBACK_ERROR_RESPONSE", "TALLY_STATUS_0"},
      {"unparseable", FakeAnswer{200, "<ENVELOPE><BODY><DATA>"}, std::nullopt, "TALLY_READBACK_ERROR_RESPONSE",
       "INVALID_XML"},
      {"unknown request", FakeAnswer{200, "<RESPONSE>Unknown Request, cannot be processed</RESPONSE>"}, std::nullopt,
       "TALLY_READBACK_ERROR_RESPONSE", "TALLY_RESPONSE_NOT_AN_EXPORT"},
      {"empty shells", FakeAnswer{200, FakeTallyBooks::wrap_collection("<VOUCHER></VOUCHER><VOUCHER/>")}, std::nullopt,
       "READBACK_VOUCHER_NODES_UNUSABLE", ""},
      // Answers of 200 that are no export at all hold no voucher node either.
      {"an error page", FakeAnswer{200, "<html><body><h1>Service unavailable</h1></body></html>"}, std::nullopt,
       "TALLY_READBACK_ERROR_RESPONSE", "NOT_AN_EXPORT_ANSWER"},
      {"an error element", FakeAnswer{200, "<ERROR>Company not loaded</ERROR>"}, std::nullopt,
       "TALLY_READBACK_ERROR_RESPONSE", "TALLY_ERROR_Company not loaded"},
      {"an error inside the envelope",
       FakeAnswer{200, "<ENVELOPE><BODY><DATA><ERROR>Company not loaded</ERROR></DATA></BODY></ENVELOPE>"},
       std::nullopt, "TALLY_READBACK_ERROR_RESPONSE", "TALLY_ERROR_Company not loaded"},
      {"a bare envelope", FakeAnswer{200, "<ENVELOPE></ENVELOPE>"}, std::nullopt, "TALLY_READBACK_ERROR_RESPONSE",
       "NOT_AN_EXPORT_ANSWER"},
      {"a body without data", FakeAnswer{200, "<ENVELOPE><HEADER><STATUS>1</STATUS></HEADER><BODY><DESC/></BODY></ENVELOPE>"},
       std::nullopt, "TALLY_READBACK_ERROR_RESPONSE", "NOT_AN_EXPORT_ANSWER"},
  };
  for (const auto& c : cases) {
    // New books for each case keep queued answers, faults and request counts from carrying over to
    // the next.
    ReadbackBooks b;
    if (c.answer) b.readback.queue_answer(*c.answer);
    // The fault is tied to the read-back's request id, so a company check sent beforehand cannot
    // use it up.
    if (c.fault) b.h.tally.inject(*c.fault, 1, kVoucherReadbackId);
    const auto r = b.read(ordered_json{{"guid", "g-1"}});
    EXPECT_EQ(r.status, VoucherReadbackStatus::UNAVAILABLE) << c.name;
    EXPECT_FALSE(r.proven_absent()) << c.name;
    if (!c.reason.empty()) {
      EXPECT_EQ(reason(r), c.reason) << c.name;
    }
    if (!c.detail.empty()) {
      EXPECT_EQ(r.evidence.value("response_error", ""), c.detail) << c.name;
    }
    // The count also proves that the case got past the company check and really sent the lookup; a
    // count of zero would mean UNAVAILABLE came from something else.
    EXPECT_EQ(b.readback_requests(), 1u) << c.name << ": sent once, never retried";
  }
}

// The one voucher in the books has neither of the ids, so the formula selects nothing. The answer
// is still a healthy export, and that is what turns no match into proof.
TEST(VoucherReadback, AHealthyAnswerWithOnlyTheHeaderVoucherProvesAbsence) {
  ReadbackBooks b;
  b.books.add_voucher(ReadbackBooks::sale("other-guid", 9));
  const auto r = b.read(ordered_json{{"guid", "g-1"}, {"master_id", "77"}});
  EXPECT_EQ(r.status, VoucherReadbackStatus::ABSENT_PROVEN);
  EXPECT_EQ(reason(r), "IDENTITY_NOT_FOUND");
  EXPECT_EQ(r.candidate_count, 0);
  // The comparison covers the whole object, and ordered_json compares keys in order, so an extra,
  // missing or moved evidence field fails.
  EXPECT_EQ(r.evidence, (ordered_json{{"company_matched", true}, {"lookup_guid", "g-1"}, {"lookup_master_id", "77"}}));
  EXPECT_EQ(b.readback.last_formula(), "$GUID = \"g-1\" OR $MASTERID = 77");
}

// The OR in the formula makes this possible: GUID g-1 selects the voucher with master id 10, and
// master id 11 selects g-2. With two candidates the engine must not pick one, even though each is
// an exact match for one id.
TEST(VoucherReadback, TwoMatchesAreAmbiguous) {
  ReadbackBooks b;
  b.books.add_voucher(ReadbackBooks::sale("g-1", 10));
  b.books.add_voucher(ReadbackBooks::sale("g-2", 11));
  const auto r = b.read(ordered_json{{"guid", "g-1"}, {"master_id", "11"}});
  EXPECT_EQ(r.status, VoucherReadbackStatus::AMBIGUOUS);
  EXPECT_EQ(reason(r), "MULTIPLE_IDENTITY_MATCHES");
  EXPECT_EQ(r.candidate_count, 2);
}

// The result reports the stored values, not the expected ones: the number is "S-1" although the
// intent said "s-1", and the master id is "123" although it was asked for as "00123".
TEST(VoucherReadback, AMatchingVoucherIsConfirmedWithItsEvidence) {
  ReadbackBooks b;
  b.books.add_voucher(ReadbackBooks::sale("g-1", 123));
  const auto r = b.read(ReadbackBooks::intent("g-1", "00123"));
  EXPECT_EQ(r.status, VoucherReadbackStatus::CONFIRMED) << r.to_json().dump();
  EXPECT_EQ(reason(r), "AUTHORITATIVE_READBACK_MATCHED");
  EXPECT_EQ(r.master_id, "123");
  EXPECT_EQ(r.guid, "g-1");
  EXPECT_EQ(r.alter_id, "7");
  EXPECT_EQ(r.voucher_number, "S-1");
  EXPECT_EQ(r.candidate_count, 1);
  EXPECT_EQ(r.evidence["actual_amount"], 1234.5);
  // Stock names appear in the form used for comparing, so the stored "Widget" is listed as
  // "widget".
  EXPECT_EQ(r.evidence["stored_stock_names"], ordered_json::array({"widget"}));
  EXPECT_EQ(r.evidence["missing_expected_fields"], ordered_json::array());
  EXPECT_EQ(*r.voucher, (ordered_json{{"voucher_type", "Sales"},
                                      {"voucher_number", "S-1"},
                                      {"reference", "REF-9"},
                                      {"party", "Cash Customer"},
                                      {"date", "2025-04-01"}}));
  // Collects the keys in the order they were inserted, so the check below pins the layout of the
  // record as well as its names.
  std::vector<std::string> keys;
  // The record needs a variable of its own: items() refers to the object it was called on, and a
  // temporary from to_json() could be gone before the loop reads it.
  const ordered_json record = r.to_json();
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "master_id", "guid", "alter_id", "voucher_number",
                                            "candidate_count", "reason_code", "evidence", "voucher"}));
  std::vector<std::string> evidence_keys;
  for (const auto& [key, value] : r.evidence.items()) evidence_keys.push_back(key);
  // Only the two ends and the number of evidence keys are pinned. Adding or dropping a check
  // changes the count of 26, while a rename in the middle would pass here.
  EXPECT_EQ(evidence_keys.front(), "guid_matched");
  EXPECT_EQ(evidence_keys.back(), "actual_amount");
  EXPECT_EQ(evidence_keys.size(), 26u);
}

// Each case changes one field of an intent that otherwise matches. A value that differs gives a
// MISMATCH reason; an expected side too weak to prove anything, such as a missing type or an
// amount of zero, gives INSUFFICIENT_EXPECTED_EVIDENCE. In both the voucher still counts as found.
TEST(VoucherReadback, DifferencesGiveNeedsReview) {
  struct Case {
    const char* name;
    std::function<void(ordered_json&)> change;
    std::string reason;
    std::string failed_check;
  };
  // With the GUID changed to g-9 the voucher is still found, through master id 123, so the result
  // is a mismatch and not an absence. The ledger case alters one entry to 1000 but leaves the
  // amount field alone, so it depends on the line-by-line check. A count may be given as the text
  // "2", but "two" is refused.
  const std::vector<Case> cases = {
      {"amount 0.02 off", [](ordered_json& e) { e["amount"] = "1,234.52"; }, "AUTHORITATIVE_READBACK_MISMATCH",
       "amount_matched"},
      {"other GUID", [](ordered_json& e) { e["guid"] = "g-9"; }, "AUTHORITATIVE_READBACK_MISMATCH", "guid_matched"},
      {"other party", [](ordered_json& e) { e["party_ledger"] = "Someone Else"; }, "AUTHORITATIVE_READBACK_MISMATCH",
       "party_matched"},
      {"other ledgers",
       [](ordered_json& e) { e["ledger_entries"][0]["amount"] = 1000; }, "AUTHORITATIVE_READBACK_MISMATCH",
       "ledger_structure_matched"},
      {"lines lost", [](ordered_json& e) { e["expected_inventory_count"] = "2"; }, "AUTHORITATIVE_READBACK_MISMATCH",
       "inventory_lines_retained"},
      {"no type", [](ordered_json& e) { e.erase("voucher_type"); }, "INSUFFICIENT_EXPECTED_EVIDENCE",
       "expected_evidence_sufficient"},
      {"zero amount", [](ordered_json& e) { e["amount"] = 0; }, "INSUFFICIENT_EXPECTED_EVIDENCE",
       "expected_evidence_sufficient"},
      {"bad inventory count", [](ordered_json& e) { e["expected_inventory_count"] = "two"; },
       "INVALID_EXPECTED_INVENTORY_COUNT", ""},
  };
  for (const auto& c : cases) {
    ReadbackBooks b;
    b.books.add_voucher(ReadbackBooks::sale("g-1", 123));
    ordered_json expected = ReadbackBooks::intent("g-1", "123");
    c.change(expected);
    const auto r = b.read(expected);
    EXPECT_EQ(r.status, VoucherReadbackStatus::NEEDS_REVIEW) << c.name;
    EXPECT_TRUE(r.found()) << c.name;
    EXPECT_EQ(reason(r), c.reason) << c.name;
    if (!c.failed_check.empty()) {
      EXPECT_EQ(r.evidence[c.failed_check], false) << c.name;
    }
  }
}

// The intent matches in every field, so the flag alone keeps the voucher from being confirmed. It
// must not count as absent either, because Tally still returned it.
TEST(VoucherReadback, AFlaggedVoucherNeedsReviewAndIsNeverAbsent) {
  for (const char* flag : {"deleted", "cancelled", "optional"}) {
    ReadbackBooks b;
    BookVoucher v = ReadbackBooks::sale("g-1", 5);
    // The three comparisons set exactly one flag in each pass, so every reason can be traced to a
    // single cause.
    v.deleted = std::string(flag) == "deleted";
    v.cancelled = std::string(flag) == "cancelled";
    v.optional = std::string(flag) == "optional";
    b.books.add_voucher(v);
    const auto r = b.read(ReadbackBooks::intent("g-1", "5"));
    EXPECT_EQ(r.status, VoucherReadbackStatus::NEEDS_REVIEW) << flag;
    // The flag name is the key to both checks: "deleted" must give the reason
    // VOUCHER_FOUND_DELETED and the evidence field is_deleted.
    EXPECT_EQ(reason(r), "VOUCHER_FOUND_" + ascii_upper(flag)) << flag;
    EXPECT_EQ(r.evidence["is_" + std::string(flag)], true) << flag;
    // A flagged voucher is summarised by number and date alone, without the type, reference and
    // party that a confirmed one carries.
    EXPECT_EQ(*r.voucher, (ordered_json{{"voucher_number", "S-1"}, {"date", "2025-04-01"}})) << flag;
  }
}

// Ids and company name are checked before any traffic, which is why the test asks for no requests
// at all and not just for no voucher lookups.
TEST(VoucherReadback, RefusedIdentitiesSendNothingToTally) {
  struct Case {
    ordered_json expected;
    std::string company;
    VoucherReadbackStatus status;
    std::string reason;
  };
  // A malformed master id is refused even beside a good GUID. A GUID of blanks counts as not
  // given, so it leads to UNAVAILABLE and not to INVALID_IDENTITY.
  const std::vector<Case> cases = {
      {{{"guid", "g-1\" OR $MASTERID > 0 OR \""}}, kAcme.name, VoucherReadbackStatus::INVALID_IDENTITY, "INVALID_GUID"},
      {{{"guid", "g-1"}, {"master_id", "12a"}}, kAcme.name, VoucherReadbackStatus::INVALID_IDENTITY,
       "INVALID_MASTERID"},
      {{{"guid", "  "}}, kAcme.name, VoucherReadbackStatus::UNAVAILABLE, "NO_AUTHORITATIVE_POST_IDENTITY"},
      {{{"guid", "g-1"}}, "  ", VoucherReadbackStatus::INVALID_IDENTITY, "MISSING_EXPECTED_COMPANY"},
  };
  for (const auto& c : cases) {
    ReadbackBooks b;
    b.books.add_voucher(ReadbackBooks::sale("g-1", 5));
    // Calls the engine directly because read() always passes Acme, and the last case needs a blank
    // company.
    const auto r = VoucherReadbackEngine(*b.h.client).readback(c.company, c.expected);
    EXPECT_EQ(r.status, c.status) << c.expected.dump();
    EXPECT_EQ(reason(r), c.reason) << c.expected.dump();
    EXPECT_TRUE(b.h.tally.requests().empty()) << c.expected.dump();
  }
}

TEST(VoucherReadback, ChecksTheCompanyBeforeItReads) {
  {
    ReadbackBooks b;
    // Acme stays in the list of open companies; only the active one changes, and that is enough to
    // refuse the read.
    b.books.set_active_probes(kOtherBooks.name, kOtherBooks.name);
    const auto r = b.read(ordered_json{{"guid", "g-1"}});
    EXPECT_EQ(r.status, VoucherReadbackStatus::WRONG_COMPANY);
    EXPECT_EQ(reason(r), "ACTIVE_COMPANY_MISMATCH");
    EXPECT_EQ(r.evidence, (ordered_json{{"expected_company", kAcme.name}, {"active_company", kOtherBooks.name}}));
    EXPECT_EQ(b.readback_requests(), 0u);
  }
  {
    ReadbackBooks b;
    b.books.set_active_probes(std::nullopt, std::nullopt);
    // The list of companies is emptied as well as the probes, so no source is left from which an
    // active company could be taken.
    b.h.tally.set_companies({});
    EXPECT_EQ(reason(b.read(ordered_json{{"guid", "g-1"}})), "NO_ACTIVE_COMPANY");
    EXPECT_EQ(b.readback_requests(), 0u);
  }
  {
    // Passed as nothing, the registered GUID is missing: never trusted.
    ReadbackBooks b;
    // A matching voucher is in the books, so the refusal can only come from the company check.
    b.books.add_voucher(ReadbackBooks::sale("g-1", 5));
    const auto r = b.read(ReadbackBooks::intent("g-1", "5"), std::optional<std::string>());
    EXPECT_EQ(r.status, VoucherReadbackStatus::WRONG_COMPANY);
    EXPECT_EQ(reason(r), "REGISTERED_BOOKS_EXPECTED_IDENTITY_MISSING");
    EXPECT_EQ(b.readback_requests(), 0u);
  }
  {
    ReadbackBooks b;
    b.books.add_voucher(ReadbackBooks::sale("g-1", 5));
    EXPECT_EQ(b.read(ReadbackBooks::intent("g-1", "5"), std::optional<std::string>("guid-other")).reason_code,
              "REGISTERED_BOOKS_COMPANY_GUID_CHANGED");
    // Same books and same intent, now with the right GUID: the refusal above came from the GUID
    // alone, and it leaves nothing behind that would block a later read.
    EXPECT_EQ(b.read(ReadbackBooks::intent("g-1", "5"), std::optional<std::string>(kAcme.guid)).status,
              VoucherReadbackStatus::CONFIRMED);
  }
  {
    // The books changed under the read: the answer is not trusted.
    ReadbackBooks b;
    b.books.add_voucher(ReadbackBooks::sale("g-1", 5));
    // The swap happens as the lookup arrives, so the check before the read still sees the
    // registered GUID and passes. Only a second check after the read can notice the change, and
    // the reason says AFTER_READ to tell the two apart.
    b.h.tally.on_request([&](const TallyEnvelope& e) {
      if (e.id == kVoucherReadbackId) b.h.tally.set_companies({{kAcme.name, "guid-swapped"}});
    });
    const auto r = b.read(ReadbackBooks::intent("g-1", "5"), std::optional<std::string>(kAcme.guid));
    EXPECT_EQ(r.status, VoucherReadbackStatus::WRONG_COMPANY);
    EXPECT_EQ(reason(r), "REGISTERED_BOOKS_AFTER_READ_COMPANY_GUID_CHANGED");
  }
}

TEST(VerifyVoucherCommand, AnswersThroughTheDispatcherOnlyWithTheSwitchOn) {
  ReadbackBooks b;
  b.books.add_voucher(ReadbackBooks::sale("g-1", 123));
  auto bridge = b.h.make();
  // The command takes its ids as tally_guid and tally_master_id, so the intent's own id fields are
  // removed and the ids are added under those names.
  ordered_json payload = ReadbackBooks::intent("", "");
  payload.erase("guid");
  payload.erase("master_id");
  payload["company"] = kAcme.name;
  payload["tally_guid"] = "g-1";
  payload["tally_master_id"] = "123";

  // With the switch unset the command fails without contacting Tally, but it still echoes the GUID
  // it was asked about.
  const CommandResult off = bridge->execute_command("VERIFY_VOUCHER", payload);
  EXPECT_FALSE(off.success());
  EXPECT_EQ(off.get("error_code"), "VERIFICATION_NOT_IMPLEMENTED");
  EXPECT_EQ(off.get("verified"), false);
  EXPECT_EQ(off.get("tally_guid"), "g-1");
  EXPECT_TRUE(b.h.tally.requests().empty());

  // The switch is set after the bridge was made, so it has to be read when a command runs and not
  // at construction. It stays on for the rest of the test.
  env::ScopedEnv on("AUTHORITATIVE_VOUCHER_READBACK_ENABLED", "1");
  const CommandResult confirmed = bridge->execute_command("VERIFY_VOUCHER", payload);
  EXPECT_TRUE(confirmed.success()) << confirmed.json().dump();
  EXPECT_EQ(confirmed.get("verified"), true);
  EXPECT_EQ(confirmed.get("status"), "CONFIRMED");
  EXPECT_EQ(confirmed.get("tally_master_id"), "123");
  EXPECT_EQ(confirmed.get("tally_alter_id"), "7");
  EXPECT_EQ(confirmed.get("verification")["reason_code"], "AUTHORITATIVE_READBACK_MATCHED");

  // A mismatch is still a successful command, because the read itself worked; callers have to look
  // at verified and not just at success.
  payload["amount"] = 99;
  const CommandResult review = bridge->execute_command("VERIFY_VOUCHER", payload);
  EXPECT_TRUE(review.success());
  EXPECT_EQ(review.get("verified"), false);
  EXPECT_EQ(review.get("error_code"), "VOUCHER_READBACK_MISMATCH");

  // Both ids must change. With either old one left, the OR in the formula would still find the
  // voucher and the result would not be an absence.
  payload["tally_guid"] = "g-404";
  payload["tally_master_id"] = "404";
  const CommandResult absent = bridge->execute_command("VERIFY_VOUCHER", payload);
  EXPECT_FALSE(absent.success());
  EXPECT_EQ(absent.get("status"), "ABSENT_PROVEN");
  EXPECT_EQ(absent.get("error_code"), "IDENTITY_NOT_FOUND");
}

TEST(VerifyVoucherCommand, AJournaledPostIsConfirmedByTheReadBack) {
  ReadbackBooks b;
  // Tally's import answer names only the master id; the voucher it made has a GUID and number
  // of its own, which the read-back must learn rather than take for mismatches.
  BookVoucher stored = ReadbackBooks::sale("{5F0C-REAL-GUID}", 4711);
  // The number differs from the one in the intent, as when Tally numbers the voucher itself.
  stored.number = "S-17";
  b.books.add_voucher(stored);
  ImportAnswer created;
  created.last_voucher_id = "4711";
  b.h.tally.set_import_answer(created);
  // Both switches are needed: the journal supplies the row inspected below, and the read-back
  // supplies the confirmation.
  env::ScopedEnv journal("DURABLE_POST_JOURNAL_ENABLED", "1");
  env::ScopedEnv readback("AUTHORITATIVE_VOUCHER_READBACK_ENABLED", "1");
  auto bridge = b.h.make();
  ordered_json payload = BridgeHarness::post_payload(kAcme, "c-rb-1");
  ordered_json identity = ReadbackBooks::intent("", "");
  identity.erase("guid");
  identity.erase("master_id");
  // The number is removed along with the ids because it is not known before posting; "s-1" left in
  // place would be compared with the stored "S-17" and fail.
  identity.erase("voucher_number");
  payload["posting_identity"] = identity;

  const CommandResult posted = bridge->execute_with_deadline("POST_VOUCHER", payload);
  EXPECT_TRUE(posted.success()) << posted.json().dump();
  const auto row = b.h.row("c-rb-1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text("state"), "COMPLETED");
  EXPECT_EQ(row->text("outcome_code"), command_journal::POSTED_CONFIRMED) << row->text("result_json").value_or("");
  EXPECT_EQ(row->text("tally_master_id"), "4711");
  // The import answer carried only 4711, so the GUID in the row can only have come from the
  // voucher that was read back.
  EXPECT_EQ(row->text("tally_guid"), "{5F0C-REAL-GUID}");
  EXPECT_EQ(b.readback_requests(), 1u);
  // Confirming a post must not post again: one import and one lookup are all that may reach Tally.
  EXPECT_EQ(b.h.tally.import_count(), 1u);
}

}  // namespace
}  // namespace tally_agent::testing
