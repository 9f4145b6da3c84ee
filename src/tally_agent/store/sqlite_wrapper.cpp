/*
 * Runs SQL through the SQLite C API and turns results and failures into C++ values. A query takes
 * its statement from the cache or prepares it, binds the parameters, steps to the end and copies
 * every row out, so nothing returned points into SQLite memory. The cached statements are shared
 * state of the connection: two calls with the same text use the same statement, which is why use
 * must be serialised. Failures from SQLite leave as Error with a kind derived from the result
 * code.
 */
#include "tally_agent/store/sqlite_wrapper.hpp"

#include <charconv>
#include <cmath>

#include <sqlite3.h>

namespace tally_agent::sqlite {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Corrupt: return "corrupt";
    case ErrorKind::Busy: return "busy";
    case ErrorKind::ReadOnly: return "read_only";
    case ErrorKind::Full: return "full";
    case ErrorKind::Io: return "io";
    case ErrorKind::CantOpen: return "cant_open";
    case ErrorKind::Constraint: return "constraint";
    case ErrorKind::Closed: return "closed";
    case ErrorKind::InvalidArgument: return "invalid_argument";
    case ErrorKind::JournalLimit: return "journal_limit";
    case ErrorKind::IdentityCollision: return "identity_collision";
    case ErrorKind::QuarantineFailed: return "quarantine_failed";
    case ErrorKind::Other: return "other";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind is not named.
  return "other";
}

ErrorKind kind_of_code(int sqlite_code) {
  // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY. Codes not listed become Other.
  switch (sqlite_code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return ErrorKind::Corrupt;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ErrorKind::Busy;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return ErrorKind::ReadOnly;
    case SQLITE_FULL: return ErrorKind::Full;
    case SQLITE_IOERR:
    case SQLITE_PROTOCOL: return ErrorKind::Io;
    case SQLITE_CANTOPEN: return ErrorKind::CantOpen;
    case SQLITE_CONSTRAINT: return ErrorKind::Constraint;
    default: return ErrorKind::Other;
  }
}

// ---- Row ----

void Row::add(std::string name, Value value) { columns_.emplace_back(std::move(name), std::move(value)); }

// Compares names exactly, including case, and gives the first match when two columns share a name.
// The pointer is valid only while the row exists and is not added to.
const Value* Row::find(std::string_view name) const {
  for (const auto& [column, value] : columns_) {
    if (column == name) return &value;
  }
  return nullptr;
}

bool Row::is_null(std::string_view name) const {
  const Value* value = find(name);
  return value == nullptr || value->is_null();
}

namespace {

std::string real_text(double d) {
  char buf[64];
  // to_chars writes the shortest text that reads back as the same double: 0.1 gives 0.1 and 2.0
  // gives 2, without a decimal point.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  if (ec != std::errc()) return std::to_string(d);
  return std::string(buf, end);
}

}  // namespace

std::optional<std::string> Row::text(std::string_view name) const {
  const Value* value = find(name);
  if (value == nullptr) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&value->v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&value->v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value->v)) return real_text(*d);
  return std::nullopt;
}

std::optional<std::int64_t> Row::integer(std::string_view name) const {
  const Value* value = find(name);
  if (value == nullptr) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(&value->v)) return *i;
  if (const auto* d = std::get_if<double>(&value->v)) {
    if (!std::isfinite(*d)) return std::nullopt;
    // The cast cuts towards zero, so 2.9 gives 2 and -2.9 gives -2.
    return static_cast<std::int64_t>(*d);
  }
  if (const auto* s = std::get_if<std::string>(&value->v)) {
    std::int64_t out = 0;
    // The whole text has to be consumed: "42" gives 42, while "42a", " 42", "+42" and a number too
    // large for 64 bits give nothing.
    auto [ptr, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
    if (ec == std::errc() && ptr == s->data() + s->size() && !s->empty()) return out;
  }
  return std::nullopt;
}

// Text is not parsed here, unlike in integer(): a TEXT value of "1.5" gives nothing.
std::optional<double> Row::real(std::string_view name) const {
  const Value* value = find(name);
  if (value == nullptr) return std::nullopt;
  if (const auto* d = std::get_if<double>(&value->v)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&value->v)) return static_cast<double>(*i);
  return std::nullopt;
}

nlohmann::ordered_json Row::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // When two columns share a name the later one overwrites the earlier, whereas find() gives the
  // first.
  for (const auto& [column, value] : columns_) {
    if (const auto* s = std::get_if<std::string>(&value.v)) {
      out[column] = *s;
    } else if (const auto* i = std::get_if<std::int64_t>(&value.v)) {
      out[column] = *i;
    } else if (const auto* d = std::get_if<double>(&value.v)) {
      out[column] = *d;
    } else {
      out[column] = nullptr;
    }
  }
  return out;
}

// ---- Connection ----

void Connection::StatementDeleter::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

