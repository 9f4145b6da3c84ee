/*
 * Drives the auth-only repair with scripted dependencies and a real journal file. Each dependency
 * logs its name together with the journal state at that moment, so one list of strings proves both
 * the order of the steps and that the state was saved before the step ran. Running the same repair
 * id again on the same journal stands for a resume after a failure or a crash, and the tests check
 * which steps are repeated.
 */
#include "tally_agent/supervisor/recovery/auth_only_executor.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace tally_agent::recovery {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::TempDir;

// The only combination that lets a repair start: the first four flags true and the last one false.
// The eligibility table below turns each of them the wrong way.
const Eligibility kEligible{true, true, true, true, false};

// Dependencies that answer as scripted and write down each call with the record's state.
struct Deps {
  TempDir dir;
  // Built from dir, so dir has to stay declared above it: members are initialised in the order of
  // declaration.
  RepairJournal journal{dir.path() / "recovery" / "repair_journal.json"};
  std::vector<std::string> calls;
  std::vector<json> reissue_answers;
  std::vector<bool> swap_ok;
  std::vector<bool> restart_ok;
  std::vector<std::optional<json>> verdicts;
  std::vector<std::string> tokens_swapped;
  bool throw_on_restart = false;

  // Reads the journal afresh at each call. The callbacks use the default id, so their "@" part is
  // the state of R-1 even when another repair runs.
  std::string state(const std::string& id = "R-1") {
    const auto r = journal.get(id);
    return r ? r->at("status").get<std::string>() : "none";
  }
  template <typename T>
  static T take(std::vector<T>& list, T fallback) {
    // An empty script gives the fallback, which each callback sets to success. A test therefore
    // lists only the failures it wants, and the run after them succeeds.
    if (list.empty()) return fallback;
    T v = list.front();
    list.erase(list.begin());
    return v;
  }
  // The callbacks keep a pointer to this object, so it must outlive the returned dependencies and
  // must not be moved while they are in use.
  ExecutorDeps deps() {
    ExecutorDeps d;
    d.enter_safe_mode = [this] { calls.push_back("enter@" + state()); };
    d.exit_safe_mode = [this] { calls.push_back("exit@" + state()); };
    d.request_reissue = [this] {
      calls.push_back("reissue@" + state());
      return take(reissue_answers, json{{"operational_token", "wxa_token_default"}});
    };
    d.activate_credential = [this](const std::string& token) {
      calls.push_back("swap@" + state());
      tokens_swapped.push_back(token);
      const bool ok = take(swap_ok, true);
      return CredentialSwapOutcome{ok, ok ? "" : "CredentialActivationError"};
    };
    d.restart_connector = [this] {
      calls.push_back("restart@" + state());
      if (throw_on_restart) throw std::runtime_error("boom");
      return take(restart_ok, true);
    };
    d.verify_recovered = [this] {
      calls.push_back("verify@" + state());
      return take(verdicts, std::optional<json>(json{{"ok", true}, {"device_id", "dev-1"}, {"freshness_age_s", 4.0}}));
    };
    return d;
  }
  ordered_json run(const std::string& id = "R-1", Eligibility e = kEligible) {
    // Clears only the call list. The journal and the unused answers carry over, which makes a
    // second run a resume.
    calls.clear();
    return run_auth_only_repair(id, "cmd-" + id, journal, e, deps());
  }
};

using Calls = std::vector<std::string>;

TEST(AuthOnlyExecutor, ASuccessfulRepairWalksEveryState) {
  Deps d;
  const auto out = d.run();
  EXPECT_EQ(out, (ordered_json{
                     {"repair_id", "R-1"}, {"status", "SUCCEEDED"}, {"device_id", "dev-1"}, {"freshness_age_s", 4.0}}));
  // Safe mode is entered while the record still says RECEIVED and is left only once SUCCEEDED is
  // saved. The credential, restart and verify steps each find their own state already written, so
  // a crash inside one shows where to go on.
  EXPECT_EQ(d.calls, (Calls{"enter@RECEIVED", "reissue@REQUESTING_CREDENTIAL", "swap@CREDENTIAL_RECEIVED",
                            "restart@RESTARTING", "verify@VERIFYING", "exit@SUCCEEDED"}));
  EXPECT_EQ(d.tokens_swapped, (std::vector<std::string>{"wxa_token_default"}));
  // The token never reaches the journal.
  EXPECT_EQ(fs::exists(d.journal.path()), true);
  std::ifstream in(d.journal.path());
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find("wxa_token_default"), std::string::npos);
}

