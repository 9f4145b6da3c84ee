// The store's file: schema and migrations, corruption quarantine and rebuild, and the
// conditions (busy, read-only, a file that cannot be moved) that must never set a store aside.
#include "tally_agent/store/db.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tally_agent/common/log.hpp"

namespace tally_agent {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::vector<std::string> column_names(sqlite::Connection& c, const std::string& table) {
  std::vector<std::string> out;
  for (const auto& row : c.query("PRAGMA table_info(" + table + ")")) out.push_back(*row.text("name"));
  return out;
}

// A file that cannot be opened reads as an empty string, so a missing copy shows up as a content
// mismatch.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates first, so the file holds exactly these bytes whatever was there before.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Directory order is unspecified, so the names are sorted. A '-' sorts before a '.', which puts
// the copies of sync.db-shm and sync.db-wal ahead of the copy of sync.db itself, and the callers
// rely on that order.
std::vector<std::string> corrupt_copies(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    auto name = entry.path().filename().string();
    if (name.find(".corrupt_") != std::string::npos) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The suffix a set-aside file is expected to carry: local time, cut to the whole second. The
// fixture's clock starts at a quarter second, so this also shows that fractions are dropped.
std::string local_stamp(double t) {
  std::time_t s = static_cast<std::time_t>(std::floor(t));
  std::tm tm{};
  localtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

// Runs `body` in a child process without root's right to ignore file modes; answers the
// child's exit code (the body's answer), or -1 when it died.
int run_unprivileged(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    // Root ignores file modes, which would make the permission tests meaningless. Groups have to
    // be dropped before the user id, because after setuid the process no longer has the right to
    // change them.
    if (geteuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    }
    // 90 to 92 are the helper's own codes, so a body should answer with other numbers to keep the
    // cause of a failure readable.
    int code = 91;
    try {
      code = body();
    } catch (...) {
      code = 92;
    }
    // _exit ends the child at once. A normal exit would run the test program's exit handlers and
    // flush its copied output buffers a second time.
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// There is no Database member here, since most of these tests must shape the file before it is
// first opened, or open it several times.
class DbFileTest : public ::testing::Test {
 protected:
  DbFileTest() : clock_(std::make_shared<ManualClock>(1'800'000'000.25)) {}
  fs::path db_path() const { return dir_ / "sync.db"; }
  Clocks clocks() const { return Clocks::manual(clock_); }
  // Short waits for the tests that expect a failure: 50 ms for a lock and 0.2 s for retrying to
  // set a store aside.
  DatabaseOptions quick() const { return DatabaseOptions{.busy_timeout_ms = 50, .quarantine_retry_wait_s = 0.2}; }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_;
};

TEST_F(DbFileTest, FreshFileHasTheWholeSchema) {
  { Database db(db_path(), clocks()); }
  // A plain connection reads the file after the store has closed, so the test sees what is on disk
  // and not what Database reports.
  sqlite::Connection c(db_path());

  // WAL mode is recorded in the file itself, which is why a new connection that did not ask for it
  // still finds it.
  EXPECT_EQ(*c.query("PRAGMA journal_mode")[0].text("journal_mode"), "wal");

  std::vector<std::string> tables;
  // Names starting with sqlite_ belong to SQLite, such as the sequence table behind AUTOINCREMENT,
  // and are left out.
  for (const auto& row : c.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                 "ORDER BY name")) {
    tables.push_back(*row.text("name"));
  }
  EXPECT_EQ(tables, (std::vector<std::string>{"audit_log", "command_journal", "generic_sync_state", "local_jobs",
                                              "offline_queue", "offline_queue_dlq", "result_outbox", "stock_items",
                                              "sync_state", "units", "voucher_backfill_checkpoints", "voucher_sync",
                                              "voucher_sync_chunks", "voucher_sync_runs",
                                              "voucher_sync_watermarks"}));

  EXPECT_EQ(column_names(c, "voucher_sync_watermarks"),
            (std::vector<std::string>{"company", "voucher_type", "last_date", "last_alter_id", "backfill_from"}));
  EXPECT_EQ(column_names(c, "result_outbox"),
            (std::vector<std::string>{"id", "request_id", "idempotency_key", "firm_id", "company_id", "result_json",
                                      "sent", "status", "attempts", "last_error_code", "last_error_json",
                                      "next_retry_at", "created_at", "updated_at"}));
  auto journal = column_names(c, "command_journal");
  // Has to be an ASSERT, because the index 20 and the range from 23 on would read past the end of
  // a shorter list. Columns 23 to 38 are the sixteen names below.
  ASSERT_EQ(journal.size(), 39u);
  EXPECT_EQ(journal[20], "cloud_acknowledged");
  EXPECT_EQ(std::vector<std::string>(journal.begin() + 23, journal.end()),
            (std::vector<std::string>{"identity_json", "reconciliation_json", "reconcile_owner",
                                      "reconcile_lease_until", "reconcile_attempts", "last_reconcile_at",
                                      "next_reconcile_at", "target_type", "target_name", "desired_state_json",
                                      "prewrite_state_json", "verification_json", "failure_count",
                                      "last_failure_code", "quarantined_at", "quarantine_reason"}));
  // current_date is also an SQL keyword. Left unquoted in a query it gives today's date and not
  // the column, so statements on this table have to quote or qualify it.
  EXPECT_EQ(column_names(c, "voucher_sync_chunks")[3], "current_date");

  // Declarations exactly as the file carries them.
  for (const auto& row : c.query("PRAGMA table_info(result_outbox)")) {
    if (*row.text("name") == "status") {
      EXPECT_EQ(*row.text("type"), "TEXT");
      EXPECT_EQ(row.integer("notnull"), 1);
      // SQLite reports a default as SQL text, so the quotes are part of the value.
      EXPECT_EQ(*row.text("dflt_value"), "'PENDING'");
    }
  }

  std::map<std::string, std::vector<std::string>> indexes;
  // Indexes that SQLite makes for PRIMARY KEY and UNIQUE have no SQL text, so this keeps only
  // those created by a statement.
  for (const auto& row : c.query("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL")) {
    auto name = *row.text("name");
    // Columns come back in index order, and that order is compared below, since it decides which
    // queries an index can serve.
    for (const auto& col : c.query("PRAGMA index_info(" + name + ")")) indexes[name].push_back(*col.text("name"));
  }
  EXPECT_EQ(indexes.size(), 11u);
  EXPECT_EQ(indexes["idx_result_outbox_unsent"],
            (std::vector<std::string>{"sent", "status", "next_retry_at", "created_at"}));
  EXPECT_EQ(indexes["idx_voucher_sync_chunks_scope"],
            (std::vector<std::string>{"company", "voucher_type", "status", "updated_at"}));
  EXPECT_EQ(indexes["ix_command_journal_cloud_ack"], (std::vector<std::string>{"cloud_acknowledged", "state"}));

  // A new file has no markers to reset but still records the reset as done. Without this entry the
  // next open would clear markers set in the meantime.
  auto reset = c.query("SELECT value FROM generic_sync_state WHERE key = 'backfill_from_reset_v125'");
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(*reset[0].text("value"), "done");
}

TEST_F(DbFileTest, ReopeningAFullSchemaLogsNothingAtInfo) {
  { Database db(db_path(), clocks()); }
  // Capturing starts after the first open, whose messages about creating the schema are not the
  // concern here.
  log::ScopedCapture capture;
  Database db(db_path(), clocks());
  for (const auto& record : capture->records()) EXPECT_LT(record.level, log::Level::Info) << record.message;
}

TEST_F(DbFileTest, OldFileGainsAddedColumnsAndKeepsItsRows) {
  {
    // An older layout written by hand: result_outbox has no status, attempts or retry columns, and
    // the watermark table already holds one backfill marker. Each table has one row to carry over.
    sqlite::Connection c(db_path());
    c.exec_script(
        "CREATE TABLE result_outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, request_id TEXT NOT NULL, "
        "idempotency_key TEXT, result_json TEXT NOT NULL, sent INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL);"
        "INSERT INTO result_outbox (request_id, idempotency_key, result_json, created_at) "
        "VALUES ('r1', 'k1', '{}', '2026-01-01T00:00:00+00:00');"
        "CREATE TABLE voucher_sync_watermarks (company TEXT NOT NULL, voucher_type TEXT NOT NULL, "
        "last_date TEXT NOT NULL, last_alter_id INTEGER NOT NULL DEFAULT 0, backfill_from TEXT, "
        "PRIMARY KEY (company, voucher_type));"
        "INSERT INTO voucher_sync_watermarks VALUES ('Acme', 'Sales', '2026-01-01', 40, '2025-04-01');");
  }
  log::ScopedCapture capture;
  Database db(db_path(), clocks());
  // The count in the message is the number of markers cleared, here the single one of Acme's
  // Sales.
  EXPECT_TRUE(capture->contains(
      "DB: one-time v1.2.5 backfill_from reset cleared 1 markers for history re-verification"));

  auto rows = db.query("SELECT * FROM result_outbox");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text("request_id"), "r1");
  // The row was written before these columns existed, so its values come from their defaults:
  // PENDING, 0 attempts, empty text, and NULL for the retry time.
  EXPECT_EQ(rows[0].text("status"), "PENDING");
  EXPECT_EQ(rows[0].integer("attempts"), 0);
  EXPECT_EQ(rows[0].text("updated_at"), "");
  EXPECT_EQ(rows[0].text("firm_id"), "");
  EXPECT_TRUE(rows[0].is_null("next_retry_at"));
  // The carried-over result must still be offered for sending, which depends on those defaults.
  EXPECT_EQ(db.get_unsent_result_outbox().size(), 1u);
  // This index covers status and next_retry_at, so on an old file it can be created only after the
  // missing columns have been added.
  EXPECT_EQ(db.query("SELECT name FROM sqlite_master WHERE name = 'idx_result_outbox_unsent'").size(), 1u);

  auto mark = db.get_voucher_watermark("Acme", "Sales");
  ASSERT_TRUE(mark);
  // The reset clears the marker and leaves the position: alter id 40 stays, so vouchers already
  // taken are not forgotten.
  EXPECT_EQ(mark->integer("last_alter_id"), 40);
  EXPECT_TRUE(mark->is_null("backfill_from"));

  // The reset ran once: a marker set now survives the next open.
  db.set_voucher_backfill_from("Acme", "Sales", "2025-04-01");
  // Closing first makes the next line a real reopening of the file, with the reset already on
  // record.
  db.close();
  Database again(db_path(), clocks());
  EXPECT_EQ(again.get_voucher_watermark("Acme", "Sales")->text("backfill_from"), "2025-04-01");
}

TEST_F(DbFileTest, GarbageStoreAndCompanionsAreMovedAsideUnderOneStamp) {
  // The bytes lack SQLite's file header, so this is no database at all, unlike the truncated and
  // damaged stores further down.
  write_bytes(db_path(), std::string(8192, 'x'));
  write_bytes(fs::path(db_path().string() + "-wal"), "wal garbage");
  write_bytes(fs::path(db_path().string() + "-shm"), "shm garbage");
  // The clock stands still during the rebuild, so the name of the copy can be worked out
  // beforehand.
  const std::string stamp = local_stamp(clock_->now());

  log::ScopedCapture capture;
  Database db(db_path(), clocks());
  EXPECT_TRUE(capture->contains("DB_CORRUPT_DETECTED | " + db_path().string() + " is malformed"));
  EXPECT_TRUE(capture->contains("DB_REBUILT | fresh sync.db created after corruption (connector self-healed)."));

  // SQLite itself drops companions it finds beside a file that is no database; whatever is
  // left goes aside with the same stamp, and nothing old stays beside the fresh file.
  auto copies = corrupt_copies(dir_.path());
  ASSERT_FALSE(copies.empty());
  EXPECT_EQ(copies.back(), "sync.db.corrupt_" + stamp);
  for (const auto& copy : copies) EXPECT_TRUE(copy.ends_with(".corrupt_" + stamp)) << copy;
  // The old bytes must survive unchanged, since the copy is all that remains of the former store.
  EXPECT_EQ(read_bytes(dir_ / ("sync.db.corrupt_" + stamp)), std::string(8192, 'x'));
  EXPECT_TRUE(db.ensure_healthy());
  db.set_sync_state("k", "v");
  EXPECT_EQ(db.get_sync_state("k"), "v");
}

TEST_F(DbFileTest, TruncatedStoreIsRebuiltAndLosesNothingElse) {
  {
    // Leaving this block closes the store and brings the log into the main file, so the size taken
    // next covers all 300 rows.
    Database db(db_path(), clocks());
    for (int i = 0; i < 300; ++i) db.log_audit("event", std::string(300, 'd'));
  }
  const auto full = fs::file_size(db_path());
  // The header survives the cut, so the file still looks like a database. The damage shows only in
  // the pages that are gone.
  fs::resize_file(db_path(), full / 2);
  const std::string half = read_bytes(db_path());

  log::ScopedCapture capture;
  Database db(db_path(), clocks());
  EXPECT_TRUE(capture->contains("DB_REBUILT"));
  // The copy holds the half that was left, byte for byte, while the new store starts with an empty
  // audit log.
  EXPECT_EQ(read_bytes(dir_ / ("sync.db.corrupt_" + local_stamp(clock_->now()))), half);
  EXPECT_EQ(db.query("SELECT count(*) AS n FROM audit_log")[0].integer("n"), 0);
  EXPECT_TRUE(db.ensure_healthy());
}

TEST_F(DbFileTest, ASecondRebuildInTheSameSecondKeepsTheFirstCopy) {
  write_bytes(db_path(), std::string(4096, 'a'));
  { Database db(db_path(), clocks()); }
  // The clock does not move between the rebuilds, so both want the same name. The second copy gets
  // "_2" added, where reusing the name would have overwritten the first.
  fs::remove(db_path());
  write_bytes(db_path(), std::string(4096, 'b'));
  { Database db(db_path(), clocks()); }
  const std::string stamp = local_stamp(clock_->now());
  EXPECT_EQ(read_bytes(dir_ / ("sync.db.corrupt_" + stamp)), std::string(4096, 'a'));
  EXPECT_EQ(read_bytes(dir_ / ("sync.db.corrupt_" + stamp + "_2")), std::string(4096, 'b'));
}

// Overwrites the pages of one table on disk, below the schema page.
void damage_table_pages(const fs::path& path, sqlite::Connection& c, const std::string& table) {
  // SQLite numbers pages from 1, so page N starts at (N - 1) times the page size. With pages of
  // 4096 bytes, root page 5 would start at byte 16384.
  auto root = *c.query("SELECT rootpage FROM sqlite_master WHERE name = ?", {table})[0].integer("rootpage");
  const auto page_size = *c.query("PRAGMA page_size")[0].integer("page_size");
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Four pages are overwritten from the table's root on, written straight to the file so that
  // SQLite does not learn of it.
  std::string junk(static_cast<std::size_t>(page_size) * 4, '\x5a');
  ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), (root - 1) * page_size), static_cast<ssize_t>(junk.size()));
  ::close(fd);
}

TEST_F(DbFileTest, DamagedPagesFoundMidRunAreRebuiltUnderTheLock) {
  {
    // Closing the seed store moves its rows out of the log into the main file. Pages still in the
    // log would be read from there and hide the damage.
    Database seed(db_path(), clocks());
    for (int i = 0; i < 400; ++i) seed.log_audit("event-" + std::to_string(i), std::string(200, 'd'));
  }
  // Opened while the file is still sound, so the check at opening passes and the damage is left
  // for ensure_healthy to find.
  Database db(db_path(), clocks(), quick());
  // A reader of another process stays open, so the log and index files are still there to
  // be moved aside with the store.
  sqlite::Connection c(db_path());
  damage_table_pages(db_path(), c, "audit_log");
  // Another connection's commit makes `db` drop its cached pages and read the file again.
  c.execute("INSERT INTO generic_sync_state (key, value, updated_at) VALUES ('poke', '1', 'x')");
  log::ScopedCapture capture;
  // False means that damage was found and the store was rebuilt in the same call, so the next call
  // answers true.
  EXPECT_FALSE(db.ensure_healthy());
  EXPECT_TRUE(capture->contains("DB_RUNTIME_CORRUPT | sync.db failed integrity check mid-run — rebuilding fresh."));
  const std::string stamp = local_stamp(clock_->now());
  // All three files carry one stamp, which keeps them recognisable as one set. A log left beside
  // the new store would not belong to it.
  EXPECT_EQ(corrupt_copies(dir_.path()),
            (std::vector<std::string>{"sync.db-shm.corrupt_" + stamp, "sync.db-wal.corrupt_" + stamp,
                                      "sync.db.corrupt_" + stamp}));
  EXPECT_TRUE(db.ensure_healthy());
  // The same Database object goes on working with the fresh file, so callers need not open it
  // again.
  EXPECT_EQ(db.get_stats().synced_vouchers, 0);
  db.set_sync_state("after", "rebuild");
  EXPECT_EQ(db.get_sync_state("after"), "rebuild");
}

TEST_F(DbFileTest, LockedStoreIsReportedBusyAndNeverSetAside) {
  { Database db(db_path(), clocks()); db.set_sync_state("keep", "me"); }

  // A writer inside a transaction: the store still opens (WAL readers are not blocked), a
  // write waits out the busy time-out and fails as busy, and the health probe stays true.
  {
    sqlite::Connection holder(db_path());
    // BEGIN IMMEDIATE takes the write lock at once, so the other connection can read but not write
    // until the rollback.
    holder.exec_script("BEGIN IMMEDIATE; UPDATE generic_sync_state SET value = 'held' WHERE key = 'keep';");
    Database db(db_path(), clocks(), quick());
    try {
      db.set_sync_state("other", "x");
      ADD_FAILURE() << "write succeeded against a held lock";
    } catch (const DbError& error) {
      EXPECT_EQ(error.kind(), DbErrorKind::Busy) << error.what();
      EXPECT_FALSE(Database::is_corruption_error(error));
    }
    // Waiting for a lock says nothing about the file's condition. Answering false here would get a
    // sound store rebuilt.
    EXPECT_TRUE(db.ensure_healthy());
    // The rollback drops 'held', so the last check can expect the original value.
    holder.exec_script("ROLLBACK");
  }
  // An exclusive holder blocks even reading: the open fails as busy.
  {
    sqlite::Connection holder(db_path());
    // In exclusive locking mode the holder keeps other connections from reading too, so already
    // the opening fails after the 50 ms wait.
    holder.exec_script("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                       "UPDATE generic_sync_state SET value = 'held' WHERE key = 'keep';");
    try {
      Database db(db_path(), clocks(), quick());
      ADD_FAILURE() << "opened a store held exclusively";
    } catch (const DbError& error) {
      EXPECT_EQ(error.kind(), DbErrorKind::Busy) << error.what();
    }
    holder.exec_script("ROLLBACK");
  }
  // Neither kind of lock may have led to a copy being set aside.
  EXPECT_TRUE(corrupt_copies(dir_.path()).empty());
  Database db(db_path(), clocks());
  EXPECT_EQ(db.get_sync_state("keep"), "me");
}

TEST_F(DbFileTest, ReadOnlyStoreIsReportedAndNeverSetAside) {
  { Database db(db_path(), clocks()); db.set_sync_state("keep", "me"); }
  // Anyone may rename in the folder, so only the store's own restraint keeps the file in place.
  fs::permissions(dir_.path(), fs::perms::all);
  fs::permissions(db_path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  // A failed EXPECT in the child would not reach the parent's result, so each outcome has its own
  // code: 10 unhealthy, 11 value lost, 12 write accepted, 13 wrong kind of error, 14 taken for
  // corruption, 15 rebuild logged, 0 as wanted.
  int code = run_unprivileged([&] {
    log::ScopedCapture capture;
    try {
      Database db(db_path(), clocks(), quick());
      if (!db.ensure_healthy()) return 10;
      if (db.get_sync_state("keep") != "me") return 11;
      try {
        db.set_sync_state("write", "refused");
        return 12;
      } catch (const DbError& error) {
        if (error.kind() != DbErrorKind::ReadOnly) return 13;
      }
    } catch (const DbError& error) {
      // An open that fails for another reason than corruption is accepted, since the test only
      // demands that a read-only store is not mistaken for a broken one.
      if (error.is_corruption()) return 14;
    }
    return capture->contains("DB_CORRUPT_DETECTED") || capture->contains("DB_REBUILT") ? 15 : 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(corrupt_copies(dir_.path()).empty());
  // Write permission is given back so that the parent can open the store normally and look for the
  // kept value.
  fs::permissions(db_path(), fs::perms::owner_read | fs::perms::owner_write);
  Database db(db_path(), clocks());
  EXPECT_EQ(db.get_sync_state("keep"), "me");
}

TEST_F(DbFileTest, FullStoreIsReportedFullAndKeepsWhatItHas) {
  Database db(db_path(), clocks(), quick());
  db.set_sync_state("keep", "me");
  // The connection may grow the file no further: the next pages cannot be written.
  auto pages = db.query("PRAGMA page_count")[0].integer("page_count");
  // The limit applies to this connection and is not saved in the file, so it has to be set through
  // db itself.
  db.query("PRAGMA max_page_count = " + std::to_string(*pages));
  try {
    // Up to 1000 entries of 2000 characters come to about 2 MB, far more than the free space left
    // in the existing pages, so the limit must be hit along the way.
    for (int i = 0; i < 1000; ++i) db.log_audit("filler", std::string(2000, 'f'));
    ADD_FAILURE() << "the store grew past its limit";
  } catch (const DbError& error) {
    EXPECT_EQ(error.kind(), DbErrorKind::Full) << error.what();
    EXPECT_FALSE(Database::is_corruption_error(error));
  }
  // The failed write is undone and the earlier rows stay readable, so a full store still counts as
  // healthy.
  EXPECT_TRUE(db.ensure_healthy());
  EXPECT_TRUE(corrupt_copies(dir_.path()).empty());
  EXPECT_EQ(db.get_sync_state("keep"), "me");
}

TEST_F(DbFileTest, StoreThatCannotBeMovedAsideIsLeftUntouched) {
  const std::string garbage(8192, 'g');
  write_bytes(db_path(), garbage);
  // The file is writable by anyone but the folder lets nobody else rename it.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(db_path(), fs::perms::all);
  // Renaming needs write permission on the folder, not on the file. When the test runs as root,
  // the child becomes another user and the modes above stop it. Otherwise the child is the
  // folder's owner, so the owner's write bit must go as well.
  if (geteuid() != 0) fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);

  // 20 means the store was opened in spite of the garbage, 21 that the error was of another kind
  // than QuarantineFailed.
  int code = run_unprivileged([&] {
    try {
      Database db(db_path(), clocks(), quick());
      return 20;
    } catch (const DbError& error) {
      return error.kind() == DbErrorKind::QuarantineFailed ? 0 : 21;
    }
  });
  // Full rights come back before the checks, and the folder needs them again to be cleaned up.
  fs::permissions(dir_.path(), fs::perms::owner_all);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_bytes(db_path()), garbage);
  EXPECT_TRUE(corrupt_copies(dir_.path()).empty());
}

TEST_F(DbFileTest, TransactionsNestAndRollBackOnlyTheirOwnPart) {
  Database db(db_path(), clocks());
  db.transaction([&] {
    db.set_sync_state("outer", "1");
    try {
      // The inner failure is caught inside the outer body, so only "inner" is undone. Left
      // uncaught, it would leave the outer body too and roll back "outer" with it.
      db.transaction([&] {
        db.set_sync_state("inner", "1");
        throw std::runtime_error("inner fails");
      });
    } catch (const std::runtime_error&) {
    }
    db.set_sync_state("after", "1");
  });
  EXPECT_EQ(db.get_sync_state("outer"), "1");
  EXPECT_EQ(db.get_sync_state("inner"), std::nullopt);
  EXPECT_EQ(db.get_sync_state("after"), "1");

  // The exception reaches the caller after the rollback, so a failed transaction cannot pass for a
  // finished one.
  EXPECT_THROW(db.transaction([&] {
    db.set_sync_state("doomed", "1");
    throw std::runtime_error("outer fails");
  }), std::runtime_error);
  EXPECT_EQ(db.get_sync_state("doomed"), std::nullopt);

  db.close();
  // A closed store refuses further use with an error and does not quietly open the file again.
  EXPECT_THROW(db.get_sync_state("outer"), DbError);
}

}  // namespace
}  // namespace tally_agent
