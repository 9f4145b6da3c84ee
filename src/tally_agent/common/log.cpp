/*
 * Delivers records from named loggers to one process-wide list of handlers. A log call is checked
 * against the root level, becomes a Record with its time and thread name, and is offered to each
 * handler whose own level admits it. The file and stdout handlers build their line with
 * format_line and write it under their own mutex, while the capture handler stores the record
 * itself. The root's mutex guards only the handler list; the root level is atomic, so a
 * filtered-out call takes no lock.
 */
#include "tally_agent/common/log.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <system_error>

#include "tally_agent/common/thread_name.hpp"

namespace tally_agent::log {
namespace {

// `mu` guards `handlers`; `level` is read on every log call and so stays outside the lock.
struct Root {
  std::mutex mu;
  std::vector<std::shared_ptr<Handler>> handlers;
  std::atomic<int> level{static_cast<int>(Level::Warning)};
};

Root& root() {
  static Root* r = new Root();  // never destroyed: threads may log during static teardown
  return *r;
}

std::string asctime_text(std::chrono::system_clock::time_point tp, bool millis) {
  const auto since = tp.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  // duration_cast truncates toward zero, so a time before 1970 leaves a negative remainder. For
  // -1.25 s, secs is -1 and ms is -250; borrowing a second gives -2 and 750, which prints the
  // right instant.
  if (ms < 0) { ms += 1000; secs -= std::chrono::seconds(1); }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out(buf, n);
  if (millis) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ",%03d", static_cast<int>(ms));
    out += frac;
  }
  return out;
}

// The file is opened by the first emit, not by the constructor, so a handler that never gets a
// record creates nothing on disk. `mu_` covers the size check, the rotation and the write as one
// step; otherwise two threads could both rotate for the same full file.
class RotatingFileHandler : public Handler {
 public:
  RotatingFileHandler(std::filesystem::path path, std::uintmax_t max_bytes, int backups,
                      std::string line_format, bool asctime_millis)
      : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups),
        line_format_(std::move(line_format)), asctime_millis_(asctime_millis) {}
  ~RotatingFileHandler() override {
    if (file_) std::fclose(file_);
  }

  void emit(const Record& record) override {
    std::string line = format_line(line_format_, record, asctime_millis_);
    line.push_back('\n');
    std::lock_guard lock(mu_);
    // When the file can't be opened the record is dropped, and the next emit tries again.
    if (!open()) return;
    if (max_bytes_ > 0 && backups_ > 0) {
      long pos = std::ftell(file_);
      // With max_bytes 100 and 60 bytes in the file, a 40-byte line rotates (100 >= 100) and a
      // 39-byte line does not. An empty file is never rotated, so a line longer than the limit is
      // still written, alone in its file.
      if (pos >= 0 && static_cast<std::uintmax_t>(pos) + line.size() >= max_bytes_ && pos > 0) {
        rotate();
        if (!open()) return;
      }
    }
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }

  std::filesystem::path file_path() const override { return path_; }

 private:
  bool open() {
    if (file_) return true;
    std::error_code ec;
    if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
    // "e": close-on-exec, so a started child never holds the log open across a rotation.
    file_ = std::fopen(path_.c_str(), "abe");
    // In append mode the position before the first write may be reported as 0; seeking to the end
    // makes ftell in emit count what an earlier run left in the file.
    if (file_) std::fseek(file_, 0, SEEK_END);
    return file_ != nullptr;
  }

  // Needs `file_` open and `mu_` held, and leaves `file_` null, so the caller must reopen before
  // writing. File system errors are ignored: if the live file can't be renamed, reopening it
  // simply appends to it.
  void rotate() {
    std::fclose(file_);
    file_ = nullptr;
    std::error_code ec;
    const std::string base = path_.string();
    // Goes from the highest number down so that no backup is overwritten before it has moved. With
    // 3 backups: .2 becomes .3, .1 becomes .2, then the live file becomes .1. With 1 backup the
    // loop does not run.
    for (int i = backups_ - 1; i >= 1; --i) {
      const std::filesystem::path from = base + "." + std::to_string(i);
      const std::filesystem::path to = base + "." + std::to_string(i + 1);
      if (std::filesystem::exists(from, ec)) {
        std::filesystem::remove(to, ec);
        std::filesystem::rename(from, to, ec);
      }
    }
    const std::filesystem::path first = base + ".1";
    std::filesystem::remove(first, ec);
    std::filesystem::rename(path_, first, ec);
  }

  std::mutex mu_;
  std::filesystem::path path_;
  std::uintmax_t max_bytes_;
  int backups_;
  std::string line_format_;
  bool asctime_millis_;
  std::FILE* file_ = nullptr;
};

class StdoutHandler : public Handler {
 public:
  StdoutHandler(std::string line_format, bool asctime_millis)
      : line_format_(std::move(line_format)), asctime_millis_(asctime_millis) {}
  void emit(const Record& record) override {
    std::string line = format_line(line_format_, record, asctime_millis_);
    line.push_back('\n');
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
  std::string line_format_;
  bool asctime_millis_;
};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
    case Level::Critical: return "CRITICAL";
  }
  return "NOTSET";
}

std::optional<Level> parse_level(std::string_view name) {
  std::string up;
  for (char c : name) {
    // Whitespace is skipped anywhere in the name, not only at its ends, so a value read with a
    // trailing newline still matches.
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    up.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
  }
  if (up == "DEBUG") return Level::Debug;
  if (up == "INFO") return Level::Info;
  if (up == "WARNING" || up == "WARN") return Level::Warning;
  if (up == "ERROR") return Level::Error;
  if (up == "CRITICAL" || up == "FATAL") return Level::Critical;
  return std::nullopt;
}

