/*
 * Sends vouchers through TallyPosting to a fake Tally and checks how each answer, or its absence,
 * is turned into a result. The first tests call the pure functions that classify an import answer
 * and pull the voucher id out of it. The job tests run the whole path: read the payload, remap the
 * party if enabled, let the guard check the company, send one Import, check the company again,
 * classify, and record the capability. Two rules run through them: a voucher is sent at most once
 * per job, and anything short of a clear success signature is reported as a failure.
 */
#include "tally_agent/tally/tally_posting.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "tally_agent/common/env_switch.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/tally/company/write_company_guard.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/tally/tally_client_fixture.hpp"
#include "tally_agent/tally/tally_posting_harness.hpp"

namespace tally_agent::testing {
namespace {

// An answer is proven only if something was created or altered, nothing was counted as an error or
// exception, and there is no line error. Doubt counts as blocked, because a false success would
// hide a voucher that is missing from the books.
TEST(TallyPostingClassify, RealImportAnswers) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    std::string_view state;
    std::string code;
    std::string id;
  };
  // Builds an answer from its counts, in the order created, altered, ignored, errors, exceptions.
  // Each one carries voucher id 1234, blocked ones included.
  auto counts = [](int created, int altered, int ignored, int errors, int exceptions,
                   std::optional<std::string> line_error = std::nullopt, bool envelope = false) {
    ImportAnswer a;
    a.created = created;
    a.altered = altered;
    a.ignored = ignored;
    a.errors = errors;
    a.exceptions = exceptions;
    a.line_error = std::move(line_error);
    a.envelope_form = envelope;
    a.last_voucher_id = "1234";
    return a.to_xml();
  };
  // A created count of 1 does not outweigh an error, an exception or a line error. Known phrases
  // in the line error select a specific code, and other line errors become LINEERROR. An error
  // count that cannot be read as a number, such as "1,000" or "one", blocks instead of passing as
  // zero, and so does an error found after the closing envelope tag.
  const Case cases[] = {
      {"created", counts(1, 0, 0, 0, 0), IMPORT_PROVEN, "SUCCESS", "1234"},
      {"altered, envelope form", counts(0, 1, 0, 0, 0, std::nullopt, true), IMPORT_PROVEN, "SUCCESS", "1234"},
      {"ignored only", counts(0, 0, 1, 0, 0), IMPORT_BLOCKED, "UNKNOWN_BLOCK", "1234"},
      {"nothing created", counts(0, 0, 0, 0, 0), IMPORT_BLOCKED, "UNKNOWN_BLOCK", "1234"},
      {"errors, no line error", counts(1, 0, 0, 1, 0), IMPORT_BLOCKED, "UNKNOWN_BLOCK", "1234"},
      {"exceptions", counts(1, 0, 0, 0, 1), IMPORT_BLOCKED, "UNKNOWN_BLOCK", "1234"},
      {"date missing", counts(0, 0, 0, 1, 0, "Voucher date is missing"), IMPORT_BLOCKED, "PERIOD_OR_DATE_BLOCKED",
       "1234"},
      {"line error with a count", counts(1, 0, 0, 0, 0, "Ledger 'Cash X' does not exist!"), IMPORT_BLOCKED,
       "LINEERROR", "1234"},
      {"educational", counts(0, 0, 0, 1, 0, "Educational Version: dates other than 1, 2 and 31 are not allowed"),
       IMPORT_BLOCKED, "EDUCATIONAL_MODE", "1234"},
      {"security", counts(0, 0, 0, 1, 0, "User is not authorised for this voucher"), IMPORT_BLOCKED,
       "SECURITY_BLOCKED", "1234"},
      {"period lock", counts(0, 0, 0, 1, 0, "Vouchers before 1-Apr-2025 are locked"), IMPORT_BLOCKED,
       "PERIOD_OR_DATE_BLOCKED", "1234"},
      {"empty RESPONSE", std::string("<RESPONSE></RESPONSE>"), IMPORT_BLOCKED, "UNKNOWN_BLOCK", ""},
      {"empty body", std::string(), IMPORT_BLOCKED, "OFFLINE", ""},
      {"no answer", std::nullopt, IMPORT_BLOCKED, "OFFLINE", ""},
      {"junk", std::string("<html><body>Internal error</body>"), IMPORT_BLOCKED, "UNKNOWN_BLOCK", ""},
      {"truncated success", std::string("<RESPONSE><CREATED>1</CREATED><ERR"), IMPORT_BLOCKED, "UNKNOWN_BLOCK", ""},
      {"an error after the envelope", counts(1, 0, 0, 0, 0, std::nullopt, true) + "<ERRORS>1</ERRORS>", IMPORT_BLOCKED,
       "UNKNOWN_BLOCK", "1234"},
      {"errors with a separator", std::string("<RESPONSE><CREATED>1</CREATED><ERRORS>1,000</ERRORS></RESPONSE>"),
       IMPORT_BLOCKED, "UNKNOWN_BLOCK", ""},
      {"errors in words", std::string("<RESPONSE><CREATED>1</CREATED><ERRORS>one</ERRORS></RESPONSE>"), IMPORT_BLOCKED,
       "UNKNOWN_BLOCK", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImportClassification verdict = classify_import_result(c.answer);
    EXPECT_EQ(verdict.state, c.state);
    EXPECT_EQ(verdict.code, c.code);
    EXPECT_EQ(verdict.proven(), c.code == "SUCCESS");
    ASSERT_EQ(verdict.evidence.size(), 1u);
    // The evidence is the start of the answer, up to 200 characters. A byte-based substr is good
    // enough here because these answers are plain ASCII; empty and absent answers share one fixed
    // text.
    EXPECT_EQ(verdict.evidence[0], c.answer && !c.answer->empty() ? c.answer->substr(0, 200) : "No Response");
    // The id is extracted whatever the verdict, so a blocked answer can still yield 1234. Having
    // an id is therefore no proof that the voucher was posted.
    EXPECT_EQ(extract_tally_import_voucher_id(c.answer), c.id);
  }
  EXPECT_EQ(classify_import_result(std::nullopt).message, "No response from Tally during posting");
  EXPECT_EQ(classify_import_result(counts(1, 0, 0, 0, 0)).message, "Voucher posting succeeded");
}

// The opening tag takes 10 of the 200 characters and leaves room for 190 accented letters of two
// bytes each, 380 bytes in total. A cut at 200 bytes would keep only 95 of them.
TEST(TallyPostingClassify, EvidenceIsCutByCharactersNotBytes) {
  std::string answer = "<RESPONSE>";
  for (int i = 0; i < 300; ++i) answer += "\xC3\xA9";  // é
  answer += "</RESPONSE>";
  const auto verdict = classify_import_result(answer);
  ASSERT_EQ(verdict.evidence.size(), 1u);
  EXPECT_EQ(verdict.evidence[0], "<RESPONSE>" + answer.substr(10, 190 * 2));
}

// Tag names match in any case, attributes are allowed, and the value is trimmed. If the first
// occurrence of a tag is empty, a later one of the same name is not tried and the search moves to
// another tag: the 9 is passed over and g-1 is returned. GUIDX must not be taken for GUID, and a
// "0" is returned as found.
TEST(TallyPostingClassify, VoucherIdExtraction) {
  const std::pair<std::string, std::string> cases[] = {
      {"<RESPONSE><LASTVCHID>0</LASTVCHID></RESPONSE>", "0"},
      {"<response><lastvchid>\n  55 \n</lastvchid></response>", "55"},
      {"<RESPONSE><LASTVCHID></LASTVCHID><LASTVCHID>9</LASTVCHID><GUID>g-1</GUID></RESPONSE>", "g-1"},
      {"<RESPONSE><LASTVCHID/><LASTMASTERID> 77 </LASTMASTERID></RESPONSE>", "77"},
      {"<RESPONSE><GUIDX>no</GUIDX><VCHKEY>k:1</VCHKEY><MASTERID>3</MASTERID></RESPONSE>", "k:1"},
      {"<RESPONSE><REMOTEID Type=\"x\">r-9</REMOTEID></RESPONSE>", "r-9"},
      {"<RESPONSE><CREATED>1</CREATED></RESPONSE>", ""},
      {"   ", ""},
  };
  for (const auto& [answer, id] : cases) {
    SCOPED_TRACE(answer);
    EXPECT_EQ(extract_tally_import_voucher_id(answer), id);
  }
}

TEST(TallyPostingJob, SuccessCarriesTheIdAndRecordsTheCapability) {
  PostingHarness p;
  p.h.tally.set_companies({kShree});
  ImportAnswer answer;
  answer.last_voucher_id = "1234";
  p.h.tally.set_import_answer(answer);
  auto posting = p.posting();
  CommandScopeGuard scope(std::string_view("Shree Traders"), std::string_view("guid-shree-1"));
  const CommandResult result = posting->post_voucher_for_job(nlohmann::json{
      {"voucher_xml", voucher_xml(true, "Cash")}, {"target_company", "Shree Traders"}, {"request_id", "r-1"}});
  EXPECT_TRUE(result.success());
  // Tally's single id is reported under three keys, so a reader of any of them gets the same
  // value.
  EXPECT_EQ(result.text("tally_voucher_id"), "1234");
  EXPECT_EQ(result.text("guid"), "1234");
  EXPECT_EQ(result.text("voucher_number"), "1234");
  EXPECT_EQ(result.text("response_xml"), answer.to_xml());
  EXPECT_TRUE(result.get("tally_call_ms").is_number_integer());
  // The second CompanyList is the guard's check after the write. It provides the "SAME" found in
  // the proof at the end of this test.
  EXPECT_EQ(trace(p.h.tally), (std::vector<std::string>{"CompanyList", "Import", "CompanyList"}));
  ASSERT_EQ(p.recorded.size(), 1u);
  EXPECT_EQ(p.recorded[0].first, "Shree Traders");
  EXPECT_EQ(p.recorded[0].second.code, "SUCCESS");
  // The proof is collected in the scope during the post and only joins the result when
  // apply_to_command_result combines the two.
  EXPECT_EQ(apply_to_command_result(result, scope.scope()).json()["write_company_proof"][0]["after"], "SAME");
}

TEST(TallyPostingJob, TallyAnswersThatAreNotASuccess) {
  PostingHarness p;
  p.h.tally.set_companies({kShree});
  // Answers are used in the order they are queued: the first post gets an error count without a
  // line error, the second gets a line error about the date.
  ImportAnswer errors;
  errors.errors = 1;
  ImportAnswer line;
  line.created = 0;
  line.errors = 1;
  line.line_error = "Voucher date is missing";
  p.h.tally.queue_import_answer(errors);
  p.h.tally.queue_import_answer(line);
  auto posting = p.posting();
  CommandScopeGuard scope(std::string_view("Shree Traders"), std::string_view("guid-shree-1"));
  // No target company in the payload: the scope names the company, nothing is recorded.
  const auto first = posting->post_voucher_for_job(nlohmann::json{{"xml", voucher_xml(false, "Cash")}});
  EXPECT_FALSE(first.success());
  EXPECT_EQ(first.error_code(), "UNKNOWN_BLOCK");
  EXPECT_EQ(first.text("message"), "Posting did not return a success signature");
  EXPECT_EQ(first.text("response_xml"), errors.to_xml());
  EXPECT_TRUE(p.recorded.empty());
  const auto imports = p.h.tally.requests_with_id("Vouchers");
  ASSERT_EQ(imports.size(), 1u);
  // The voucher was built without a company, yet the sent envelope names one: the scope's company
  // was written into it before the send. Otherwise the Import would not say which books it is for.
  EXPECT_EQ(imports[0].envelope.current_companies, (std::vector<std::string>{"Shree Traders"}));

  const auto second = posting->post_voucher_for_job(
      nlohmann::json{{"xml", voucher_xml(true, "Cash")}, {"target_company", "Shree Traders"}});
  EXPECT_EQ(second.error_code(), "PERIOD_OR_DATE_BLOCKED");
  // Only the second post named a target company, so there is one record. Blocked answers are
  // recorded as well as successes, since they too tell what the company accepts.
  ASSERT_EQ(p.recorded.size(), 1u);
  EXPECT_EQ(p.recorded[0].second.state, "BLOCKED");
  EXPECT_EQ(p.h.tally.import_count(), 2u);
}

// Once the Import has left, Tally may have booked the voucher even though no usable answer came
// back. A retry could book it twice, so the job reports NO_RESPONSE and leaves it at one send.
TEST(TallyPostingJob, NoAnswerAfterTheSendIsNeverRetriedNorASuccess) {
  struct Case {
    const char* name;
    Fault fault;
  };
  const Case cases[] = {
      {"time-out", Fault{FaultKind::Hang}},
      {"reset", Fault{FaultKind::ResetMidBody}},
      {"closed", Fault{FaultKind::CloseNoAnswer}},
      {"HTTP 500", Fault{FaultKind::Status, 500}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PostingHarness p;
    p.h.tally.set_companies({kShree});
    // The fault is armed five times, so a retry would fail as well and show up in the import
    // count.
    p.h.tally.inject(c.fault, 5, "Vouchers");
    TallyPostingOptions options;
    // Keeps the hanging case short: the post gives up after one second.
    options.post_timeout_s = 1;
    auto posting = p.posting(std::move(options));
    CommandScopeGuard scope(std::string_view("Shree Traders"), std::string_view("guid-shree-1"));
    const CommandResult result = posting->post_voucher_for_job(
        nlohmann::json{{"voucher_xml", voucher_xml(true, "Cash")}, {"target_company", "Shree Traders"}});
    EXPECT_FALSE(result.success());
    EXPECT_EQ(result.error_code(), "NO_RESPONSE");
    EXPECT_EQ(result.text("message"), "No response from Tally");
    EXPECT_FALSE(result.has("response_xml"));
    EXPECT_EQ(p.h.tally.import_count(), 1u);
    // A missing answer says nothing about whether the company accepts vouchers, so the capability
    // record is left alone.
    EXPECT_TRUE(p.recorded.empty());
    // The send still leaves one proof in the scope, marked as not replied to, in all four cases
    // including the HTTP 500.
    ASSERT_EQ(scope.scope().proofs.size(), 1u);
    EXPECT_FALSE(scope.scope().proofs[0].tally_replied);
  }
}

TEST(TallyPostingJob, PostRightAfterAFailedPostWaitsOnTheInjectedClock) {
  // A time-out leaves Tally possibly still busy with the first voucher: the next write waits
  // for proof it finished and, without it, is not sent. A 500 was answered: nothing to wait for.
  struct Case {
    const char* name;
    Fault fault;
    bool second_sent;
  };
  // Each fault is armed once, so a second Import would succeed if it were sent. A second failure
  // therefore comes from the wait for proof, not from the fake Tally.
  const Case cases[] = {{"time-out", Fault{FaultKind::Hang}, false}, {"HTTP 500", Fault{FaultKind::Status, 500}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PostingHarness p;
    p.h.tally.set_companies({kShree});
    p.h.tally.inject(c.fault, 1, "Vouchers");
    TallyPostingOptions options;
    options.post_timeout_s = 1;
    auto posting = p.posting(std::move(options));
    CommandScopeGuard scope(std::string_view("Shree Traders"), std::string_view("guid-shree-1"));
    const nlohmann::json payload{{"voucher_xml", voucher_xml(true, "Cash")}, {"target_company", "Shree Traders"}};
    EXPECT_EQ(posting->post_voucher_for_job(payload).error_code(), "NO_RESPONSE");
    // Started after the first post, so that the time-out of the hanging case does not count
    // against the two-second limit.
    const auto started = std::chrono::steady_clock::now();
    const CommandResult second = posting->post_voucher_for_job(payload);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(second.success(), c.second_sent) << second.json().dump();
    EXPECT_EQ(p.h.tally.import_count(), c.second_sent ? 2u : 1u);
    double waited = 0;
    // The waits are recorded by the sleeper instead of being slept. Their sum shows that the full
    // settle time was requested, although almost no real time passed.
    for (double s : p.h.sleeper->sleeps()) waited += s;
    if (!c.second_sent) {
      EXPECT_GE(waited, TallyWriteSettle::WRITE_SETTLE_WAIT_S);
    }
  }
}

// The only open company differs from the one in the scope, so the guard stops the write. The job
// itself reports a plain NO_RESPONSE; the precise reason is kept in the scope and replaces it in a
// later step.
TEST(TallyPostingJob, GuardRefusalSendsNothingAndFoldsToTheGuardCode) {
  PostingHarness p;
  p.h.tally.set_companies({kOther});
  auto posting = p.posting();
  CommandScopeGuard scope(std::string_view("Shree Traders"), std::string_view("guid-shree-1"));
  const CommandResult result = posting->post_voucher_for_job(nlohmann::json{
      {"voucher_xml", voucher_xml(true, "Cash")}, {"target_company", "Shree Traders"}, {"request_id", "r-9"}});
  EXPECT_EQ(result.error_code(), "NO_RESPONSE");
  EXPECT_EQ(p.h.tally.import_count(), 0u);
  CommandResult handler = result;
  handler.set("command_id", "cmd-1");
  // Folding swaps in the guard's code and reason and states that nothing was sent. The handler's
  // command_id survives, while the call time is dropped.
  const CommandResult reported = apply_to_command_result(handler, scope.scope());
  EXPECT_FALSE(reported.success());
  EXPECT_EQ(reported.error_code(), std::string(COMPANY_GUARD_FAILED));
  EXPECT_EQ(reported.get("nothing_sent"), true);
  EXPECT_EQ(reported.text("guard_reason"), std::string(TARGET_COMPANY_NOT_OPEN));
  EXPECT_EQ(reported.text("command_id"), "cmd-1");
  EXPECT_FALSE(reported.has("tally_call_ms"));

  // Called directly, post_voucher returns no answer, and the outcome tells why. With reached_wire
  // false the caller knows that no voucher left, unlike after a time-out.
  RequestOutcome outcome;
  EXPECT_EQ(posting->post_voucher(voucher_xml(true, "Cash"), std::nullopt, &outcome), std::nullopt);
  EXPECT_EQ(outcome.code, std::string(COMPANY_GUARD_FAILED));
  EXPECT_EQ(outcome.reached_wire, false);
  EXPECT_EQ(p.h.tally.import_count(), 0u);
}

TEST(TallyPostingJob, PayloadWithoutXml) {
  PostingHarness p;
  auto posting = p.posting();
  // Covers an object without the keys, keys holding an empty string and null, and a payload that
  // is no object at all. All three must end in the same error without a throw, and no command
  // scope is needed because no request is made.
  for (const nlohmann::json& payload :
       {nlohmann::json::object(), nlohmann::json{{"voucher_xml", ""}, {"xml", nullptr}}, nlohmann::json("text")}) {
    const CommandResult result = posting->post_voucher_for_job(payload);
    EXPECT_FALSE(result.success());
    EXPECT_EQ(result.error_code(), "MISSING_XML");
    EXPECT_EQ(result.text("message"), "Job payload missing voucher_xml/xml");
  }
  EXPECT_TRUE(p.h.tally.requests().empty());
}

TEST(TallyPostingJob, UndecodableAnswerIsATallyExceptionAfterOneSend) {
  PostingHarness p;
  p.h.tally.set_companies({kShree});
  // The bytes are valid UTF-8 for the replacement character, a sign that text was already lost.
  // The answer is refused for that even though it reports one created voucher.
  p.h.tally.queue_import_raw(FakeAnswer{200, "<RESPONSE><CREATED>1</CREATED>\xEF\xBF\xBD</RESPONSE>"});
  auto posting = p.posting();
  CommandScopeGuard scope(std::string_view("Shree Traders"), std::string_view("guid-shree-1"));
  const CommandResult result = posting->post_voucher_for_job(
      nlohmann::json{{"voucher_xml", voucher_xml(true, "Cash")}, {"target_company", "Shree Traders"}});
  EXPECT_FALSE(result.success());
  EXPECT_EQ(result.error_code(), "TALLY_EXCEPTION");
  // text() may hold no value, hence value_or. Calling rfind from position 0 tests for a prefix, so
  // the rest of the message may vary.
  EXPECT_EQ(result.text("message").value_or("").rfind("TALLY_RESPONSE_ENCODING_ERROR", 0), 0u);
  EXPECT_TRUE(result.has("tally_call_ms"));
  EXPECT_EQ(p.h.tally.import_count(), 1u);
  // The outcome stays open, so the job neither sends again nor records a capability.
  EXPECT_TRUE(p.recorded.empty());
}

TEST(TallyPostingJob, DefaultWiringReadsTheLedgersAndRecordsTheCapabilityFile) {
  env::ScopedEnv mode("WEXEL_PARTY_LEDGER_NORMALIZE", "enforce");
  env::ScopedEnv ttl("WEXEL_PARTY_LEDGER_CACHE_TTL_SEC", std::nullopt);
  PostingHarness p;
  p.h.tally.set_companies({kShree});
  p.h.tally.on_id("HVRLedgers", [](const TallyEnvelope&) {
    return FakeAnswer{200,
                      "<ENVELOPE><BODY><DATA><COLLECTION><LEDGER NAME=\"Sharma &amp; Sons\"><NAME>Sharma &amp; Sons"
                      "</NAME><PARENT>Sundry Debtors</PARENT></LEDGER><LEDGER NAME=\"Cash\"><NAME>Cash</NAME>"
                      "</LEDGER></COLLECTION></DATA></BODY></ENVELOPE>"};
  });
  // Built directly on the client, not through the harness, whose posting() would swap the
  // capability recorder for a collecting one. Here the default ledger reader and the default file
  // recorder both run.
  TallyPosting posting(p.client());
  CommandScopeGuard scope(std::string_view("Shree Traders"), std::string_view("guid-shree-1"));
  const CommandResult result = posting.post_voucher_for_job(
      nlohmann::json{{"voucher_xml", voucher_xml(true, "Sharma and Sons")}, {"target_company", "Shree Traders"}});
  EXPECT_TRUE(result.success());
  // The ledger list is fetched before the guard's first company check, because the remap has to
  // finish before the XML is handed over for sending.
  EXPECT_EQ(trace(p.h.tally), (std::vector<std::string>{"HVRLedgers", "CompanyList", "Import", "CompanyList"}));
  const auto imports = p.h.tally.requests_with_id("Vouchers");
  ASSERT_EQ(imports.size(), 1u);
  EXPECT_NE(imports[0].envelope.raw.find("<PARTYLEDGERNAME>Sharma &amp; Sons</PARTYLEDGERNAME>"), std::string::npos);
  const auto file = p.h.read_json("company_post_capability.json");
  ASSERT_TRUE(file.has_value());
  // The file is keyed by the company name in upper case without its space.
  EXPECT_EQ((*file)["SHREETRADERS"]["state"], "PROVEN");
  EXPECT_EQ((*file)["SHREETRADERS"]["last_result_code"], "SUCCESS");
}

// Four threads share one TallyPosting and thus its ledger cache and its client. The mode is set
// before they start and restored after they are joined, so the environment does not change while
// they run.
TEST(TallyPostingJob, TwoWorkersPostingAtOnceEachSendOnce) {
  env::ScopedEnv mode("WEXEL_PARTY_LEDGER_NORMALIZE", "enforce");
  PostingHarness p;
  p.h.tally.set_companies({kShree});
  // Atomic because the reader can be called from several workers at once.
  std::atomic<int> ledger_reads{0};
  TallyPostingOptions options;
  options.read_ledger_names = [&](const std::string&) {
    ++ledger_reads;
    return std::vector<std::string>{"Sharma & Sons"};
  };
  auto posting = p.posting(std::move(options));
  // Sized up front, so each worker writes its own element without a lock and the vector does not
  // reallocate meanwhile.
  std::vector<CommandResult> results(4);
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < results.size(); ++i) {
    workers.emplace_back([&, i] {
      // Each worker opens its own scope on its own thread, as every post needs one for the guard.
      CommandScopeGuard scope(std::string_view("Shree Traders"), std::string_view("guid-shree-1"));
      results[i] = posting->post_voucher_for_job(nlohmann::json{
          {"voucher_xml", voucher_xml(true, "SHARMA AND SONS")}, {"target_company", "Shree Traders"}});
    });
  }
  for (auto& t : workers) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.success());
  EXPECT_EQ(p.h.tally.import_count(), 4u);
  // The posts compete, but the fake Tally must not see requests overlap: the client has to send
  // them one after another.
  EXPECT_EQ(p.h.tally.overlap_violations(), 0);
  for (const auto& r : p.h.tally.requests_with_id("Vouchers")) {
    EXPECT_NE(r.envelope.raw.find("Sharma &amp; Sons"), std::string::npos);
  }
  // Only a lower bound, because workers that find the cache empty at the same moment may each read
  // the ledgers.
  EXPECT_GE(ledger_reads.load(), 1);
  EXPECT_EQ(p.recorded.size(), 4u);
}

}  // namespace
}  // namespace tally_agent::testing
