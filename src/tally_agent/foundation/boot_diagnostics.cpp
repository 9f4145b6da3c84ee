/*
 * Records startup progress and thread states on disk as best-effort diagnostics. Trace markers are
 * appended as single lines to one file, while thread states are kept in a map that is written out
 * whole as JSON after an update. The free functions at the end forward to one shared instance,
 * created on first use once a data directory is known. Trace appends and the state map have
 * separate mutexes, so neither kind of marker waits for the other's file work.
 */
#include "tally_agent/foundation/boot_diagnostics.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "tally_agent/common/atomic_file.hpp"
#include "tally_agent/common/json_text.hpp"
#include "tally_agent/common/thread_name.hpp"
#include "tally_agent/common/time_format.hpp"
#include "tally_agent/foundation/data_dir.hpp"

namespace tally_agent::diag {
namespace fs = std::filesystem;

std::string marker_time(double epoch_seconds) {
  std::string text = time_format::local_iso_micros(epoch_seconds);
  // Whole seconds lose these seven characters, while a time ending in ".250000" is kept in full.
  const std::string zero = ".000000";
  if (text.size() > zero.size() && text.compare(text.size() - zero.size(), zero.size(), zero) == 0) {
    text.resize(text.size() - zero.size());
  }
  return text;
}

BootDiagnostics::BootDiagnostics(fs::path data_dir, std::shared_ptr<WallClock> wall, bool disabled)
    : dir_(std::move(data_dir)), wall_(std::move(wall)), disabled_(disabled) {}

void BootDiagnostics::boot_trace(std::string_view stage, std::string_view extra) {
  if (disabled_) return;
  try {
    std::string line = marker_time(wall_->now());
    line += " | " + current_thread_name() + " | " + std::string(stage) + " | " + std::string(extra) + "\n";
    append_trace_line(line);
  } catch (...) {
    // A marker is best effort; the caller goes on.
  }
}

void BootDiagnostics::connector_trace(std::string_view stage, std::string_view extra) {
  if (disabled_) return;
  try {
    append_trace_line(marker_time(wall_->now()) + " | " + std::string(stage) + " | " + std::string(extra) + "\n");
  } catch (...) {
    // A marker is best effort; the caller goes on.
  }
}

void BootDiagnostics::append_trace_line(const std::string& line) {
  std::lock_guard<std::mutex> lock(trace_mu_);
  const fs::path path = dir_ / BOOT_TRACE_FILE;
  // The file is opened anew for each line and created when absent; if that fails, for example
  // because the directory does not exist yet, the line is dropped.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line, so concurrent appenders never interleave inside a line.
  const ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;
  ::fsync(fd);
  ::close(fd);
}

void BootDiagnostics::thread_health(std::string_view thread_name, std::string_view state) {
  if (disabled_) return;
  try {
    // Held through the file write as well, so an older snapshot of the map cannot replace a newer
    // one written by another thread of this process.
    std::lock_guard<std::mutex> lock(map_mu_);
    threads_[std::string(thread_name)] = nlohmann::ordered_json{
        {"state", std::string(state)}, {"last_seen", marker_time(wall_->now())}};
    // The state is already in the map, so the next call that finds the directory writes it too.
    if (!fs::is_directory(dir_)) return;
    atomic_write_text(dir_ / THREAD_HEALTH_FILE, json_text::indented(threads_, true));
  } catch (...) {
    // A marker is best effort; the caller goes on.
  }
}

namespace {

BootDiagnostics* process_diagnostics() {
  const bool disabled = diagnostics_disabled();
  static std::mutex mu;
  static std::unique_ptr<BootDiagnostics> instance;
  std::lock_guard<std::mutex> lock(mu);
  if (!instance) {
    const std::optional<fs::path> dir = app_data_dir();
    // The missing directory is not remembered: `instance` stays empty and the next call asks
    // again, so markers begin to be kept once a directory is available.
    if (!dir) return nullptr;
    instance = std::make_unique<BootDiagnostics>(*dir, system_wall_clock(), disabled);
  }
  return instance.get();
}

}  // namespace

bool diagnostics_disabled() {
  // Read once per process: changing the variable after the first call has no effect, and values
  // other than exactly "1" leave diagnostics on.
  static const bool disabled = [] {
    const char* raw = std::getenv("WEXEL_DIAG_DISABLED");
    return raw != nullptr && std::string_view(raw) == "1";
  }();
  return disabled;
}

void boot_trace(std::string_view stage, std::string_view extra) {
  // A null instance means no data directory is known yet, and the marker is dropped without being
  // queued.
  if (BootDiagnostics* diagnostics = process_diagnostics()) diagnostics->boot_trace(stage, extra);
}

void thread_health(std::string_view thread_name, std::string_view state) {
  if (BootDiagnostics* diagnostics = process_diagnostics()) diagnostics->thread_health(thread_name, state);
}

}  // namespace tally_agent::diag
