/*
 * Checks which local evidence makes an update wait: the connector's beacon file, the command
 * journal in its store, and the files of a credential repair. The fixture writes each piece into a
 * temp folder with a chosen age, and refusal() turns the result into a reason code or "none". Most
 * tests begin with a passing beacon and store and then spoil one thing, so the code returned
 * points to that cause. The beacon's age lies in its file time, while the journal's ages lie in
 * the time stamps of its rows.
 */
#include "tally_agent/update/update_idle.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/store/db.hpp"
#include "tally_agent/store/sqlite_wrapper.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

FreeSpaceQuery plenty() {
  // Four times the minimum, so disk space doesn't decide any of these results.
  return [](const fs::path&) { return std::optional<std::uint64_t>(UPDATE_MIN_FREE_BYTES * 4); };
}

// A dead pid: a child that has been reaped.
int reaped_pid() {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and the flushing of output buffers copied from the parent, which
  // could otherwise print test output twice.
  if (child == 0) ::_exit(0);
  // Until it is waited for, an ended child remains as a zombie and its pid still exists, so a
  // liveness probe could take it for a running process.
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

class IdleEvidenceTest : public ::testing::Test {
 protected:
  TempDir data{"wexel-idle"};
  // Read once per test, so row ages and the check itself count from the same instant, however long
  // the test takes.
  double now = time_format::now_epoch();

  void beacon(const json& record, double age_s) {
    const fs::path path = data.path() / "connector_freshness.json";
    ASSERT_TRUE(atomic_write_text(path, record.dump()));
    const auto when = fs::file_time_type::clock::now() - std::chrono::duration_cast<fs::file_time_type::duration>(
                                                             std::chrono::duration<double>(age_s));
    // Has to follow the write, which sets the file time to the present. The record holds no time
    // of its own.
    fs::last_write_time(path, when);
  }
  void idle_beacon() { beacon({{"phase", "IDLE"}, {"role", "connector"}}, 1); }

  // A store with the connector's own schema, and rows put into its command journal.
  void make_store() { Database db(data.path() / "sync.db"); }
  // Ages are in seconds before now, and an absent one is stored as NULL. The table must exist
  // already, so make_store comes first.
  void journal_row(const std::string& id, const std::string& state, double created_ago_s,
                   std::optional<double> dispatched_ago_s = std::nullopt,
                   std::optional<double> response_ago_s = std::nullopt) {
    sqlite::Connection c(data.path() / "sync.db");
    auto at = [&](std::optional<double> ago) -> sqlite::Value {
      return ago ? sqlite::Value(time_format::utc_isoformat(now - *ago)) : sqlite::Value();
    };
    c.execute(
        "INSERT INTO command_journal (command_id, idempotency_key, operation_type, company_name, payload_hash, state, "
        "created_at, updated_at, dispatched_at, response_received_at) VALUES (?, ?, 'POST_VOUCHER', 'Acme', 'h', ?, ?, ?, "
        "?, ?)",
        {id, "k-" + id, state, at(created_ago_s), at(created_ago_s), at(dispatched_ago_s), at(response_ago_s)});
  }
  std::string refusal() {
    return local_idle_refusal(data.path(), now, ProcessProbes::of_this_platform(), plenty()).value_or("none");
  }
  void repair_journal(const std::string& text) {
    fs::create_directories(data.path() / "recovery");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next check reads it.
    std::ofstream(data.path() / "recovery" / "repair_journal.json") << text;
  }
  void repair_lock(int pid, const std::string& repair_id) {
    fs::create_directories(data.path() / "recovery");
    std::ofstream(data.path() / "recovery" / "auth_only_repair.lock")
        << json{{"repair_id", repair_id}, {"owner_pid", pid}, {"command_id", "c"}}.dump();
  }
};

TEST_F(IdleEvidenceTest, OnlyAFreshIdleBeaconPassesTheCommandLoopTest) {
  make_store();
  EXPECT_EQ(refusal(), "UPDATE_DEFERRED_COMMAND_LOOP_BUSY") << "no beacon";
  // Just past the limit: 121 s is refused here, while 100 s passes in the last case.
  beacon({{"phase", "IDLE"}}, 121);
  EXPECT_EQ(refusal(), "UPDATE_DEFERRED_COMMAND_LOOP_BUSY") << "121 s old";
  beacon({{"phase", "IDLE"}, {"role", "supervisor"}}, 5);
  EXPECT_EQ(refusal(), "UPDATE_DEFERRED_COMMAND_LOOP_BUSY") << "another role's";
  beacon({{"phase", "COMMAND"}, {"role", "connector"}}, 5);
  EXPECT_EQ(refusal(), "UPDATE_DEFERRED_COMMAND_LOOP_BUSY");
  // Passes with a lower-case phase and no role: the phase is compared without regard to case, and
  // a role counts against the beacon only when it names another one.
  beacon({{"phase", "idle"}}, 100);
  EXPECT_EQ(refusal(), "none");
}

TEST_F(IdleEvidenceTest, APcWithoutTheStoreNeverPasses) {
  idle_beacon();
  EXPECT_EQ(refusal(), "UPDATE_DEFERRED_UNCERTAIN_WRITE");
  // A store that can't be read is treated like a missing one: without evidence about past writes,
  // the answer is an uncertain write and not idle.
  std::ofstream(data.path() / "sync.db") << "this is not a database";
  EXPECT_EQ(refusal(), "UPDATE_DEFERRED_UNCERTAIN_WRITE");
}

TEST_F(IdleEvidenceTest, CommandJournalWindows) {
  idle_beacon();
  make_store();
  EXPECT_EQ(refusal(), "none");
  struct Case {
    const char* state;
    // Seconds before now; -1 stands for a time stamp that isn't set.
    double created_ago, dispatched_ago, response_ago;
    const char* code;
  };
  // The pairs bracket each limit. A PREPARED command blocks at 14 minutes but not at 16; one that
  // may have been sent blocks at 23 hours but not at 25. Created 30 h and dispatched 23 h ago
  // counts as 23 h, so it blocks. With no dispatch time, the creation time is used.
  const Case cases[] = {
      {"PREPARED", 14 * 60, -1, -1, "UPDATE_DEFERRED_WRITE_RUNNING"},
      {"PREPARED", 16 * 60, -1, -1, "none"},
      {"OUTCOME_UNKNOWN", 30 * 3600, 25 * 3600, -1, "none"},
      {"OUTCOME_UNKNOWN", 30 * 3600, 23 * 3600, -1, "UPDATE_DEFERRED_UNCERTAIN_WRITE"},
      // The latest time stamp decides: a response 2 h ago keeps an old dispatch uncertain.
      {"RESPONSE_RECEIVED", 40 * 3600, 30 * 3600, 2 * 3600, "UPDATE_DEFERRED_UNCERTAIN_WRITE"},
      {"DISPATCHED", 23 * 3600, -1, -1, "UPDATE_DEFERRED_UNCERTAIN_WRITE"},
      {"VERIFYING", 25 * 3600, -1, -1, "none"},
      {"COMPLETED", 3600, 3600, 3600, "none"},
      // A posting finished a moment ago: the command loop ignores a drain for a while after
      // one, so the update waits until the drain can hold.
      {"COMPLETED", 30, 30, 29, "UPDATE_DEFERRED_WRITE_RUNNING"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new store for each case, so the row under test is the only one and an earlier row can't
    // cause the refusal.
    fs::remove(data.path() / "sync.db");
    make_store();
    auto opt = [](double v) { return v < 0 ? std::nullopt : std::optional<double>(v); };
    journal_row("c-" + std::to_string(++n), c.state, c.created_ago, opt(c.dispatched_ago), opt(c.response_ago));
    EXPECT_EQ(refusal(), c.code) << c.state << " created " << c.created_ago;
  }
}

TEST_F(IdleEvidenceTest, ACredentialRepairUnderWayBlocks) {
  idle_beacon();
  make_store();
  const ProcessProbes probes = ProcessProbes::of_this_platform();
  EXPECT_FALSE(credential_repair_active(data.path(), probes)) << "no repair journal";
  // A repair journal that can't be parsed counts as a repair under way, so damage delays the
  // update instead of letting it through.
  repair_journal("{not json");
  EXPECT_TRUE(credential_repair_active(data.path(), probes));
  EXPECT_EQ(refusal(), "UPDATE_DEFERRED_REPAIR_ACTIVE");
  for (const char* state : {"RECEIVED", "SAFE_MODE", "REQUESTING_CREDENTIAL", "CREDENTIAL_RECEIVED", "ACTIVATED",
                            "RESTARTING", "VERIFYING"}) {
    // One unfinished repair is enough to block, even beside one that has succeeded.
    repair_journal(json{{"r-1", {{"status", "SUCCEEDED"}}}, {"r-2", {{"status", state}}}}.dump());
    EXPECT_TRUE(credential_repair_active(data.path(), probes)) << state;
  }
  // Settled means ended, not successful: FAILED, ESCALATED and PARTIAL let the update go on too.
  for (const char* state : {"SUCCEEDED", "FAILED", "ESCALATED", "PARTIAL"}) {
    repair_journal(json{{"r-1", {{"status", state}}}}.dump());
    EXPECT_FALSE(credential_repair_active(data.path(), probes)) << state;
  }
  // The lock of a live owner: active unless its repair has settled.
  repair_journal(json{{"r-1", {{"status", "FAILED"}}}}.dump());
  // This test's own pid is certain to be alive, so only the journal's entry for r-1 can make the
  // lock count as settled.
  repair_lock(platform::current_pid(), "r-1");
  EXPECT_FALSE(credential_repair_active(data.path(), probes)) << "a failed repair's lock stays behind";
  // r-9 has no journal entry yet, so the lock is the only sign of the repair.
  repair_lock(platform::current_pid(), "r-9");
  EXPECT_TRUE(credential_repair_active(data.path(), probes)) << "a repair that has just taken its lock";
  EXPECT_EQ(refusal(), "UPDATE_DEFERRED_REPAIR_ACTIVE");
  // Only the owner's pid differs from the case before. With that process gone, the lock no longer
  // blocks.
  repair_lock(reaped_pid(), "r-9");
  EXPECT_FALSE(credential_repair_active(data.path(), probes)) << "its owner is gone";
  EXPECT_EQ(refusal(), "none");
}

}  // namespace
}  // namespace tally_agent
