// Connection, health probe, quarantine and rebuild of the store, and its transaction scope.
#include "tally_agent/store/db.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "tally_agent/common/log.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/store/db_internal.hpp"

namespace tally_agent {

namespace fs = std::filesystem;

namespace {

log::Logger& logger() { return log::get_logger(db_detail::kLoggerName); }

// Local "YYYYMMDD_HHMMSS", the stamp of quarantined copies.
std::string local_stamp(double epoch_seconds) { return time_format::local_strftime("%Y%m%d_%H%M%S", epoch_seconds); }

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

Database::Database(fs::path db_path, Clocks clocks, DatabaseOptions options)
    : db_p_(std::move(db_path)), clocks_(std::move(clocks)), options_(options) {
  if (db_p_.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(db_p_.parent_path(), ec);
    if (ec) {
      throw DbError(DbErrorKind::CantOpen,
                    "cannot create folder " + db_p_.parent_path().string() + ": " + ec.message());
    }
  }
  bool corrupt = false;
  try {
    open_connection();
    corrupt = probe_is_corrupt();
  } catch (const DbError& error) {
    if (!error.is_corruption()) {
      drop_connection();
      throw;
    }
    corrupt = true;
  }
  if (corrupt) {
    logger().error("DB_CORRUPT_DETECTED | %s is malformed — quarantining and rebuilding fresh.", db_p_.string());
    rebuild();
  }
  try {
    run_schema();
  } catch (const DbError& error) {
    if (!error.is_corruption()) {
      drop_connection();
      throw;
    }
    logger().error("DB_SCHEMA_INIT_CORRUPT | %s — rebuilding fresh.", std::string(error.what()));
    rebuild();
  }
}

Database::~Database() { close(); }

void Database::open_connection() {
  conn_ = std::make_unique<sqlite::Connection>(db_p_);
  // The busy time-out goes first so that the mode switch below also waits for a lock held
  // by another process instead of failing at once.
  conn_->exec_script("PRAGMA busy_timeout=" + std::to_string(options_.busy_timeout_ms) + ";");
  conn_->query("PRAGMA journal_mode=WAL;");
  conn_->exec_script("PRAGMA synchronous=NORMAL;");
  conn_->exec_script("PRAGMA foreign_keys=ON;");
  tx_depth_ = 0;
}

void Database::drop_connection() {
  conn_.reset();
  tx_depth_ = 0;
}

void Database::close() {
  auto held = lock();
  drop_connection();
}

sqlite::Connection& Database::conn() {
  if (!conn_) throw DbError(DbErrorKind::Closed, "sync.db connection is not open");
  return *conn_;
}

bool Database::probe_is_corrupt() {
  auto& c = conn();
  auto rows = c.query("PRAGMA quick_check;");
  bool ok = false;
  if (!rows.empty() && rows.front().size() > 0) {
    const auto& value = rows.front().columns().front().second;
    if (const auto* text = std::get_if<std::string>(&value.v)) {
      std::string lower;
      for (char ch : *text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
      ok = lower == "ok";
    }
  }
  if (!ok) return true;
  c.query("SELECT count(*) FROM sqlite_master");
  return false;
}

void Database::quarantine_files() {
  drop_connection();
  clocks_.sleeper->sleep_for(options_.quarantine_retry_wait_s);

  const std::vector<fs::path> files = {db_p_, fs::path(db_p_.string() + "-wal"), fs::path(db_p_.string() + "-shm")};
  // One stamp for all three; a copy set aside earlier in the same second is never overwritten.
  std::string suffix = ".corrupt_" + local_stamp(clocks_.wall->now());
  for (int n = 2;; ++n) {
    bool taken = false;
    for (const auto& file : files) taken = taken || path_exists(fs::path(file.string() + suffix));
    if (!taken) break;
    suffix = ".corrupt_" + local_stamp(clocks_.wall->now()) + "_" + std::to_string(n);
  }

  for (const auto& file : files) {
    if (!path_exists(file)) continue;
    const fs::path target(file.string() + suffix);
    std::string last_error;
    bool moved = false;
    for (int attempt = 0; attempt < 5 && !moved; ++attempt) {
      if (std::rename(file.c_str(), target.c_str()) == 0) {
        moved = true;
      } else {
        last_error = std::strerror(errno);
        clocks_.sleeper->sleep_for(options_.quarantine_retry_wait_s);
      }
    }
    // A file that stays in place is left exactly as it is: emptying it would destroy the only
    // copy of the journal, and a fresh store beside an old log would replay that log.
    if (!moved) {
      throw DbError(DbErrorKind::QuarantineFailed, "DB_QUARANTINE_FAILED | cannot move " + file.string() +
                                                       " aside: " + last_error + "; left in place untouched");
    }
  }
}

void Database::rebuild() {
  quarantine_files();
  open_connection();
  run_schema();
  logger().warning("DB_REBUILT | fresh sync.db created after corruption (connector self-healed).");
}

bool Database::ensure_healthy() {
  auto held = lock();
  try {
    if (!conn_) {
      // An earlier heal failed part-way: reopen what is there and bring it to the schema.
      try {
        open_connection();
        if (!probe_is_corrupt()) {
          run_schema();
          return false;
        }
      } catch (const DbError& error) {
        if (!error.is_corruption()) {
          drop_connection();
          logger().error("DB_RUNTIME_HEAL_FAILED | %s", std::string(error.what()));
          return false;
        }
      }
    } else if (!probe_is_corrupt()) {
      return true;
    }
  } catch (const DbError& error) {
    if (!error.is_corruption()) {
      // Busy, read-only, full or failing I/O says nothing about the file's integrity.
      logger().warning("DB_HEALTH_PROBE_ERROR | %s", std::string(error.what()));
      return true;
    }
  } catch (const std::exception&) {
    return true;
  }
  logger().error("DB_RUNTIME_CORRUPT | sync.db failed integrity check mid-run — rebuilding fresh.");
  try {
    rebuild();
  } catch (const std::exception& error) {
    logger().error("DB_RUNTIME_HEAL_FAILED | %s", std::string(error.what()));
  }
  return false;
}

bool Database::is_corruption_error(const std::exception& error) {
  const auto* db_error = dynamic_cast<const DbError*>(&error);
  return db_error != nullptr && db_error->is_corruption();
}

// ---- transactions ----

void Database::begin_transaction() {
  auto& c = conn();
  if (tx_depth_ == 0) {
    // IMMEDIATE takes the write lock up front, so a busy file is waited for here instead of
    // failing half-way through the body.
    c.exec_script("BEGIN IMMEDIATE");
  } else {
    c.exec_script("SAVEPOINT store_sp_" + std::to_string(tx_depth_));
  }
  ++tx_depth_;
}

void Database::commit_transaction() {
  auto& c = conn();
  if (tx_depth_ == 1) {
    c.exec_script("COMMIT");
  } else {
    c.exec_script("RELEASE store_sp_" + std::to_string(tx_depth_ - 1));
  }
  --tx_depth_;
}

void Database::rollback_transaction() {
  if (tx_depth_ == 0 || !conn_) {
    tx_depth_ = 0;
    return;
  }
  try {
    if (tx_depth_ == 1) {
      if (conn_->in_transaction()) conn_->exec_script("ROLLBACK");
    } else {
      std::string name = "store_sp_" + std::to_string(tx_depth_ - 1);
      conn_->exec_script("ROLLBACK TO " + name + "; RELEASE " + name);
    }
  } catch (const std::exception&) {
    // SQLite may already have rolled the whole transaction back itself (I/O error, full disk).
  }
  --tx_depth_;
}

// ---- statements ----

std::vector<DbRow> Database::query(std::string_view sql, const DbParams& params) {
  auto held = lock();
  return conn().query(sql, params);
}

int Database::execute(std::string_view sql, const DbParams& params) {
  auto held = lock();
  return conn().execute(sql, params);
}

std::optional<DbRow> Database::first(std::vector<DbRow> rows) {
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

namespace {

// The store's times leave out a zero fraction ("...T09:30:15+00:00"); text order stays time
// order since '+' sorts before '.'.
std::string drop_zero_fraction(std::string text) {
  const auto pos = text.find(".000000");
  if (pos != std::string::npos) text.erase(pos, 7);
  return text;
}

}  // namespace

std::string Database::now_utc() const { return utc_at(clocks_.wall->now()); }

std::string Database::now_local() const {
  return drop_zero_fraction(time_format::local_iso_micros(clocks_.wall->now()));
}

std::string Database::utc_at(double epoch_seconds) const {
  return drop_zero_fraction(time_format::utc_micros(epoch_seconds));
}

}  // namespace tally_agent