TEST(AuthOnlyExecutor, AFailedReissueIsAskedAgainWhenResumed) {
  Deps d;
  d.reissue_answers = {json{{"error", 403}, {"detail", "no"}}};
  EXPECT_EQ(d.run()["status"], "PARTIAL_REISSUE_FAILED");
  // No exit call follows the failure: safe mode stays on until a later run succeeds.
  EXPECT_EQ(d.calls, (Calls{"enter@RECEIVED", "reissue@REQUESTING_CREDENTIAL"}));
  const auto record = d.journal.get("R-1").value();
  EXPECT_EQ(record["status"], "PARTIAL");
  // The numeric error 403 is kept in the journal as text.
  EXPECT_EQ(record["error"], "403");
  EXPECT_EQ(record["failed_phase"], "CREDENTIAL");
  const auto resumed = d.run();
  EXPECT_EQ(resumed["status"], "SUCCEEDED");
  // With CREDENTIAL as the failed phase, the resumed run starts from safe mode again and repeats
  // everything after it.
  EXPECT_EQ(d.calls, (Calls{"enter@PARTIAL", "reissue@REQUESTING_CREDENTIAL", "swap@CREDENTIAL_RECEIVED",
                            "restart@RESTARTING", "verify@VERIFYING", "exit@SUCCEEDED"}));
}

TEST(AuthOnlyExecutor, AnswersWithoutATokenAreReissueFailures) {
  // An empty token, no token, an answer that is not an object, and an error next to a usable
  // token. In the last one the error wins. A null error with a token is accepted further down, so
  // the member's presence alone does not mean failure.
  for (const json& answer : {json{{"operational_token", ""}}, json{{"error", nullptr}}, json::array(),
                             json{{"error", "X"}, {"operational_token", "wxa_t"}}}) {
    Deps d;
    d.reissue_answers = {answer};
    EXPECT_EQ(d.run()["status"], "PARTIAL_REISSUE_FAILED") << answer;
  }
  Deps d;
  d.reissue_answers = {json{{"error", nullptr}, {"operational_token", "wxa_ok_token"}}};
  EXPECT_EQ(d.run()["status"], "SUCCEEDED");
}

TEST(AuthOnlyExecutor, AFailedSwapAsksForAFreshTokenWhenResumed) {
  Deps d;
  d.swap_ok = {false};
  d.reissue_answers = {json{{"operational_token", "wxa_first_token"}}, json{{"operational_token", "wxa_second_token"}}};
  EXPECT_EQ(d.run()["status"], "PARTIAL_WRITE_FAILED");
  EXPECT_EQ(d.journal.get("R-1")->at("error"), "CredentialActivationError");
  EXPECT_EQ(d.run()["status"], "SUCCEEDED");
  // The first token is not tried again: the resumed run asks for another, since the journal holds
  // none.
  EXPECT_EQ(d.tokens_swapped, (std::vector<std::string>{"wxa_first_token", "wxa_second_token"}));
}

TEST(AuthOnlyExecutor, AFailedRestartRestartsAgainWithoutANewToken) {
  Deps d;
  d.restart_ok = {false};
  EXPECT_EQ(d.run()["status"], "PARTIAL_RESTART_FAILED");
  EXPECT_EQ(d.journal.get("R-1")->at("error"), "RESTART");
  EXPECT_EQ(d.run()["status"], "SUCCEEDED");
  // The new credential was already active, so neither a reissue nor a swap is repeated, and safe
  // mode is not entered a second time.
  EXPECT_EQ(d.calls, (Calls{"restart@RESTARTING", "verify@VERIFYING", "exit@SUCCEEDED"}));
}

TEST(AuthOnlyExecutor, AFailedVerificationOnlyVerifiesAgain) {
  Deps d;
  // A negative verdict and no verdict at all must end the same way. Each costs one run, and the
  // third run gets the default success.
  d.verdicts = {json{{"ok", false}, {"stage", "BACKEND"}}, std::nullopt};
  EXPECT_EQ(d.run()["status"], "PARTIAL_VERIFICATION");
  EXPECT_EQ(d.journal.get("R-1")->at("failed_phase"), "VERIFY");
  EXPECT_EQ(d.run()["status"], "PARTIAL_VERIFICATION");
  EXPECT_EQ(d.calls, (Calls{"verify@VERIFYING"}));
  EXPECT_EQ(d.run()["status"], "SUCCEEDED");
  EXPECT_EQ(d.calls, (Calls{"verify@VERIFYING", "exit@SUCCEEDED"}));
}