Connection::Connection(const std::filesystem::path& path, OpenOptions options) {
  // FULLMUTEX makes single API calls usable from several threads. It does not protect a bind and
  // step sequence on a shared cached statement; that still needs the owner's lock.
  int flags = SQLITE_OPEN_FULLMUTEX;
  flags |= options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.string().c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it holds the error details.
    // They must be copied before the close, and the close is needed because the destructor does
    // not run after a throwing constructor. The handle is null only when it could not be
    // allocated.
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    int code = db_ ? sqlite3_extended_errcode(db_) : rc;
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw Error(kind_of_code(code), "cannot open " + path.string() + ": " + message, code);
  }
  sqlite3_extended_result_codes(db_, 1);
}

Connection::~Connection() {
  cache_.clear();  // statements first, or the close leaves a zombie handle
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

void Connection::fail(int rc) const {
  int code = sqlite3_extended_errcode(db_);
  // The connection remembers its latest error, which may belong to another call. Its extended code
  // is used only if the primary code agrees with rc; otherwise rc itself is reported.
  if ((code & 0xff) != (rc & 0xff)) code = rc;
  std::string message = sqlite3_errmsg(db_);
  if (message.empty() || message == "not an error") message = sqlite3_errstr(rc);
  throw Error(kind_of_code(code), message, code);
}

// Gives the cached statement for this exact text, or compiles and stores it. The cache owns the
// pointer and drops entries only when the connection ends, so SQL with values pasted in would grow
// it with each new text. Only the first statement of the text is compiled; several statements
// belong in exec_script.
sqlite3_stmt* Connection::prepared(std::string_view sql) {
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end()) return it->second.get();
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    fail(rc);
  }
  // SQLite reports success with a null statement for text that is blank or only a comment.
  if (raw == nullptr) throw Error(ErrorKind::InvalidArgument, "empty SQL statement");
  auto [pos, inserted] = cache_.emplace(std::string(sql), StatementPtr(raw));
  (void)inserted;
  return pos->second.get();
}

namespace {

// Leaves the statement ready for its next use whatever happens to this one.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* stmt) : stmt_(stmt) {}
  // A reset alone keeps the bound values, so they are cleared separately. The reset repeats the
  // error of a failed step in its result, which is ignored because that error has already been
  // raised.
  ~StatementUse() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

int bind_value(sqlite3_stmt* stmt, int index, const Value& value) {
  if (const auto* s = std::get_if<std::string>(&value.v)) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the value need not outlive the call. The
    // explicit length keeps text with embedded zero bytes whole.
    return sqlite3_bind_text64(stmt, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (const auto* i = std::get_if<std::int64_t>(&value.v)) return sqlite3_bind_int64(stmt, index, *i);
  if (const auto* d = std::get_if<double>(&value.v)) return sqlite3_bind_double(stmt, index, *d);
  return sqlite3_bind_null(stmt, index);
}

Value column_value(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER: return Value(static_cast<long long>(sqlite3_column_int64(stmt, col)));
    case SQLITE_FLOAT: return Value(sqlite3_column_double(stmt, col));
    case SQLITE_NULL: return Value();
    default: {
      // Covers TEXT and BLOB. An empty blob comes back as a null pointer, which is turned into an
      // empty string and not into NULL.
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, col));
      int size = sqlite3_column_bytes(stmt, col);
      return Value(std::string(bytes ? bytes : "", bytes ? static_cast<std::size_t>(size) : 0));
    }
  }
}

}  // namespace

std::vector<Row> Connection::query(std::string_view sql, const Params& params) {
  if (db_ == nullptr) throw Error(ErrorKind::Closed, "database connection is closed");
  sqlite3_stmt* stmt = prepared(sql);
  // Set up before the checks below, so that every throw from here on still leaves the cached
  // statement reset.
  StatementUse use(stmt);
  // SQLite would treat a parameter left unbound as NULL without an error, so a count mismatch is
  // refused here.
  if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(stmt)) {
    throw Error(ErrorKind::InvalidArgument, "wrong number of SQL parameters");
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    int rc = bind_value(stmt, static_cast<int>(i + 1), params[i]);
    if (rc != SQLITE_OK) fail(rc);
  }
  std::vector<Row> rows;
  const int columns = sqlite3_column_count(stmt);
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail(rc);
    Row row;
    for (int c = 0; c < columns; ++c) row.add(sqlite3_column_name(stmt, c), column_value(stmt, c));
    rows.push_back(std::move(row));
  }
  return rows;
}

int Connection::execute(std::string_view sql, const Params& params) {
  query(sql, params);
  // SQLite keeps the count of the latest INSERT, UPDATE or DELETE, so the result has meaning only
  // for those. An UPDATE counts matched rows, even if the values stay the same.
  return sqlite3_changes(db_);
}

void Connection::exec_script(std::string_view sql) {
  if (db_ == nullptr) throw Error(ErrorKind::Closed, "database connection is closed");
  std::string text(sql);
  char* message = nullptr;
  // Execution stops at the first failing statement; in autocommit the ones before it stay in
  // effect. These statements do not enter the cache.
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The message is allocated by SQLite, so it is copied and freed before the throw.
    std::string what = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    int code = sqlite3_extended_errcode(db_);
    if ((code & 0xff) != (rc & 0xff)) code = rc;
    throw Error(kind_of_code(code), what, code);
  }
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// Autocommit is off exactly while an explicit transaction is open, and SQLite turns it back on by
// itself when certain errors force a rollback.
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

}  // namespace tally_agent::sqlite
