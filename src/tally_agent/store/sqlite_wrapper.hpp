// A thin RAII layer over the SQLite C API: one connection, its prepared statements (cached by
// SQL text), bound values and rows as column-name records. Every value reaches SQLite as a bound
// parameter, never as SQL text. A Connection is not locked by itself: its owner serialises use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace tally_agent::sqlite {

// What went wrong, as far as a caller needs to tell: only Corrupt means the file itself is
// damaged; Busy, ReadOnly, Full and Io are conditions of the moment and never a reason to
// set the file aside.
enum class ErrorKind {
  Corrupt,
  Busy,
  ReadOnly,
  Full,
  Io,
  CantOpen,
  Constraint,
  Closed,
  InvalidArgument,
  JournalLimit,
  IdentityCollision,
  QuarantineFailed,
  Other,
};

std::string_view error_kind_name(ErrorKind kind);

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message, int sqlite_code = 0)
      : std::runtime_error(message), kind_(kind), sqlite_code_(sqlite_code) {}
  ErrorKind kind() const { return kind_; }
  int sqlite_code() const { return sqlite_code_; }  // extended result code; 0 when not from SQLite
  bool is_corruption() const { return kind_ == ErrorKind::Corrupt; }

 private:
  ErrorKind kind_;
  int sqlite_code_;
};

// Maps an SQLite (extended) result code to its kind.
ErrorKind kind_of_code(int sqlite_code);

// A column value: NULL, INTEGER, REAL or TEXT (a BLOB reads as its bytes in a text).
struct Value {
  std::variant<std::monostate, std::int64_t, double, std::string> v;

  Value() = default;
  Value(std::nullopt_t) {}
  Value(bool b) : v(static_cast<std::int64_t>(b ? 1 : 0)) {}
  Value(int i) : v(static_cast<std::int64_t>(i)) {}
  Value(long i) : v(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v(static_cast<std::int64_t>(i)) {}
  Value(unsigned i) : v(static_cast<std::int64_t>(i)) {}
  Value(unsigned long i) : v(static_cast<std::int64_t>(i)) {}
  Value(unsigned long long i) : v(static_cast<std::int64_t>(i)) {}
  Value(double d) : v(d) {}
  Value(const char* s) : v(std::string(s ? s : "")) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  template <typename T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  bool is_null() const { return std::holds_alternative<std::monostate>(v); }
  bool operator==(const Value&) const = default;
};

using Params = std::vector<Value>;

// One result row, columns in the statement's order, addressable by name.
class Row {
 public:
  void add(std::string name, Value value);

  bool has(std::string_view name) const { return find(name) != nullptr; }
  const Value* find(std::string_view name) const;
  // NULL or missing column both read as nothing.
  bool is_null(std::string_view name) const;
  // TEXT as is, INTEGER/REAL rendered; nothing for NULL or a missing column.
  std::optional<std::string> text(std::string_view name) const;
  // INTEGER as is, REAL truncated, TEXT parsed when it is a whole number; else nothing.
  std::optional<std::int64_t> integer(std::string_view name) const;
  std::optional<double> real(std::string_view name) const;

  const std::vector<std::pair<std::string, Value>>& columns() const { return columns_; }
  std::size_t size() const { return columns_.size(); }
  // {"column": value, ...} in column order; NULL as null.
  nlohmann::ordered_json to_json() const;

  bool operator==(const Row&) const = default;

 private:
  std::vector<std::pair<std::string, Value>> columns_;
};

struct OpenOptions {
  bool read_only = false;
  bool create = true;
};

class Connection {
 public:
  // Opens the file for use from any thread; throws Error when SQLite cannot open it.
  Connection(const std::filesystem::path& path, OpenOptions options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement (its rows fetched) and answers them; throws Error.
  std::vector<Row> query(std::string_view sql, const Params& params = {});
  // Runs one statement and answers the number of rows it changed; throws Error.
  int execute(std::string_view sql, const Params& params = {});
  // Runs SQL text without parameters, possibly several statements (schema, pragmas).
  void exec_script(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  sqlite3* raw() const { return db_; }

 private:
  struct StatementDeleter {
    void operator()(sqlite3_stmt* stmt) const;
  };
  using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

  sqlite3_stmt* prepared(std::string_view sql);
  [[noreturn]] void fail(int rc) const;

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, StatementPtr> cache_;
};

}  // namespace tally_agent::sqlite
