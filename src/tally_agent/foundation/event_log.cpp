/*
 * Appends events as JSON lines to a role's file and reads such files back. The free functions
 * forward to one process-wide EventLog, whose init must succeed before emit writes anything. emit
 * builds a record, scrubs its details, redacts the whole record, rotates the file if it has
 * reached its limit and then appends the line. It holds the object's mutex throughout, so sequence
 * numbers rise in the order the lines are written. Errors are swallowed on the way, so a lost
 * record never reaches the caller as an exception. read_recent works on a path alone and takes no
 * lock.
 */
#include "tally_agent/foundation/event_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/process.hpp"
#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_read.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/random_id.hpp"
#include "tally_agent/common/thread_name.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/foundation/data_dir.hpp"
#include "tally_agent/foundation/event_log_internal.hpp"

namespace tally_agent::event_log {
namespace {

using nlohmann::ordered_json;

ordered_json text_or_null(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// The credential patterns over every key and text of the finished record. Working on the
// values (not on the serialised line) keeps each line valid JSON: a pattern can never eat a
// quote or a brace of the line's structure.
ordered_json redact_record(const ordered_json& value) {
  if (value.is_string()) return redact_secrets(value.get_ref<const std::string&>());
  if (value.is_object()) {
    ordered_json out = ordered_json::object();
    for (const auto& [key, item] : value.items()) out[redact_secrets(key)] = redact_record(item);
    return out;
  }
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& item : value) out.push_back(redact_record(item));
    return out;
  }
  // Numbers, booleans and null hold no text and pass unchanged. The recursion stays shallow
  // because emit has already run the details through scrub, which limits their depth.
  return value;
}

// Whole milliseconds are written as integers, others as they are.
ordered_json duration_value(std::optional<double> ms) {
  if (!ms) return nullptr;
  // The bound lies just below 2^53 (about 9.007e15), so the cast is exact and cannot overflow. For
  // example 1500.0 becomes 1500 and 12.5 stays 12.5, while NaN and infinity become null below.
  if (std::isfinite(*ms) && *ms == std::floor(*ms) && std::fabs(*ms) < 9.0e15) {
    return static_cast<std::int64_t>(*ms);
  }
  return std::isfinite(*ms) ? ordered_json(*ms) : ordered_json(nullptr);
}

std::string upper(std::string_view s) {
  std::string out(s);
  // Taking unsigned char matters: toupper is undefined for negative values, which bytes above 127
  // would be as plain char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

// Compares upper-case names only, so the severity must have gone through upper first.
bool serious(const std::string& severity) {
  return severity == "ERROR" || severity == "WARNING" || severity == "CRITICAL";
}

bool append_line(const std::filesystem::path& path, const std::string& line, bool sync) {
  // The file is opened anew for each line, so the first append after a rotation creates a fresh
  // one. O_APPEND puts each write at the current end, and 0600 limits a newly created file to its
  // owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  // write may take only part of the line, so the loop continues from the first byte not yet
  // written.
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // fsync waits until the data is on the device; it is slow, so the caller asks for it only where
  // the record matters.
  if (ok && sync) ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

std::filesystem::path backup(const std::filesystem::path& path, int n) {
  return std::filesystem::path(path.string() + "." + std::to_string(n));
}

}  // namespace

EventLog::EventLog(std::shared_ptr<WallClock> wall, std::uintmax_t max_bytes)
    : wall_(wall ? std::move(wall) : system_wall_clock()), max_bytes_(max_bytes) {}

void EventLog::init(std::string role, std::string version, std::string build_id,
                    const std::filesystem::path& data_dir, std::string_view agent_id, std::string_view device_id) {
  // The folder and the random id are made before the lock is taken, so other threads do not wait
  // on them.
  try {
    std::filesystem::create_directories(data_dir);
    // 16 hex digits of secure random bits; without them the log stays disabled.
    const auto start_id = random_hex(16);
    if (!start_id) throw std::runtime_error("no process start id");
    std::lock_guard lock(mu_);
    // Must come before the next line, which moves `role` away.
    path_ = data_dir / event_log_file_name(role);
    role_ = std::move(role);
    version_ = std::move(version);
    build_id_ = std::move(build_id);
    agent_hash_ = short_hash(agent_id);
    device_hash_ = short_hash(device_id);
    start_id_ = *start_id;
    sequence_ = 0;
    enabled_ = true;
  } catch (...) {
    // The lock taken in the try block was released by unwinding, so locking again here cannot
    // deadlock.
    std::lock_guard lock(mu_);
    enabled_ = false;
  }
}

std::string EventLog::process_start_id() const {
  std::lock_guard lock(mu_);
  // Empty while disabled, even if an earlier init had set an id.
  return enabled_ ? start_id_ : std::string();
}

std::optional<std::filesystem::path> EventLog::path() const {
  std::lock_guard lock(mu_);
  if (!enabled_) return std::nullopt;
  return path_;
}

bool EventLog::enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

// Expects mu_ to be held by the caller; locking it here would deadlock, as the mutex is not
// recursive.
void EventLog::rotate_if_needed() {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path_, ec);
  // A file that does not exist yet sets `ec` and needs no rotation. The size is tested before the
  // append, so a file can pass the limit by its last record.
  if (ec || size < max_bytes_) return;
  std::filesystem::remove(backup(path_, kKeepFiles), ec);
  // Runs from the oldest backup down so that no rename overwrites one still needed: .5 is removed,
  // .4 becomes .5, and so on to .1 becoming .2, which frees .1 for the live file.
  for (int n = kKeepFiles - 1; n >= 1; --n) {
    if (std::filesystem::exists(backup(path_, n), ec)) std::filesystem::rename(backup(path_, n), backup(path_, n + 1), ec);
  }
  std::filesystem::rename(path_, backup(path_, 1), ec);
}

void EventLog::emit(std::string_view event, const EventFields& fields) {
  try {
    std::lock_guard lock(mu_);
    if (!enabled_ || path_.empty()) return;
    // Counted before anything can fail, so a record lost later leaves a gap in the sequence.
    ++sequence_;
    const std::string severity = upper(fields.severity.empty() ? "INFO" : fields.severity);
    // ordered_json keeps insertion order, so the keys appear in the file as they are set here;
    // absent optional fields are written as null rather than left out.
    ordered_json record = ordered_json::object();
    record["schema"] = kSchema;
    record["ts"] = time_format::utc_millis_z(wall_->now());
    record["event"] = text_detail::valid_utf8(event);
    record["severity"] = severity;
    record["role"] = role_;
    record["pid"] = platform::current_pid();
    record["thread"] = fields.thread ? *fields.thread : current_thread_name();
    record["process_start_id"] = start_id_;
    record["sequence"] = sequence_;
    record["version"] = version_;
    record["build_id"] = build_id_;
    record["agent_id_hash"] = agent_hash_;
    record["device_id_hash"] = device_hash_;
    record["operation"] = text_or_null(fields.operation);
    record["command_id"] = text_or_null(fields.command_id);
    record["duration_ms"] = duration_value(fields.duration_ms);
    record["outcome"] = text_or_null(fields.outcome);
    record["reason_code"] = text_or_null(fields.reason_code);
    // Missing or null details become an empty object.
    record["details"] = fields.details && !fields.details->is_null() ? scrub(*fields.details) : ordered_json::object();
    const std::string line = json_text::compact(redact_record(record)) + "\n";
    rotate_if_needed();
    append_line(path_, line, serious(severity));
  } catch (...) {
    // The event log never disturbs its caller; this one record is lost.
  }
}

std::vector<ordered_json> read_recent(const std::filesystem::path& path, std::size_t limit) {
  std::vector<ordered_json> out;
  try {
    auto bytes = read_file_text(path);
    if (!bytes || limit == 0) return out;
    // The views in `lines` point into this string, so it has to outlive them.
    const std::string text = text_detail::valid_utf8(*bytes);
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.emplace_back(text.data() + start, end - start);
      start = end + 1;
    }
    // The limit counts lines, not parsed records: with 250 lines and a limit of 200 reading starts
    // at index 50, and each broken line among those makes the result one shorter.
    const std::size_t first = lines.size() > limit ? lines.size() - limit : 0;
    for (std::size_t i = first; i < lines.size(); ++i) {
      const auto line = lines[i];
      if (auto parsed = parse_ordered_json(line)) out.push_back(std::move(*parsed));
    }
  } catch (...) {
  }
  return out;
}

EventLog& process_event_log() {
  // Allocated once and never destroyed, so code that runs during static destruction can still
  // emit.
  static EventLog* instance = new EventLog();
  return *instance;
}

void init_event_log(std::string role, std::string version, std::string build_id,
                    const std::filesystem::path& data_dir, std::string_view agent_id, std::string_view device_id) {
  process_event_log().init(std::move(role), std::move(version), std::move(build_id), data_dir, agent_id, device_id);
}

void emit(std::string_view event, const EventFields& fields) { process_event_log().emit(event, fields); }

std::string process_start_id() { return process_event_log().process_start_id(); }

}  // namespace tally_agent::event_log
