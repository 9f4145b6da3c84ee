/*
 * Checks the company guard around writes to Tally. A write that passes shows up at the fake as
 * company list, import, company list. A write stopped before the import leaves a refusal in the
 * open command scope; one that was sent leaves a proof whose verdict comes from the second list.
 * apply_to_command_result then turns refusals and doubtful proofs into a failed command result,
 * even if the command itself reported success. The tests set the fake's companies first and read
 * the scope's records while the guard object is still alive.
 */
#include <gtest/gtest.h>

#include "tally_agent/common/log.hpp"
#include "tally_agent/tally/company/write_company_guard.hpp"
#include "tally_agent/tally/tally_client.hpp"
#include "tally_agent/tally/tally_client_fixture.hpp"

namespace tally_agent::testing {
namespace {

namespace tc = transport;

// The guid matters as much as the name: the scopes below expect "guid-shree-1", so a company with
// the same name and another guid is a different company.
const FakeCompany kShree{"Shree Traders", "guid-shree-1"};
const FakeCompany kOther{"Other Books", "guid-other-2"};

// The order in which requests reached the fake. Writes show as "Import" whatever their id, because
// the import envelopes here carry the id "Vouchers" or none.
std::vector<std::string> trace(const FakeTally& tally) {
  std::vector<std::string> ids;
  for (const auto& r : tally.requests()) ids.push_back(r.envelope.is_import() ? "Import" : r.envelope.id);
  return ids;
}

// Accepts exactly 48 lower-case hex digits, the text form of 24 bytes; upper-case digits fail.
bool is_hex48(const std::string& text) {
  if (text.size() != 48) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// These writes can be judged from the envelope and the scope alone, so not even the company list
// may be requested.
TEST(TallyClientGuardedWrite, RefusalsBeforeAnyTraffic) {
  struct Case {
    const char* name;
    std::string envelope;
    std::optional<std::string> expected_company;
    std::string_view reason;
    std::string message;
  };
  // Both names sit in the same block. The case gives no expected company, so the conflict has to
  // be found inside the envelope itself.
  const std::string two = "<ENVELOPE><HEADER><TALLYREQUEST>Import</TALLYREQUEST></HEADER><BODY><DESC><STATICVARIABLES>"
                          "<SVCURRENTCOMPANY>Shree Traders</SVCURRENTCOMPANY><SVCURRENTCOMPANY>Other Books"
                          "</SVCURRENTCOMPANY></STATICVARIABLES></DESC></BODY></ENVELOPE>";
  const Case cases[] = {
      {"two companies", two, std::nullopt, TARGET_COMPANY_CONFLICT,
       "This write names more than one Tally company. Nothing was sent to Tally."},
      {"names another", import_envelope("Other Books"), "Shree Traders", TARGET_COMPANY_CONFLICT,
       "This write names 'Other Books' but the work is for 'Shree Traders'. Nothing was sent to Tally."},
      {"names none", import_envelope(std::nullopt), std::nullopt, NO_TARGET_COMPANY,
       "This write does not say which Tally company it is for. Nothing was sent to Tally."},
      {"no place", "<ENVELOPE><HEADER><TALLYREQUEST>Import</TALLYREQUEST></HEADER></ENVELOPE>", "Shree Traders",
       TARGET_COMPANY_NOT_SETTABLE,
       "The write for 'Shree Traders' could not be addressed to that company. Nothing was sent to Tally."},
      // An entity declared in a document type could name a company no check ever read.
      {"document type", "<!DOCTYPE ENVELOPE [<!ENTITY co \"Other Books\">]>" + import_envelope("Shree Traders"),
       "Shree Traders", WRITE_DOCUMENT_TYPE_REFUSED,
       "This write carries a document type declaration, which could rename its company. Nothing was sent to Tally."},
      {"document type in any case", "<!doctype ENVELOPE>" + import_envelope("Shree Traders"), "Shree Traders",
       WRITE_DOCUMENT_TYPE_REFUSED,
       "This write carries a document type declaration, which could rename its company. Nothing was sent to Tally."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness per case, so the request log and the operation file start out empty.
    ClientHarness h;
    h.tally.set_companies({kShree, kOther});
    log::ScopedCapture capture;
    // With no expected company the scope still carries a guid, but there is no name to compare
    // with or to write into the envelope.
    CommandScopeGuard scope(c.expected_company, std::string_view("guid-shree-1"));
    RequestOutcome outcome;
    EXPECT_EQ(h.client->request(c.envelope, {}, &outcome), std::nullopt);
    EXPECT_TRUE(h.tally.requests().empty());
    EXPECT_EQ(outcome.code, std::string(COMPANY_GUARD_FAILED));
    EXPECT_EQ(outcome.reached_wire, false);
    ASSERT_EQ(scope.scope().refusals.size(), 1u);
    EXPECT_EQ(scope.scope().refusals[0].reason, c.reason);
    EXPECT_EQ(scope.scope().refusals[0].message, c.message);
    EXPECT_TRUE(capture->contains("COMPANY_WRITE_REFUSED reason=" + std::string(c.reason)));
    // The refusal comes before the client records an operation, so the file does not exist. A
    // request that gives up at the scheduler or the one-slot gate does leave one.
    EXPECT_FALSE(h.last_op().has_value());
  }
}

// Requests whose comments open with "<!-->": what reaches Tally must name exactly the expected
// company as Tally's XML reader sees it, or nothing is sent at all.
TEST(TallyClientGuardedWrite, CommentTricksEndInOneCompanyOrARefusal) {
  // In XML "<!-->" opens a comment that runs on to the next "-->". A reader that takes it for a
  // complete, empty comment would see elements that Tally does not, or miss ones that it does.
  const std::string head = "<ENVELOPE><HEADER><TALLYREQUEST>Import</TALLYREQUEST></HEADER><BODY><DESC>";
  const std::string tail = "</DESC><DATA><TALLYMESSAGE><VOUCHER/></TALLYMESSAGE></DATA></BODY></ENVELOPE>";
  struct Case {
    const char* name;
    std::string envelope;
    bool sent;
  };
  // In the first case the company element is inside the comment, so the envelope names none and
  // the expected one is written in. In the second the comment ends right after "<![CDATA[", which
  // leaves Other Books as a live element and a conflict with the scope. In the third the whole
  // static block is commented out, so the block has to be created along with the company.
  const Case cases[] = {
      {"company only in a comment",
       head + "<STATICVARIABLES><!--> <SVCURRENTCOMPANY>Shree Traders</SVCURRENTCOMPANY> --></STATICVARIABLES>" + tail,
       true},
      {"other company behind a fake CDATA",
       head + "<STATICVARIABLES><!--> <![CDATA[ --><SVCURRENTCOMPANY>Other Books</SVCURRENTCOMPANY><!-- ]]> -->"
              "</STATICVARIABLES>" + tail,
       false},
      {"description only in a comment", head + "<!--><STATICVARIABLES></STATICVARIABLES>-->" + tail, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientHarness h;
    h.tally.set_companies({kShree, kOther});
    CommandScopeGuard scope(std::string_view("Shree Traders"), std::string_view("guid-shree-1"));
    // The answer is ignored on purpose: what counts is what the fake received and what the scope
    // recorded.
    h.client->request(c.envelope);
    std::vector<TallyEnvelope> imports;
    for (const auto& r : h.tally.requests())
      if (r.envelope.is_import()) imports.push_back(r.envelope);
    if (!c.sent) {
      EXPECT_TRUE(imports.empty());
      ASSERT_EQ(scope.scope().refusals.size(), 1u);
      EXPECT_EQ(scope.scope().refusals[0].reason, TARGET_COMPANY_CONFLICT);
      continue;
    }
    ASSERT_EQ(imports.size(), 1u);
    ASSERT_TRUE(imports[0].parsed);
    // The whole list is compared, so a second company element left beside the inserted one would
    // fail here.
    EXPECT_EQ(imports[0].current_companies, std::vector<std::string>{"Shree Traders"});
    EXPECT_EQ(imports[0].static_variables.at("SVCURRENTCOMPANY"), "Shree Traders");
  }
}

// The envelope names a loaded company, but without a scope the write is still refused once the
// list has been read. That list read does not count as reaching the wire, since the result speaks
// for the write.
TEST(TallyClientGuardedWrite, WriteOutsideACommandScopeReadsTheListOnceAndSendsNothing) {
  ClientHarness h;
  h.tally.set_companies({kShree});
  const auto result = h.client->request_result(import_envelope("Shree Traders"));
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error_code(), std::string(COMPANY_GUARD_FAILED));
  EXPECT_FALSE(result.reached_wire());
  EXPECT_EQ(trace(h.tally), (std::vector<std::string>{"CompanyList"}));
  EXPECT_EQ(h.tally.import_count(), 0u);
}

TEST(TallyClientGuardedWrite, SameNameCompaniesOpenRefusesWithNothingSent) {
  ClientHarness h;
  // Same name, different guids. The envelope addresses a company by name only, so knowing the
  // right guid cannot steer the write to the right one.
  h.tally.set_companies({kShree, FakeCompany{"Shree Traders", "guid-shree-copy"}});
  CommandScopeGuard scope(std::string_view("Shree Traders"), std::string_view("guid-shree-1"));
  RequestOutcome outcome;
  EXPECT_EQ(h.client->request(import_envelope("Shree Traders"), {}, &outcome), std::nullopt);
  EXPECT_EQ(trace(h.tally), (std::vector<std::string>{"CompanyList"}));
  EXPECT_EQ(outcome.code, std::string(COMPANY_GUARD_FAILED));
  EXPECT_EQ(outcome.reached_wire, false);
  ASSERT_EQ(scope.scope().refusals.size(), 1u);
  EXPECT_EQ(scope.scope().refusals[0].reason, SAME_NAME_COMPANIES_OPEN);
  const std::string message =
      "2 companies named 'Shree Traders' are open in Tally, so the connector cannot tell which one would receive the "
      "write. Nothing was sent to Tally. Keep only the correct company open and retry.";
  EXPECT_EQ(scope.scope().refusals[0].message, message);

  // The command's own result is a success here, and the recorded refusal has to override it.
  const CommandResult reported = apply_to_command_result(CommandResult::ok(), scope.scope());
  EXPECT_FALSE(reported.success());
  EXPECT_EQ(reported.error_code(), std::string(COMPANY_GUARD_FAILED));
  EXPECT_EQ(reported.get("nothing_sent"), true);
  EXPECT_EQ(reported.error_message(), message);
}

TEST(TallyClientGuardedWrite, LetThroughWriteIsListImportListWithTheCheckedWriteHeader) {
  ClientHarness h;
  h.tally.set_companies({kOther, kShree});
  log::ScopedCapture capture;
  CommandScopeGuard scope(std::string_view("Shree Traders"), std::string_view("guid-shree-1"));
  RequestOutcome outcome;
  RequestArgs args;
  args.req_id = "REQ-POST-1";
  // Other letter case and a trailing blank name the same company.
  const auto answer = h.client->request(import_envelope("SHREE TRADERS "), args, &outcome);
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find("CREATED"), std::string::npos);
  EXPECT_EQ(trace(h.tally), (std::vector<std::string>{"CompanyList", "Import", "CompanyList"}));

  const auto requests = h.tally.requests();
  // Only the import carries the checked-write header; the list reads on either side of it must go
  // without.
  EXPECT_EQ(requests[0].headers.count("x-wexel-checked-write"), 0u);
  EXPECT_EQ(requests[2].headers.count("x-wexel-checked-write"), 0u);
  ASSERT_EQ(requests[1].headers.count("x-wexel-checked-write"), 1u);
  const std::string token = requests[1].headers.at("x-wexel-checked-write");
  EXPECT_TRUE(is_hex48(token)) << token;
  EXPECT_TRUE(is_process_write_token(token));
  // The checked-write state has to end with the request, or later code on this thread would still
  // appear to be inside one.
  EXPECT_FALSE(in_checked_write());

  EXPECT_EQ(outcome.reached_wire, true);
  // Three requests went out, but the outcome describes the import alone: one attempt.
  EXPECT_EQ(outcome.attempts, 1);
  EXPECT_TRUE(scope.scope().refusals.empty());
  ASSERT_EQ(scope.scope().proofs.size(), 1u);
  EXPECT_EQ(scope.scope().proofs[0].guid, "guid-shree-1");
  EXPECT_EQ(scope.scope().proofs[0].after, AfterWriteVerdict::SAME);
  EXPECT_TRUE(scope.scope().proofs[0].tally_replied);
  // The log shows the envelope's spelling without its trailing blank, not the spelling used by the
  // scope.
  EXPECT_TRUE(capture->contains("COMPANY_WRITE_PROOF target=SHREE TRADERS guid=guid-shree-1 req_id=REQ-POST-1"));

  // The crash context must still describe the import, although the list read after it was the last
  // request on the wire.
  const auto context = h.client->last_crash_context();
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->req_id, "REQ-POST-1");
  EXPECT_EQ(context->op, "IMPORT");
  // The after-write check is the last request, under its own name.
  EXPECT_EQ((*h.last_op())["op"], "COMPANY_IDENTITY_READ");
}

TEST(TallyClientGuardedWrite, ExpectedCompanyIsWrittenIntoAnEnvelopeThatNamesNone) {
  ClientHarness h;
  h.tally.set_companies({kShree});
  std::optional<int> import_priority;
  // The hook runs while the fake is handling a request, so the scheduler's current owner is the
  // sender of that request. List reads are skipped to keep their priority out of the result.
  h.tally.on_request([&](const TallyEnvelope& envelope) {
    if (!envelope.is_import()) return;
    if (auto owner = h.runtime->scheduler.current_owner()) import_priority = owner->priority;
  });
  CommandScopeGuard scope(std::string_view("Shree Traders"), std::string_view("guid-shree-1"));
  ASSERT_TRUE(h.client->request(import_envelope(std::nullopt)).has_value());
  // No priority given: the send runs at the posting priority.
  EXPECT_EQ(import_priority, TallyClient::P_POST);
  const auto imports = h.tally.requests();
  ASSERT_EQ(imports.size(), 3u);
  // Index 1 is the import, between the two list reads.
  EXPECT_EQ(imports[1].envelope.current_companies, (std::vector<std::string>{"Shree Traders"}));
}

// The import is answered normally, so the caller gets its answer; the switch shows only in the
// second list, where Shree Traders is gone.
TEST(TallyClientGuardedWrite, CompanySwitchDuringTheWriteIsUncertain) {
  ClientHarness h;
  h.tally.set_companies({kShree});
  h.tally.switch_companies_after_next_import({kOther});
  log::ScopedCapture capture;
  CommandScopeGuard scope(std::string_view("Shree Traders"), std::string_view("guid-shree-1"));
  ASSERT_TRUE(h.client->request(import_envelope("Shree Traders")).has_value());
  EXPECT_EQ(trace(h.tally), (std::vector<std::string>{"CompanyList", "Import", "CompanyList"}));
  ASSERT_EQ(scope.scope().proofs.size(), 1u);
  EXPECT_EQ(scope.scope().proofs[0].after, AfterWriteVerdict::CHANGED);
  EXPECT_TRUE(capture->contains("COMPANY_WRITE_UNCERTAIN target=Shree Traders guid=guid-shree-1 after=CHANGED"));

  const CommandResult reported = apply_to_command_result(CommandResult::ok(), scope.scope());
  EXPECT_FALSE(reported.success());
  // This is not the guard-failed code, because here the write did go out and may have been booked.
  EXPECT_EQ(reported.error_code(), std::string(COMPANY_IDENTITY_CHANGED_DURING_WRITE));
  EXPECT_EQ(reported.text("outcome"), "UNCERTAIN");
}

TEST(TallyClientGuardedWrite, TimedOutWriteIsNotRetriedButStillCheckedAfterwards) {
  ClientHarness h;
  h.tally.set_companies({kShree});
  // The fault matches the import's id, so both company lists are still answered.
  h.tally.inject(Fault{FaultKind::Hang}, 1, "Vouchers");
  CommandScopeGuard scope(std::string_view("Shree Traders"), std::string_view("guid-shree-1"));
  RequestArgs args;
  args.timeout = 1;
  // Two retries are allowed, yet the trace must show one import: after a timeout Tally may already
  // have booked the voucher, and sending it again could book it twice.
  args.retries = 2;
  RequestOutcome outcome;
  EXPECT_EQ(h.client->request(import_envelope("Shree Traders"), args, &outcome), std::nullopt);
  EXPECT_EQ(trace(h.tally), (std::vector<std::string>{"CompanyList", "Import", "CompanyList"}));
  EXPECT_EQ(outcome.code, std::string(tc::TALLY_SOCKET_TIMEOUT));
  EXPECT_EQ(outcome.reached_wire, true);
  ASSERT_EQ(scope.scope().proofs.size(), 1u);
  EXPECT_FALSE(scope.scope().proofs[0].tally_replied);
  // SAME speaks only about the company. Whether the write was booked stays open, which is why the
  // missing reply is recorded separately.
  EXPECT_EQ(scope.scope().proofs[0].after, AfterWriteVerdict::SAME);
  const auto context = h.client->last_crash_context();
  ASSERT_TRUE(context.has_value());
  EXPECT_TRUE(context->error.has_value());
}

TEST(TallyClientGuardedWrite, UnreadableListAfterTheWriteIsNeverASuccess) {
  ClientHarness h;
  h.tally.set_companies({kShree});
  int lists = 0;
  h.tally.on_id("CompanyList", [&](const TallyEnvelope&) {
    // The first list must be readable or the write would be refused; the later ones are cut off in
    // the middle of a tag.
    if (++lists == 1) return FakeAnswer{200, FakeTally::company_list_xml({kShree})};
    return FakeAnswer{200, "<ENVELOPE><BROKEN"};
  });
  CommandScopeGuard scope(std::string_view("Shree Traders"), std::string_view("guid-shree-1"));
  ASSERT_TRUE(h.client->request(import_envelope("Shree Traders")).has_value());
  ASSERT_EQ(scope.scope().proofs.size(), 1u);
  EXPECT_EQ(scope.scope().proofs[0].after, AfterWriteVerdict::UNREADABLE);
  const CommandResult reported = apply_to_command_result(CommandResult::ok(), scope.scope());
  EXPECT_FALSE(reported.success());
  EXPECT_EQ(reported.error_code(), std::string(COMPANY_IDENTITY_UNVERIFIED_AFTER_WRITE));
}

TEST(TallyClientGuardedWrite, UndecodableCompanyListIsAnUnreadableList) {
  // A list answer carrying U+FFFD cannot be decoded losslessly; before the write it must
  // refuse (nothing sent), after it the write must stay unproven, never escape unrecorded.
  struct Case {
    const char* name;
    // Counted from 1: the first list is the check before the import, the second the check after
    // it.
    int undecodable_list;  // which company-list answer is undecodable
    std::vector<std::string> trace;
  };
  const Case cases[] = {
      {"before the write", 1, {"CompanyList"}},
      {"after the write", 2, {"CompanyList", "Import", "CompanyList"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientHarness h;
    h.tally.set_companies({kShree});
    int lists = 0;
    h.tally.on_id("CompanyList", [&](const TallyEnvelope&) {
      std::string body = FakeTally::company_list_xml({kShree});
      // The three bytes are U+FFFD in UTF-8, placed in front of the company's name. With 2 the
      // first list stays intact and the import goes out before the damaged one is read.
      if (++lists == c.undecodable_list) body.insert(body.find("Shree"), "\xEF\xBF\xBD");
      return FakeAnswer{200, body};
    });
    CommandScopeGuard scope(std::string_view("Shree Traders"), std::string_view("guid-shree-1"));
    RequestOutcome outcome;
    std::optional<std::string> answer;
    // The answer is assigned inside the macro so that it can be examined afterwards; an exception
    // would skip the guard's record of the write.
    EXPECT_NO_THROW(answer = h.client->request(import_envelope("Shree Traders"), {}, &outcome));
    EXPECT_EQ(trace(h.tally), c.trace);
    const CommandResult reported = apply_to_command_result(CommandResult::ok(), scope.scope());
    EXPECT_FALSE(reported.success());
    if (c.undecodable_list == 1) {
      EXPECT_FALSE(answer.has_value());
      EXPECT_EQ(outcome.code, std::string(COMPANY_GUARD_FAILED));
      EXPECT_EQ(outcome.reached_wire, false);
      ASSERT_EQ(scope.scope().refusals.size(), 1u);
      EXPECT_EQ(scope.scope().refusals[0].reason, IDENTITY_UNREADABLE);
      // Before the import the result can state that nothing was sent; after it, the same
      // unreadable list can only make the outcome uncertain.
      EXPECT_EQ(reported.get("nothing_sent"), true);
    } else {
      EXPECT_TRUE(answer.has_value());
      ASSERT_EQ(scope.scope().proofs.size(), 1u);
      EXPECT_EQ(scope.scope().proofs[0].after, AfterWriteVerdict::UNREADABLE);
      EXPECT_EQ(reported.error_code(), std::string(COMPANY_IDENTITY_UNVERIFIED_AFTER_WRITE));
      EXPECT_EQ(reported.text("outcome"), "UNCERTAIN");
    }
  }
}

// Duplicates have to survive the read, because the same-name refusal depends on counting them. An
// empty vector means that Tally answered with no company open, while nullopt means that the list
// could not be read.
TEST(TallyClientGuardedWrite, ReadLoadedCompaniesKeepsDuplicatesAndTellsFailureFromEmpty) {
  ClientHarness h;
  h.tally.set_companies({kShree, kShree});
  const auto both = h.client->read_loaded_companies();
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->size(), 2u);

  h.tally.set_companies({});
  const auto none = h.client->read_loaded_companies();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // Armed for two requests with no id given, so a repeated read would fail as well.
  h.tally.inject(Fault{FaultKind::Status, 500}, 2);
  EXPECT_EQ(h.client->read_loaded_companies(), std::nullopt);
}

}  // namespace
}  // namespace tally_agent::testing
