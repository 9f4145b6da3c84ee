/*
 * Runs single jobs through JobExecutor against a fake Tally and a database on disk, and checks the
 * record returned for the cloud, the ledger row left behind and the traffic that reached Tally. A
 * job is looked up in the ledger by its idempotency key, then run through a callback, answered as
 * a duplicate or refused. ExecutionHarness holds the store, client, settings and manual clock, and
 * its callback notes the payload and company scope it was given. run_job hands back its result
 * directly, so these tests need no waits.
 */
#include "tally_agent/sync/job_execution.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "fakes/fake_tally.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/log.hpp"
#include "tally_agent/foundation/configuration.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/sync/job_records.hpp"
#include "tally_agent/tally/company/write_company_guard.hpp"
#include "tally_agent/tally/tally_companies.hpp"
#include "tally_agent/tally/tally_client_fixture.hpp"
#include "tally_agent/tally/tally_posting.hpp"

namespace tally_agent {
namespace {

using nlohmann::ordered_json;
using testing::ClientHarness;

// ordered_json keeps its keys in insertion order, so this pins the order of a record's fields
// without fixing values that vary, such as the timings.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// A store, a Tally client on a fake Tally, and fetch callbacks that really read Tally.
struct ExecutionHarness {
  // The open company, the selected company and the company in job()'s default payload all carry
  // the same name, so a default job meets no mismatch.
  ExecutionHarness() {
    h.tally.set_companies({{"Shree Traders", "{G-1}"}});
    config.selected_company = "Shree Traders";
  }

  // Executors made from one harness share its store, so a later one sees the ledger rows that an
  // earlier one wrote.
  JobExecutor executor(JobCallbacks callbacks) { return JobExecutor(config, db, std::move(callbacks), Clocks::manual(clock)); }

  // A statistics fetch that reads the open companies from Tally, as the real one reads the
  // active company first, and answers `answer`.
  JobCallback reading_fetch(ordered_json answer) {
    // Captures the harness by pointer and the answer by value: the harness must outlive the
    // callback, while the caller's answer may be a temporary.
    return [this, answer](const ordered_json& payload) {
      ++calls;
      seen_payload = payload;
      // The scope is found through current_scope() rather than passed in. Without one the two
      // fields keep their earlier values, so a test that runs several jobs has to bear that in
      // mind.
      if (auto* scope = current_scope()) {
        seen_company = scope->expected_company;
        seen_label = scope->label;
      }
      // The list itself is thrown away; the call is made so that each run leaves requests on the
      // fake Tally, which lets a test prove that a job did or did not touch it.
      TallyCompanies(*h.client).get_companies();
      return answer;
    };
  }

  // Looks up by request id, not by idempotency key, so a redelivery under a new request id gives
  // no row here.
  std::optional<DbRow> ledger(const std::string& request_id) { return db->get_local_job_by_request_id(request_id); }

