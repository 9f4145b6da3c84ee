/*
 * Checks how a repair's progress is kept on disk and how one repair at a time holds the lock. The
 * journal tests create a record, advance it through legal states and reopen the file with a second
 * RepairJournal to show that it can be read back. The transition table and resume_action are
 * checked as plain functions on state names and records. The lock test ties the two together:
 * whether a held lock can be taken over depends on what the journal says about its holder.
 */
#include "tally_agent/supervisor/recovery/repair_journal.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/supervisor/recovery/repair_lock.hpp"

namespace tally_agent::recovery {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::TempDir;

// Members are built in declaration order, so dir must come before path and path before journal. On
// destruction the journal goes first and the temporary folder last. The recovery folder is not
// created here, so the first start() has to succeed without it.
struct Journal {
  TempDir dir;
  fs::path path = dir.path() / "recovery" / "repair_journal.json";
  RepairJournal journal{path};
  std::string file() const { return read_file_text(path).value_or(""); }
};

TEST(RepairJournal, StartCreatesOnceAndWritesIndentedJson) {
  Journal j;
  const auto first = j.journal.start("R-1", "cmd-1");
  ASSERT_TRUE(first.ok()) << first.error;
  // ordered_json compares objects as sequences, so this checks the order of the keys as well as
  // their values.
  EXPECT_EQ(*first.record, (ordered_json{{"repair_id", "R-1"},
                                         {"command_id", "cmd-1"},
                                         {"status", "RECEIVED"},
                                         {"new_token_version", nullptr},
                                         {"attempts", 0}}));
  const std::string text = j.file();
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix: two spaces of indent per level and repair_id as the first key.
  EXPECT_EQ(text.rfind("{\n  \"R-1\": {\n    \"repair_id\": \"R-1\",", 0), 0u) << text;
  const auto before = fs::last_write_time(j.path);
  const auto again = j.journal.start("R-1", "cmd-other");
  EXPECT_EQ(again.record->at("command_id"), "cmd-1");
  EXPECT_EQ(fs::last_write_time(j.path), before);
  EXPECT_EQ(j.file(), text);
  // A new reader sees the record.
  EXPECT_EQ(RepairJournal(j.path).get("R-1")->at("status"), "RECEIVED");
}

TEST(RepairJournal, OnlyLegalMovesAndAFailedMoveChangesNothing) {
  Journal j;
  j.journal.start("R-1", "c");
  const std::string before = j.file();
  const auto illegal = j.journal.advance("R-1", "ACTIVATED");
  EXPECT_FALSE(illegal.ok());
  EXPECT_EQ(illegal.error, "illegal transition RECEIVED -> ACTIVATED");
  EXPECT_EQ(j.file(), before);
  EXPECT_EQ(j.journal.advance("nope", "SAFE_MODE").error, "unknown repair id nope");
  for (const char* state : {"SAFE_MODE", "REQUESTING_CREDENTIAL"}) ASSERT_TRUE(j.journal.advance("R-1", state).ok());
  // The extra fields are merged into the record along with the new status. Reading them through a
  // second RepairJournal shows that they reached the file and not just memory.
  const auto partial = j.journal.advance("R-1", "PARTIAL", {{"error", "403"}, {"failed_phase", "CREDENTIAL"}});
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(RepairJournal(j.path).get("R-1")->at("error"), "403");
  for (const char* state : {"RESTARTING", "VERIFYING", "SUCCEEDED"}) ASSERT_TRUE(j.journal.advance("R-1", state).ok());
  // SUCCEEDED is final: even the move to itself is refused, so a repeated advance reports an error
  // rather than passing quietly.
  for (const char* state : {"SUCCEEDED", "PARTIAL", "FAILED", "RECEIVED"}) {
    EXPECT_EQ(j.journal.advance("R-1", state).error, std::string("illegal transition SUCCEEDED -> ") + state);
  }
}

TEST(RepairJournal, TransitionTable) {
  const std::vector<std::string> all = {"RECEIVED",
                                        "SAFE_MODE",
                                        "REQUESTING_CREDENTIAL",
                                        "CREDENTIAL_RECEIVED",
                                        "ACTIVATED",
                                        "RESTARTING",
                                        "VERIFYING",
                                        "SUCCEEDED",
                                        "PARTIAL",
                                        "FAILED",
                                        "ESCALATED"};
  // The loops try 11 x 11 = 121 ordered pairs, self-moves included, and 21 must be legal, which
  // leaves 100 refused. Adding or removing a legal move changes the total, so this count has to
  // change with the table.
  int legal = 0;
  for (const auto& from : all) {
    for (const auto& to : all) legal += is_legal_repair_transition(from, to) ? 1 : 0;
  }
  EXPECT_EQ(legal, 21);
  EXPECT_TRUE(is_legal_repair_transition("PARTIAL", "REQUESTING_CREDENTIAL"));
  EXPECT_TRUE(is_legal_repair_transition("CREDENTIAL_RECEIVED", "PARTIAL"));
  EXPECT_FALSE(is_legal_repair_transition("ESCALATED", "FAILED"));
  EXPECT_FALSE(is_legal_repair_transition("BOGUS", "FAILED"));
}

TEST(RepairJournal, ResumeActions) {
  auto rec = [](const char* status, ordered_json extra = ordered_json::object()) {
    ordered_json r = {{"status", status}};
    for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
    return std::optional<ordered_json>(r);
  };
  EXPECT_EQ(resume_action(std::nullopt), "REQUEST_CREDENTIAL");
  EXPECT_EQ(resume_action(rec("RECEIVED")), "REQUEST_CREDENTIAL");
  EXPECT_EQ(resume_action(rec("SAFE_MODE")), "REQUEST_CREDENTIAL");
  EXPECT_EQ(resume_action(rec("REQUESTING_CREDENTIAL")), "REQUEST_CREDENTIAL");
  EXPECT_EQ(resume_action(rec("CREDENTIAL_RECEIVED")), "ROTATE_FRESH");
  EXPECT_EQ(resume_action(rec("ACTIVATED")), "RESTART_AND_VERIFY");
  EXPECT_EQ(resume_action(rec("RESTARTING")), "RESTART_AND_VERIFY");
  EXPECT_EQ(resume_action(rec("VERIFYING")), "VERIFY");
  for (const char* done : {"SUCCEEDED", "FAILED", "ESCALATED"}) EXPECT_EQ(resume_action(rec(done)), "DONE");
  EXPECT_EQ(resume_action(rec("SOMETHING")), "REQUEST_CREDENTIAL");
  // A PARTIAL record resumes at the phase that failed.
  EXPECT_EQ(resume_action(rec("PARTIAL", {{"failed_phase", "CREDENTIAL"}, {"error", "403"}})), "REQUEST_CREDENTIAL");
  EXPECT_EQ(resume_action(rec("PARTIAL", {{"failed_phase", "RESTART"}})), "RESTART_AND_VERIFY");
  EXPECT_EQ(resume_action(rec("PARTIAL", {{"failed_phase", "VERIFY"}})), "VERIFY");
  // Records from before the phase was kept are read by their error text.
  EXPECT_EQ(resume_action(rec("PARTIAL", {{"error", "RESTART"}})), "RESTART_AND_VERIFY");
  EXPECT_EQ(resume_action(rec("PARTIAL", {{"error", "VERIFY"}})), "VERIFY");
  EXPECT_EQ(resume_action(rec("PARTIAL", {{"error", "CredentialActivationError"}})), "REQUEST_CREDENTIAL");
  // With neither failed_phase nor error the answer is RESTART_AND_VERIFY, while an error text
  // other than RESTART or VERIFY, such as the one above, goes back to the credential request.
  EXPECT_EQ(resume_action(rec("PARTIAL")), "RESTART_AND_VERIFY");
}

TEST(RepairJournal, UnreadableFileStartsEmptyAndWriteFailuresFailOutward) {
  TempDir dir;
  const fs::path path = dir.path() / "recovery" / "repair_journal.json";
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "{broken";
  RepairJournal journal(path);
  EXPECT_FALSE(journal.get("R-1"));
  ASSERT_TRUE(journal.start("R-1", "c").ok());
  // A folder where the file should be: the write fails, and nothing changes in memory.
  fs::remove(path);
  fs::create_directory(path);
  const auto failed = journal.advance("R-1", "SAFE_MODE");
  EXPECT_FALSE(failed.ok());
  EXPECT_NE(failed.error.find("repair journal write failed"), std::string::npos);
  // The path is now a folder, so this answer comes from memory: a new status is kept there only
  // once its write has succeeded. The same holds for start, where R-2 leaves no record behind.
  EXPECT_EQ(journal.get("R-1")->at("status"), "RECEIVED");
  EXPECT_FALSE(journal.start("R-2", "c").ok());
  EXPECT_FALSE(journal.get("R-2"));
}

TEST(RepairLock, OneRepairAtATimeAndStaleLocksAreTakenOver) {
  Journal j;
  RepairLock lock(j.dir.path() / "recovery" / "auth_only_repair.lock");
  EXPECT_FALSE(lock.held());
  j.journal.start("A", "cmd-a");
  // 1'772'357'405 is the Unix time that started_at below shows in UTC. journal_state is taken from
  // the journal's record of A, hence RECEIVED.
  ASSERT_TRUE(lock.acquire("A", "cmd-a", 77, std::string("inst-1"), &j.journal, 1'772'357'405.0).acquired);
  const auto held = lock.held().value();
  EXPECT_EQ(held, (ordered_json{{"repair_id", "A"},
                                {"command_id", "cmd-a"},
                                {"started_at", "2026-03-01T09:30:05+00:00"},
                                {"owner_pid", 77},
                                {"connector_instance_id", "inst-1"},
                                {"journal_state", "RECEIVED"}}));
  j.journal.advance("A", "SAFE_MODE");
  j.journal.advance("A", "REQUESTING_CREDENTIAL");
  j.journal.advance("A", "PARTIAL", {{"error", "x"}});
  // PARTIAL is not final, so A still owns the lock 95 seconds later and B is refused. Without a
  // journal there is nothing to show that the lock is stale, and B is refused again.
  EXPECT_FALSE(lock.acquire("B", "cmd-b", 78, std::nullopt, &j.journal, 1'772'357'500.0).acquired);
  EXPECT_FALSE(lock.acquire("B", "cmd-b", 78, std::nullopt, nullptr, 1'772'357'500.0).acquired);
  // The same repair re-enters its own lock; started_at keeps its first value.
  EXPECT_TRUE(lock.acquire("A", "cmd-a2", 79, std::nullopt, &j.journal, 1'772'357'600.0).acquired);
  EXPECT_EQ(lock.held()->at("started_at"), "2026-03-01T09:30:05+00:00");
  for (const char* s : {"RESTARTING", "VERIFYING", "SUCCEEDED"}) j.journal.advance("A", s);
  // A has reached SUCCEEDED, so its lock is stale and B takes it over without a release. B has no
  // journal record and passes no instance id, so both fields are stored as null.
  EXPECT_TRUE(lock.acquire("B", "cmd-b", 78, std::nullopt, &j.journal, 1'772'357'700.0).acquired);
  EXPECT_EQ(lock.held()->at("repair_id"), "B");
  EXPECT_EQ(lock.held()->at("journal_state"), nullptr);
  EXPECT_EQ(lock.held()->at("connector_instance_id"), nullptr);
  // A lock whose repair the journal does not know is stale too.
  EXPECT_TRUE(lock.acquire("C", "cmd-c", 80, std::nullopt, &j.journal, 1'772'357'800.0).acquired);
  lock.release();
  EXPECT_FALSE(lock.held());
  lock.release();  // a missing file is fine
}

}  // namespace
}  // namespace tally_agent::recovery