std::shared_ptr<Handler> make_rotating_file_handler(const std::filesystem::path& path,
                                                    std::uintmax_t max_bytes, int backups,
                                                    std::string line_format, bool asctime_millis) {
  return std::make_shared<RotatingFileHandler>(path, max_bytes, backups, std::move(line_format),
                                               asctime_millis);
}

std::shared_ptr<Handler> make_stdout_handler(std::string line_format, bool asctime_millis) {
  return std::make_shared<StdoutHandler>(std::move(line_format), asctime_millis);
}

// Scans the template once, left to right. Inserted text is not scanned again, so a message that
// itself contains "%(name)s" appears literally. An unknown key or an unclosed "%(" falls through
// to the plain copy below and stays as written.
std::string format_line(std::string_view line_format, const Record& record, bool asctime_millis) {
  std::string out;
  out.reserve(line_format.size() + record.message.size() + 32);
  std::size_t i = 0;
  while (i < line_format.size()) {
    if (line_format.compare(i, 2, "%(") == 0) {
      const std::size_t close = line_format.find(")s", i + 2);
      if (close != std::string_view::npos) {
        const std::string_view key = line_format.substr(i + 2, close - i - 2);
        bool known = true;
        if (key == "asctime") out += asctime_text(record.time, asctime_millis);
        else if (key == "levelname") out += level_name(record.level);
        else if (key == "name") out += record.logger;
        else if (key == "message") out += record.message;
        else if (key == "threadName") out += record.thread;
        else known = false;
        if (known) {
          i = close + 2;
          continue;
        }
      }
    }
    out.push_back(line_format[i]);
    ++i;
  }
  return out;
}

void CaptureHandler::emit(const Record& record) {
  std::lock_guard lock(mu_);
  records_.push_back(record);
}

std::vector<Record> CaptureHandler::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<std::string> CaptureHandler::messages() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(records_.size());
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}

bool CaptureHandler::contains(std::string_view message_part) const {
  std::lock_guard lock(mu_);
  for (const auto& r : records_) {
    if (r.message.find(message_part) != std::string::npos) return true;
  }
  return false;
}

void CaptureHandler::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

void set_root_level(Level level) { root().level.store(static_cast<int>(level)); }
Level root_level() { return static_cast<Level>(root().level.load()); }

// Null is ignored, and so is a handler already in the list (compared by pointer), which keeps a
// repeated setup from writing each line twice.
void add_handler(std::shared_ptr<Handler> handler) {
  if (!handler) return;
  std::lock_guard lock(root().mu);
  for (const auto& h : root().handlers) {
    if (h == handler) return;
  }
  root().handlers.push_back(std::move(handler));
}

void remove_handler(const std::shared_ptr<Handler>& handler) {
  std::lock_guard lock(root().mu);
  auto& hs = root().handlers;
  for (auto it = hs.begin(); it != hs.end(); ++it) {
    if (*it == handler) {
      hs.erase(it);
      return;
    }
  }
}

// Returns a copy, whose shared pointers keep the handlers alive for the caller even if they are
// removed meanwhile.
std::vector<std::shared_ptr<Handler>> handlers() {
  std::lock_guard lock(root().mu);
  return root().handlers;
}

void clear_handlers() {
  std::lock_guard lock(root().mu);
  root().handlers.clear();
}

// The old level is saved before it is overwritten. Handlers already on the root also see the lower
// level while the scope lives, so nested scopes must end in reverse order to restore it properly.
ScopedCapture::ScopedCapture() : handler_(std::make_shared<CaptureHandler>()) {
  previous_level_ = root_level();
  set_root_level(Level::Debug);
  add_handler(handler_);
}

ScopedCapture::~ScopedCapture() {
  remove_handler(handler_);
  set_root_level(previous_level_);
}

bool Logger::enabled_for(Level level) const {
  // Relaxed order is enough because no other data is published through the level; a change may
  // just be noticed slightly later by other threads.
  return static_cast<int>(level) >= root().level.load(std::memory_order_relaxed);
}

void Logger::log(Level level, std::string message) const { log(level, std::move(message), LogValue::Json()); }

void Logger::log(Level level, std::string message, LogValue::Json fields) const {
  // The template methods check this before formatting, but log can also be called directly.
  if (!enabled_for(level)) return;
  Record record{name_, level, std::move(message), std::chrono::system_clock::now(),
                current_thread_name(), std::move(fields)};
  // Iterates over a snapshot, so the root mutex is not held during emit and a handler may change
  // the handler list from there. A handler removed at this moment can still get this one record.
  for (const auto& h : handlers()) {
    if (static_cast<int>(level) < static_cast<int>(h->level)) continue;
    try {
      h->emit(record);
    } catch (...) {
      // A failing sink must never take its caller down; the record is dropped for it only.
    }
  }
}

// Entries are never erased and the map is never destroyed, so the returned reference stays valid
// for the whole process. std::less<> allows the lookup by string_view without building a string.
Logger& get_logger(std::string_view name) {
  static std::mutex mu;
  static auto* loggers = new std::map<std::string, std::unique_ptr<Logger>, std::less<>>();
  std::lock_guard lock(mu);
  auto it = loggers->find(name);
  if (it == loggers->end()) {
    it = loggers->emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
  }
  return *it->second;
}

}  // namespace tally_agent::log
