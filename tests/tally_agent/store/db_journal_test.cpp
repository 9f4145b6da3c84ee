// The command journal: one row per intent, guarded transitions that never regress a settled
// row, the claims, quarantine, leases, acknowledgement, metrics and listings.
#include <functional>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/store/db.hpp"

namespace tally_agent {
namespace {

using testing::TempDir;

// Drives the command journal through its state changes on a new database file and a manual clock,
// and checks which rows each operation may touch. Rows start as PREPARED, are claimed for
// dispatch, and then settle as completed, failed or unknown; make_row walks that path so a test
// can begin in a chosen state. Most checks compare a row before and after a call, with the clock
// moved in between so that even a changed timestamp shows. Quarantine, leases and cloud
// acknowledgement are tested as marks laid over that state.
class JournalTest : public ::testing::Test {
 protected:
  JournalTest() : clock_(std::make_shared<ManualClock>(1'800'000'000.0)), db_(dir_ / "sync.db", Clocks::manual(clock_)) {}

  // The hash is derived from the key, so two intents with one key also carry the same hash,
  // whatever their command ids are.
  CommandIntent intent(const std::string& id, const std::string& key) {
    CommandIntent i;
    i.command_id = id;
    i.idempotency_key = key;
    i.operation_type = "POST_VOUCHER";
    i.company_name = "Shree Traders";
    i.payload_hash = "hash-" + key;
    i.payload_json = R"({"company":"Shree Traders","xml":"<x/>"})";
    return i;
  }

  // A row in `state`, reached through the journal's own operations.
  void make_row(const std::string& id, const std::string& state) {
    // The key is built from the id, so rows made here do not collide on their idempotency key. A
    // failed ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(db_.create_or_get_command(intent(id, "key-" + id)));
    if (state == "PREPARED") return;
    // This state is reached straight from PREPARED, so it must be handled before the claim below;
    // once claimed, the row would refuse this mark.
    if (state == "FAILED_BEFORE_DISPATCH") {
      db_.mark_command_failed_before_dispatch(id, "IDENTITY_DRIFT_PRE_WRITE", true);
      return;
    }
    // The claim moves the row to DISPATCHED, which is the starting point of the remaining states
    // and needs no further step itself.
    ASSERT_TRUE(db_.claim_command_for_dispatch(id));
    if (state == "RESPONSE_RECEIVED") db_.mark_command_response_received(id, R"({"created":1})");
    if (state == "VERIFYING") db_.mark_command_verifying(id);
    if (state == "OUTCOME_UNKNOWN") db_.mark_command_outcome_unknown(id, "POST_OUTCOME_UNKNOWN");
    // The outcome matters to the metrics test, where each completed row made here counts as
    // needing review.
    if (state == "COMPLETED") db_.complete_command(id, {.outcome_code = "POSTED_NEEDS_REVIEW"});
    // Also catches a misspelt state name, which would match no branch and leave the row
    // DISPATCHED.
    ASSERT_EQ(db_.get_command(id)->text("state"), state);
  }

  // The directory comes first so that it is there when the database opens and is removed only
  // after the connection is gone.
  TempDir dir_;
  std::shared_ptr<ManualClock> clock_;
  Database db_;
};

// Covers both ways an intent can clash with a stored row: by its idempotency key, which returns
// the stored row, and by its command id alone, which returns nothing.
TEST_F(JournalTest, OneIdempotencyKeyIsOneRow) {
  auto first = db_.create_or_get_command(intent("cmd-1", "post_voucher:Shree:v1:h"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text("state"), "PREPARED");
  EXPECT_EQ(first->integer("retry_allowed"), 0);
  EXPECT_EQ(first->text("created_at"), "2027-01-15T08:00:00+00:00");
  EXPECT_EQ(first->text("created_at"), first->text("updated_at"));
  EXPECT_TRUE(first->is_null("target_type"));

  // Moves the row on before the second call, so that an answer rebuilt from the new intent, still
  // PREPARED, would be noticed.
  db_.claim_command_for_dispatch("cmd-1");
  clock_->advance(5);
  // The same intent under another cloud command id gets the first row back, as it now is.
  auto again = db_.create_or_get_command(intent("cmd-2", "post_voucher:Shree:v1:h"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text("command_id"), "cmd-1");
  EXPECT_EQ(again->text("state"), "DISPATCHED");
  EXPECT_FALSE(db_.get_command("cmd-2"));

  // A command id already used with another key: nothing inserted, nothing answered.
  EXPECT_FALSE(db_.create_or_get_command(intent("cmd-1", "another-key")));
  EXPECT_FALSE(db_.get_command_by_idempotency_key("another-key"));

  auto missing = intent("cmd-3", "k3");
  missing.payload_hash.clear();
  // Caught by hand instead of with EXPECT_THROW, because the kind of the error is checked as well.
  try {
    db_.create_or_get_command(missing);
    ADD_FAILURE() << "an intent without its payload hash was stored";
  } catch (const DbError& error) {
    EXPECT_EQ(error.kind(), DbErrorKind::InvalidArgument);
  }
  EXPECT_FALSE(db_.get_command("cmd-3"));

  // The intent's own time serves as both times; an empty one counts as none given.
  struct Dated {
    std::optional<std::string> given;
    std::string want;
  };
  // The clock was moved 5 seconds above, so the fallback time is 08:00:05.
  const std::vector<Dated> dates = {{"2026-01-01T00:00:00+00:00", "2026-01-01T00:00:00+00:00"},
                                    {std::string(), "2027-01-15T08:00:05+00:00"},
                                    {std::nullopt, "2027-01-15T08:00:05+00:00"}};
  // Gives each case its own id and key; with a shared key the later cases would get the first row
  // back.
  int n = 0;
  for (const auto& d : dates) {
    auto dated = intent("dated-" + std::to_string(n), "dated-key-" + std::to_string(n));
    ++n;
    dated.created_at = d.given;
    auto row = db_.create_or_get_command(dated);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text("created_at"), d.want) << d.given.value_or("(none)");
    EXPECT_EQ(row->text("updated_at"), d.want) << d.given.value_or("(none)");
  }
}

// One journal operation and the full set of moves it may make. A starting state missing from the
// map means that the operation must leave the row exactly as it was.
struct Transition {
  std::string name;
  std::function<std::optional<DbRow>(Database&, const std::string&)> run;
  std::map<std::string, std::string> moves;  // from state -> to state; others stay put
};

// Tries each of the 8 operations from each of the 7 states, on 56 separate rows, so a newly
// permitted move fails here even if no other test thinks of it.
TEST_F(JournalTest, TransitionsMoveOnlyFromTheirAllowedStates) {
  const std::vector<std::string> states = {"PREPARED",        "DISPATCHED", "RESPONSE_RECEIVED",     "VERIFYING",
                                           "OUTCOME_UNKNOWN", "COMPLETED",  "FAILED_BEFORE_DISPATCH"};
  // Shared by complete_command and resolve_command_safe_to_retry: both end in COMPLETED, and the
  // second differs by its outcome and by allowing a retry.
  const std::map<std::string, std::string> unresolved_to_completed = {
      {"DISPATCHED", "COMPLETED"}, {"RESPONSE_RECEIVED", "COMPLETED"}, {"VERIFYING", "COMPLETED"},
      {"OUTCOME_UNKNOWN", "COMPLETED"}};
  const std::vector<Transition> table = {
      {"mark_command_dispatched", [](Database& d, const std::string& id) { return d.mark_command_dispatched(id); },
       {{"PREPARED", "DISPATCHED"}}},
      {"mark_command_response_received",
       [](Database& d, const std::string& id) { return d.mark_command_response_received(id); },
       {{"DISPATCHED", "RESPONSE_RECEIVED"}}},
      {"mark_command_verifying", [](Database& d, const std::string& id) { return d.mark_command_verifying(id); },
       {{"DISPATCHED", "VERIFYING"}, {"RESPONSE_RECEIVED", "VERIFYING"}}},
      {"complete_command",
       [](Database& d, const std::string& id) { return d.complete_command(id, {.outcome_code = "POSTED_CONFIRMED"}); },
       unresolved_to_completed},
      {"complete_command_without_dispatch",
       [](Database& d, const std::string& id) {
         return d.complete_command_without_dispatch(id, {.outcome_code = "MASTER_ALREADY_MATCHED"});
       },
       {{"PREPARED", "COMPLETED"}}},
      {"mark_command_failed_before_dispatch",
       [](Database& d, const std::string& id) {
         return d.mark_command_failed_before_dispatch(id, "FAILED_SAFE_TO_RETRY", true);
       },
       {{"PREPARED", "FAILED_BEFORE_DISPATCH"}}},
      {"mark_command_outcome_unknown",
       [](Database& d, const std::string& id) { return d.mark_command_outcome_unknown(id, "POST_OUTCOME_UNKNOWN"); },
       {{"DISPATCHED", "OUTCOME_UNKNOWN"},
        {"RESPONSE_RECEIVED", "OUTCOME_UNKNOWN"},
        {"VERIFYING", "OUTCOME_UNKNOWN"},
        {"OUTCOME_UNKNOWN", "OUTCOME_UNKNOWN"}}},
      {"resolve_command_safe_to_retry",
       [](Database& d, const std::string& id) { return d.resolve_command_safe_to_retry(id, "FAILED_SAFE_TO_RETRY"); },
       unresolved_to_completed},
  };
  int n = 0;
  for (const auto& t : table) {
    for (const auto& from : states) {
      // A new row for each pair, since the operation before may have settled the last one.
      const std::string id = "c" + std::to_string(n++);
      make_row(id, from);
      auto before = db_.get_command(id);
      // Without this step a rewritten updated_at would equal the old one, and both checks below
      // would lose their meaning.
      clock_->advance(1);
      auto after = t.run(db_, id);
      // A refused move still answers with the row; an empty answer is kept for an id that does not
      // exist.
      ASSERT_TRUE(after) << t.name << " from " << from;
      auto move = t.moves.find(from);
      if (move == t.moves.end()) {
        // Compares whole rows, so a refusal may not touch updated_at either.
        EXPECT_EQ(*after, *before) << t.name << " changed a row in " << from;
      } else {
        EXPECT_EQ(after->text("state"), move->second) << t.name << " from " << from;
        // This is what shows the move from OUTCOME_UNKNOWN to itself, where the state is the same
        // but the row is written again.
        EXPECT_NE(after->text("updated_at"), before->text("updated_at")) << t.name << " from " << from;
      }
    }
    EXPECT_FALSE(t.run(db_, "absent")) << t.name;
  }
}

// A second completion, a new claim or a late dispatch mark must not overwrite what a settled row
// already records.
TEST_F(JournalTest, SettledRowsKeepTheirFirstOutcome) {
  make_row("c", "DISPATCHED");
  auto done = db_.complete_command("c", {.outcome_code = "POSTED_CONFIRMED", .tally_master_id = "77",
                                         .tally_guid = "g-1", .result_json = R"({"proof":1})"});
  // Completion stamps both times from the same moment.
  EXPECT_EQ(done->text("verified_at"), done->text("completed_at"));
  EXPECT_EQ(done->text("tally_guid"), "g-1");
  EXPECT_TRUE(done->is_null("tally_alter_id"));
  clock_->advance(10);
  // The call is answered with the stored row, so a caller has to read the outcome from the answer
  // and not assume its own was taken.
  auto late = db_.complete_command("c", {.outcome_code = "POSTED_NEEDS_REVIEW"});
  EXPECT_EQ(late->text("outcome_code"), "POSTED_CONFIRMED");
  EXPECT_EQ(late->text("completed_at"), done->text("completed_at"));
  // The claim answers false both for a settled row and for an unknown id, so false alone does not
  // tell them apart.
  EXPECT_FALSE(db_.claim_command_for_dispatch("c"));
  EXPECT_EQ(db_.mark_command_dispatched("c")->text("dispatched_at"), done->text("dispatched_at"));

  make_row("f", "FAILED_BEFORE_DISPATCH");
  EXPECT_FALSE(db_.claim_command_for_dispatch("f"));
  EXPECT_EQ(db_.get_command("f")->text("state"), "FAILED_BEFORE_DISPATCH");
  EXPECT_FALSE(db_.claim_command_for_dispatch("absent"));

  make_row("p", "PREPARED");
  auto without = db_.complete_command_without_dispatch("p", {.outcome_code = "MASTER_CONFLICT"});
  // The empty dispatch time is what still shows, after completion, that nothing was sent for this
  // command.
  EXPECT_TRUE(without->is_null("dispatched_at"));
}

// The claim must be on disk before anything is sent, or a crash could lose the record of it and
// let the command be sent twice. The stricter sync is meant for that one commit, so the setting is
// read before and after.
TEST_F(JournalTest, TheDispatchClaimIsSyncedAndTheStoreGoesBackToItsUsualSync) {
  auto synchronous = [&] { return db_.query("PRAGMA synchronous").front().columns().front().second; };
  const auto usual = synchronous();
  make_row("d", "PREPARED");
  ASSERT_TRUE(db_.claim_command_for_dispatch("d"));
  EXPECT_EQ(synchronous(), usual) << "only the claim's own commit is made with full sync";
  // The claim is committed when it returns: another connection sees it at once.
  Database other(dir_ / "sync.db", Clocks::manual(clock_));
  EXPECT_EQ(other.get_command("d")->text("state"), "DISPATCHED");
  // Inside a caller's transaction the claim still decides one winner.
  make_row("e", "PREPARED");
  // SQLite does not let the synchronous level change inside an open transaction, so the claim has
  // to work here without switching it; the outer commit makes it lasting.
  const bool won = db_.transaction([&] { return db_.claim_command_for_dispatch("e"); });
  EXPECT_TRUE(won);
  // The row is already DISPATCHED, so the second claim loses.
  EXPECT_FALSE(db_.claim_command_for_dispatch("e"));
  EXPECT_EQ(synchronous(), usual);
}

// Follows the way back for a command that was claimed but proven not to have gone out: it fails as
// if never dispatched, is rearmed, and must be claimed anew.
TEST_F(JournalTest, AClaimedRowProvenUnsentFailsBeforeDispatchAndMayBeRearmed) {
  make_row("n", "DISPATCHED");
  clock_->advance(2);
  auto unsent = db_.mark_command_not_sent("n", "FAILED_SAFE_TO_RETRY", R"({"reason":"REFUSED_BEFORE_WIRE"})");
  EXPECT_EQ(unsent->text("state"), "FAILED_BEFORE_DISPATCH");
  EXPECT_EQ(unsent->text("outcome_code"), "FAILED_SAFE_TO_RETRY");
  EXPECT_EQ(unsent->integer("retry_allowed"), 1);
  // Clearing the dispatch time matters to release_quarantine as well, which treats dispatched and
  // undispatched rows differently.
  EXPECT_TRUE(unsent->is_null("dispatched_at")) << "nothing was sent";
  EXPECT_EQ(unsent->text("completed_at"), "2027-01-15T08:00:02+00:00");
  EXPECT_EQ(unsent->text("error_json"), R"({"reason":"REFUSED_BEFORE_WIRE"})");
  // Only a claimed row that is still DISPATCHED can be marked so.
  for (const std::string state : {"PREPARED", "RESPONSE_RECEIVED", "OUTCOME_UNKNOWN", "COMPLETED"}) {
    // The prefix keeps these ids and keys apart from row "n".
    make_row("s-" + state, state);
    EXPECT_EQ(db_.mark_command_not_sent("s-" + state, "FAILED_SAFE_TO_RETRY")->text("state"), state) << state;
  }

  db_.complete_command("s-COMPLETED", {.outcome_code = "POSTED_NEEDS_REVIEW"});
  ASSERT_TRUE(db_.mark_command_cloud_acknowledged("s-COMPLETED"));
  clock_->advance(2);
  auto armed = db_.rearm_command_for_retry("n");
  EXPECT_EQ(armed->text("state"), "PREPARED");
  EXPECT_TRUE(armed->is_null("outcome_code"));
  EXPECT_TRUE(armed->is_null("completed_at"));
  // Rearming uses up the permission: if the retry fails too, that failure has to grant a new one.
  EXPECT_EQ(armed->integer("retry_allowed"), 0);
  EXPECT_EQ(armed->integer("cloud_acknowledged"), 0);
  EXPECT_TRUE(db_.claim_command_for_dispatch("n")) << "the retry runs through the claim again";
}

// Each row breaks one condition for rearming: no retry allowed, held in quarantine, possibly sent,
// or completed. The last row meets them all and shows that the refusals above are not a blanket
// one.
TEST_F(JournalTest, RearmingLeavesEveryOtherRowAlone) {
  make_row("no-retry", "PREPARED");
  // The false withholds the retry, so this row differs from "retry" below in its permission as
  // well as its code.
  db_.mark_command_failed_before_dispatch("no-retry", "PAYLOAD_HASH_MISMATCH", false);
  make_row("held", "FAILED_BEFORE_DISPATCH");
  // make_row allowed the retry, so quarantine alone is what holds this row back.
  db_.quarantine_command("held", "DETERMINISTIC:X");
  make_row("sent", "OUTCOME_UNKNOWN");
  make_row("done", "COMPLETED");
  EXPECT_EQ(db_.rearm_command_for_retry("no-retry")->text("state"), "FAILED_BEFORE_DISPATCH");
  EXPECT_EQ(db_.rearm_command_for_retry("held")->text("state"), "FAILED_BEFORE_DISPATCH");
  EXPECT_EQ(db_.rearm_command_for_retry("sent")->text("state"), "OUTCOME_UNKNOWN");
  EXPECT_EQ(db_.rearm_command_for_retry("done")->text("state"), "COMPLETED");
  EXPECT_FALSE(db_.rearm_command_for_retry("absent"));
  make_row("retry", "FAILED_BEFORE_DISPATCH");
  EXPECT_EQ(db_.rearm_command_for_retry("retry")->text("state"), "PREPARED");
}

// Resolving a command as safe to retry settles it as COMPLETED with a retry allowed, and keeps the
// record of the earlier dispatch and response.
TEST_F(JournalTest, SafeToRetryResolutionKeepsHistory) {
  make_row("a", "RESPONSE_RECEIVED");
  auto before = db_.get_command("a");
  clock_->advance(3);
  auto plain = db_.resolve_command_safe_to_retry("a", "FAILED_SAFE_TO_RETRY");
  EXPECT_EQ(plain->text("dispatched_at"), before->text("dispatched_at"));
  EXPECT_EQ(plain->text("response_received_at"), before->text("response_received_at"));
  // make_row stored {"created":1} with the response; without new evidence it must not be wiped.
  EXPECT_EQ(plain->text("result_json"), before->text("result_json"));
  // No reason was given, so no error object is made up.
  EXPECT_TRUE(plain->is_null("error_json"));
  // Unlike complete_command, this does not stamp a verification time.
  EXPECT_TRUE(plain->is_null("verified_at"));
  EXPECT_EQ(plain->text("completed_at"), "2027-01-15T08:00:03+00:00");
  EXPECT_EQ(plain->integer("retry_allowed"), 1);

  make_row("b", "OUTCOME_UNKNOWN");
  auto reasoned = db_.resolve_command_safe_to_retry("b", "FAILED_SAFE_TO_RETRY", true, "VOUCHER_ABSENT_\u00e9",
                                                    R"({"readback":"absent"})");
  EXPECT_EQ(reasoned->text("error_json"), "{\"reason_code\": \"VOUCHER_ABSENT_\\u00e9\"}");
  EXPECT_EQ(reasoned->text("result_json"), R"({"readback":"absent"})");
}

// Quarantine sits beside the state and does not change it. What a release does depends on whether
// the command was ever dispatched.
TEST_F(JournalTest, QuarantineAndItsRelease) {
  make_row("q", "OUTCOME_UNKNOWN");
  db_.record_command_failure("q", "TALLY_CRASH");
  auto counted = db_.record_command_failure("q", "TALLY_CRASH_2");
  // Failures add up while only the latest code is kept.
  EXPECT_EQ(counted->integer("failure_count"), 2);
  EXPECT_EQ(counted->text("last_failure_code"), "TALLY_CRASH_2");

  auto first = db_.quarantine_command("q", "poison");
  clock_->advance(60);
  // A minute later and with another reason, yet the first time and reason stand: repeating the
  // call is harmless to the record.
  auto second = db_.quarantine_command("q", "again");
  EXPECT_EQ(second->text("quarantined_at"), first->text("quarantined_at"));
  EXPECT_EQ(second->text("quarantine_reason"), "poison");
  EXPECT_EQ(second->text("state"), "OUTCOME_UNKNOWN");
  EXPECT_TRUE(db_.is_command_quarantined("q"));

  // Dispatched: the state stays for reconciliation and no retry is allowed.
  auto released = db_.release_quarantine("q");
  EXPECT_EQ(released->text("state"), "OUTCOME_UNKNOWN");
  EXPECT_EQ(released->integer("retry_allowed"), 0);
  EXPECT_TRUE(released->is_null("quarantined_at"));
  // A release does not reset the count, so the earlier failures remain visible.
  EXPECT_EQ(released->integer("failure_count"), 2);
  EXPECT_FALSE(db_.is_command_quarantined("q"));

  // Never dispatched: back to PREPARED with its outcome cleared.
  make_row("n", "FAILED_BEFORE_DISPATCH");
  db_.quarantine_command("n", "poison");
  auto fresh = db_.release_quarantine("n");
  EXPECT_EQ(fresh->text("state"), "PREPARED");
  // The retry stays allowed here, whereas rearm_command_for_retry sets the flag back to 0.
  EXPECT_EQ(fresh->integer("retry_allowed"), 1);
  EXPECT_TRUE(fresh->is_null("outcome_code"));

  // A row that is not quarantined is not released: a settled row never goes back.
  make_row("done", "COMPLETED");
  auto settled = db_.get_command("done");
  clock_->advance(1);
  // The whole row is compared a second later, so even a touched updated_at would fail.
  EXPECT_EQ(*db_.release_quarantine("done"), *settled);
  make_row("failed", "FAILED_BEFORE_DISPATCH");
  // Release does not stand in for rearming: a failed row outside quarantine stays failed although
  // its retry is allowed.
  EXPECT_EQ(db_.release_quarantine("failed")->text("state"), "FAILED_BEFORE_DISPATCH");
  EXPECT_FALSE(db_.release_quarantine("absent"));
  EXPECT_FALSE(db_.quarantine_command("absent", "x"));
  EXPECT_FALSE(db_.is_command_quarantined("absent"));
}

// A lease lets one worker at a time reconcile a command and lapses by the clock, so a worker that
// dies does not block it for good.
TEST_F(JournalTest, ReconciliationLeaseAndCloudAcknowledgement) {
  make_row("r", "OUTCOME_UNKNOWN");
  EXPECT_TRUE(db_.claim_command_for_reconciliation("r", "owner-a", "2027-01-15T08:01:00+00:00"));
  // The holder is refused too: claiming again does not extend a running lease.
  EXPECT_FALSE(db_.claim_command_for_reconciliation("r", "owner-a", "2027-01-15T08:02:00+00:00"));
  EXPECT_FALSE(db_.claim_command_for_reconciliation("r", "owner-b", "2027-01-15T08:02:00+00:00"));
  // Brings the clock to 08:01:01, one second past the end of the first lease.
  clock_->advance(61);
  EXPECT_TRUE(db_.claim_command_for_reconciliation("r", "owner-b", "2027-01-15T08:03:00+00:00"));
  auto row = db_.get_command("r");
  EXPECT_EQ(row->text("reconcile_owner"), "owner-b");
  // Four claims were made and two succeeded; the refused ones are not counted.
  EXPECT_EQ(row->integer("reconcile_attempts"), 2);
  EXPECT_EQ(row->text("last_reconcile_at"), "2027-01-15T08:01:01+00:00");

  db_.update_reconciliation_evidence("r", R"({"readback":"inconclusive"})", "X", "2027-01-15T09:00:00+00:00");
  EXPECT_EQ(db_.get_command("r")->text("next_reconcile_at"), "2027-01-15T09:00:00+00:00");
  // Drops the owner, the lease and the planned next time, but keeps the evidence for whoever
  // reconciles next.
  db_.release_reconciliation_lease("r");
  row = db_.get_command("r");
  EXPECT_TRUE(row->is_null("reconcile_owner"));
  EXPECT_TRUE(row->is_null("reconcile_lease_until"));
  EXPECT_TRUE(row->is_null("next_reconcile_at"));
  EXPECT_EQ(row->text("reconciliation_json"), R"({"readback":"inconclusive"})");

  make_row("p", "PREPARED");
  make_row("c", "COMPLETED");
  // Only states that follow a dispatch and are still unsettled have something to reconcile; the
  // far lease date does not matter.
  EXPECT_FALSE(db_.claim_command_for_reconciliation("p", "o", "2099-01-01T00:00:00+00:00"));
  EXPECT_FALSE(db_.claim_command_for_reconciliation("c", "o", "2099-01-01T00:00:00+00:00"));

  // "r" is not completed, so it cannot be acknowledged. "c" answers true once and false
  // afterwards, so the result tells whether this call made the change.
  EXPECT_FALSE(db_.mark_command_cloud_acknowledged("r"));
  EXPECT_TRUE(db_.mark_command_cloud_acknowledged("c"));
  EXPECT_FALSE(db_.mark_command_cloud_acknowledged("c"));
  EXPECT_FALSE(db_.mark_command_cloud_acknowledged("absent"));
}

TEST_F(JournalTest, MetricsAndListings) {
  // An empty journal reports zeros and is still available. This text is compact, without the
  // spaces of the JSON the store writes into its columns.
  EXPECT_EQ(db_.command_journal_metrics().to_json().dump(),
            R"({"available":true,"unresolved":0,"verifying":0,"outcome_unknown":0,"completed_unacknowledged":0,"needs_review":0,)"
            R"("completed_ack_refused":0})");

  make_row("a", "DISPATCHED");
  // A second between rows gives each its own timestamps, so the order of the listings below is
  // certain.
  clock_->advance(1);
  make_row("b", "VERIFYING");
  clock_->advance(1);
  make_row("c", "OUTCOME_UNKNOWN");
  clock_->advance(1);
  make_row("d", "COMPLETED");  // POSTED_NEEDS_REVIEW, not acknowledged
  clock_->advance(1);
  make_row("e", "COMPLETED");
  db_.mark_command_cloud_acknowledged("e");
  make_row("f", "PREPARED");
  clock_->advance(1);
  make_row("g", "COMPLETED");
  ASSERT_TRUE(db_.mark_command_cloud_ack_refused("g"));
  auto m = db_.command_journal_metrics();
  // These are a, b and c; f is still PREPARED and has not been dispatched, so it is not among
  // them.
  EXPECT_EQ(m.unresolved, 3);
  EXPECT_EQ(m.verifying, 1);
  EXPECT_EQ(m.outcome_unknown, 1);
  // Only d: e was acknowledged, and g was refused and is counted separately.
  EXPECT_EQ(m.completed_unacknowledged, 1);
  // d, e and g, since acknowledgement and refusal do not remove the need for review.
  EXPECT_EQ(m.needs_review, 3);
  EXPECT_EQ(m.completed_ack_refused, 1) << "a refused acknowledgement stays counted";

  // The states are passed in the reverse of the rows' order, which shows that the result goes by
  // age and not by the order of this list.
  auto unresolved = db_.list_unresolved_commands("POST_VOUCHER", {"OUTCOME_UNKNOWN", "DISPATCHED"});
  ASSERT_EQ(unresolved.size(), 2u);
  EXPECT_EQ(unresolved[0].text("command_id"), "a");
  EXPECT_EQ(unresolved[1].text("command_id"), "c");
  EXPECT_EQ(db_.list_unresolved_commands("POST_VOUCHER", {"DISPATCHED", "VERIFYING", "OUTCOME_UNKNOWN"}, 1).size(), 1u);
  EXPECT_TRUE(db_.list_unresolved_commands("CREATE_LEDGER", {"DISPATCHED"}).empty());
  // An empty list of states matches nothing; it does not mean all states.
  EXPECT_TRUE(db_.list_unresolved_commands("POST_VOUCHER", {}).empty());

  auto unacked = db_.list_unacknowledged_completed_commands();
  // g is left out, so a refused acknowledgement is not offered for sending again.
  ASSERT_EQ(unacked.size(), 1u);
  EXPECT_EQ(unacked[0].text("command_id"), "d");

  db_.quarantine_command("a", "first");
  clock_->advance(1);
  db_.quarantine_command("f", "second");
  auto quarantined = db_.list_quarantined_commands();
  ASSERT_EQ(quarantined.size(), 2u);
  // f was quarantined a second after a, so this listing runs newest first.
  EXPECT_EQ(quarantined[0].text("command_id"), "f");
  std::vector<std::string> columns;
  for (const auto& [name, value] : quarantined[0].columns()) columns.push_back(name);
  // The listing gives a fixed set of columns in a fixed order, and the payload and result texts
  // are not among them.
  EXPECT_EQ(columns, (std::vector<std::string>{"command_id", "operation_type", "state", "outcome_code", "target_type",
                                               "target_name", "failure_count", "last_failure_code", "quarantined_at",
                                               "quarantine_reason", "created_at", "updated_at"}));
  EXPECT_EQ(db_.list_quarantined_commands(1).size(), 1u);
}

}  // namespace
}  // namespace tally_agent