  // Members are built in the order they are declared, and the database below needs both the
  // temporary directory in h and the clock, so those two must stay above it.
  ClientHarness h;
  // 1'800'000'000.25 s is 2027-01-15 08:00:00.25 UTC; the quarter second is there to make the
  // fraction show up in formatted times.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000.25);
  std::shared_ptr<Database> db = std::make_shared<Database>(h.dir.path() / "sync.db", Clocks::manual(clock));
  Config config;
  std::atomic<int> calls{0};
  // These fields hold what the latest callback run saw; each run overwrites the payload.
  ordered_json seen_payload;
  std::optional<std::string> seen_company;
  std::string seen_label;
};

// The defaults make a complete fetch job. Tests that run more than one job vary the request id and
// the key, because a key that has already finished is answered from the ledger instead of being
// run.
ordered_json job(const std::string& action, const std::string& request_id = "req-1", const std::string& idem = "idem-1",
                 ordered_json payload = {{"company", "Shree Traders"}, {"period_from", "2025-04-01"}}) {
  return ordered_json{{"request_id", request_id}, {"idempotency_key", idem}, {"lock_token", "lease-9"},
                      {"action", action},         {"payload", payload},      {"firm_id", "Acme-Firm"},
                      {"company_id", "c-1"},      {"payload_hash", "ph-1"}};
}

TEST(JobExecution, AFetchThatSucceedsGivesTheSuccessRecordInItsKeyOrderAndADoneLedgerRow) {
  ExecutionHarness x;
  auto exec = x.executor({x.reading_fetch({{"success", true}, {"result", {{"submitted", true}}}}), {}});
  const ordered_json result = exec.run_job(job("FETCH_TALLY_STATISTICS"));

  EXPECT_EQ(keys_of(result), (std::vector<std::string>{"request_id", "idempotency_key", "lock_token", "status", "output",
                                                       "timings", "agent_time_utc"}));
  EXPECT_EQ(result["request_id"], "req-1");
  EXPECT_EQ(result["idempotency_key"], "idem-1");
  EXPECT_EQ(result["lock_token"], "lease-9");
  EXPECT_EQ(result["status"], "ok");
  // The callback's nested "result" is not passed on. The output has its four fixed keys, and those
  // the callback did not supply fall back to empty text or false.
  EXPECT_EQ(result["output"], (ordered_json{{"tally_master_id", ""},
                                            {"tally_voucher_id", ""},
                                            {"duplicate", false},
                                            {"repair_completed", false}}));
  // Only the key names are compared, since this test does not fix the durations.
  EXPECT_EQ(keys_of(result["timings"]), (std::vector<std::string>{"total_ms", "tally_call_ms"}));
  // The fraction is written with six digits, so .25 becomes .250000.
  EXPECT_EQ(result["agent_time_utc"], "2027-01-15T08:00:00.250000+00:00");
  EXPECT_EQ(x.calls.load(), 1);
  EXPECT_EQ(x.seen_payload["period_from"], "2025-04-01");
  EXPECT_EQ(x.seen_company, "Shree Traders");
  EXPECT_EQ(x.seen_label, "JOB_FETCH_TALLY_STATISTICS");

  const auto row = x.ledger("req-1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text("status"), "done");
  EXPECT_EQ(row->text("idempotency_key"), "idem-1");
  EXPECT_EQ(row->text("firm_id"), "Acme-Firm");
  EXPECT_EQ(row->text("company_id"), "c-1");
  EXPECT_EQ(row->text("action"), "FETCH_TALLY_STATISTICS");
  EXPECT_EQ(row->text("payload_hash"), "ph-1");
  // The ledger keeps the output part alone; ids, lock token and timings belong to the delivery and
  // are not in result_json.
  EXPECT_EQ(ordered_json::parse(*row->text("result_json")), result["output"]);
  EXPECT_TRUE(row->is_null("error_code"));

  // Whole seconds leave the fraction out.
  x.clock->set(1'800'000'000.0);
  // The new request id and the empty key make this a fresh run; under idem-1 it would come back as
  // a duplicate.
  EXPECT_EQ(exec.run_job(job("FETCH_TALLY_STATISTICS", "req-2", ""))["agent_time_utc"], "2027-01-15T08:00:00+00:00");
}

TEST(JobExecution, AFailedCallbacksOwnWordsReachTheCloud) {
  ExecutionHarness x;
  struct Case {
    ordered_json answer;
    ordered_json error;
  };
  // The cases fix the order of choice: message wins over error_message, so "m" beats "em", and
  // with neither the text is "Tally call failed". A missing code becomes TALLY_GENERIC_ERROR, and
  // a missing hint or details becomes null. In the last case success is the text "true", not the
  // boolean, and counts as a failure.
  const std::vector<Case> cases = {
      // Only error_message, as the connector's fetch callbacks word it.
      {{{"success", false}, {"error_code", "MISSING_CONTEXT"}, {"error_message", "company/period required"}},
       {{"error_code", "MISSING_CONTEXT"}, {"message", "company/period required"}, {"fix_hint", nullptr},
        {"details", nullptr}}},
      {{{"success", false}, {"error_code", "FETCH_STATS_FAILED"}, {"message", "m"}, {"error_message", "em"},
        {"fix_hint", "open the company"}, {"details", {{"n", 1}}}},
       {{"error_code", "FETCH_STATS_FAILED"}, {"message", "m"}, {"fix_hint", "open the company"}, {"details", {{"n", 1}}}}},
      {{{"success", false}},
       {{"error_code", "TALLY_GENERIC_ERROR"}, {"message", "Tally call failed"}, {"fix_hint", nullptr}, {"details", nullptr}}},
      {{{"success", "true"}, {"error_code", "X"}},
       {{"error_code", "X"}, {"message", "Tally call failed"}, {"fix_hint", nullptr}, {"details", nullptr}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto exec = x.executor({x.reading_fetch(c.answer), {}});
    // Each case gets its own id, req-f0, req-f1 and so on, and uses it as the key too. With a
    // shared key the second case would be answered from the first one's ledger row.
    const std::string id = "req-f" + std::to_string(n++);
    const ordered_json result = exec.run_job(job("FETCH_TALLY_STATISTICS", id, id));
    EXPECT_EQ(keys_of(result), (std::vector<std::string>{"request_id", "idempotency_key", "lock_token", "status",
                                                         "error", "timings", "agent_time_utc"}));
    EXPECT_EQ(result["status"], "error");
    EXPECT_EQ(result["error"], c.error) << c.answer;
    const auto row = x.ledger(id);
    EXPECT_EQ(row->text("status"), "failed");
    EXPECT_EQ(row->text("error_code"), c.error["error_code"].get<std::string>());
    // For a failure the ledger stores the error record, in the same form as the one sent to the
    // cloud.
    EXPECT_EQ(ordered_json::parse(*row->text("result_json")), c.error);
  }
}

TEST(JobExecution, AMissingCallbackAndAThrowingOneAreReportedNotRaised) {
  ExecutionHarness x;
  // An executor without callbacks is valid; the gap shows only when a job needs the fetch
  // callback, and then as an error record.
  auto exec = x.executor({});
  EXPECT_EQ(exec.run_job(job("FETCH_MASTER_IDENTITY_SET", "req-a", "ia"))["error"]["error_code"], "NO_FETCH_FN");

  log::ScopedCapture capture;
  // The text is 800 characters long so that it exceeds the limit on what goes to the cloud: 500
  // are sent, while the ledger row checked below keeps all 800.
  auto throwing = x.executor({[](const ordered_json&) -> ordered_json { throw std::runtime_error(std::string(800, 'e')); },
                              {}});
  const ordered_json result = throwing.run_job(job("FETCH_TALLY_STATISTICS", "req-b", "ib"));
  // Compared as a whole, so the record for a thrown exception has only a code and a message,
  // without the fix_hint and details keys that a failed answer carries.
  EXPECT_EQ(result["error"], (ordered_json{{"error_code", "AGENT_INTERNAL_ERROR"}, {"message", std::string(500, 'e')}}));
  EXPECT_EQ(result["timings"]["tally_call_ms"], 0);
  EXPECT_TRUE(capture->contains("JOB_EXEC_ERROR request_id=req-b: eee"));
  const auto row = x.ledger("req-b");
  EXPECT_EQ(row->text("status"), "failed");
  EXPECT_EQ(row->text("error_code"), "AGENT_INTERNAL_ERROR");
  EXPECT_EQ(ordered_json::parse(*row->text("result_json"))["message"], std::string(800, 'e'));
}

TEST(JobExecution, ARedeliveredKeyIsAnsweredFromTheLedgerWithoutTallyTraffic) {
  ExecutionHarness x;
  auto exec = x.executor({x.reading_fetch({{"success", true}, {"tally_master_id", 77}, {"tally_voucher_id", "v-9"},
                                           {"tally_call_ms", 12}}),
                          {}});
  const ordered_json first = exec.run_job(job("FETCH_TALLY_STATISTICS", "req-1", "idem-1"));
  // The callback gave the number 77; the output carries ids as text.
  EXPECT_EQ(first["output"]["tally_master_id"], "77");
  EXPECT_EQ(first["output"]["tally_voucher_id"], "v-9");
  // The 12 is the callback's own figure, which is reported as it was given.
  EXPECT_EQ(first["timings"]["tally_call_ms"], 12);
  const auto tally_requests = x.h.tally.requests().size();
  // If the first run had sent nothing, the later check that the count has not changed would prove
  // nothing.
  ASSERT_GT(tally_requests, 0u);

  log::ScopedCapture capture;
  // Same key under a new request id, as when the cloud delivers a job twice. The answer carries
  // the new request id so that it can be matched to this delivery.
  const ordered_json again = exec.run_job(job("FETCH_TALLY_STATISTICS", "req-2", "idem-1"));
  // The duplicate's output is shorter than the first one: the master id and the duplicate flag are
  // there, but not the voucher id "v-9". Both timings are 0 because nothing was run.
  EXPECT_EQ(again, (ordered_json{{"request_id", "req-2"},
                                 {"idempotency_key", "idem-1"},
                                 {"lock_token", "lease-9"},
                                 {"status", "ok"},
                                 {"output", {{"tally_master_id", "77"}, {"duplicate", true}}},
                                 {"timings", {{"total_ms", 0}, {"tally_call_ms", 0}}},
                                 {"agent_time_utc", "2027-01-15T08:00:00.250000+00:00"}}));
  EXPECT_TRUE(capture->contains("JOB_SKIP_IDEMPOTENT request_id=req-2 idem=idem-1 (already done)"));
  EXPECT_EQ(x.calls.load(), 1);
  EXPECT_EQ(x.h.tally.requests().size(), tally_requests);
  EXPECT_FALSE(x.ledger("req-2"));  // no ledger row for the new request id

  // After a failed first run the duplicate says error and carries no error record.
  auto failing = x.executor({x.reading_fetch({{"success", false}, {"error_code", "FETCH_STATS_FAILED"}}), {}});
  failing.run_job(job("FETCH_TALLY_STATISTICS", "req-3", "idem-3"));
  // The failed run counts as finished too, so the same key is not tried again.
  const ordered_json failed_again = failing.run_job(job("FETCH_TALLY_STATISTICS", "req-4", "idem-3"));
  EXPECT_EQ(failed_again["status"], "error");
  EXPECT_EQ(failed_again["output"], (ordered_json{{"tally_master_id", nullptr}, {"duplicate", true}}));
  EXPECT_FALSE(failed_again.contains("error"));
}

TEST(JobExecution, AJobCutOffWhileRunningRunsAgainAndKeepsItsFirstRecord) {
  ExecutionHarness x;
  // Plants the row of a job that was recorded but never reached a result, as a crash in mid-run
  // would leave it.
  LocalJobRecord cut_off;
  cut_off.request_id = "req-1";
  cut_off.idempotency_key = "idem-1";
  cut_off.action = "FETCH_TALLY_STATISTICS";
  cut_off.payload = ordered_json{{"first", true}};
  x.db->upsert_local_job(cut_off);

  auto exec = x.executor({x.reading_fetch({{"success", true}}), {}});
  // Only a finished row makes a duplicate. This one has no outcome, so the job runs instead of
  // being answered from the ledger.
  EXPECT_EQ(exec.run_job(job("FETCH_TALLY_STATISTICS", "req-1", "idem-1"))["status"], "ok");
  EXPECT_EQ(x.calls.load(), 1);
  const auto row = x.ledger("req-1");
  EXPECT_EQ(row->text("status"), "done");
  // The redelivered job carries a company and a period, yet the row still holds the first payload:
  // the rerun updates the status without replacing what was recorded at the start.
  EXPECT_EQ(ordered_json::parse(*row->text("payload_json")), (ordered_json{{"first", true}}));
}

TEST(JobExecution, WriteJobsAreRefusedWithNothingSentToTally) {
  ExecutionHarness x;
  std::atomic<int> writes{0};
  // Both callbacks count, so a write job that slipped through to either of them would be noticed.
  auto exec = x.executor({[&](const ordered_json&) { ++writes; return ordered_json{{"success", true}}; },
                          [&](const ordered_json&) { ++writes; return ordered_json{{"success", true}}; }});
  const ordered_json voucher_payload{{"xml", "<ENVELOPE><HEADER><TALLYREQUEST>Import</TALLYREQUEST></HEADER></ENVELOPE>"},
                                     {"target_company", "Shree Traders"}};
  ordered_json missing_action = job("", "req-none", "idem-none", voucher_payload);
  // job() always sets the key, so it has to be erased to cover an absent action as distinct from
  // an empty one.
  missing_action.erase("action");
  // The list goes beyond the known write actions: an unknown action is refused in the same way,
  // and a job with no action is treated as VOUCHER_POST, which the ledger check below confirms.
  const std::vector<ordered_json> jobs = {
      job("VOUCHER_POST", "req-v", "idem-v", voucher_payload),
      job("MASTER_CREATE", "req-m", "idem-m", {{"master_type", "ledger"}, {"name", "Ravi"}}),
      job("CREATE_MASTER", "req-c", "idem-c", {{"master_type", "group"}, {"name", "Debtors"}}),
      job("DELETE_EVERYTHING", "req-u", "idem-u"),
      missing_action,
  };
  log::ScopedCapture capture;
  for (const auto& j : jobs) {
    const ordered_json result = exec.run_job(j);
    EXPECT_EQ(result["status"], "error") << j;
    EXPECT_EQ(result["error"]["error_code"], "COMPANY_GUARD_FAILED") << j;
    EXPECT_EQ(result["error"]["message"], LEGACY_WRITE_JOB_MESSAGE) << j;
    // A refusal is still recorded as failed under the job's own request id, so it leaves a trace
    // in the ledger.
    const auto row = x.ledger(j["request_id"].get<std::string>());
    EXPECT_EQ(row->text("status"), "failed");
    EXPECT_EQ(row->text("error_code"), "COMPANY_GUARD_FAILED");
  }
  EXPECT_EQ(x.ledger("req-none")->text("action"), "VOUCHER_POST");
  EXPECT_TRUE(capture->contains("LEGACY_WRITE_JOB_REFUSED | request_id=req-v action=VOUCHER_POST — nothing sent"));
  EXPECT_EQ(writes.load(), 0);
  // No requests at all, not merely no imports: the refusal comes before Tally is even read.
  EXPECT_EQ(x.h.tally.requests().size(), 0u);
}

TEST(JobExecution, AWriteTriedInsideAFetchIsStoppedByTheJobsCompanyScope) {
  ExecutionHarness x;
  // Uses the harness's own client, so the attempted write takes the same route as real posting and
  // can be counted on the fake Tally.
  TallyPosting posting(*x.h.client);
  auto exec = x.executor({[&](const ordered_json&) {
                            // A fetch must never write; if one tried, the scope (no company GUID) refuses it.
                            const auto answer = posting.post_voucher_for_job(ordered_json{
                                {"xml", "<ENVELOPE><HEADER><TALLYREQUEST>Import</TALLYREQUEST></HEADER><BODY><DESC>"
                                        "<STATICVARIABLES><SVCURRENTCOMPANY>Shree Traders</SVCURRENTCOMPANY>"
                                        "</STATICVARIABLES></DESC></BODY></ENVELOPE>"}});
                            // The reason is read from the scope's list of refusals. "NONE" stands
                            // in when nothing was refused, so the check on the error code cannot
                            // pass by accident.
                            const auto* scope = current_scope();
                            return ordered_json{{"success", answer.success()},
                                                {"error_code", scope && !scope->refusals.empty()
                                                                   ? scope->refusals[0].reason
                                                                   : std::string("NONE")}};
                          },
                          {}});
  const ordered_json result = exec.run_job(job("FETCH_TALLY_STATISTICS"));
  EXPECT_EQ(result["error"]["error_code"], "EXPECTED_IDENTITY_MISSING");
  // An error answer alone would not prove that the write was held back; the fake's own count of
  // imports does.
  EXPECT_EQ(x.h.tally.import_count(), 0u);
}

TEST(JobExecution, TheExpectedCompanyComesFromThePayloadOrForMasterCreatesTheSettings) {
  ExecutionHarness x;
  auto exec = x.executor({x.reading_fetch({{"success", true}}), {}});
  // target_company is accepted as the company name, and the blanks around it are trimmed.
  exec.run_job(job("FETCH_TALLY_STATISTICS", "r1", "", {{"target_company", " Other Co "}}));
  EXPECT_EQ(x.seen_company, "Other Co");
  // The callback overwrites seen_company only inside a scope, so finding it empty after "Other Co"
  // shows that this job did run in a scope, one with no expected company. It also shows that an
  // empty key never matches an earlier job, since r1 had one too.
  exec.run_job(job("FETCH_TALLY_STATISTICS", "r2", "", ordered_json::object()));
  EXPECT_EQ(x.seen_company, std::nullopt);  // the settings' company is for master creation only
}

TEST(JobExecution, AStoreThatFailsBeforeTheJobRunsFailsTheCall) {
  ExecutionHarness x;
  auto exec = x.executor({x.reading_fetch({{"success", true}}), {}});
  // With the store closed there is no way to check for a duplicate or to record the job, so the
  // call throws before the callback runs. A callback's own exception is different: it becomes an
  // error record.
  x.db->close();
  EXPECT_THROW(exec.run_job(job("FETCH_TALLY_STATISTICS")), std::exception);
  EXPECT_EQ(x.calls.load(), 0);
}

TEST(JobExecution, TheLaneReadsTextsAndDefaultsOfAJob) {
  using job_records::JobFields;
  // Three repairs in one job: the number 42 is read as text, a payload that is not an object
  // becomes an empty one, and an empty action becomes VOUCHER_POST.
  const JobFields f = JobFields::read(ordered_json{{"request_id", 42}, {"payload", "not an object"}, {"action", ""}});
  EXPECT_EQ(f.request_id, "42");
  EXPECT_EQ(f.action, "VOUCHER_POST");
  EXPECT_EQ(f.payload, ordered_json::object());
  EXPECT_EQ(f.idempotency_key, "");
  // A job that is not an object at all is read as one with no fields, instead of throwing.
  const JobFields none = JobFields::read(ordered_json("junk"));
  EXPECT_EQ(none.request_id, "");
  // Booleans come out capitalised, unlike their JSON form; null gives empty text, and an array
  // gives compact JSON.
  EXPECT_EQ(job_records::text_of(true), "True");
  EXPECT_EQ(job_records::text_of(nullptr), "");
  EXPECT_EQ(job_records::text_of(ordered_json::array({1, "a"})), R"([1,"a"])");
  // The rupee sign takes three bytes in UTF-8, so two characters are six bytes here. Counting
  // bytes instead would cut the first sign apart.
  EXPECT_EQ(job_records::first_characters("\xE2\x82\xB9\xE2\x82\xB9x", 2), "\xE2\x82\xB9\xE2\x82\xB9");
  // This is well-formed JSON, refused only because 100 nested arrays are deeper than the parser's
  // bound; the shallow text below parses normally.
  EXPECT_EQ(job_records::parse_bounded(std::string(100, '[') + std::string(100, ']')), std::nullopt);
  EXPECT_EQ(job_records::parse_bounded(R"({"a":[1]})"), (ordered_json{{"a", {1}}}));
}

}  // namespace
}  // namespace tally_agent
