// Named loggers in the manner of the connector's line forms: a process-wide root with
// handlers (rotating file, standard output, in-memory capture for tests), named children
// ("VedivUvaveviza.PlatformBridge") that pass their records to the root.
// Loggers live for the whole process; every call is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tally_agent/common/log_format.hpp"

namespace tally_agent::log {

enum class Level : int { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view level_name(Level level);
// The level of a name as level_name writes it (any case, "WARN" and "FATAL" too), or nothing.
std::optional<Level> parse_level(std::string_view name);

struct Record {
  std::string logger;   // e.g. "TallyClient"
  Level level;
  std::string message;  // already formatted
  std::chrono::system_clock::time_point time;
  std::string thread;   // logical thread name
  // Values that travel with the record for handlers that read them (a JSON object, or null
  // when there are none); the line forms do not show them.
  LogValue::Json fields{};
};

// Receives every record that passes the root level. Implementations lock themselves.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void emit(const Record& record) = 0;
  // A file handler answers the path it writes; others answer empty.
  virtual std::filesystem::path file_path() const { return {}; }
  // Set before the handler is added; records below it are not passed to emit.
  Level level = Level::Debug;
};

// Size-rotating file sink: before a line would take the file to `max_bytes`, the file moves
// to "<name>.1", older backups shift up to "<name>.<backups>", the oldest is dropped (no
// rotation when either is 0). Lines in `line_format` (see format_line), appended and flushed
// one by one; the folder is created when missing.
std::shared_ptr<Handler> make_rotating_file_handler(const std::filesystem::path& path,
                                                    std::uintmax_t max_bytes, int backups,
                                                    std::string line_format,
                                                    bool asctime_millis = true);
std::shared_ptr<Handler> make_stdout_handler(std::string line_format, bool asctime_millis = true);

// Line forms, written with Python logging's names: %(asctime)s %(levelname)s %(name)s %(message)s
// %(threadName)s. asctime is local "%Y-%m-%d %H:%M:%S,mmm" unless `asctime_millis` is false.
inline constexpr std::string_view kConnectorLineFormat = "%(asctime)s %(levelname)s %(message)s";
inline constexpr std::string_view kConsoleLineFormat = "%(asctime)s [%(levelname)s] %(name)s: %(message)s";
std::string format_line(std::string_view line_format, const Record& record, bool asctime_millis = true);

// Collects records in memory; tests assert exact lines with it.
class CaptureHandler : public Handler {
 public:
  void emit(const Record& record) override;
  std::vector<Record> records() const;
  std::vector<std::string> messages() const;      // message texts only, in order
  bool contains(std::string_view message_part) const;
  void clear();
 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// Root logger configuration (process-wide). The root starts at Warning with no handlers.
void set_root_level(Level level);
Level root_level();
void add_handler(std::shared_ptr<Handler> handler);
void remove_handler(const std::shared_ptr<Handler>& handler);
std::vector<std::shared_ptr<Handler>> handlers();
void clear_handlers();

// Installs a CaptureHandler on the root for the scope's life (tests); the root level is
// Debug meanwhile and restored afterwards.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureHandler& operator*() { return *handler_; }
  CaptureHandler* operator->() { return handler_.get(); }
 private:
  std::shared_ptr<CaptureHandler> handler_;
  Level previous_level_ = Level::Warning;
};

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  void log(Level level, std::string message) const;
  // The same record carrying `fields` (a JSON object of named values).
  void log(Level level, std::string message, LogValue::Json fields) const;

  // Python-style placeholders: %s %d %r (see log_format.hpp).
  template <typename... Args>
  void debug(std::string_view fmt, const Args&... args) const { emitf(Level::Debug, fmt, args...); }
  template <typename... Args>
  void info(std::string_view fmt, const Args&... args) const { emitf(Level::Info, fmt, args...); }
  template <typename... Args>
  void warning(std::string_view fmt, const Args&... args) const { emitf(Level::Warning, fmt, args...); }
  template <typename... Args>
  void error(std::string_view fmt, const Args&... args) const { emitf(Level::Error, fmt, args...); }
  template <typename... Args>
  void critical(std::string_view fmt, const Args&... args) const { emitf(Level::Critical, fmt, args...); }

  bool enabled_for(Level level) const;

 private:
  template <typename... Args>
  void emitf(Level level, std::string_view fmt, const Args&... args) const {
    if (!enabled_for(level)) return;
    log(level, format_message(fmt, {LogValue(args)...}));
  }
  std::string name_;
};

// The logger of that name; the same object on every call.
Logger& get_logger(std::string_view name);

}  // namespace tally_agent::log