TEST(AuthOnlyExecutor, ResumedStatesRunWhatIsLeft) {
  struct Case {
    std::vector<const char*> path;  // moves made before the crash
    Calls calls;
  };
  // The first state of each expected list shows where the run picks up. From ACTIVATED on no token
  // is needed, so the swap is not repeated, and from VERIFYING the connector is not restarted
  // again.
  const std::vector<Case> cases = {
      {{"SAFE_MODE"},
       {"enter@SAFE_MODE", "reissue@REQUESTING_CREDENTIAL", "swap@CREDENTIAL_RECEIVED", "restart@RESTARTING",
        "verify@VERIFYING", "exit@SUCCEEDED"}},
      // The token was only in memory: a fresh one is asked for, the record staying put.
      {{"SAFE_MODE", "REQUESTING_CREDENTIAL", "CREDENTIAL_RECEIVED"},
       {"enter@CREDENTIAL_RECEIVED", "reissue@CREDENTIAL_RECEIVED", "swap@CREDENTIAL_RECEIVED", "restart@RESTARTING",
        "verify@VERIFYING", "exit@SUCCEEDED"}},
      {{"SAFE_MODE", "REQUESTING_CREDENTIAL", "CREDENTIAL_RECEIVED", "ACTIVATED"},
       {"restart@RESTARTING", "verify@VERIFYING", "exit@SUCCEEDED"}},
      {{"SAFE_MODE", "REQUESTING_CREDENTIAL", "CREDENTIAL_RECEIVED", "ACTIVATED", "RESTARTING", "VERIFYING"},
       {"verify@VERIFYING", "exit@SUCCEEDED"}},
  };
  for (const auto& c : cases) {
    Deps d;
    d.journal.start("R-1", "cmd-R-1");
    // The journal checks its moves, so each path has to be a legal chain; a refused move would
    // leave the record in another state than the row claims.
    for (const char* s : c.path) ASSERT_TRUE(d.journal.advance("R-1", s).ok());
    EXPECT_EQ(d.run()["status"], "SUCCEEDED") << c.path.back();
    EXPECT_EQ(d.calls, c.calls) << c.path.back();
  }
}

TEST(AuthOnlyExecutor, ARepairThatEndedIsAnsweredWithoutActing) {
  Deps d;
  ASSERT_EQ(d.run()["status"], "SUCCEEDED");
  const auto again = d.run();
  // The device id and freshness come back as null, because verification is not run again and the
  // earlier answer is not repeated.
  EXPECT_EQ(again, (ordered_json{{"repair_id", "R-1"},
                                 {"status", "SUCCEEDED"},
                                 {"already_ended", true},
                                 {"device_id", nullptr},
                                 {"freshness_age_s", nullptr}}));
  EXPECT_TRUE(d.calls.empty());
  d.journal.start("R-2", "c");
  d.journal.advance("R-2", "FAILED");
  EXPECT_EQ(d.run("R-2")["status"], "FAILED");
  EXPECT_TRUE(d.calls.empty());
  EXPECT_EQ(d.state("R-2"), "FAILED");
}

TEST(AuthOnlyExecutor, EligibilityBlocksBeforeAnything) {
  struct Case {
    Eligibility e;
    const char* code;
  };
  // Some rows break several flags to fix the order of the checks. The second has damaged pairing,
  // damaged config and a pending write, and pairing is reported; the third shows config ahead of
  // the pending write.
  const std::vector<Case> cases = {
      {{false, true, true, true, false}, "BLOCKED_RECOVERY_UNTRUSTED"},
      {{true, true, false, false, true}, "BLOCKED_PAIRING_DAMAGED"},
      {{true, true, true, false, true}, "BLOCKED_CONFIG_DAMAGED"},
      {{true, true, true, true, true}, "BLOCKED_PENDING_WRITE"},
      {{true, false, true, true, false}, "BLOCKED_NOT_NEEDED"},
  };
  for (const auto& c : cases) {
    Deps d;
    EXPECT_EQ(d.run("R-1", c.e), (ordered_json{{"repair_id", "R-1"}, {"status", c.code}}));
    EXPECT_TRUE(d.calls.empty());
    // A blocked repair leaves no journal record, so the same id can start normally once the block
    // is gone.
    EXPECT_FALSE(d.journal.get("R-1"));
    EXPECT_EQ(check_eligibility(c.e), c.code);
  }
  EXPECT_EQ(check_eligibility(kEligible), std::nullopt);
}

TEST(AuthOnlyExecutor, UnexpectedFailuresArePartialExceptions) {
  {
    Deps d;
    // The journal can't be read or written as a file here, and the run must stop before safe mode
    // is entered.
    fs::create_directories(d.journal.path());  // a folder where the journal should be
    const auto out = d.run();
    EXPECT_EQ(out["status"], "PARTIAL_EXCEPTION");
    EXPECT_EQ(out["error"], "RepairJournalError");
    EXPECT_TRUE(d.calls.empty());
  }
  Deps d;
  d.throw_on_restart = true;
  const auto out = d.run();
  EXPECT_EQ(out["status"], "PARTIAL_EXCEPTION");
  // PARTIAL_EXCEPTION is only the answer. The record keeps the state that was saved before the
  // step threw.
  EXPECT_EQ(d.state(), "RESTARTING");
}

}  // namespace
}  // namespace tally_agent::recovery
